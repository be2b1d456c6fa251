// The byte writer behind trace dumps: EBCDIC, raw, hex, grouped hex or
// printable text.
#pragma once
#include <cstddef>
#include <cstdio>

enum TraceDumpType {
  TRACE_DUMP_EBCDIC = 0,   // each byte through the EBCDIC-to-local table
  TRACE_DUMP_RAW = 1,      // the bytes as they are
  TRACE_DUMP_HEX = 2,      // "%.2X" per byte
  TRACE_DUMP_HEXGROUP = 3, // hex, a blank after every 4 bytes, a new line after every 32
  TRACE_DUMP_TEXT = 4      // printable as is, "." for others; hex when not text
};

// Receives the formatted output piece by piece; non-zero stops the dump.
typedef int (*traceBytesEmitFn)(const char* text, size_t length, void* userData);

// Writes data to the stream in the dump type's form.  Returns the number of
// bytes written, or -1 on a write error or a bad argument.
long traceWriteBytes(FILE* stream, const void* data, long length, int dumpType);
// The same, handing the output to emit.  -1 when emit stopped the dump.
long traceWriteBytesTo(traceBytesEmitFn emit, void* userData, const void* data, long length,
                       int dumpType);
// Bytes the dump type writes for data (type 4 on binary data counted as hex);
// -1 for a bad type.
long traceDumpLength(const void* data, long length, int dumpType);
// 1 when data counts as text for type 4: no control byte other than tab, line
// feed and carriage return.
int traceBytesAreText(const void* data, long length);
// The EBCDIC byte's local (Latin-1) character.
unsigned char traceEbcdicToLocal(unsigned char b);
