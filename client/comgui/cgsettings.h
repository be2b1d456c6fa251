// The settings record of the set-up program: one entry per option the
// wizard can change, in the form the wizard edits, each ending with its
// flags byte.  The options-file document fills it from a parsed option
// block and writes back every entry that differs from its baseline.
//
// Flags byte: the option's source bits (1 file, 2 server, 4 forced by the
// server, 8 application, 16 editor) plus CG_WRITE_USER (the option may be
// written into the user options file) and CG_WRITE_SYSTEM (into the system
// options file).  An entry with neither write bit is never written.
//
// The record is one block of the engine's memory manager; its lists are
// lists of optListNode (text in data, bxmem) owned by the record.  Free it
// with cgFreeSettings.
#pragma once
#include <cstddef>
#include <cstdint>
#include "optblock.h"

#define CG_WRITE_USER 0x20
#define CG_WRITE_SYSTEM 0x40
#define CG_WRITE_ANY (CG_WRITE_USER | CG_WRITE_SYSTEM)

struct cgYesNo {
  int32_t value;  // 1 YES, 0 NO
  uint8_t flags;
};
struct cgNumber {
  int32_t value;
  int32_t min;  // what the wizard accepts
  int32_t max;
  uint8_t flags;
};
// A 16-bit option value (every such option is 0 or above).
struct cgNumber16 {
  uint16_t value;
  uint16_t min;
  uint16_t max;
  uint8_t flags;
};
template <size_t N>
struct cgText {
  static constexpr int size = (int)N;  // buffer size with the terminator
  char text[N];
  uint8_t flags;
};
// A log's pruning: prune 0 means entries are never pruned.
struct cgRetention {
  int32_t prune;
  int32_t days;
  int32_t save;  // pruned entries are saved
  uint8_t flags;
};
// A schedule command with its wait kind (1 wait for it) and the mark of an
// explicitly empty command.  flags: the waiting option, nflags: the
// option without waiting.
struct cgSchedCmd {
  int32_t empty;
  char text[OPT_PATH_SIZE];
  int32_t waitKind;
  uint8_t flags;
  uint8_t nflags;
};
struct cgList {
  optListNode* head;
  uint8_t flags;
};

struct DcgOptionSettings {
  cgText<OPT_NAME_SIZE> serverName;
  int32_t newServer;  // 1: write SERVERNAME even when unchanged
  cgText<OPT_NAME_SIZE> nodeName;
  cgYesNo tapePrompt;
  cgYesNo skipNTSecurityCrc;
  cgYesNo skipNTPermissions;
  cgText<1281> books;
  cgYesNo guiTreeViewAfterBackup;
  cgNumber txnByteLimit;  // kilobytes
  cgText<1281> errorLogName;
  cgRetention errorLogRetention;
  cgYesNo verbose;  // 1 VERBOSE, 0 QUIET
  cgYesNo scrollPrompt;
  cgNumber scrollLines;
  cgNumber httpPort;
  cgNumber httpsPort;
  cgYesNo revokeRemoteAccess;  // 1 ACCESS, 0 NONE
  cgYesNo passwordAccess;      // 1 GENERATE, 0 PROMPT
  cgText<64> password;
  cgText<1024> passwordDir;
  cgText<1281> users;
  cgText<1281> groups;
  cgText<128> mailProg;
  cgYesNo encryptKey;  // 1 SAVE, 0 PROMPT
  cgText<1281> inclExcl;
  cgText<1281> dfsInclExcl;
  // The include/exclude statements as read (in file order) and the lines
  // to write.  A null list to write keeps the statements as they are.
  cgList inclExclRead;
  cgList inclExclWrite;
  cgYesNo compression;
  cgYesNo compressAlways;
  cgYesNo memoryEfficientBackup;
  cgYesNo backupRegistry;
  cgNumber changingRetries;
  cgText<OPT_NAME_SIZE> dirMc;
  char** mcNames;  // the policy set's class names, null-terminated (bxmem), or null
  cgList domain;
  int32_t allLocal;
  int32_t allLofs;
  int32_t allAutoLofs;
  int32_t allAutoNfs;
  int32_t allNfs;
  cgList imageDomain;
  cgList imageDomainChoices;  // stays empty: no image support here
  cgYesNo afsBackupMntPnt;
  cgYesNo dfsBackupMntPnt;
  cgYesNo archSymLinkAsFile;
  cgList virtualMountPoint;
  int32_t virtualMountPointChanged;
  cgYesNo subfileBackup;
  cgText<1793> subfileCachePath;
  cgNumber subfileCacheSize;  // megabytes
  // REPLACE: 1 NO, 2 YES (replaceAll 1: ALL), anything else PROMPT.
  cgNumber replaceMode;
  int32_t replaceAll;
  cgNumber schedMode;  // 1 PROMPTED, anything else POLLING
  cgNumber16 querySchedPeriod;
  cgNumber tcpClientPort;
  cgText<OPT_NAME_SIZE> tcpClientAddress;
  cgNumber16 retryPeriod;
  cgNumber16 maxCmdRetries;
  cgSchedCmd postSchedCmd;
  cgSchedCmd preSchedCmd;
  cgYesNo runAsService;
  cgText<1281> schedLogName;
  cgRetention schedLogRetention;
  // 1 VORAL, 2 KWEN, 3 SNALU6.2, 4 Z90COMM, 5 IPXSPX, 6 NETBIOS,
  // 7 NAMEDPIPES, 8 SHAREDMEM, anything else TCPIP.
  cgNumber commMethod;
  cgNumber16 commRestartDuration;
  cgNumber16 commRestartInterval;
  cgYesNo largeCommBuffers;
  cgText<64> namedPipeName;
  cgNumber shmPort;
  cgText<32> shmQueueName;
  cgNumber tcpBuffSize;  // kilobytes
  cgYesNo tcpNoDelay;
  cgNumber tcpPort;
  cgText<OPT_NAME_SIZE> tcpServerAddress;
  cgNumber tcpWindowSize;    // kilobytes
  cgNumber cpicBufferSize;   // kilobytes
  cgText<8> cpicModeName;
  cgText<9> symbolicDestination;
  cgText<OPT_NAME_SIZE> tpName;
  cgText<18> partnerLuName;
  cgNumber16 z90CommBufferBytes;
  cgText<18> z90PartnerLuName;
  cgNumber16 z90SendBufferBytes;
  cgText<OPT_NAME_SIZE> z90TpName;
  cgNumber ipxBufferSize;  // kilobytes
  cgText<21> ipxServerAddress;  // the 20-byte field and a terminator
  cgText<21> ipxSocket;
  cgNumber netbiosBufferSize;  // kilobytes
  cgText<17> netbiosName;
  cgText<17> netbiosServerName;
  cgNumber netbiosTimeout;
  cgNumber lanAdapter;
  cgNumber language;  // language number (ameng 0 ... ptb 10)
  cgNumber dateFormat;    // option value - 1
  cgNumber timeFormat;    // option value - 1
  cgNumber numberFormat;  // option value - 1
  cgText<1280> traceFile;
  cgNumber checkThresholds;
  cgNumber reconcileInterval;
  cgNumber maxRecallDaemons;
  cgNumber minRecallDaemons;
  cgNumber maxReconcileProc;
  cgNumber maxThresholdProc;
  cgNumber migFileExpiration;
  cgYesNo optionFormat;  // 1 STANDARD, 0 SHORT
  cgYesNo kernelMessages;
  cgYesNo restoreMigState;
  cgText<1280> traceFlags;
};

// Every flags byte of the record with its option id.
struct cgFlagSlot {
  uint16_t optId;
  size_t offset;
};
extern const cgFlagSlot cgFlagSlots[];
extern const int cgFlagSlotCount;
inline uint8_t* cgFlagsAt(DcgOptionSettings* s, const cgFlagSlot& slot) {
  return reinterpret_cast<uint8_t*>(s) + slot.offset;
}

// A zeroed record (bxmem), or null.
DcgOptionSettings* cgNewSettings();
// A deep copy (lists and class names copied), or null without memory.
DcgOptionSettings* cgCopySettings(const DcgOptionSettings* from);
// Frees the record and everything it owns; null does nothing.
void cgFreeSettings(DcgOptionSettings* s);

// ---- lists ----
// A copy of the list (same order), or null for an empty one; *ok becomes 0
// when memory ran out (the part copied is freed).
optListNode* cgCopyList(const optListNode* from, int* ok);
void cgFreeList(optListNode* head);
// 1 when both lists hold the same texts in the same order.
int cgSameList(const optListNode* a, const optListNode* b);
// Appends a copy of text: 1, or 0 without memory.
int cgListAppend(optListNode** head, const char* text);
// Replaces *to by a copy of from: 1, or 0 without memory (*to unchanged).
int cgListAssign(optListNode** to, const optListNode* from);
