// Small text helpers shared by both programs.
#pragma once
#include <cstddef>

// Change the first n characters of the text in place (stops at a NUL).
char* dm_StrUpper(char* text, size_t n);
char* dm_StrLower(char* text, size_t n);

// Parses a channel reference such as "AI12" or "ai1k" (channel 1000).
// prefix receives the two letters and a NUL (3 bytes). 0, or -1 when the
// text is not a channel reference.
int dm_ParseChannelRef(const char* text, char prefix[3], int* channel);
