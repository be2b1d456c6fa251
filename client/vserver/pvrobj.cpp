// Backup-set volumes on files and tapes.
#include "pvrobj.h"
#include <cstdlib>
#include <cstring>
#include <new>
#include "bxmem.h"
#include "rc.h"
#include "trace.h"
#include "verbs.h"
#include "win/wintape.h"

// ERROR_END_OF_MEDIA counts as success here, so a caller that maps an already failed call must
// turn 0 into an error itself. Codes without a case, ERROR_NO_DATA_DETECTED among them, give 4206.
int pvrMapTapeError(DWORD err) {
  switch (err) {
    case NO_ERROR:
    case ERROR_END_OF_MEDIA:
      return 0;
    case ERROR_WRITE_PROTECT:
      return RC_PVR_WRITE_PROTECTED;
    case ERROR_NOT_READY:
    case ERROR_NO_MEDIA_IN_DRIVE:
      return RC_PVR_NOT_READY;
    case ERROR_NO_DATA:
      return RC_PVR_NO_DATA;
    case ERROR_FILEMARK_DETECTED:
      return RC_FINISHED;
    case ERROR_MEDIA_CHANGED:
    case ERROR_BUS_RESET:
      return RC_PVR_MEDIA_CHANGED;
    default:
      return RC_PVR_TAPE_ERROR;
  }
}

// ---------------------------------------------------------------- files

pvrFileDevice::~pvrFileDevice() { pvrClose(); }

// Write mode gives 0 without touching the file or the device; with no handle open, a later read
// fails with 131 and a seek with 114.
int psPvrFileOpen(pvrFileDevice* d, const char* name, int mode) {
  if (mode == PVR_MODE_WRITE) return 0;
  if (mode != PVR_MODE_READ) return RC_PVR_BAD_MODE;
  // Sharing for reading alone keeps others from opening the file for writing meanwhile, so the
  // size taken below stays right for the end-of-volume count.
  HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_RANDOM_ACCESS | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    TRACE(TR_PVR, "psPvrFileOpen(): CreateFile(%s): Win32 RC = %lu\n", name, (unsigned long)GetLastError());
    return RC_PVR_OPEN_FAILED;
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size)) {
    CloseHandle(h);
    return RC_PVR_OPEN_FAILED;
  }
  d->fileHandle = h;
  d->volumeSize = (uint64_t)size.QuadPart;
  d->bytesRemaining = d->volumeSize;
  d->sizeNotZero = d->volumeSize != 0;
  return 0;
}

int pvrFileDevice::pvrOpen(const pvrOpenParms* parms) { return psPvrFileOpen(this, parms->volName, parms->mode); }

// Resetting the handle makes a second close harmless, as when DccPvrObj closes the volume and the
// destructor then closes again.
int pvrFileDevice::pvrClose() {
  if (fileHandle != INVALID_HANDLE_VALUE) CloseHandle(fileHandle);
  fileHandle = INVALID_HANDLE_VALUE;
  return 0;
}

// Counts bytesRemaining down to find the end. The last bytes arrive together with 121, so the
// caller must use nBytesRead before acting on the result. A read at the end, or one for 0 bytes,
// gives 121 with no data.
int psPvrFileRead(pvrFileDevice* d, void* buffer, uint32_t bufferLen, uint32_t* nBytesRead) {
  *nBytesRead = 0;
  if (d->fileHandle == INVALID_HANDLE_VALUE) return RC_PVR_WRONG_MODE;
  uint32_t want = bufferLen;
  // With 36 bytes left and 64 asked for, want becomes 36. The cast loses nothing below a 32-bit
  // number.
  if (d->bytesRemaining <= 0xFFFFFFFFull && d->bytesRemaining < want) want = (uint32_t)d->bytesRemaining;
  DWORD got = 0;
  if (want > 0 && !ReadFile(d->fileHandle, buffer, want, &got, nullptr)) {
    // An I/O error ends the read with an error: reporting 0 bytes and
    // success would make the verb reader read again without end.
    TRACE(TR_PVR, "psPvrFileRead(): ReadFile: Win32 RC = %lu\n", (unsigned long)GetLastError());
    return RC_PVR_TAPE_ERROR;
  }
  if (got > bufferLen) {
    // The platform handed back more than was asked for.
    TRACE_LOG_ERROR(TR_PVR, "Assertion failed: %s, file %s, line %d\n", "nBytesRead <= bufferLen", ORVA_FILE, __LINE__);
    abort();
  }
  *nBytesRead = got;
  if (got == 0) return RC_FINISHED;
  d->bytesRemaining = got >= d->bytesRemaining ? 0 : d->bytesRemaining - got;
  return d->bytesRemaining == 0 ? RC_FINISHED : 0;
}

int pvrFileDevice::pvrRead(void* buffer, uint32_t count, uint32_t* countRead) {
  return psPvrFileRead(this, buffer, count, countRead);
}

int pvrFileDevice::pvrWrite(const void*, uint32_t, uint32_t* countWritten) {
  if (countWritten) *countWritten = 0;
  return 0;
}

// Derives bytesRemaining from where the file pointer landed. psPvrFileRead ends the volume by that
// count, so without the update a read after a rewind would still report the end.
int psPvrFileSeek(pvrFileDevice* d, int64_t offset, int origin, uint64_t* position) {
  if (d->fileHandle == INVALID_HANDLE_VALUE) return RC_PVR_SEEK_FAILED;
  DWORD method = origin == 0 ? FILE_BEGIN : origin == 1 ? FILE_CURRENT : origin == 2 ? FILE_END : 99;
  if (method == 99) return RC_PVR_SEEK_FAILED;
  LARGE_INTEGER dist, np;
  dist.QuadPart = offset;
  if (!SetFilePointerEx(d->fileHandle, dist, &np, method)) return RC_PVR_SEEK_FAILED;
  uint64_t pos = (uint64_t)np.QuadPart;
  if (position) *position = pos;
  // In a 10-byte volume, position 6 leaves 4 bytes. A position past the end is accepted and leaves
  // 0, so the next read gives 121.
  d->bytesRemaining = pos >= d->volumeSize ? 0 : d->volumeSize - pos;
  return 0;
}

int pvrFileDevice::pvrSeek(uint32_t offLow, int32_t offHigh, int origin, uint64_t* position) {
  // The low half must stay unsigned, or it would spill into the high one: low 0xFFFFFFFC with high
  // -1 gives -4.
  int64_t off = (int64_t)(((uint64_t)(uint32_t)offHigh << 32) | offLow);
  return psPvrFileSeek(this, off, origin, position);
}

int pvrFileDevice::pvrRewind() {
  uint64_t pos;
  return psPvrFileSeek(this, 0, 0, &pos);
}

// ---------------------------------------------------------------- tapes

pvrTapeDevice::~pvrTapeDevice() { pvrClose(); }

// The order matters: label reads go through the block buffer and expect a rewound tape, so both
// come before the labels. On success the next read starts at the data behind the label group.
int psPvrTapeOpen(pvrTapeDevice* d, const char* name, int devClass) {
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_WRITE_THROUGH, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    TRACE(TR_PSTAPE, "psPvrTapeOpen(): CreateFile(%s): Win32 RC = %lu\n", name, (unsigned long)GetLastError());
    return RC_PVR_NOT_READY;
  }
  d->tapeHandle = h;
  if (devClass < PVR_DEVCLASS_TAPE_FIRST || devClass > PVR_DEVCLASS_TAPE_LAST) {
    CloseHandle(h);
    d->tapeHandle = INVALID_HANDLE_VALUE;
    return RC_PVR_BAD_CLASS;
  }
  d->blockSize = devClass == PVR_DEVCLASS_TAPE_BIG ? PVR_TAPE_BIG_BLOCK : PVR_TAPE_BLOCK;
  d->blockBuffer = (unsigned char*)bxmemAlloc(d->blockSize, ORVA_FILE, __LINE__);
  if (!d->blockBuffer) {
    TRACE_LOG_ERROR(TR_PVR, "Error allocating %d bytes of memory.\n", (int)d->blockSize);
    CloseHandle(h);
    d->tapeHandle = INVALID_HANDLE_VALUE;
    return RC_NO_MEMORY;
  }
  d->blockBytes = d->blockCursor = 0;
  TAPE_SET_MEDIA_PARAMETERS mp{0};
  // A block size of 0 asks for variable-length blocks, where a read returns one block at its own
  // length. The second try's result does not decide the open.
  if (SetTapeParameters(h, SET_TAPE_MEDIA_INFORMATION, &mp) != NO_ERROR)
    SetTapeParameters(h, SET_TAPE_MEDIA_INFORMATION, &mp);
  DWORD err = SetTapePosition(h, TAPE_REWIND, 0, 0, 0, FALSE);
  if (pvrMapTapeError(err) != 0) return RC_PVR_REWIND_FAILED;
  d->position = 0;
  return pvrDeviceReadLabelBlocks(d);
}

int pvrTapeDevice::pvrOpen(const pvrOpenParms* parms) {
  if (parms->mode != PVR_MODE_READ) return RC_PVR_NOT_SUPPORTED;
  int rc = psPvrTapeOpen(this, parms->volName, devClass);
  // A failed rewind or label read leaves the handle and block buffer in place, and they are
  // released here. After the earlier failures there is nothing left to free.
  if (rc != 0) psPvrTapeClose(this);
  return rc;
}

int psPvrTapeClose(pvrTapeDevice* d) {
  TRACE(TR_PSTAPE, "psPvrTapeClose\n");
  if (d->blockBuffer) bxmemFree(d->blockBuffer, ORVA_FILE, __LINE__);
  d->blockBuffer = nullptr;
  d->blockBytes = d->blockCursor = 0;
  if (d->tapeHandle != INVALID_HANDLE_VALUE) CloseHandle(d->tapeHandle);
  d->tapeHandle = INVALID_HANDLE_VALUE;
  return 0;
}

int pvrTapeDevice::pvrClose() { return psPvrTapeClose(this); }

// Hands out bytes from the block buffer and refills it when empty. A call does not join two
// blocks, so a short count is not the end: a 100-byte block read 60 bytes at a time gives 60, then
// 40. The end comes as 121 with no data, unlike a file, whose last bytes carry it.
int psPvrTapeRead(pvrTapeDevice* d, void* buffer, uint32_t count, uint32_t* countRead) {
  *countRead = 0;
  if (!d->blockBuffer || d->tapeHandle == INVALID_HANDLE_VALUE) return RC_PVR_WRONG_MODE;
  if (d->blockCursor >= d->blockBytes) {
    d->blockBytes = d->blockCursor = 0;
    DWORD got = 0;
    if (!ReadFile(d->tapeHandle, d->blockBuffer, d->blockSize, &got, nullptr)) {
      DWORD err = GetLastError();
      // A tape mark or the end of data ends the volume; any other failure
      // is an error and must not pass for the end of the backup set.
      if (err == ERROR_FILEMARK_DETECTED || err == ERROR_NO_DATA_DETECTED || err == ERROR_END_OF_MEDIA)
        return RC_FINISHED;
      TRACE(TR_PSTAPE, "psPvrTapeRead(): ReadFile: Win32 RC = %lu\n", (unsigned long)err);
      int rc = pvrMapTapeError(err);
      // A failed read must not return 0, which the caller would take for success with no bytes.
      return rc == 0 ? RC_PVR_TAPE_ERROR : rc;
    }
    if (got == 0) return RC_FINISHED;
    d->blockBytes = got;
  }
  uint32_t n = d->blockBytes - d->blockCursor;
  if (n > count) n = count;
  memcpy(buffer, d->blockBuffer + d->blockCursor, n);
  d->blockCursor += n;
  if (d->blockCursor >= d->blockBytes) d->blockBytes = d->blockCursor = 0;
  d->position += n;
  *countRead = n;
  return 0;
}

int pvrTapeDevice::pvrRead(void* buffer, uint32_t count, uint32_t* countRead) {
  return psPvrTapeRead(this, buffer, count, countRead);
}

int pvrTapeDevice::pvrWrite(const void*, uint32_t, uint32_t* countWritten) {
  if (countWritten) *countWritten = 0;
  return 0;
}

// Reads one label block; its four-character identifier in ASCII into id.
static int readLabel(pvrDevice* d, char* id, uint32_t* got) {
  unsigned char block[PVR_LABEL_SIZE];
  int rc = d->pvrRead(block, PVR_LABEL_SIZE, got);
  // id needs room for five characters. After a tape mark or an error it is left empty and so
  // matches no label name.
  if (rc == 0 && *got >= 4) {
    memcpy(id, block, 4);
    id[4] = 0;
    cuConvertFromServerCP(CP_EBCDIC, id, 4);
  } else {
    id[0] = 0;
  }
  return rc;
}

// Expects VOL1, HDR1 and HDR2, then either the tape mark or UHL1 followed by the mark. Reading the
// mark here moves the tape past it, so the data comes next.
int pvrDeviceReadLabelBlocks(pvrDevice* d) {
  static const char* const kFixed[] = {"VOL1", "HDR1", "HDR2"};
  char id[5];
  uint32_t got = 0;
  int rc = 0;
  for (const char* want : kFixed) {
    TRACE(TR_PVR, "pvrDeviceReadLabelBlocks: try to read %s\n", want);
    rc = readLabel(d, id, &got);
    // 121 is let through: the empty id then fails the comparison, so a tape mark in place of a
    // label gives 4207.
    if (rc != 0 && rc != RC_FINISHED) goto done;
    if (strcmp(id, want) != 0) {
      rc = RC_PVR_BAD_LABEL;
      goto done;
    }
  }
  TRACE(TR_PVR, "pvrDeviceReadLabelBlocks: try to read UHL1\n");
  rc = readLabel(d, id, &got);
  if (rc != 0 && rc != RC_FINISHED) goto done;
  // A tape mark gives got 0 with 121, which has to become 0 because DccPvrObj::open takes a
  // nonzero result for a failure.
  if (got < PVR_LABEL_SIZE) {
    rc = 0;  // the tape mark after HDR2
    goto done;
  }
  if (strcmp(id, "UHL1") != 0) {
    rc = RC_PVR_BAD_LABEL;
    goto done;
  }
  TRACE(TR_PVR, "pvrDeviceReadLabelBlocks: dummy-read\n");
  {
    unsigned char block[PVR_LABEL_SIZE];
    // Consumes the tape mark after UHL1. Left unread, it would make the first data read give 121.
    rc = d->pvrRead(block, PVR_LABEL_SIZE, &got);
  }
  if (rc == RC_FINISHED) {
    // The tape mark that ends the label group: the tape opens.
    rc = 0;
    TRACE(TR_PVR, "pvrDeviceReadLabelBlocks: rc=%d\n", rc);
  }
done:
  TRACE(TR_PVR, "pvrDeviceReadLabelBlocks: returning %d\n", rc);
  return rc;
}

int pvrTapeDevice::pvrReadLabels() { return pvrDeviceReadLabelBlocks(this); }

int pvrTapeDevice::pvrSkipLabels() {
  unsigned char block[PVR_LABEL_SIZE];
  uint32_t got;
  int rc = 0;
  for (int i = 0; i < 4; ++i) rc = pvrRead(block, PVR_LABEL_SIZE, &got);
  return rc & 0xFFFF;
}

int pvrTapeDevice::pvrRewind() {
  if (tapeHandle == INVALID_HANDLE_VALUE) return RC_PVR_REWIND_FAILED;
  DWORD err = SetTapePosition(tapeHandle, TAPE_REWIND, 0, 0, 0, FALSE);
  // Data buffered before the rewind must go first, or it would be handed out as the VOL1 label.
  blockBytes = blockCursor = 0;
  if (pvrMapTapeError(err) != 0) return RC_PVR_REWIND_FAILED;
  position = 0;
  int rc = pvrDeviceReadLabelBlocks(this);
  if (rc == 0) {
    blockBytes = blockCursor = 0;
    // The label reads went through psPvrTapeRead and advanced position by 80 bytes each, so it is
    // set back to count data alone.
    position = 0;
  }
  return rc;
}

// Origin 0 rewinds, spaces over whole blocks and then loads the block that holds the target.
// Origin 1 is turned into origin 0. Origin 2 takes offset 0 alone.
int pvrTapeDevice::pvrSeek(uint32_t offLow, int32_t offHigh, int origin, uint64_t* pos) {
  int64_t off = (int64_t)(((uint64_t)(uint32_t)offHigh << 32) | offLow);
  if (origin == 1) {
    int64_t target = (int64_t)position + off;
    if (target < 0) return RC_PVR_SEEK_FAILED;
    return pvrSeek((uint32_t)target, (int32_t)((uint64_t)target >> 32), 0, pos);
  }
  if (origin == 2) {
    if (off > 0) return RC_PVR_SEEK_FAILED;
    // Only the end itself is known without reading the whole volume.
    if (off < 0) return RC_PVR_SEEK_FAILED;
    unsigned char scratch[512];
    uint32_t got;
    int rc;
    while ((rc = psPvrTapeRead(this, scratch, sizeof scratch, &got)) == 0) {
    }
    if (rc != RC_FINISHED) return rc;
    if (pos) *pos = position;
    return 0;
  }
  if (origin != 0 || off < 0) return RC_PVR_SEEK_FAILED;
  int rc = pvrRewind();
  if (rc != 0) return rc;
  seekTarget = (uint64_t)off;
  // Counts each block passed over as blockSize bytes, so it relies on full blocks before the
  // target. With 32,768-byte blocks, 98,314 gives 3 blocks and 10 bytes into the fourth.
  uint64_t blocks = seekTarget / blockSize;
  if (blocks > 0) {
    DWORD err = SetTapePosition(tapeHandle, TAPE_SPACE_RELATIVE_BLOCKS, 0, (DWORD)blocks, 0, FALSE);
    rc = pvrMapTapeError(err);
    if (rc != 0) return rc;
  }
  position = blocks * blockSize;
  uint32_t inBlock = (uint32_t)(seekTarget % blockSize);
  // The drive stops at block edges, so the rest is done in the buffer. For a target on an edge,
  // the next read fetches the block.
  if (inBlock > 0) {
    DWORD got = 0;
    if (!ReadFile(tapeHandle, blockBuffer, blockSize, &got, nullptr)) {
      rc = pvrMapTapeError(GetLastError());
      return rc == 0 ? RC_PVR_TAPE_ERROR : rc;
    }
    if (got < inBlock) return RC_FINISHED;
    blockBytes = got;
    blockCursor = inBlock;
    position += inBlock;
  }
  if (pos) *pos = position;
  return 0;
}

// ---------------------------------------------------------------- DccPvrObj

DccPvrObj::DccPvrObj() : devClass(PVR_DEVCLASS_NONE), openMode(PVR_MODE_READ), device(nullptr) {
  // The zeroed buffer starts as "", which means no volume is open. A constructor cannot return a
  // code, so a failed allocation shows up as 102 from open.
  volName = (char*)bxmemCalloc(1, PVR_NAME_SIZE, ORVA_FILE, __LINE__);
  if (!volName)
    TRACE_LOG_ERROR(TR_ERROR, "DccPvrObj: Error: Insufficient memory to allocate %d byte buffer.\n", PVR_NAME_SIZE);
}

DccPvrObj::~DccPvrObj() {
  // close must run before releaseDevice, which destroys the device it uses. In a destructor these
  // virtual calls do not reach a derived class.
  close();
  releaseDevice();
  if (volName) bxmemFree(volName, ORVA_FILE, __LINE__);
  volName = nullptr;
}

// Overwrites device without freeing it, so the old one must be released first, as open does.
int DccPvrObj::createDevice(int cls) {
  if (cls == PVR_DEVCLASS_FILE)
    device = new (std::nothrow) pvrFileDevice();
  else if (cls >= PVR_DEVCLASS_TAPE_FIRST && cls <= PVR_DEVCLASS_TAPE_LAST)
    device = new (std::nothrow) pvrTapeDevice(cls);
  else {
    TRACE_LOG_ERROR(TR_ERROR, "DccPvrObj: Internal Error: Invalid device class specified.\n");
    return RC_NO_MEMORY;
  }
  if (!device) return RC_NO_MEMORY;
  devClass = cls;
  return 0;
}

void DccPvrObj::releaseDevice() {
  if (device) {
    device->pvrTerm();
    delete device;
  }
  device = nullptr;
  devClass = PVR_DEVCLASS_NONE;
}

int DccPvrObj::openDevice(const pvrOpenParms* parms) { return device ? device->pvrOpen(parms) : RC_NO_MEMORY; }

int DccPvrObj::closeDevice() { return device ? device->pvrClose() : 0; }

// A refused argument leaves the volume opened before as it was. A failure after the checks leaves
// no volume and no device, so the next open creates a new one.
int DccPvrObj::open(const pvrOpenParms* parms) {
  if (!volName) return RC_NO_MEMORY;
  if (!parms || !parms->volName) return RC_PVR_BAD_MODE;
  // A name the buffer cannot hold is refused, not cut: a cut name would
  // open another file.
  if (strlen(parms->volName) >= PVR_NAME_SIZE) {
    TRACE(TR_PVR, "DccPvrObj: volume name of %zu bytes is too long\n", strlen(parms->volName));
    return RC_PVR_BAD_MODE;
  }
  if (volName[0]) close();
  if (parms->devClass != devClass || !device) {
    releaseDevice();
    int rc = createDevice(parms->devClass);
    if (rc != 0) return rc;
    rc = device->pvrInit();
    if (rc != 0) {
      TRACE(TR_PVR, "Rc from pvrInit() = %d\n", rc);
      releaseDevice();
      return rc;
    }
  }
  openMode = parms->mode;
  int rc = openDevice(parms);
  if (rc != 0) {
    TRACE(TR_PVR, "Rc from pvrOpen() = %d\n", rc);
    releaseDevice();
    return rc;
  }
  // Set last, because a non-empty volName is what marks the volume as open. The length check above
  // makes the copy fit.
  strcpy(volName, parms->volName);
  return 0;
}

int DccPvrObj::close() {
  // Keeps the device object so that open can use it again for the same class. A second close does
  // nothing.
  if (volName && volName[0]) {
    closeDevice();
    volName[0] = 0;
  }
  return 0;
}

int DccPvrObj::rewind() { return device ? device->pvrRewind() : RC_PVR_REWIND_FAILED; }

int DccPvrObj::read(void* buffer, uint32_t count, uint32_t* countRead) {
  if (countRead) *countRead = 0;
  if (openMode != PVR_MODE_READ) {
    TRACE_LOG_ERROR(TR_PVR, "Internal Error: Open mode is %d, but expected %d.\n", openMode, PVR_MODE_READ);
    return RC_PVR_WRONG_MODE;
  }
  // The device outlives close, so volName is what tells whether a volume is open.
  if (!device || !volName || !volName[0]) return RC_PVR_WRONG_MODE;
  return device->pvrRead(buffer, count, countRead);
}

int DccPvrObj::write(const void* buffer, uint32_t count, uint32_t* countWritten) {
  if (countWritten) *countWritten = 0;
  if (openMode != PVR_MODE_WRITE) {
    TRACE_LOG_ERROR(TR_PVR, "Internal Error: Open mode is %d, but expected %d.\n", openMode, PVR_MODE_WRITE);
    return RC_PVR_WRONG_MODE;
  }
  return device ? device->pvrWrite(buffer, count, countWritten) : 0;
}

int DccPvrObj::seek(uint32_t offLow, int32_t offHigh, int origin, uint64_t* position) {
  return device ? device->pvrSeek(offLow, offHigh, origin, position) : RC_PVR_SEEK_FAILED;
}
