// The caller's source file name as trace lines and allocation tags show it.
#pragma once
#if defined(__FILE_NAME__)
#define ORVA_FILE __FILE_NAME__
#else
#define ORVA_FILE __FILE__
#endif
