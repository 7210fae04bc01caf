// Entry point of the server.
#include <cstdio>

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    puts("Quill-Sync Server version 1.27c");
    puts("by the Quill-Sync developers");
    return 0;
}
