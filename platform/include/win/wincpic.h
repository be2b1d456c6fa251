// CPI-C: mapped APPC conversations, as the stand-in library "wcpic32.dll"
// exports them (a program loads it by name and binds its functions with
// GetProcAddress; the layer's own servers call them directly).
//
// A partner is a transaction program (TP) of a partner LU: a program serves
// one with WinCPICServeTP (the layer's own call, below), which makes the
// endpoint "cpic/<LU>/<TP>" (hex of each name) in the host directory.  Side
// information for symbolic destinations is the host's file "cpic.sideinfo",
// one line per name: "SYMDEST LU MODE TP" ("*" for no mode); cminit with a
// name it lacks gives CM_PROGRAM_PARAMETER_CHECK, a blank name (8 blanks)
// an empty destination to fill with cmspln, cmstpn and cmsmn.
//
// Conversations are half-duplex: the side that allocates starts in send
// state, the side that accepts in receive state.  cmsend sends one record;
// by the send type it then gives the partner the send permission
// (CM_SEND_AND_PREP_TO_RECEIVE: this side is in receive state) or ends the
// conversation (CM_SEND_AND_DEALLOCATE).  cmptr gives the permission
// without data.  cmrcv returns a record (CM_COMPLETE_DATA_RECEIVED, or
// CM_INCOMPLETE_DATA_RECEIVED with the rest for the next receive; a
// requested length of 0 takes no bytes), and with status_received
// CM_SEND_RECEIVED when the permission came (alone or right after the
// record); CM_DEALLOCATED_NORMAL or CM_DEALLOCATED_ABEND when the partner
// ended it.  cmserr in receive state takes the send permission: the
// partner's next cmsend gives CM_PROGRAM_ERROR_PURGING and its records sent
// meanwhile are dropped.  A call in the wrong state gives
// CM_PROGRAM_STATE_CHECK, an unknown conversation CM_PROGRAM_PARAMETER_CHECK.
// Sync level CM_NONE only (confirmations: CM_PROGRAM_STATE_CHECK).
//
// Non-blocking processing mode (cmspm CM_NON_BLOCKING): cmallc, and cmrcv
// when nothing has arrived, return CM_OPERATION_INCOMPLETE; the call goes on
// on a thread of the layer, which fills the call's outputs (they must stay in
// place), then signals the event set with WinCPICSetEvent.  cmwait waits for
// it and gives its return code as conversation_return_code.  The event stays
// with the conversation's id after the conversation ended, until
// WinCPICExtractEvent took it.
//
// Faults: hostFaultSet("cmallc", code, n) (any function's name) makes that
// call return the code without doing anything; for WinCPICStartup the code
// is its result.
#pragma once
#include <cstdint>
#include "wintypes.h"

typedef int32_t CM_INT32;

enum : CM_INT32 {
  CM_OK = 0,
  CM_ALLOCATE_FAILURE_NO_RETRY = 1,
  CM_ALLOCATE_FAILURE_RETRY = 2,
  CM_CONVERSATION_TYPE_MISMATCH = 3,
  CM_PIP_NOT_SPECIFIED_CORRECTLY = 5,
  CM_SECURITY_NOT_VALID = 6,
  CM_SYNC_LVL_NOT_SUPPORTED_LU = 7,
  CM_SYNC_LVL_NOT_SUPPORTED_PGM = 8,
  CM_TPN_NOT_RECOGNIZED = 9,
  CM_TP_NOT_AVAILABLE_NO_RETRY = 10,
  CM_TP_NOT_AVAILABLE_RETRY = 11,
  CM_DEALLOCATED_ABEND = 17,
  CM_DEALLOCATED_NORMAL = 18,
  CM_PARAMETER_ERROR = 19,
  CM_PRODUCT_SPECIFIC_ERROR = 20,
  CM_PROGRAM_ERROR_NO_TRUNC = 21,
  CM_PROGRAM_ERROR_PURGING = 22,
  CM_PROGRAM_ERROR_TRUNC = 23,
  CM_PROGRAM_PARAMETER_CHECK = 24,
  CM_PROGRAM_STATE_CHECK = 25,
  CM_RESOURCE_FAILURE_NO_RETRY = 26,
  CM_RESOURCE_FAILURE_RETRY = 27,
  CM_UNSUCCESSFUL = 28,
  CM_DEALLOCATED_ABEND_SVC = 30,
  CM_DEALLOCATED_ABEND_TIMER = 31,
  CM_SVC_ERROR_NO_TRUNC = 32,
  CM_SVC_ERROR_PURGING = 33,
  CM_SVC_ERROR_TRUNC = 34,
  CM_OPERATION_INCOMPLETE = 35,
  CM_OPERATION_NOT_ACCEPTED = 37
};

// Send types, deallocate types, conversation types, processing modes.
enum : CM_INT32 {
  CM_BUFFER_DATA = 0, CM_SEND_AND_FLUSH = 1, CM_SEND_AND_CONFIRM = 2, CM_SEND_AND_PREP_TO_RECEIVE = 3,
  CM_SEND_AND_DEALLOCATE = 4
};
enum : CM_INT32 { CM_DEALLOCATE_SYNC_LEVEL = 0, CM_DEALLOCATE_FLUSH = 1, CM_DEALLOCATE_CONFIRM = 2, CM_DEALLOCATE_ABEND = 3 };
enum : CM_INT32 { CM_BASIC_CONVERSATION = 0, CM_MAPPED_CONVERSATION = 1 };
enum : CM_INT32 { CM_BLOCKING = 0, CM_NON_BLOCKING = 1 };
enum : CM_INT32 { CM_NONE = 0, CM_CONFIRM = 1 };
enum : CM_INT32 { CM_RETURN_CONTROL_WHEN_ALLOCATED = 0, CM_IMMEDIATE = 1 };
// data_received, status_received, request_to_send_received.
enum : CM_INT32 { CM_NO_DATA_RECEIVED = 0, CM_DATA_RECEIVED = 1, CM_COMPLETE_DATA_RECEIVED = 2,
                  CM_INCOMPLETE_DATA_RECEIVED = 3 };
enum : CM_INT32 { CM_NO_STATUS_RECEIVED = 0, CM_SEND_RECEIVED = 1, CM_CONFIRM_RECEIVED = 2 };
enum : CM_INT32 { CM_REQ_TO_SEND_NOT_RECEIVED = 0, CM_REQ_TO_SEND_RECEIVED = 1 };
// Conversation states (cmecs).
enum : CM_INT32 {
  CM_RESET_STATE = 1, CM_INITIALIZE_STATE = 2, CM_SEND_STATE = 3, CM_RECEIVE_STATE = 4, CM_SEND_PENDING_STATE = 5,
  CM_CONFIRM_STATE = 6, CM_CONFIRM_SEND_STATE = 7, CM_CONFIRM_DEALLOCATE_STATE = 8
};

// WinCPICStartup results.
#define WCPICSYSNOTREADY 0xF001
#define WCPICVERNOTSUPPORTED 0xF003
#define WCPICINVALID 0xF004

struct WCPICDATA {
  WORD wVersion;
  char szDescription[128];
};

// The conversation id: 8 bytes.
typedef unsigned char CM_CONV_ID[8];

extern "C" {
// Start-up (version 1.0: MAKEWORD(1, 0)): 0, WCPICVERNOTSUPPORTED for a
// major version other than 1, WCPICINVALID for a null record.  Counted:
// each start needs a WinCPICCleanup (FALSE when none is left).
int WinCPICStartup(WORD version, WCPICDATA* data);
BOOL WinCPICCleanup();
void WinCPICSetEvent(unsigned char* convId, HANDLE event, CM_INT32* rc);
void WinCPICExtractEvent(unsigned char* convId, HANDLE* event, CM_INT32* rc);

void cminit(unsigned char* convId, const unsigned char* symDestName, CM_INT32* rc);
void cmallc(unsigned char* convId, CM_INT32* rc);
void cmaccp(unsigned char* convId, CM_INT32* rc);
void cmsend(unsigned char* convId, const unsigned char* buffer, CM_INT32* sendLength, CM_INT32* rtsReceived,
            CM_INT32* rc);
void cmrcv(unsigned char* convId, unsigned char* buffer, CM_INT32* requestedLength, CM_INT32* dataReceived,
           CM_INT32* receivedLength, CM_INT32* statusReceived, CM_INT32* rtsReceived, CM_INT32* rc);
void cmflus(unsigned char* convId, CM_INT32* rc);
void cmptr(unsigned char* convId, CM_INT32* rc);
void cmdeal(unsigned char* convId, CM_INT32* rc);
void cmserr(unsigned char* convId, CM_INT32* rtsReceived, CM_INT32* rc);
void cmcfm(unsigned char* convId, CM_INT32* rtsReceived, CM_INT32* rc);
void cmcfmd(unsigned char* convId, CM_INT32* rc);
void cmrts(unsigned char* convId, CM_INT32* rc);
void cmwait(unsigned char* convId, CM_INT32* conversationReturnCode, CM_INT32* rc);
// Names: the bytes and their length (partner LU 1 to 17, TP 1 to 64, mode
// 0 to 8; other lengths CM_PROGRAM_PARAMETER_CHECK).
void cmspln(unsigned char* convId, const unsigned char* name, CM_INT32* length, CM_INT32* rc);
void cmstpn(unsigned char* convId, const unsigned char* name, CM_INT32* length, CM_INT32* rc);
void cmsmn(unsigned char* convId, const unsigned char* name, CM_INT32* length, CM_INT32* rc);
void cmepln(unsigned char* convId, unsigned char* name, CM_INT32* length, CM_INT32* rc);
void cmemn(unsigned char* convId, unsigned char* name, CM_INT32* length, CM_INT32* rc);
// Characteristics set (the value is read) and extracted (written).
void cmspm(unsigned char* convId, CM_INT32* processingMode, CM_INT32* rc);
void cmsst(unsigned char* convId, CM_INT32* sendType, CM_INT32* rc);
void cmsct(unsigned char* convId, CM_INT32* conversationType, CM_INT32* rc);
void cmsrt(unsigned char* convId, CM_INT32* returnControl, CM_INT32* rc);
void cmssl(unsigned char* convId, CM_INT32* syncLevel, CM_INT32* rc);
void cmsdt(unsigned char* convId, CM_INT32* deallocateType, CM_INT32* rc);
void cmsed(unsigned char* convId, CM_INT32* errorDirection, CM_INT32* rc);
void cmsf(unsigned char* convId, CM_INT32* fill, CM_INT32* rc);
void cmsptr(unsigned char* convId, CM_INT32* prepareToReceiveType, CM_INT32* rc);
void cmsrc(unsigned char* convId, CM_INT32* receiveType, CM_INT32* rc);
void cmsld(unsigned char* convId, const unsigned char* logData, CM_INT32* length, CM_INT32* rc);
void xcscst(unsigned char* convId, CM_INT32* securityType, CM_INT32* rc);
void cmecs(unsigned char* convId, CM_INT32* conversationState, CM_INT32* rc);
void cmect(unsigned char* convId, CM_INT32* conversationType, CM_INT32* rc);
void cmesl(unsigned char* convId, CM_INT32* syncLevel, CM_INT32* rc);
void cmtrts(unsigned char* convId, CM_INT32* rtsReceived, CM_INT32* rc);

// The layer's own calls for a serving program: serve the TP of the LU
// (FALSE when another program of the host serves it), and wait at most ms
// for a conversation to arrive for cmaccp (TRUE when one waits).
BOOL WinCPICServeTP(const char* luName, const char* tpName);
BOOL WinCPICIncoming(DWORD ms);
}
