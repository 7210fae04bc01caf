// The client's exit status, one value per kind of outcome, documented in
// its usage text.
#pragma once

enum { exitok = 0, exitbad = 1, exitusage = 2, exitnoanswer = 3, exitpassword = 4, exittransfer = 5,
       exitpackage = 6 };
