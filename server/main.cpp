// Entry point of the server: console set-up, then start-up and the loop.
#include <cstdio>
#include "server/startup.h"

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return startup(argc, argv);
}
