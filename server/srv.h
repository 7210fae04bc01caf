// The process's one service object: the settings steer it, start-up puts
// the block into it and binds its socket, and the main loop runs it.
#pragma once
#include "service/qsserver.h"

extern qsserver srv;
