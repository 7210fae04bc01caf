// Whole writes to a file descriptor. The system may write fewer bytes than
// asked (a disk that fills up part-way); the rest is then written, so a
// caller sees either every byte written or an error with its reason.
#pragma once
#include <cstddef>
#include <cstdint>

// Writes n bytes at offset `at`. False, with errno telling why, when that
// could not be done.
bool writeat(int fd, const void* data, size_t n, uint64_t at);
