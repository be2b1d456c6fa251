// The NetBIOS interface: Netbios with its network control block (NCB), over
// Unix domain sockets in the host directory.
//
// Every process of the host shares one LAN: a name added on adapter L is
// the endpoint "netbios/<L>/<the 16 name bytes in hex>" in the host
// directory, so names are unique on the host, and a call to a name reaches
// the process that added it.  Adapters 0 to 3 exist (another ncb_lana_num:
// NRC_BRIDGE).  Each process has its own environment per adapter, made by
// NCBRESET (ncb_callname[0] the most sessions, ncb_callname[2] the most
// names, 0 meaning 16); every other command before a reset gives NRC_ENVNOTDEF.
// A reset ends the process's sessions, names and pending commands on that
// adapter.
//
// Commands and their return codes (ncb_retcode, also the result):
// - NCBADDNAME: ncb_name (16 bytes) joins the table; ncb_num its number.
//   NRC_DUPNAME when this process has it, NRC_INUSE when another process of
//   the host has it, NRC_NAMTFUL when the table is full, NRC_NOWILD for a
//   name starting with '*' or a zero byte.
// - NCBDELNAME: the name leaves the table (its endpoint goes); NRC_ACTSES
//   when sessions still use it (it is removed all the same), NRC_NOWILD when
//   the table lacks it.
// - NCBCALL: a session from ncb_name (one of the process's names) to
//   ncb_callname; ncb_lsn its number.  NRC_NOCALL when no one has the name
//   or its owner does not listen within 10 seconds, NRC_LOCTFUL when the
//   session table is full, NRC_ILLNN when ncb_name is not in the table.
//   ncb_rto and ncb_sto (units of 500 ms, 0 none) are the session's receive
//   and send time-outs.
// - NCBLISTEN: waits for a call to ncb_name from ncb_callname ('*' first:
//   anyone); ncb_lsn the session, ncb_callname the caller's name.
// - NCBHANGUP: ends session ncb_lsn; the peer's next receive gets NRC_SCLOSED.
// - NCBSEND: one message of ncb_length bytes from ncb_buffer.  NRC_CMDTMO
//   when nothing could be sent within the send time-out, NRC_SCLOSED after
//   the peer hung up, NRC_SABORT when its connection is gone otherwise.
// - NCBRECV: the next message (or the rest of one) into ncb_buffer, at most
//   ncb_length bytes; ncb_length becomes the count.  NRC_INCOMP when more of
//   the message is left for the next receive, NRC_CMDTMO when none began
//   within the receive time-out, NRC_SCLOSED when the peer hung up,
//   NRC_SABORT when the connection ended without a hang-up.  A session
//   number not open: NRC_SNUMOUT.
// - any other command: NRC_ILLCMD.
// With ASYNCH (0x80) in the command, Netbios returns NRC_GOODRET at once
// with ncb_retcode and ncb_cmd_cplt NRC_PENDING; the command completes on a
// thread of the layer, which stores ncb_retcode, then ncb_cmd_cplt (with
// release order: a caller that sees ncb_cmd_cplt change sees every field),
// then signals ncb_event and calls ncb_post when they are set.  The NCB must
// stay in place until then.
//
// Faults: hostFaultSet("Netbios", code, n) makes the call itself fail with
// that return code; the command names ("NCBRESET", "NCBADDNAME",
// "NCBDELNAME", "NCBCALL", "NCBLISTEN", "NCBHANGUP", "NCBSEND", "NCBRECV")
// make that command complete with the code instead of running.
#pragma once
#include "wintypes.h"

#define NCBNAMSZ 16

#define NCBCALL 0x10
#define NCBLISTEN 0x11
#define NCBHANGUP 0x12
#define NCBSEND 0x14
#define NCBRECV 0x15
#define NCBADDNAME 0x30
#define NCBDELNAME 0x31
#define NCBRESET 0x32
#define ASYNCH 0x80

#define NRC_GOODRET 0x00
#define NRC_BUFLEN 0x01
#define NRC_ILLCMD 0x03
#define NRC_CMDTMO 0x05
#define NRC_INCOMP 0x06
#define NRC_BADDR 0x07
#define NRC_SNUMOUT 0x08
#define NRC_NORES 0x09
#define NRC_SCLOSED 0x0a
#define NRC_CMDCAN 0x0b
#define NRC_DUPNAME 0x0d
#define NRC_NAMTFUL 0x0e
#define NRC_ACTSES 0x0f
#define NRC_LOCTFUL 0x11
#define NRC_REMTFUL 0x12
#define NRC_ILLNN 0x13
#define NRC_NOCALL 0x14
#define NRC_NOWILD 0x15
#define NRC_INUSE 0x16
#define NRC_NAMERR 0x17
#define NRC_SABORT 0x18
#define NRC_NAMCONF 0x19
#define NRC_IFBUSY 0x21
#define NRC_TOOMANY 0x22
#define NRC_BRIDGE 0x23
#define NRC_CANOCCR 0x24
#define NRC_CANCEL 0x26
#define NRC_DUPENV 0x30
#define NRC_ENVNOTDEF 0x34
#define NRC_OSRESNOTAV 0x35
#define NRC_MAXAPPS 0x36
#define NRC_NOSAPS 0x37
#define NRC_NORESOURCES 0x38
#define NRC_INVADDRESS 0x39
#define NRC_INVDDID 0x3B
#define NRC_LOCKFAIL 0x3C
#define NRC_OPENERR 0x3f
#define NRC_SYSTEM 0x40
#define NRC_PENDING 0xff

// The layout is this layer's own (8-byte pointers).
struct NCB {
  UCHAR ncb_command;
  UCHAR ncb_retcode;
  UCHAR ncb_lsn;
  UCHAR ncb_num;
  PUCHAR ncb_buffer;
  WORD ncb_length;
  UCHAR ncb_callname[NCBNAMSZ];
  UCHAR ncb_name[NCBNAMSZ];
  UCHAR ncb_rto;
  UCHAR ncb_sto;
  void (*ncb_post)(NCB*);
  UCHAR ncb_lana_num;
  UCHAR ncb_cmd_cplt;
  UCHAR ncb_reserve[10];
  HANDLE ncb_event;
};
typedef NCB* PNCB;

UCHAR Netbios(PNCB ncb);
