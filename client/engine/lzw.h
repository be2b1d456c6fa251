// LZW compression of an object's data: a compressor and an expander that
// work piecewise on the caller's buffers and keep all their state between
// calls, so that a stream of any length passes through fixed buffers.
//
// Stream: 0xF1 0xD9, then a byte holding the largest code width in its low
// five bits with 0x80 and 0x40 set (0xCC for 12 bits); then the codes.
// Codes 0-255 are the bytes, 256 clears the table, new strings take codes
// from 257 up.  Codes start 9 bits wide and grow by one bit when the next
// free code passes the largest code of the width, up to the largest width.
// Codes are packed least significant bit first into groups of as many bytes
// as the width has bits; a width change or a clear pads the group to its
// full size; the end of the stream writes only the bytes that hold bits.
// The compressor clears exactly when the table is full.  An empty input
// makes no stream at all.  A stream whose third byte lacks 0x40 is read by
// the compatibility reader (the replay of saved groups at a clear).
//
// Neither object allocates after its init.
#pragma once
#include <cstdint>

// The smallest output room a compressor call takes: one whole group.
#define CM_LZW_MAX_CMP_BITS 12
#define CM_LZW_MIN_BITS 9

// Status answers.
#define CM_STATUS_MORE_INPUT 2  // all input used: call again with more (or none to end)
#define CM_STATUS_OUTPUT_FULL 3  // the output buffer is full (or holds the last bytes)
#define CM_STATUS_END 4          // nothing more to come

// Results besides 0, 102 and 121 (end).
#define CM_RC_BAD_STATE 114   // a call in an unknown state, or a stream the tables cannot hold
#define CM_RC_BAD_HEADER 129
#define CM_RC_TOO_WIDE 130    // the stream's width is above the configured one

#define CM_LZW_MAGIC0 0xF1
#define CM_LZW_MAGIC1 0xD9
#define CM_LZW_FLAGS 0xC0  // 0x80 and the 0x40 of the current reader

struct cmLzwObject;
typedef int (*cmLzwInitFn)(cmLzwObject* obj, int maxBits);
// (input, input length, output, output length, bytes written out, status out)
typedef int (*cmLzwProcessFn)(cmLzwObject* obj, const unsigned char* input, uint32_t inputLength,
                              unsigned char* output, uint32_t outputLength, uint32_t* written, int* status);
typedef void (*cmLzwTermFn)(cmLzwObject* obj);

struct cmLzwObject {
  cmLzwInitFn init;
  cmLzwProcessFn process;  // cmCompressData or cmExpandData
  cmLzwTermFn term;
  void* priv;
};

// The objects (null when memory is short) and their destructor, which runs
// term; null is accepted.
cmLzwObject* new_cmLzwCompressor();
cmLzwObject* new_cmLzwExpander();
void delete_cmLzwObject(cmLzwObject* obj);

// The compressor: init clamps the width to 9..12 and allocates its tables
// once (0 or 102).  cmCompressData answers 0, 121 (nothing more: status 4)
// or 114; on status 3 (output full) the next call goes on with the input
// it already holds, whatever it is given; on status 2 it takes the new
// input, and a call with none ends the stream.  The output room must be at
// least CM_LZW_MAX_CMP_BITS bytes.
int cmCompressInit(cmLzwObject* obj, int maxBits);
int cmCompressData(cmLzwObject* obj, const unsigned char* input, uint32_t inputLength, unsigned char* output,
                   uint32_t outputLength, uint32_t* written, int* status);
void cmCompressTerm(cmLzwObject* obj);

// The expander: init as above (three tables).  cmExpandData answers 0, 121
// (after the end: status 4), 114, 129 (not an LZW stream) or 130 (a stream
// wider than configured); input given after status 3 is not taken (the
// call goes on with what it holds); after status 2 a call with no input, or
// length 0, tells it that the stream has ended.
int cmExpandInit(cmLzwObject* obj, int maxBits);
int cmExpandData(cmLzwObject* obj, const unsigned char* input, uint32_t inputLength, unsigned char* output,
                 uint32_t outputLength, uint32_t* written, int* status);
void cmExpandTerm(cmLzwObject* obj);
