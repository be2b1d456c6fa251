// The console as the front end sees it: whether a standard stream is a
// console, and writing to the console in order with the C streams.
#pragma once
#include <cstddef>

// 1 when standard input (fd 0) or output (fd 1) is a console: a terminal,
// or the host's scripted console in tests.
int clcStdinIsConsole();
int clcStdoutIsConsole();
// Writes n bytes to standard output: through the console when it is one
// (the C stream flushed first, so texts stay in order), else to the stream.
void clcConWrite(const char* text, size_t n);
void clcConWrite(const char* text);
// Reads one key without echo (0 or 224 then the scan code for extended
// keys); -1 at the end of input.
int clcGetKey();
// Writes the bell.
void clcBell();
