// Prints what a file or a fetch holds: the kind, the header texts and per
// package its record and file tree, as indented text or as JSON. Texts come
// from the other side, so control bytes are escaped in both forms.
#pragma once
#include <cstdio>
#include "tools/blockfile.h"

void printtext(FILE* out, const blockfile& f, const char* source);
void printjson(FILE* out, const blockfile& f, const char* source);

// A text for a terminal: control bytes as \xNN.
void puttext(FILE* out, const char* s);
// A JSON string with quotes; bytes above 127 become \u00NN, so any bytes
// give valid JSON.
void putjson(FILE* out, const char* s);
