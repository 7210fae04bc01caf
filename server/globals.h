// The process-wide settings globals. They are constructed in the order of
// their definitions in globals.cpp before main runs and destroyed in
// reverse; the service object, defined last there, goes first.
#pragma once
#include <cstdint>
#include "base/narray.h"
#include "base/nstr.h"

extern narray<NSTR> package;      // package URLs, in settings order
extern narray<int> packageprio;   // 10 required, 3 optional; same index as package
extern NSTR port;                 // game port as text, "2302" by default
extern NSTR sname;
extern NSTR surl;
extern NSTR admin;
extern NSTR teamspeak;
extern NSTR deactivate;           // colon-separated triples, passed on as they are
extern NSTR r6, r7, r8, r9, r10;  // reserved header texts, always empty
extern int statsminutes;          // minutes between summary lines; 0 is off

// High half: XOR of the package checksums; low half: the tick when the
// chunks were cut.
extern uint64_t seed;
