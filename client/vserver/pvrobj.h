// Backup-set volumes: the current volume of a backup set as a byte stream,
// read from a volume file (device class 1) or a tape in a local drive
// (classes 2 to 7) through a device object chosen by class.  Only reading
// is implemented; write mode exists for the open contract alone.
//
// Results: 0; 121 end of volume (a read that delivers the last bytes of a
// volume gives 121 with them); 102 invalid class or no memory; 109 bad
// mode or a volume name that does not fit the 1,280-byte buffer; 112 file
// open failed; 114 file seek failed; 131 wrong open mode for the
// operation; 906 tape opened for writing; 4203-4217 tape errors (see
// pvrMapTapeError).
#pragma once
#include <cstdint>
#include "orvawin.h"

#define PVR_DEVCLASS_NONE 0
#define PVR_DEVCLASS_FILE 1
#define PVR_DEVCLASS_TAPE_FIRST 2
#define PVR_DEVCLASS_TAPE_LAST 7
#define PVR_DEVCLASS_TAPE_BIG 4       // the class with big blocks
#define PVR_TAPE_BIG_BLOCK 0x40000    // 262,144 bytes
#define PVR_TAPE_BLOCK 0x8000         // 32,768 bytes
#define PVR_LABEL_SIZE 80
#define PVR_NAME_SIZE 1280

#define PVR_MODE_READ 0
#define PVR_MODE_WRITE 1

#define RC_PVR_BAD_MODE 109
#define RC_PVR_OPEN_FAILED 112
#define RC_PVR_SEEK_FAILED 114
#define RC_PVR_WRONG_MODE 131
#define RC_PVR_NOT_SUPPORTED 906
#define RC_PVR_NOT_READY 4203
#define RC_PVR_REWIND_FAILED 4204
#define RC_PVR_TAPE_ERROR 4206
#define RC_PVR_BAD_LABEL 4207
#define RC_PVR_BAD_CLASS 4210
#define RC_PVR_MEDIA_CHANGED 4215
#define RC_PVR_WRITE_PROTECTED 4216
#define RC_PVR_NO_DATA 4217

struct pvrOpenParms {
  const char* volName;  // file path or tape device name
  int devClass;
  int mode;             // 0 read, 1 write
};

// Win32 error of a tape call -> result code.
int pvrMapTapeError(DWORD err);

class pvrDevice {
 public:
  virtual ~pvrDevice() = default;
  virtual int pvrInit() = 0;
  virtual int pvrTerm() = 0;
  virtual int pvrOpen(const pvrOpenParms* parms) = 0;
  virtual int pvrClose() = 0;
  virtual int pvrRead(void* buffer, uint32_t count, uint32_t* countRead) = 0;
  virtual int pvrWrite(const void* buffer, uint32_t count, uint32_t* countWritten) = 0;
  virtual int pvrSeek(uint32_t offLow, int32_t offHigh, int origin, uint64_t* position) = 0;
  virtual int pvrRewind() = 0;
  virtual int pvrReadLabels() = 0;
  virtual int pvrSkipLabels() = 0;
};

class pvrFileDevice : public pvrDevice {
 public:
  pvrFileDevice() = default;
  ~pvrFileDevice() override;
  int pvrInit() override { return 0; }
  int pvrTerm() override { return 0; }
  int pvrOpen(const pvrOpenParms* parms) override;
  int pvrClose() override;
  int pvrRead(void* buffer, uint32_t count, uint32_t* countRead) override;
  int pvrWrite(const void* buffer, uint32_t count, uint32_t* countWritten) override;
  int pvrSeek(uint32_t offLow, int32_t offHigh, int origin, uint64_t* position) override;
  int pvrRewind() override;
  int pvrReadLabels() override { return 0; }
  int pvrSkipLabels() override { return 0; }

  HANDLE fileHandle = INVALID_HANDLE_VALUE;
  uint64_t volumeSize = 0;
  uint64_t bytesRemaining = 0;
  int sizeNotZero = 0;
};

class pvrTapeDevice : public pvrDevice {
 public:
  explicit pvrTapeDevice(int devClass) : devClass(devClass) {}
  ~pvrTapeDevice() override;
  int pvrInit() override { return 0; }
  int pvrTerm() override { return 0; }
  int pvrOpen(const pvrOpenParms* parms) override;
  int pvrClose() override;
  int pvrRead(void* buffer, uint32_t count, uint32_t* countRead) override;
  int pvrWrite(const void* buffer, uint32_t count, uint32_t* countWritten) override;
  int pvrSeek(uint32_t offLow, int32_t offHigh, int origin, uint64_t* position) override;
  int pvrRewind() override;
  int pvrReadLabels() override;
  int pvrSkipLabels() override;

  int devClass;
  HANDLE tapeHandle = INVALID_HANDLE_VALUE;
  unsigned char* blockBuffer = nullptr;
  uint32_t blockBytes = 0;    // bytes held in the block buffer
  uint32_t blockCursor = 0;   // next byte to hand out
  uint64_t position = 0;      // data bytes handed out since the labels
  uint64_t seekTarget = 0;
  uint32_t blockSize = 0;
};

int psPvrFileOpen(pvrFileDevice* d, const char* name, int mode);
int psPvrFileRead(pvrFileDevice* d, void* buffer, uint32_t bufferLen, uint32_t* nBytesRead);
int psPvrFileSeek(pvrFileDevice* d, int64_t offset, int origin, uint64_t* position);
int psPvrTapeOpen(pvrTapeDevice* d, const char* name, int devClass);
int psPvrTapeRead(pvrTapeDevice* d, void* buffer, uint32_t count, uint32_t* countRead);
int psPvrTapeClose(pvrTapeDevice* d);
int pvrDeviceReadLabelBlocks(pvrDevice* d);

// The physical volume repository object.
class DccPvrObj {
 public:
  DccPvrObj();
  virtual ~DccPvrObj();
  virtual int open(const pvrOpenParms* parms);                                       // 0
  virtual int close();                                                               // 1
  virtual int rewind();                                                              // 2
  virtual int createDevice(int devClass);                                            // 3
  virtual void releaseDevice();                                                      // 4
  virtual int openDevice(const pvrOpenParms* parms);                                 // 5
  virtual int closeDevice();                                                         // 6
  virtual int read(void* buffer, uint32_t count, uint32_t* countRead);               // 7
  virtual int write(const void* buffer, uint32_t count, uint32_t* countWritten);     // 8
  virtual int seek(uint32_t offLow, int32_t offHigh, int origin, uint64_t* position);  // 9

  DccPvrObj(const DccPvrObj&) = delete;
  DccPvrObj& operator=(const DccPvrObj&) = delete;

  int devClass;
  int openMode;
  pvrDevice* device;
  char* volName;  // PVR_NAME_SIZE bytes, "" when no volume is open
};
