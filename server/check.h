// The configuration check: reads the folder's settings and stored block as
// a start would, and prints one line per problem and a verdict. It builds
// nothing, binds nothing, takes no lock and leaves every file as it was, so
// it may run beside a running server.
#pragma once

// Nearest settings key to an unknown word by edit distance, or -1 when none
// is close enough to be what was meant.
int nearestkey(const char* word);

// Runs the check in the working folder; the number of problems found.
int checkfolder();
