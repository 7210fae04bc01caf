// The client's exit status, one value per kind of outcome, documented in
// its usage text. A host name that does not resolve is a mistake in the
// command or the name service, not a silent server, so it has a code of its own.
#pragma once

enum { exitok = 0, exitbad = 1, exitusage = 2, exitnoanswer = 3, exitpassword = 4, exittransfer = 5,
       exitpackage = 6, exithost = 7 };
