// Verb framing and the conventions every verb body follows: the 4- and
// 12-byte headers, the verb catalogue, string references into a verb's data
// area, the code-page tables of an EBCDIC server, wire wildcards and the
// high/low-level name separator rule.  Pure buffer code: the client's verb
// builders and readers and the test server share it.
//
// Every reader here checks what it touches against the length of what
// arrived; a malformed verb gives 136, never a read outside the verb.
#pragma once
#include <cstddef>
#include <cstdint>
#include "datetime.h"
#include "psconsole.h"  // psVerbErrorHook, called by every reader on a verb it did not expect
#include "rc.h"

// ---- header ----
#define VERB_MAGIC 0xA5
#define VERB_EXT_MARK 8          // byte 2 of an extended header
#define VERB_HDR_SHORT 4
#define VERB_HDR_EXT 12
#define VERB_SHORT_MAX 0xFFFFu   // the largest length a short header can carry

// The verb buffer: 32 KB, or 1 MB with large buffers, and 8 bytes of slack.
#define VERB_BUF_SIZE (32768 + 8)
#define VERB_BUF_LARGE (1048576 + 8)

struct verbHeader {        // short form
  uint8_t length[2];       // total length, header included (big-endian)
  uint8_t code;            // any code but 8
  uint8_t magic;           // VERB_MAGIC
};
struct verbHeaderExt {     // extended form
  uint8_t zero[2];
  uint8_t mark;            // VERB_EXT_MARK
  uint8_t magic;
  uint8_t code[4];         // big-endian
  uint8_t length[4];       // total length, the 12 header bytes included
};
static_assert(sizeof(verbHeader) == 4 && sizeof(verbHeaderExt) == 12, "verb headers");

// ---- verb codes used by the codec ----
enum : uint32_t {
  VB_AuthResult = 17,
  VB_BeginTxn = 18,
  VB_EndTxn = 19,
  VB_SignOff = 20,
  VB_SignOnAuth = 22,
  VB_Ping = 24,
  VB_SignOn = 26,
  VB_SignOnEnhanced = 27,
  VB_SignOnResp = 28,
  VB_Identify = 29,
  VB_IdentifyResp = 30,
  VB_SignOnEResp = 31,
  VB_SignOnAuthEx = 58,
  VB_AuthResultEx = 59,
  VB_TimeQry = 182,
  VB_TimeQryResp = 183,
  VB_VerUpd = 218,
  VB_ExtendedData = 0x100,
  VB_GetClientInfo = 0x10002,
  VB_GetClientInfoResp = 0x10003,

  // transactions and the server's requests
  VB_Data = 7,
  VB_Confirm = 9,
  VB_ConfirmResp = 10,
  VB_EndTxnEnhanced = 60,
  VB_EndTxnResp = 84,
  VB_EndNoQueryRestore = 85,
  VB_ConfirmRespNum = 86,
  VB_MediaMount = 87,
  VB_MediaMountResp = 88,
  VB_BeginTxnEnhanced = 196,
  // backup, archive and their queries
  VB_ArchQryResp = 13,
  VB_BackQryResp = 14,
  VB_ArchQry = 70,
  VB_BackQry = 71,
  VB_ObjRtrv = 72,
  VB_PITReconQry = 74,
  VB_PITReconQryResp = 75,
  VB_PITReconQryRespEnh = 76,
  VB_BackQryRespEnhanced3 = 77,
  VB_BackQryRespEnhanced2 = 89,
  VB_BackActiveQry = 96,
  VB_BackActiveQryResp = 97,
  VB_ArchDel = 136,
  VB_ArchIns = 137,
  VB_ArchUpd = 138,
  VB_BackDel = 140,
  VB_BackIns = 141,
  VB_BackRebind = 144,
  VB_BackUpd = 145,
  VB_BackRename = 150,
  VB_ArchQryRespEnhanced2 = 195,
  VB_BackInsEnhanced = 198,
  VB_GroupHandler = 0x3E00,
  VB_BackQryEnhanced3 = 0x3F00,
  // restore
  VB_NoQueryRestore = 83,
  VB_RestoreQry = 98,
  VB_RestoreQryResp = 99,
  VB_CancelRestore = 100,
  VB_ObjNoQryRestore = 0x1600,
  VB_EndNoQryRestoreStream = 0x1700,
  // file spaces
  VB_FSAdd = 176,
  VB_FSUpd = 177,
  VB_FSDel = 178,
  VB_FSQry = 179,
  VB_FSQryResp = 180,
  VB_FSQryRespEnhanced = 181,
  // policy set, options, events, registration, schedules
  VB_CSQryPending = 32,
  VB_CSQryPendResp = 33,
  VB_CSStartOp = 34,
  VB_CSResults = 35,
  VB_CSQrySchedules = 36,
  VB_CSQrySchedResp = 37,
  VB_ServerPrompt = 38,
  VB_PSQry = 160,
  VB_PSQryResp = 161,
  VB_OptQry = 162,
  VB_OptQryResp = 163,
  VB_OpenReg = 221,
  VB_EventLog = 224,
};

// Writes a short header.  136 when the code does not fit one byte, is 8, or
// the length is outside 4..65535.
int vbSetShortHeader(unsigned char* verb, uint32_t code, uint32_t length);
// Writes an extended header; 136 for a length below 12.
int vbSetExtHeader(unsigned char* verb, uint32_t code, uint32_t length);
// The short form when the code and length allow it, else the extended one.
int vbSetHeader(unsigned char* verb, uint32_t code, uint32_t length);

// What a complete header says.
struct verbFrame {
  uint32_t code;
  uint32_t length;   // total, header included
  uint32_t hdrSize;  // 4 or 12
};
// First step of reading a verb from a stream: given its first 4 bytes, the
// header size (4, or 12 when byte 2 is 8).  136 when the magic byte is wrong.
int vbFrameStart(const unsigned char* first4, uint32_t* hdrSize);
// Second step, once hdrSize bytes are at hand: code and length.  136 when
// the length is below the header size or above capacity (what the receiving
// buffer can hold).
int vbFrameFinish(const unsigned char* header, uint32_t capacity, verbFrame* out);
// Both steps over a verb already in memory: avail bytes at verb.  136 unless
// the header and the whole verb lie within avail and capacity.
int vbFrameParse(const unsigned char* verb, size_t avail, uint32_t capacity, verbFrame* out);

// Header fields of a verb whose header is known to be complete.
uint32_t vbHeaderSize(const unsigned char* verb);
uint32_t vbGetCode(const unsigned char* verb);
uint32_t vbGetLength(const unsigned char* verb);

// ---- catalogue ----
// Name of a verb code; "(Unknown)" for codes without one.
const char* sessVerbName(uint32_t code);

// ---- texts and string references ----
// A text as it travels: bytes without terminator.  In what a reader returns
// ptr points into the received verb.
struct vbText {
  const char* ptr;
  uint32_t len;
};
vbText vbTextOf(const char* zeroTerminated);  // null gives an empty text

// A range of bytes in a buffer: offset from its start and length.
struct vbSpan {
  uint32_t offset;
  uint32_t length;
};

// Code-page types of IdentifyResp (session attribute 10).
#define CP_ASCII 21
#define CP_EBCDIC 22
// In place; nothing changes unless the type is 22; the wire wildcard bytes
// 0x18 and 0x19 are never converted.
void cuConvertToServerCP(int codePageType, void* buffer, size_t length);
void cuConvertFromServerCP(int codePageType, void* buffer, size_t length);
// Single-byte '*' becomes 0x18 and '?' 0x19; double-byte characters are
// stepped over whole.  Returns 0.
int cuConvertWildcards(char* text, size_t length);
#define WIRE_ANYCHARS 0x18
#define WIRE_ONECHAR 0x19

// Copies a received text into out (outSize bytes, terminator included),
// converted from the server code page.  A longer text is cut to fit.
// Returns the bytes copied.
uint32_t vbTextCopy(const vbText& text, int codePageType, char* out, size_t outSize);

// Builds a verb: the fixed part first, then texts appended to the data area
// one after another, each with its reference written at a fixed offset.
struct vbWriter {
  unsigned char* verb;
  uint32_t capacity;
  uint32_t dataArea;   // offset of the data area (the fixed part's length)
  uint32_t fill;       // bytes placed in the data area
  uint32_t layoutHdr;  // 4, or 12 for a verb defined with the extended header
  int codePage;        // conversion applied by VBT_CONVERT
  int rc;              // first failure, kept until vbwFinish
};
// Text treatment while placing, applied in this order.
#define VBT_UPPER 0x1u      // upper-case (strUpperN)
#define VBT_WILDCARDS 0x2u  // '*' and '?' to the wire bytes
#define VBT_CONVERT 0x4u    // to the server code page
// Zeroes the fixed part.  136 when it does not fit the capacity.  layoutHdr
// is the header the layout is written for: 12 makes vbwFinish write the
// extended header.
int vbwOpen(vbWriter* w, void* buffer, uint32_t capacity, uint32_t dataArea, int codePageType,
            uint32_t layoutHdr = VERB_HDR_SHORT);
// Appends len bytes and writes (offset, len) at refAt.  136 (kept in rc)
// when the verb would not fit, a reference field would not hold the offset
// or length, or refAt lies outside the fixed part.  A text of length 0
// still gets a reference at the current fill position.
int vbwText(vbWriter* w, uint32_t refAt, const void* text, uint32_t len, unsigned flags);
// Where the next text goes (for a caller that fills it in place).
unsigned char* vbwCursor(vbWriter* w);
// Writes the header of the layout's form and returns the writer's result
// (136 when a short-form layout's code or length does not fit the short
// header); *length gets the total length.
int vbwFinish(vbWriter* w, uint32_t code, uint32_t* length);

// Reads a verb.  Field offsets are given as the layouts state them for the
// short header; a verb received with the extended header has its body 8
// bytes later, and the reader shifts every offset accordingly.
struct vbReader {
  const unsigned char* verb;
  uint32_t length;
  uint32_t code;
  uint32_t shift;   // 0, or 8 for a short-form layout in an extended verb
};
// 136 when the verb is not a complete, well-formed verb within avail bytes.
// layoutHdr is the header size the layout is written for (4 for most verbs,
// 12 for verbs defined with the extended header, which then must have one).
int vbrOpen(vbReader* r, const void* verb, size_t avail, uint32_t layoutHdr = VERB_HDR_SHORT);
// 136 unless the fixed part up to offset end (exclusive) arrived.
int vbrNeed(const vbReader* r, uint32_t end);
// Unchecked field access: call vbrNeed first.
uint8_t vbrU8(const vbReader* r, uint32_t at);
uint16_t vbrU16(const vbReader* r, uint32_t at);
uint32_t vbrU32(const vbReader* r, uint32_t at);
const unsigned char* vbrAt(const vbReader* r, uint32_t at);
void vbrDate(const vbReader* r, uint32_t at, DateTime* out);
// The text referenced at refAt in the data area at dataArea.  136 when the
// reference or the text lies outside the verb.
int vbrText(const vbReader* r, uint32_t refAt, uint32_t dataArea, vbText* out);

// ---- object names ----
// Object types whose low-level name's leading delimiter travels with the
// high-level name.
int vbObjTypeShiftsDelimiter(uint8_t objType);
// Places hl and ll one after the other; for those types hl's reference
// covers ll's first byte.  An empty ll is placed as it is.
int vbwObjName(vbWriter* w, uint32_t hlRefAt, uint32_t llRefAt, uint8_t objType, const char* hl,
               uint32_t hlLen, const char* ll, uint32_t llLen, unsigned flags);
// Reads the two references and undoes the shift.  136 for references
// outside the verb, or a shifted pair with an empty hl.
int vbrObjName(const vbReader* r, uint32_t hlRefAt, uint32_t llRefAt, uint32_t dataArea,
               uint8_t objType, vbText* hl, vbText* ll);

// Capability vectors: 16 bytes; bit n is byte n / 8, mask 0x80 >> (n % 8).
#define CAP_VECTOR_SIZE 16
int vbCapTest(const unsigned char* vector, unsigned bit);
void vbCapSet(unsigned char* vector, unsigned bit);
void vbCapClear(unsigned char* vector, unsigned bit);
