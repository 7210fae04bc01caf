// The server's command line: "-renew" as the first argument, the answers
// for a build without anyone at the console, the configuration check, help
// and version. Plain words are ignored, as they always were.
#pragma once
#include "base/nstr.h"
#include "infoblock/builder.h"

class cmdline {
public:
    bool renew = false;
    bool check = false;
    bool help = false;
    bool version = false;
    int answers = askconsole;   // who answers a build's questions
    NSTR error;                 // why the command line is refused, from "Error: " on
};

// Reads the arguments after the program's name. False, with error set, for
// an argument that begins with "-" and is no option ("-renew" too, after
// the first), for --yes with --no, and for --check with -renew.
bool readcmdline(int argc, char** argv, cmdline& c);

// The usage text: the synopsis and one line per option.
extern const char usagetext[];
