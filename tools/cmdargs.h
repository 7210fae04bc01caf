// Reading the client's command-line values, shared by its commands: whole
// numbers within bounds, and the HOST[:PORT] every network command takes.
#pragma once
#include "base/nstr.h"

// The port a server's block is served on when the target names none: the
// default game port 2302 plus 20.
const int defaultserviceport = 2322;

// True when s is a plain decimal number (no sign, no blank, nothing after
// it) from lo to hi; it is then in v.
bool number(const char* s, long lo, long hi, int& v);

// Splits HOST[:PORT]; false, with the reason in why, for an empty host or a
// port that is not a number from 1 to 65535.
bool hostport(const char* target, NSTR& host, int& port, NSTR& why);
