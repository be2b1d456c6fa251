// Verb framing, the verb catalogue and the body conventions shared by every
// verb builder and reader.
#include "verbs.h"
#include <cstring>
#include "byteorder.h"
#include "nlsstr.h"
#include "parse.h"

// ---- header ----

int vbSetShortHeader(unsigned char* verb, uint32_t code, uint32_t length) {
  // Code 8 is refused because readers take an 8 in byte 2 for the extended mark. A length above
  // 65535 would lose its high bits in the cast below. Nothing has been written to the verb when
  // this fails.
  if (code > 0xFF || code == VERB_EXT_MARK || length < VERB_HDR_SHORT || length > VERB_SHORT_MAX)
    return RC_INVALID_SESS_STATE;
  SetTwo(verb, (uint16_t)length);
  verb[2] = (unsigned char)code;
  verb[3] = VERB_MAGIC;
  return 0;
}

int vbSetExtHeader(unsigned char* verb, uint32_t code, uint32_t length) {
  // Only the length can be refused here: the four-byte field holds any code, including 8 and those
  // that would fit a short header.
  if (length < VERB_HDR_EXT) return RC_INVALID_SESS_STATE;
  verb[0] = 0;
  verb[1] = 0;
  verb[2] = VERB_EXT_MARK;
  verb[3] = VERB_MAGIC;
  SetFour(verb + 4, code);
  SetFour(verb + 8, length);
  return 0;
}

int vbSetHeader(unsigned char* verb, uint32_t code, uint32_t length) {
  // Code 7 with length 70000, code 0x100 and code 8 all take the extended form. A small code with
  // a length below 4 still goes to the short form, which refuses it.
  if (code <= 0xFF && code != VERB_EXT_MARK && length <= VERB_SHORT_MAX)
    return vbSetShortHeader(verb, code, length);
  return vbSetExtHeader(verb, code, length);
}

int vbFrameStart(const unsigned char* first4, uint32_t* hdrSize) {
  // The magic byte sits at offset 3 in both forms, so four bytes are enough to check it and to
  // learn how many more header bytes to read.
  if (first4[3] != VERB_MAGIC) return RC_INVALID_SESS_STATE;
  *hdrSize = first4[2] == VERB_EXT_MARK ? VERB_HDR_EXT : VERB_HDR_SHORT;
  return 0;
}

int vbFrameFinish(const unsigned char* header, uint32_t capacity, verbFrame* out) {
  // The form is worked out again from byte 2 and the magic byte is not looked at, so vbFrameStart
  // has to accept the header first.
  uint32_t hdr = header[2] == VERB_EXT_MARK ? VERB_HDR_EXT : VERB_HDR_SHORT;
  uint32_t code = hdr == VERB_HDR_EXT ? GetFour(header + 4) : header[2];
  uint32_t length = hdr == VERB_HDR_EXT ? GetFour(header + 8) : GetTwo(header);
  // The fields are stored before the range check, so after a refusal the caller still finds the
  // code and length the header claimed.
  out->code = code;
  out->length = length;
  out->hdrSize = hdr;
  // A length equal to the header size passes: that is a verb without a body.
  if (length < hdr || length > capacity) return RC_INVALID_SESS_STATE;
  return 0;
}

int vbFrameParse(const unsigned char* verb, size_t avail, uint32_t capacity, verbFrame* out) {
  *out = verbFrame{};
  uint32_t hdr = 0;
  // Four bytes must be present before vbFrameStart may read bytes 2 and 3.
  if (!verb || avail < VERB_HDR_SHORT) return RC_INVALID_SESS_STATE;
  if (vbFrameStart(verb, &hdr) != 0) return RC_INVALID_SESS_STATE;
  // An extended header is read up to offset 11, so with only 4 to 11 bytes at hand vbFrameFinish
  // must not run.
  if (avail < hdr) return RC_INVALID_SESS_STATE;
  if (vbFrameFinish(verb, capacity, out) != 0) return RC_INVALID_SESS_STATE;
  // The capacity check alone does not prove that the bytes have arrived. Extra bytes after the
  // verb are accepted, since length and not avail marks its end.
  if (out->length > avail) return RC_INVALID_SESS_STATE;
  return 0;
}

// This and the two getters below choose the layout from byte 2 alone and check neither magic nor
// size, so they rely on a header that was framed before.
uint32_t vbHeaderSize(const unsigned char* verb) {
  return verb[2] == VERB_EXT_MARK ? VERB_HDR_EXT : VERB_HDR_SHORT;
}
uint32_t vbGetCode(const unsigned char* verb) {
  return verb[2] == VERB_EXT_MARK ? GetFour(verb + 4) : verb[2];
}
uint32_t vbGetLength(const unsigned char* verb) {
  return verb[2] == VERB_EXT_MARK ? GetFour(verb + 8) : GetTwo(verb);
}

// ---- catalogue ----

namespace {

struct VerbName {
  uint32_t code;
  const char* name;
};

// Searched from front to back by sessVerbName, so the ascending order is only for the reader. A
// code with an enum constant but no row, such as 38, comes out as "(Unknown)".
const VerbName kVerbNames[] = {
    {3, "AuthDel"},
    {4, "AuthQry"},
    {7, "Data"},
    {9, "Confirm"},
    {10, "ConfirmResp"},
    {13, "ArchQryResp"},
    {14, "BackQryResp"},
    {15, "ArchDescQryResp"},
    {17, "AuthResult"},
    {18, "BeginTxn"},
    {19, "EndTxn"},
    {20, "SignOff"},
    {22, "SignOnAuth"},
    {24, "Ping"},
    {26, "SignOn"},
    {27, "SignOnEnhanced"},
    {28, "SignOnResp"},
    {29, "Identify"},
    {30, "IdentifyResp"},
    {31, "SignOnEResp"},
    {32, "CSQryPending"},
    {33, "CSQryPendResp"},
    {34, "CSStartOp"},
    {35, "CSResults"},
    {36, "CSQrySchedules"},
    {37, "CSQrySchedResp"},
    {39, "SignOnAsAdmin"},
    {40, "SignOnAsAdminResp"},
    {48, "MigrIns"},
    {49, "MigrUpd"},
    {50, "MigrRebind"},
    {51, "MigrDel"},
    {52, "MigrQryAll"},
    {53, "MigrQryItem"},
    {54, "MigrQryResp"},
    {55, "MigrRtrv"},
    {56, "MigrBeginData"},
    {57, "MigrEndData"},
    {58, "SignOnAuthEx"},
    {59, "AuthResultEx"},
    {60, "EndTxnEnhanced"},
    {70, "ArchQry"},
    {71, "BackQry"},
    {72, "ObjRtrv"},
    {73, "ObjRtrvPartial"},
    {74, "PITReconQry"},
    {75, "PITReconQryResp"},
    {76, "PITReconQryRespEnh"},
    {77, "BackQryRespEnhanced3"},
    {80, "BeginObjData"},
    {81, "EndObjData"},
    {82, "PartialObjData"},
    {83, "NoQueryRestore"},
    {84, "EndTxnResp"},
    {85, "EndNoQueryRestore"},
    {86, "ConfirmRespNum"},
    {87, "MediaMount"},
    {88, "MediaMountResp"},
    {89, "BackQryRespEnhanced2"},
    {92, "WebConsole"},
    {93, "SNMPClient"},
    {94, "ProxyClient"},
    {96, "BackActiveQry"},
    {97, "BackActiveQryResp"},
    {98, "VB_RestoreQry"},
    {99, "VB_RestoreQryResp"},
    {100, "CancelRestore"},
    {112, "XIArchive"},
    {113, "XIBackup"},
    {114, "XISpaceMg"},
    {115, "XIAuth"},
    {116, "XIFSImport"},
    {117, "XIInsertResp"},
    {118, "XIPrepExport"},
    {119, "XIPrepExportResp"},
    {120, "XIQryDefn"},
    {121, "XIQryDefnResp"},
    {122, "XIQryObject"},
    {123, "XIQryObjectResp"},
    {136, "ArchDel"},
    {137, "ArchIns"},
    {138, "ArchUpd"},
    {139, "ArchMigr"},
    {140, "BackDel"},
    {141, "BackIns"},
    {142, "BackMigr"},
    {143, "BackInsNorm"},
    {144, "BackRebind"},
    {145, "BackUpd"},
    {146, "ArchInsNorm"},
    {147, "MigrInsNorm"},
    {148, "BackUpdAttr"},
    {150, "BackRename"},
    {153, "BeginBaseObjData"},
    {160, "PSQry"},
    {161, "PSQryResp"},
    {162, "OptQry"},
    {163, "OptQryResp"},
    {176, "FSAdd"},
    {177, "FSUpd"},
    {178, "FSDel"},
    {179, "FSQry"},
    {180, "FSQryResp"},
    {181, "FSQryRespEnhanced"},
    {182, "TimeQry"},
    {183, "TimeQryResp"},
    {193, "AuthDef"},
    {194, "AuthQryResp"},
    {195, "ArchQryRespEnhanced2"},
    {196, "BeginTxnEnhanced"},
    {197, "BackInsNormEnhanced"},
    {198, "BackInsEnhanced"},
    {218, "VerUpd"},
    {221, "OpenReg"},
    {224, "EventLog"},
    {240, "AdmCmd"},
    {241, "AdmCmdResp"},
    {0x100, "ExtendedData"},
    {0x3E00, "GroupHandler"},
    {0x3F00, "BackQryEnhanced3"},
};

// Local byte to server byte.
const unsigned char kToServer[256] = {
    0x00, 0x01, 0x02, 0x03, 0x37, 0x2D, 0x2E, 0x2F, 0x16, 0x05, 0x15, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x3C, 0x3D, 0x32, 0x26, 0x18, 0x19, 0x3F, 0x27, 0x22, 0x1D, 0x35, 0x1F,
    0x40, 0x5A, 0x7F, 0x7B, 0x5B, 0x6C, 0x50, 0x7D, 0x4D, 0x5D, 0x5C, 0x4E, 0x6B, 0x60, 0x4B, 0x61,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x5E, 0x4C, 0x7E, 0x6E, 0x6F,
    0x7C, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,
    0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xAD, 0xE0, 0xBD, 0x5F, 0x6D,
    0x79, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xC0, 0x4F, 0xD0, 0xA1, 0x07,
    0x43, 0x20, 0x21, 0x1C, 0x23, 0xEB, 0x24, 0x9B, 0x71, 0x28, 0x38, 0x49, 0x90, 0xBA, 0xEC, 0xDF,
    0x45, 0x29, 0x2A, 0x9D, 0x72, 0x2B, 0x8A, 0x9A, 0x67, 0x56, 0x64, 0x4A, 0x53, 0x68, 0x59, 0x46,
    0xEA, 0xDA, 0x2C, 0xDE, 0x8B, 0x55, 0x41, 0xFE, 0x58, 0x51, 0x52, 0x48, 0x69, 0xDB, 0x8E, 0x8D,
    0x73, 0x74, 0x75, 0xFA, 0x15, 0xB0, 0xB1, 0xB3, 0xB4, 0xB5, 0x6A, 0xB7, 0xB8, 0xB9, 0xCC, 0xBC,
    0xAB, 0x3E, 0x3B, 0x0A, 0xBF, 0x8F, 0x3A, 0x14, 0xA0, 0x17, 0xCB, 0xCA, 0x1A, 0x1B, 0x9C, 0x04,
    0x34, 0xEF, 0x1E, 0x06, 0x08, 0x09, 0x77, 0x70, 0xBE, 0xBB, 0xAC, 0x54, 0x63, 0x65, 0x66, 0x62,
    0x30, 0x42, 0x47, 0x57, 0xEE, 0x33, 0xB6, 0xE1, 0xCD, 0xED, 0x36, 0x44, 0xCE, 0xCF, 0x31, 0xAA,
    0xFC, 0x9E, 0xAE, 0x8C, 0xDD, 0xDC, 0x39, 0xFB, 0x80, 0xAF, 0xFD, 0x78, 0x76, 0xB2, 0x9F, 0xFF,
};

// Server byte to local byte.
const unsigned char kFromServer[256] = {
    0x00, 0x01, 0x02, 0x03, 0xCF, 0x09, 0xD3, 0x7F, 0xD4, 0xD5, 0xC3, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0xC7, 0x0A, 0x08, 0xC9, 0x18, 0x19, 0xCC, 0xCD, 0x83, 0x1D, 0xD2, 0x1F,
    0x81, 0x82, 0x1C, 0x84, 0x86, 0x0A, 0x17, 0x1B, 0x89, 0x91, 0x92, 0x95, 0xA2, 0x05, 0x06, 0x07,
    0xE0, 0xEE, 0x16, 0xE5, 0xD0, 0x1E, 0xEA, 0x04, 0x8A, 0xF6, 0xC6, 0xC2, 0x14, 0x15, 0xC1, 0x1A,
    0x20, 0xA6, 0xE1, 0x80, 0xEB, 0x90, 0x9F, 0xE2, 0xAB, 0x8B, 0x9B, 0x2E, 0x3C, 0x28, 0x2B, 0x7C,
    0x26, 0xA9, 0xAA, 0x9C, 0xDB, 0xA5, 0x99, 0xE3, 0xA8, 0x9E, 0x21, 0x24, 0x2A, 0x29, 0x3B, 0x5E,
    0x2D, 0x2F, 0xDF, 0xDC, 0x9A, 0xDD, 0xDE, 0x98, 0x9D, 0xAC, 0xBA, 0x2C, 0x25, 0x5F, 0x3E, 0x3F,
    0xD7, 0x88, 0x94, 0xB0, 0xB1, 0xB2, 0xFC, 0xD6, 0xFB, 0x60, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22,
    0xF8, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x96, 0xA4, 0xF3, 0xAF, 0xAE, 0xC5,
    0x8C, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0x97, 0x87, 0xCE, 0x93, 0xF1, 0xFE,
    0xC8, 0x7E, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xEF, 0xC0, 0xDA, 0x5B, 0xF2, 0xF9,
    0xB5, 0xB6, 0xFD, 0xB7, 0xB8, 0xB9, 0xE6, 0xBB, 0xBC, 0xBD, 0x8D, 0xD9, 0xBF, 0x5D, 0xD8, 0xC4,
    0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0xCB, 0xCA, 0xBE, 0xE8, 0xEC, 0xED,
    0x7D, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0xA1, 0xAD, 0xF5, 0xF4, 0xA3, 0x8F,
    0x5C, 0xE7, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xA0, 0x85, 0x8E, 0xE9, 0xE4, 0xD1,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0xB3, 0xF7, 0xF0, 0xFA, 0xA7, 0xFF,
};

}  // namespace

// The result is never null and points to a string literal, so it stays valid and must not be
// freed.
const char* sessVerbName(uint32_t code) {
  for (const VerbName& v : kVerbNames)
    if (v.code == code) return v.name;
  return "(Unknown)";
}

// ---- texts ----

vbText vbTextOf(const char* zeroTerminated) {
  // The pointer is set to an empty literal rather than null, so callers can use ptr without a
  // test. Otherwise the text borrows the caller's string, which must outlive it.
  if (!zeroTerminated) return vbText{"", 0};
  return vbText{zeroTerminated, (uint32_t)std::strlen(zeroTerminated)};
}

namespace {

// Replaces each byte by exactly one other, so a text keeps its length and any reference already
// computed for it stays right.
void convert(const unsigned char* table, int codePageType, void* buffer, size_t length) {
  if (codePageType != CP_EBCDIC || !buffer) return;
  auto* p = static_cast<unsigned char*>(buffer);
  for (size_t i = 0; i < length; ++i)
    if (p[i] != WIRE_ANYCHARS && p[i] != WIRE_ONECHAR) p[i] = table[p[i]];
}

}  // namespace

void cuConvertToServerCP(int codePageType, void* buffer, size_t length) {
  convert(kToServer, codePageType, buffer, length);
}

void cuConvertFromServerCP(int codePageType, void* buffer, size_t length) {
  convert(kFromServer, codePageType, buffer, length);
}

// Has to run before conversion to the server code page, because it looks for the local values of
// '*' and '?'.
int cuConvertWildcards(char* text, size_t length) {
  if (!text) return 0;
  for (size_t i = 0; i < length;) {
    auto b = (unsigned char)text[i];
    // A lead byte whose trail lies inside the text is one character.
    if (psIsLeadByte(b) && i + 1 < length) {
      // Stepping over both bytes keeps the trail byte from being tested, so one that happens to
      // equal a wildcard character is left alone.
      i += 2;
      continue;
    }
    if (b == '*') text[i] = (char)WIRE_ANYCHARS;
    else if (b == '?') text[i] = (char)WIRE_ONECHAR;
    ++i;
  }
  return 0;
}

uint32_t vbTextCopy(const vbText& text, int codePageType, char* out, size_t outSize) {
  if (!out || outSize == 0) return 0;
  uint32_t n = text.len;
  // One byte is kept for the terminator: with outSize 10 and a text of 25 bytes, n becomes 9 and
  // out[9] gets the zero. The cut counts bytes, not characters.
  if (n > outSize - 1) n = (uint32_t)(outSize - 1);
  if (n) std::memcpy(out, text.ptr, n);
  out[n] = '\0';
  // The conversion works on the copy, so the received verb stays as it arrived and can be read
  // again.
  cuConvertFromServerCP(codePageType, out, n);
  return n;
}

// ---- writer ----

int vbwOpen(vbWriter* w, void* buffer, uint32_t capacity, uint32_t dataArea, int codePageType,
            uint32_t layoutHdr) {
  w->verb = static_cast<unsigned char*>(buffer);
  w->capacity = capacity;
  w->dataArea = dataArea;
  w->fill = 0;
  // Any value other than 12 is treated as the short layout.
  w->layoutHdr = layoutHdr == VERB_HDR_EXT ? VERB_HDR_EXT : VERB_HDR_SHORT;
  w->codePage = codePageType;
  w->rc = 0;
  // The fixed part must at least hold the header, because vbwFinish writes it into those first
  // bytes. The failure stays in rc, so later vbwText and vbwFinish calls return it without
  // touching the buffer.
  if (!buffer || dataArea > capacity || dataArea < w->layoutHdr) {
    w->rc = RC_INVALID_SESS_STATE;
    return w->rc;
  }
  // Fixed fields the builder does not set therefore travel as zero. Bytes beyond dataArea keep
  // their old content until a text is placed there.
  std::memset(buffer, 0, dataArea);
  return 0;
}

// The position moves with each vbwText call, so fetch it again after every text. Room up to the
// capacity is not checked here.
unsigned char* vbwCursor(vbWriter* w) { return w->verb + w->dataArea + w->fill; }

int vbwText(vbWriter* w, uint32_t refAt, const void* text, uint32_t len, unsigned flags) {
  // Once a call has failed, the later ones do nothing, so a builder can place all its texts and
  // look at the result of vbwFinish only.
  if (w->rc) return w->rc;
  // Added in 64 bits so that a huge len cannot wrap: with dataArea 100, fill 50 and len 0xFFFFFFFF
  // a 32-bit sum would be 149 and pass the capacity test.
  uint64_t end = (uint64_t)w->dataArea + w->fill + len;
  // A reference takes four bytes, which must lie after the header and before the data area. The
  // 16-bit limit applies to where a text starts, not where it ends: with enough capacity, 10000
  // bytes at fill 60000 are accepted, but the next text, even an empty one, is refused at 70000.
  if (refAt < w->layoutHdr || (uint64_t)refAt + 4 > w->dataArea || end > w->capacity ||
      w->fill > 0xFFFF || len > 0xFFFF || (len && !text)) {
    w->rc = RC_INVALID_SESS_STATE;
    return w->rc;
  }
  char* dst = reinterpret_cast<char*>(vbwCursor(w));
  // The source may be the cursor itself when the caller filled the text in place, so the ranges
  // can overlap and memcpy would not do.
  if (len) std::memmove(dst, text, len);
  if (flags & VBT_UPPER) strUpperN(dst, len);
  if (flags & VBT_WILDCARDS) cuConvertWildcards(dst, len);
  // Conversion comes last because the two steps above work on local characters. The wire wildcard
  // bytes just written pass through it unchanged.
  if (flags & VBT_CONVERT) cuConvertToServerCP(w->codePage, dst, len);
  // The offset counts from the data area, not from the verb's start, and must be stored before
  // fill moves on. Placing "abc" and then "de" gives the references (0,3) and (3,2).
  SetTwo(w->verb + refAt, (uint16_t)w->fill);
  SetTwo(w->verb + refAt + 2, (uint16_t)len);
  w->fill += len;
  return 0;
}

int vbwFinish(vbWriter* w, uint32_t code, uint32_t* length) {
  uint32_t total = w->dataArea + w->fill;
  // The length is reported even when the writer has failed, so check the return value before
  // sending that many bytes.
  if (length) *length = total;
  if (w->rc) return w->rc;
  // The layout decides the form, not the size: the fixed fields were placed for one header size,
  // and a 12-byte header over a short layout would overwrite the first eight bytes of its body. A
  // short layout that grows past 65535 therefore fails.
  w->rc = w->layoutHdr == VERB_HDR_EXT ? vbSetExtHeader(w->verb, code, total)
                                       : vbSetShortHeader(w->verb, code, total);
  return w->rc;
}

// ---- reader ----

int vbrOpen(vbReader* r, const void* verb, size_t avail, uint32_t layoutHdr) {
  *r = vbReader{static_cast<const unsigned char*>(verb), 0, 0, 0};
  verbFrame f;
  // Clamped rather than cast, since an avail of exactly 4 GB would otherwise become a capacity of
  // 0.
  uint32_t cap = avail > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)avail;
  // On failure the reader keeps length 0, so vbrNeed then refuses every end above 0.
  if (vbFrameParse(r->verb, avail, cap, &f) != 0) return RC_INVALID_SESS_STATE;
  // The reverse case cannot be shifted: a layout written for 12 header bytes would need its fields
  // moved forward in a short verb, and shift is unsigned.
  if (layoutHdr == VERB_HDR_EXT && f.hdrSize != VERB_HDR_EXT) return RC_INVALID_SESS_STATE;
  r->length = f.length;
  r->code = f.code;
  // A short layout in an extended verb gives 12 - 4 = 8, so the field stated at offset 4 is read
  // at 12. When both sizes agree the shift is 0.
  r->shift = f.hdrSize > layoutHdr ? f.hdrSize - layoutHdr : 0;
  return 0;
}

int vbrNeed(const vbReader* r, uint32_t end) {
  // The end is given in layout offsets and shifted here: in an extended verb of 20 bytes read with
  // a short layout, 12 passes and 13 fails. The 64-bit sum cannot wrap.
  return (uint64_t)end + r->shift <= r->length ? 0 : RC_INVALID_SESS_STATE;
}

uint8_t vbrU8(const vbReader* r, uint32_t at) { return r->verb[at + r->shift]; }
uint16_t vbrU16(const vbReader* r, uint32_t at) { return GetTwo(r->verb + at + r->shift); }
uint32_t vbrU32(const vbReader* r, uint32_t at) { return GetFour(r->verb + at + r->shift); }
// The pointer leads into the received verb and is valid only as long as that buffer.
const unsigned char* vbrAt(const vbReader* r, uint32_t at) { return r->verb + at + r->shift; }
void vbrDate(const vbReader* r, uint32_t at, DateTime* out) {
  // Copied bytewise because the field may lie at an unaligned address. The preceding vbrNeed has
  // to cover at + sizeof(DateTime).
  std::memcpy(out, r->verb + at + r->shift, sizeof(DateTime));
}

int vbrText(const vbReader* r, uint32_t refAt, uint32_t dataArea, vbText* out) {
  *out = vbText{"", 0};
  // The first check covers the four reference bytes, the second the whole fixed part, so even an
  // empty text cannot point past the end of the verb.
  if (vbrNeed(r, refAt + 4) != 0 || vbrNeed(r, dataArea) != 0) return RC_INVALID_SESS_STATE;
  uint32_t off = vbrU16(r, refAt);
  uint32_t len = vbrU16(r, refAt + 2);
  // Offsets in a reference are relative to the data area, which moves with the header: dataArea
  // 30, shift 8 and offset 5 give start 43. A text may end exactly at the verb's length.
  uint64_t start = (uint64_t)dataArea + r->shift + off;
  if (start + len > r->length) return RC_INVALID_SESS_STATE;
  out->ptr = reinterpret_cast<const char*>(r->verb + start);
  out->len = len;
  return 0;
}

// ---- object names ----

int vbObjTypeShiftsDelimiter(uint8_t objType) {
  // Writer and reader both ask this function, so they must be given the same object type for a
  // name. A changed list splits names differently from a peer that keeps the old one.
  switch (objType) {
    case 1: case 2: case 6: case 9: case 11: case 12: case 255:
      return 1;
    default:
      return 0;
  }
}

int vbwObjName(vbWriter* w, uint32_t hlRefAt, uint32_t llRefAt, uint8_t objType, const char* hl,
               uint32_t hlLen, const char* ll, uint32_t llLen, unsigned flags) {
  // Remembered now because the first vbwText moves fill past hl, and the offset is needed again
  // for the rewritten references.
  uint32_t hlStart = w->fill;
  if (vbwText(w, hlRefAt, hl, hlLen, flags) != 0) return w->rc;
  if (vbwText(w, llRefAt, ll, llLen, flags) != 0) return w->rc;
  // Only the references change, the bytes stay where they are. For "/home" and "/file" the pairs
  // (0,5) and (5,5) become (0,6) and (6,4), so hl reads as "/home/" and ll as "file". This relies
  // on ll lying directly behind hl. An empty ll has no first byte to hand over.
  if (vbObjTypeShiftsDelimiter(objType) && llLen > 0) {
    SetTwo(w->verb + hlRefAt, (uint16_t)hlStart);
    SetTwo(w->verb + hlRefAt + 2, (uint16_t)(hlLen + 1));
    SetTwo(w->verb + llRefAt, (uint16_t)(hlStart + hlLen + 1));
    SetTwo(w->verb + llRefAt + 2, (uint16_t)(llLen - 1));
  }
  return 0;
}

int vbrObjName(const vbReader* r, uint32_t hlRefAt, uint32_t llRefAt, uint32_t dataArea,
               uint8_t objType, vbText* hl, vbText* ll) {
  // hl may already be filled in when the second reference fails, so use neither text unless the
  // result is 0.
  if (vbrText(r, hlRefAt, dataArea, hl) != 0) return RC_INVALID_SESS_STATE;
  if (vbrText(r, llRefAt, dataArea, ll) != 0) return RC_INVALID_SESS_STATE;
  if (!vbObjTypeShiftsDelimiter(objType)) return 0;
  // The delimiter went with hl: give it back to ll, whose text then starts
  // one byte earlier (still inside the data area).
  if (hl->len == 0 || vbrU16(r, llRefAt) == 0) return RC_INVALID_SESS_STATE;
  // Moves the boundary back by one byte without copying: (0,6) and (6,4) become "/home" with
  // length 5 and "/file" starting at offset 5. Both texts still point into the verb.
  hl->len -= 1;
  ll->ptr -= 1;
  ll->len += 1;
  return 0;
}

// ---- capability vectors ----

int vbCapTest(const unsigned char* vector, unsigned bit) {
  // Bits from 128 up lie outside the vector and read as not set. vbCapSet and vbCapClear ignore
  // them in the same way.
  if (bit >= CAP_VECTOR_SIZE * 8) return 0;
  // Bits count from the top of each byte: bit 10 is byte 1 with mask 0x80 >> 2 = 0x20.
  return (vector[bit / 8] & (0x80u >> (bit % 8))) ? 1 : 0;
}
void vbCapSet(unsigned char* vector, unsigned bit) {
  if (bit < CAP_VECTOR_SIZE * 8) vector[bit / 8] |= (unsigned char)(0x80u >> (bit % 8));
}
void vbCapClear(unsigned char* vector, unsigned bit) {
  // The complement is formed in unsigned int and cut back to one byte by the cast: for bit 10 the
  // mask is 0xDF, which leaves the other seven bits as they were.
  if (bit < CAP_VECTOR_SIZE * 8) vector[bit / 8] &= (unsigned char)~(0x80u >> (bit % 8));
}
