// Definitions of the process-wide globals, in their construction order.
#include "server/globals.h"
#include "server/srv.h"

narray<NSTR> package;
narray<int> packageprio;
NSTR port("2302");
NSTR sname;
NSTR surl;
NSTR admin;
NSTR teamspeak;
NSTR deactivate;
NSTR r6, r7, r8, r9, r10;
int statsminutes = 0;
qsserver srv;
uint64_t seed = 0;
