// The block grows in a memory file as it inflates, so a false length field
// costs no more than the output it names.
#include "tools/blockunpack.h"
#include "base/nstream.h"

bool unpackblock(const unsigned char* data, uint32_t size, nmemfile& out, NSTR& why)
{
    return inflateblock(data, size, &out, why);
}
