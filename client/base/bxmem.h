// bxmem: the engine's process-wide heap.  Every call carries the caller's
// source file and line.
#pragma once
#include <cstddef>
#include "tracefile.h"

void* bxmemAlloc(long size, const char* file, int line);
void* bxmemRealloc(void* ptr, long newSize, const char* file, int line);
void bxmemFree(void* ptr, const char* file, int line);
void* bxmemCalloc(long count, long size, const char* file, int line);
char* bxmemStrdup(const char* text, const char* file, int line);
int bxmemValidate();
int bxmemInit();
void bxmemTerm();

#define BXM_ALLOC(n) bxmemAlloc((long)(n), ORVA_FILE, __LINE__)
#define BXM_CALLOC(c, n) bxmemCalloc((long)(c), (long)(n), ORVA_FILE, __LINE__)
#define BXM_REALLOC(p, n) bxmemRealloc((p), (long)(n), ORVA_FILE, __LINE__)
#define BXM_FREE(p) bxmemFree((p), ORVA_FILE, __LINE__)
#define BXM_STRDUP(s) bxmemStrdup((s), ORVA_FILE, __LINE__)
