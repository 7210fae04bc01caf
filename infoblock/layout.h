// Writers of the uncompressed addon info block: the header with the server
// texts, and one record per package with its file tree. Every integer is
// written as 4 explicit little-endian bytes; every text as its bytes and
// one zero byte.
#pragma once
#include <cstdint>
#include "base/nstr.h"

class nstream;
class a_fentry;

// Format version written at the head of every block.
const int32_t blockversion = 1;

// A text up to its first zero byte, then one zero byte, in one write call.
void writetext(nstream& out, const char* text);
// 4 bytes, least significant first, in one write call.
void writeint(nstream& out, uint32_t value);

// The block header: the format version, the ten texts sname, surl, admin,
// teamspeak, deactivate, r6 to r10 (from the settings globals), then the
// package count.
void writeheader(nstream& out, int packages);

// A package record: its head fields, then the entry list of root (a lone
// zero byte when root is null). Gives the number of file records written;
// zipper::buildbin is this function over the zipper's own fields.
int writepackage(nstream& out, const NSTR& url, uint32_t filesize, const NSTR& name,
                 const NSTR& infourl, const NSTR& reserved1, const NSTR& reserved2, int32_t prio,
                 a_fentry* root);
