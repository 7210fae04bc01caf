// The builder of the addon info block. Until package indexing exists it
// cannot build anything and says so.
#include "infoblock/builder.h"
#include <cstdio>

bool buildchunk()
{
    printf("Error: Building the addon info block is not available\n");
    return false;
}
