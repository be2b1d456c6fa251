// mtprobe's process-wide settings record and the helpers every unit uses.
//
// 64-bit: the device handle is a pointer here, so fd holds the handle's
// value cut to its low 31 bits (never -1, which stays "closed").  The
// buffer address set by "set buffer" is taken as an offset into the data
// buffer instead of a raw address (see commands.cpp).  The pass-through
// record of the inquiry command is built on the 56-byte 64-bit
// SCSI_PASS_THROUGH header: sense at 60, data at 92, record 608 bytes, sent
// with a length of 148 (92 + 56); with 32-bit pointers these are 44, 48, 80,
// 592 and 136.
#pragma once
#include <stdio.h>
#include <time.h>
#include <cstdint>
#include "orvawin.h"

constexpr int kDataBufferSize = 262144;

struct GlobalParms {
  uint32_t platform = 4;
  char consoleLine[256] = {};
  char symbolText[256] = {};
  int32_t fd = -1;
  double bytesTransferred = 0;
  uint32_t returnErrorWhenFail = 1;
  uint32_t exitOnUnexpectedResult = 0;
  uint32_t bufferAddress = 0;
  uint32_t bufferOverride = 0;
  uint32_t skipCount = 0;
  char batchInputFile[200] = "mtprobe.in";
  char batchOutputFile[200] = "mtprobe.out";
  char specialFile[200] = {};
  char passthruDevice[200] = {};
  uint32_t fGiven = 0, oGiven = 0, dGiven = 0;
  uint32_t trace = 0;
  uint32_t lineNumber = 0;
  int32_t runResult = 0;
  int32_t failingLine = 0;
  time_t startTime = 0;
  unsigned char dataBuffer[kDataBufferSize] = {};
  uint32_t deviceType = 2;
  char eeno[10] = {}, robotCanEject[10] = {}, robotCanInvert[10] = {}, movesSlotToSlot[10] = {},
       mustPositionToElem[10] = {}, worm[10] = {};
  HANDLE handle = INVALID_HANDLE_VALUE;
  unsigned char vendorBuffer[92] = {};
};

extern GlobalParms* gp;

// Further process-wide settings.
extern int32_t gBlockSize;
extern int32_t gBlockCount;
extern unsigned char gBlockId[8];
extern int32_t gWriteCounter;
extern int32_t gLastTransfer;
extern SCSI_ADDRESS gScsiAddress;
extern unsigned char gInquiryData[256];
extern char gProductId[17];  // set by "set product_id"

// Makes the record with its start values (main, and tests between runs).
void gpInit();

// The C library's error number in the Windows C library's numbering.
int crtErrno();
// Sets errno from a Win32 error, as the C library's own I/O calls do.
void setErrnoFromWin32(DWORD e);

// Trace lines (only with -t).
void ttrace(FILE* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The syntax-error step.
void syntaxError();

// Symbol table lookups.
const char* symbol_name(int32_t value);
const char* symbol_value_text(const char* token, int length);
struct SymbolRow {
  const char* name;
  int32_t value;
};
extern const SymbolRow kSymbols[];  // ends with {"UNKNOWN", -1}

// Numbers in statements.
int32_t get_value(const char* text, int length);
int stoh(const char* text);

// Device layer.
int NTDeviceName(char* name);
int ReadNTRegistry(int port, int pathId, int targetId, int lun, char* nameOut);
int ntopen(const char* path, DWORD access);
int ntclose(int fd);
int ntread(int fd, void* buf, int count);
int ntwrite(int fd, const void* buf, int count);
int ioctl(FILE* out, int fd, DWORD code, void* buf, int length);
const char* win32_error_text(DWORD code);

// Tape commands.
int execute_command(const char* stmt, FILE* out, const int* starts, const int* lengths, int first, int count,
                    int32_t* rc, int32_t* err, int32_t* cc, int32_t* resid, int32_t* data);
int execute_tape_control(FILE* out, int operation, int32_t count, int32_t* err);
int return_error(FILE* out, int32_t* cc, int32_t* resid);

// Batch language.
void batch_test_menu();
// Tokens (at most 50; the arrays hold 51) and the statement kind.
int parse(const char* stmt, FILE* out, int* starts, int* lengths, int* cmdPos, int* resPos, int* kwPos, int* kind);
int execute_if(const char* stmt, FILE* out, const int* starts, const int* lengths, int count);
int execute_set(const char* stmt, FILE* out, const int* starts, const int* lengths, int first, int count, int total);
void process(char* stmt, FILE* out);
void printFooterTotals(FILE* out);
void printFailedTest();

// Front end.
int mtprobeMain(int argc, char** argv);
void manual_test_menu();
void settings();
