// System message texts (FormatMessage), for the error numbers the layer
// produces: Windows Sockets errors (10004 to 11004) and the common Win32
// errors.  Only FORMAT_MESSAGE_FROM_SYSTEM is served; inserts are never
// expanded.  Texts end with "\r\n", as Windows' do.
#pragma once
#include <cstdarg>
#include "wintypes.h"

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS  0x00000200
#define FORMAT_MESSAGE_FROM_STRING     0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE    0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM     0x00001000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK  0x000000FF
#ifndef ERROR_MR_MID_NOT_FOUND
#define ERROR_MR_MID_NOT_FOUND 317L
#endif

// The text's length (without the terminator), or 0 with the last error:
// ERROR_MR_MID_NOT_FOUND for a number without a text,
// ERROR_INSUFFICIENT_BUFFER when the text and its terminator do not fit in
// `size` characters, ERROR_INVALID_PARAMETER for flags other than
// FROM_SYSTEM (with IGNORE_INSERTS and a width) or a null buffer.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                     DWORD size, va_list* arguments);
