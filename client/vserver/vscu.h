// DccVirtualServerCU: the stateless verb unit of the virtual server and
// of the LAN-free proxy.  Every operation works in the session's verb
// buffer: builders fill it and send it with the session's send-verb
// operation (no flush: the session's next read flushes); parsers receive
// the next verb into it first when `receive` is 1, or parse the verb that
// is there.  Offsets are from the start of the verb, numbers big-endian,
// strings a u16 offset and a u16 length into the verb's data area.
//
// Results: builders the send result; parsers 0, 136 for another verb or a
// string that does not lie inside the verb or does not fit its work area
// (such a verb is refused, never cut), 102 without a work buffer, or the
// receive error.  Any destination may be null: that field is skipped.
#pragma once
#include <cstdint>
#include "dfcc.h"
#include "vssess.h"

// Verb codes.
// In a namespace of their own, beside the client codec's codes.
namespace vsv {
enum : uint32_t {
  Confirm = 9, AuthResult = 17, BeginTxn = 18, EndTxn = 19, SignOff = 20, Ping = 24,
  SignOn = 26, SignOnEnhanced = 27, SignOnResp = 28, Identify = 29, IdentifyResp = 30,
  SignOnEResp = 31, SignOnAuthEx = 58, AuthResultEx = 59, ConfirmRespNum = 86,
  ArchIns = 137, BackIns = 141, PSQry = 160, PSQryResp = 161, ObjectDescQry = 184,
  ObjectDescQryResp = 185, BackInsEnhanced = 198,
  FramedData = 0x200, EndFramedData = 0x300, ObjectInsNorm = 0x1000, ObjectSetInsNorm = 0x1100,
  ObjectSetTOC = 0x1200, ObjectSetTOCIndex = 0x1300, ObjectSetQuery = 0x1400,
  ObjNoQryRestore = 0x1600, EndObjNoQryRestore = 0x1700, PSQryEnhanced = 0x9100,
  QueryConfig = 0x9200, QueryConfigResp = 0x9300, GetVolumeInfo = 0x10000,
  GetVolumeInfoResp = 0x10001, GetClientInfo = 0x10002, GetClientInfoResp = 0x10003
};
}  // namespace vsv

#define VS_OBJ_NQR_FILESDIRS 5
#define VS_OBJ_FILESPACE 8
#define VS_OBJ_ANY 255

struct vsNqrRequest {
  DFccString objectSetName, node, owner;
  uint8_t objType;
  DFccString fsName, hlName, llName;
  uint8_t lastRequested;
};
struct vsIdentifyResp {
  uint8_t byte4, codePage;
  unsigned char date[7];
  DFccString serverName, platform;
  uint16_t version[4];
  unsigned char caps[16];
};
struct vsSignOn {
  uint8_t level;
  DFccString platform;
  uint8_t byte9, idType;
  DFccString identity, owner;
  uint8_t byte19;
  DFccString language;
  uint8_t byte24, byte25;
  unsigned char caps[16];
};
struct vsSignOnE {
  uint16_t w4, w6, w8, w10;
  DFccString name1;
  uint8_t byte16;
  DFccString name2;
  uint16_t w21, w23;
};
struct vsSignOnResp {
  DFccString platform;
  int result;               // byte 8 + 50
  unsigned char bytes9to15[7];
  uint16_t objsPerTxn;
};
struct vsSignOnEResp {
  int result;               // byte 4 + 50
  DFccBuffer* eventVector;  // the bytes of string (5, 7), may be null
  uint32_t timeout;
  uint16_t w13, w15;
  uint8_t byte17;
};
struct vsAuthResultEx {
  unsigned char value1[7], value2[7];
  int result1, result2;     // 1 -> 0, 3 -> 52, 4 -> 61, other -> 137
  DFccBuffer* data;         // may be null
};
struct vsQueryConfigResp {
  char address[68], port[68], name3[68];
};

class DccVirtualServerCU {
 public:
  DccVirtualServerCU() = default;
  virtual ~DccVirtualServerCU() = default;

  // ---- builders ----
  int vscuSendIdentify(vssess* s);
  int vscuSendIdentifyResp(vssess* s);
  int vscuSendSignOnResp(vssess* s);
  int vscuSendSignOnEnhancedResp(vssess* s);
  int vscuSendAuthResult(vssess* s);
  int vscuSendAuthResultEx(vssess* s);
  int vscuSendPingResp(vssess* s);
  int vscuSendEndTxnResp(vssess* s, int reason);
  int vscuSendConfirmRequest(vssess* s);
  int vscuSendObjectDescQryResp(vssess* s, const char* description, int length);
  int vscuSendObjectSetQueryResp(vssess* s);
  int vscuSendEndObjectNoQueryResp(vssess* s, int reason);
  int vscuSendGetVolumeInfoRespVerb(vssess* s, int kind, int sequence);
  int vscuSendQueryConfig(vssess* s);
  int vscuSendGetClientInfo(vssess* s);
  int vscuSendSignOn(vssess* s, int codePage, uint8_t level, uint8_t byte9, uint8_t idType, uint8_t byte19,
                     uint8_t byte24, uint8_t byte25, const unsigned char* caps, const char* platform,
                     const char* identity, const char* owner, const char* language);
  int vscuSendSignOnEnhanced(vssess* s, int codePage, uint16_t w4, uint16_t w6, uint16_t w8, uint16_t w10,
                             const char* name1, uint8_t byte16, const char* name2, uint16_t w21, uint16_t w23);
  int vscuSendSignOff(vssess* s);
  int vscuSendSignOnAuth(vssess* s, const void* block1, int length1, const void* block2, int length2);
  int vscuSendPSQryEnhanced(vssess* s, const char* name1, const char* name2);

  // ---- parsers ----
  int vscuGetIdentifyRequest(vssess* s, int receive);
  int vscuGetPingRequest(vssess* s, int receive);
  int vscuGetBeginTxnRequest(vssess* s, int receive);
  int vscuGetObjectDescQryRequest(vssess* s, int receive);
  int vscuGetObjectSetQueryRequest(vssess* s, int receive);
  int vscuGetObjectNoQueryRestoreRequest(vssess* s, int receive, vsNqrRequest* out);
  int vscuGetIdentifyResp(vssess* s, int receive, vsIdentifyResp* out);
  int vscuGetSignOn(vssess* s, int receive, int codePage, vsSignOn* out);
  int vscuGetSignOnEnhanced(vssess* s, int receive, int codePage, vsSignOnE* out);
  int vscuGetSignOnResp(vssess* s, int receive, int codePage, vsSignOnResp* out);
  int vscuGetSignOnEnhancedResp(vssess* s, int receive, vsSignOnEResp* out);
  int vscuGetSignOnAuthEx(vssess* s, int receive, DFccBuffer* block1, DFccBuffer* block2);
  int vscuGetAuthResultEx(vssess* s, int receive, vsAuthResultEx* out);
  int vscuGetConfirmNumResponse(vssess* s, int receive, int* yes);
  int vscuGetQueryConfigResp(vssess* s, int receive, vsQueryConfigResp* out);
  int vscuGetGetClientInfoResp(vssess* s, int receive, DFccString* text);
  int vscuGetGetVolumeInfoResp(vssess* s, int receive, int* devClass, DFccString* volName);
  int vscuGetPSQry(vssess* s, int receive, DFccString* name);
  int vscuGetPSQryResp(vssess* s, int receive, DFccBuffer* out);

  // Management class and copy group of an insert verb (0 and 0 for other
  // verbs); always 0.
  int vscuReadMCFromVerb(const unsigned char* verb, uint32_t* mc, uint32_t* cg);
};

// The verb's code (either header).
uint32_t vsVerbCode(const unsigned char* verb);
// Wire wildcards back to text: 0x18 -> '*', 0x19 -> '?', double-byte
// characters stepped over whole.
void vsWildcardsFromWire(char* text);
