// The client's unpacking of a fetched compressed block into memory. The
// inflating and its checks are the block format's own (infoblock/packed.h),
// which the store reader uses too, so both refuse the same blocks.
#pragma once
#include <cstdint>
#include "base/nstr.h"
#include "infoblock/packed.h"

class nmemfile;

// Gives true and the block in out, or false and the reason in why.
bool unpackblock(const unsigned char* data, uint32_t size, nmemfile& out, NSTR& why);
