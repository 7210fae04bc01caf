// Writers of the uncompressed addon info block: the header with the server
// texts, and one record per package with its file tree. Every integer is
// written as 4 explicit little-endian bytes; every text as its bytes and
// one zero byte.
#pragma once
#include <cstdint>
#include "base/nstr.h"

class nstream;
class a_fentry;
class zipper;

// Format version written at the head of every block.
const int32_t blockversion = 1;

// The block header's texts, in block order: server name, server info URL,
// server admin, voice server, deactivation list, then five reserved texts.
const int headertexts = 10;

// A text up to its first zero byte, then one zero byte, in one write call.
void writetext(nstream& out, const char* text);
// 4 bytes, least significant first, in one write call.
void writeint(nstream& out, uint32_t value);

// The block header: the format version, the header texts, then the package
// count.
void writeheader(nstream& out, const char* const texts[headertexts], int packages);

// A package record: its head fields, then the entry list of root (a lone
// zero byte when root is null). Gives the number of file records written.
int writepackage(nstream& out, const NSTR& url, uint32_t filesize, const NSTR& name,
                 const NSTR& infourl, const NSTR& reserved1, const NSTR& reserved2, int32_t prio,
                 a_fentry* root);

// An entry's record (of the root: only its entry list); gives the number of
// file records written.
int buildbin(nstream& out, a_fentry& entry);
// A package's record: writepackage over the zipper's own fields.
int buildbin(nstream& out, zipper& z);
