/*
 * Maps option ids to the flag words inside a settings record and looks after the memory such a
 * record owns. A record starts zeroed from cgNewSettings or as a deep copy from cgCopySettings,
 * and ends in cgFreeSettings. Copying and freeing both reach the list heads through listsOf, so
 * they cover the same set. List nodes, their strings and the name array are separate blocks from
 * the BXM allocator, and anything attached to a record must come from there too, because it is
 * released with BXM_FREE.
 */
#include "cgsettings.h"
#include <cstring>
#include "bxmem.h"
#include "optnames.h"

// Stores the offset of a field's flags rather than an address, so one table serves every record:
// adding the offset to a record's start gives the flag word.
#define SLOT(id, field) {(uint16_t)(id), offsetof(DcgOptionSettings, field.flags)}

// An id is not a unique key. OPT_INCLUDE stands for the list as read and the list to write, and
// OPT_DOMAIN_IMAGE for the domain and its choices, so a search that stops at the first match
// misses the second field. The two schedule commands have a further flag word, nflags, under an id
// of its own; those rows are written out because SLOT reaches flags only.
const cgFlagSlot cgFlagSlots[] = {
    SLOT(OPT_SERVERNAME, serverName),
    SLOT(OPT_NODENAME, nodeName),
    SLOT(OPT_TAPEPROMPT, tapePrompt),
    SLOT(OPT_SKIPNTSECURITYCRC, skipNTSecurityCrc),
    SLOT(OPT_SKIPNTPERMISSIONS, skipNTPermissions),
    SLOT(OPT_BOOKS, books),
    SLOT(OPT_GUITREEVIEWAFTERBACKUP, guiTreeViewAfterBackup),
    SLOT(OPT_TXNBYTELIMIT, txnByteLimit),
    SLOT(OPT_ERRORLOGNAME, errorLogName),
    SLOT(OPT_ERRORLOGRETENTION, errorLogRetention),
    SLOT(OPT_VERBOSE, verbose),
    SLOT(OPT_SCROLLPROMPT, scrollPrompt),
    SLOT(OPT_SCROLLLINES, scrollLines),
    SLOT(OPT_HTTPPORT, httpPort),
    SLOT(OPT_HTTPSPORT, httpsPort),
    SLOT(OPT_REVOKEREMOTEACCESS, revokeRemoteAccess),
    SLOT(OPT_PASSWORDACCESS, passwordAccess),
    SLOT(OPT_PASSWORD, password),
    SLOT(OPT_PASSWORDDIR, passwordDir),
    SLOT(OPT_USERS, users),
    SLOT(OPT_GROUPS, groups),
    SLOT(OPT_MAILPROG, mailProg),
    SLOT(OPT_ENCRYPTKEY, encryptKey),
    SLOT(OPT_INCLEXCL, inclExcl),
    SLOT(OPT_DFSINCLEXCL, dfsInclExcl),
    SLOT(OPT_INCLUDE, inclExclRead),
    SLOT(OPT_INCLUDE, inclExclWrite),
    SLOT(OPT_COMPRESSION, compression),
    SLOT(OPT_COMPRESSALWAYS, compressAlways),
    SLOT(OPT_MEMORYEFFICIENTBACKUP, memoryEfficientBackup),
    SLOT(OPT_BACKUPREGISTRY, backupRegistry),
    SLOT(OPT_CHANGINGRETRIES, changingRetries),
    SLOT(OPT_DIRMC, dirMc),
    SLOT(OPT_DOMAIN, domain),
    SLOT(OPT_DOMAIN_IMAGE, imageDomain),
    SLOT(OPT_DOMAIN_IMAGE, imageDomainChoices),
    SLOT(OPT_AFSBACKUPMNTPNT, afsBackupMntPnt),
    SLOT(OPT_DFSBACKUPMNTPNT, dfsBackupMntPnt),
    SLOT(OPT_ARCHSYMLINKASFILE, archSymLinkAsFile),
    SLOT(OPT_VIRTUALMOUNTPOINT, virtualMountPoint),
    SLOT(OPT_SUBFILEBACKUP, subfileBackup),
    SLOT(OPT_SUBFILECACHEPATH, subfileCachePath),
    SLOT(OPT_SUBFILECACHESIZE, subfileCacheSize),
    SLOT(OPT_REPLACE, replaceMode),
    SLOT(OPT_SCHEDMODE, schedMode),
    SLOT(OPT_QUERYSCHEDPERIOD, querySchedPeriod),
    SLOT(OPT_TCPCLIENTPORT, tcpClientPort),
    SLOT(OPT_TCPCLIENTADDRESS, tcpClientAddress),
    SLOT(OPT_RETRYPERIOD, retryPeriod),
    SLOT(OPT_MAXCMDRETRIES, maxCmdRetries),
    SLOT(OPT_POSTSCHEDULECMD, postSchedCmd),
    {OPT_POSTNSCHEDULECMD, offsetof(DcgOptionSettings, postSchedCmd.nflags)},
    SLOT(OPT_PRESCHEDULECMD, preSchedCmd),
    {OPT_PRENSCHEDULECMD, offsetof(DcgOptionSettings, preSchedCmd.nflags)},
    SLOT(OPT_RUNASSERVICE, runAsService),
    SLOT(OPT_SCHEDLOGNAME, schedLogName),
    SLOT(OPT_SCHEDLOGRETENTION, schedLogRetention),
    SLOT(OPT_COMMMETHOD, commMethod),
    SLOT(OPT_COMMRESTARTDURATION, commRestartDuration),
    SLOT(OPT_COMMRESTARTINTERVAL, commRestartInterval),
    SLOT(OPT_LARGECOMMBUFFERS, largeCommBuffers),
    SLOT(OPT_NAMEDPIPENAME, namedPipeName),
    SLOT(OPT_SHMPORT, shmPort),
    SLOT(OPT_SHMQUEUENAME, shmQueueName),
    SLOT(OPT_TCPBUFFSIZE, tcpBuffSize),
    SLOT(OPT_TCPNODELAY, tcpNoDelay),
    SLOT(OPT_TCPPORT, tcpPort),
    SLOT(OPT_TCPSERVERADDRESS, tcpServerAddress),
    SLOT(OPT_TCPWINDOWSIZE, tcpWindowSize),
    SLOT(OPT_CPICBUFFERSIZE, cpicBufferSize),
    SLOT(OPT_CPICMODENAME, cpicModeName),
    SLOT(OPT_SYMBOLICDESTINATION, symbolicDestination),
    SLOT(OPT_TPNAME, tpName),
    SLOT(OPT_PARTNERLUNAME, partnerLuName),
    SLOT(OPT_Z90COMMBUFFERBYTES, z90CommBufferBytes),
    SLOT(OPT_Z90PARTNERLUNAME, z90PartnerLuName),
    SLOT(OPT_Z90SENDBUFFERBYTES, z90SendBufferBytes),
    SLOT(OPT_Z90TPNAME, z90TpName),
    SLOT(OPT_IPXBUFFERSIZE, ipxBufferSize),
    SLOT(OPT_IPXSERVERADDRESS, ipxServerAddress),
    SLOT(OPT_IPXSOCKET, ipxSocket),
    SLOT(OPT_NETBIOSBUFFERSIZE, netbiosBufferSize),
    SLOT(OPT_NETBIOSNAME, netbiosName),
    SLOT(OPT_NETBIOSSERVERNAME, netbiosServerName),
    SLOT(OPT_NETBIOSTIMEOUT, netbiosTimeout),
    SLOT(OPT_LANADAPTER, lanAdapter),
    SLOT(OPT_LANGUAGE, language),
    SLOT(OPT_DATEFORMAT, dateFormat),
    SLOT(OPT_TIMEFORMAT, timeFormat),
    SLOT(OPT_NUMBERFORMAT, numberFormat),
    SLOT(OPT_TRACEFILE, traceFile),
    SLOT(OPT_CHECKTHRESHOLDS, checkThresholds),
    SLOT(OPT_RECONCILEINTERVAL, reconcileInterval),
    SLOT(OPT_MAXRECALLDAEMONS, maxRecallDaemons),
    SLOT(OPT_MINRECALLDAEMONS, minRecallDaemons),
    SLOT(OPT_MAXRECONCILEPROC, maxReconcileProc),
    SLOT(OPT_MAXTHRESHOLDPROC, maxThresholdProc),
    SLOT(OPT_MIGFILEEXPIRATION, migFileExpiration),
    SLOT(OPT_OPTIONFORMAT, optionFormat),
    SLOT(OPT_KERNELMESSAGES, kernelMessages),
    SLOT(OPT_RESTOREMIGSTATE, restoreMigState),
    SLOT(OPT_TRACEFLAGS, traceFlags),
};
const int cgFlagSlotCount = (int)(sizeof cgFlagSlots / sizeof cgFlagSlots[0]);

// ---- lists ----

void cgFreeList(optListNode* head) {
  while (head) {
    // Read before the node is released, since its memory may not be touched afterwards.
    optListNode* n = head->next;
    if (head->data) BXM_FREE(head->data);
    BXM_FREE(head);
    head = n;
  }
}

// Returns 1, or 0 when memory runs out, with the list left as it was. A null text is stored as "".
// Both blocks are requested before the check, so whichever one was obtained has to be released on
// failure.
int cgListAppend(optListNode** head, const char* text) {
  auto* node = static_cast<optListNode*>(BXM_ALLOC(sizeof(optListNode)));
  char* copy = BXM_STRDUP(text ? text : "");
  if (!node || !copy) {
    if (node) BXM_FREE(node);
    if (copy) BXM_FREE(copy);
    return 0;
  }
  node->next = nullptr;
  node->data = copy;
  // Points at the link to fill, not at a node, so an empty list needs no case of its own: the link
  // is then *head itself.
  optListNode** at = head;
  while (*at) at = &(*at)->next;
  *at = node;
  return 1;
}

// An empty source and a failed copy both return null; only ok tells them apart, so a caller that
// passes null for ok cannot notice a failure.
optListNode* cgCopyList(const optListNode* from, int* ok) {
  optListNode* head = nullptr;
  optListNode** at = &head;
  if (ok) *ok = 1;
  for (; from; from = from->next) {
    auto* node = static_cast<optListNode*>(BXM_ALLOC(sizeof(optListNode)));
    char* copy = BXM_STRDUP(from->data ? from->data : "");
    if (!node || !copy) {
      if (node) BXM_FREE(node);
      if (copy) BXM_FREE(copy);
      // The part copied so far is a proper list, because each node's next is cleared before it is
      // linked in.
      cgFreeList(head);
      if (ok) *ok = 0;
      return nullptr;
    }
    node->next = nullptr;
    node->data = copy;
    *at = node;
    at = &node->next;
  }
  return head;
}

// Order counts, and a null text equals "". When one list is longer, as with a, b against a, the
// loop ends with one pointer left over and the result is 0.
int cgSameList(const optListNode* a, const optListNode* b) {
  for (; a && b; a = a->next, b = b->next)
    if (std::strcmp(a->data ? a->data : "", b->data ? b->data : "") != 0) return 0;
  return !a && !b ? 1 : 0;
}

int cgListAssign(optListNode** to, const optListNode* from) {
  // Without this test a list assigned to itself would be freed and replaced by a needless copy.
  // The copy is made before the old list is released, so a failure leaves *to intact.
  if (*to == from) return 1;
  int ok;
  optListNode* copy = cgCopyList(from, &ok);
  if (!ok) return 0;
  cgFreeList(*to);
  *to = copy;
  return 1;
}

// ---- the record ----

DcgOptionSettings* cgNewSettings() {
  // The zeroed memory gives null lists and names, so a new record can go to cgFreeSettings at
  // once. Returns null when memory runs out.
  return static_cast<DcgOptionSettings*>(BXM_CALLOC(1, sizeof(DcgOptionSettings)));
}

namespace {
optListNode** listsOf(DcgOptionSettings* s, int i) {
  switch (i) {
    case 0: return &s->inclExclRead.head;
    case 1: return &s->inclExclWrite.head;
    case 2: return &s->domain.head;
    case 3: return &s->imageDomain.head;
    case 4: return &s->imageDomainChoices.head;
    case 5: return &s->virtualMountPoint.head;
    default: return nullptr;
  }
}
// Must match the cases of listsOf. A list field added to the record without a case there would
// keep the source's pointer after a copy, and two records would then share one list; a count too
// high would make the loops dereference null.
constexpr int kLists = 6;

void freeNames(char** names) {
  if (!names) return;
  for (char** n = names; *n; ++n) BXM_FREE(*n);
  BXM_FREE(names);
}

char** copyNames(char** names, int* ok) {
  *ok = 1;
  if (!names) return nullptr;
  int n = 0;
  while (names[n]) ++n;
  // One zeroed entry more than there are names, so 2 names take 3 entries. The array is therefore
  // null-terminated at every stage, and freeNames can release a partly filled one.
  auto** out = static_cast<char**>(BXM_CALLOC(n + 1, sizeof(char*)));
  if (!out) {
    *ok = 0;
    return nullptr;
  }
  for (int i = 0; i < n; ++i) {
    out[i] = BXM_STRDUP(names[i]);
    if (!out[i]) {
      freeNames(out);
      *ok = 0;
      return nullptr;
    }
  }
  return out;
}
}  // namespace

DcgOptionSettings* cgCopySettings(const DcgOptionSettings* from) {
  if (!from) return nullptr;
  DcgOptionSettings* s = cgNewSettings();
  if (!s) return nullptr;
  // Brings over the plain values, but also the source's pointers. These must be cleared before the
  // first step that can fail, or cgFreeSettings would release lists that still belong to the
  // source.
  std::memcpy(static_cast<void*>(s), from, sizeof *s);
  // The copy owns nothing yet.
  for (int i = 0; i < kLists; ++i) *listsOf(s, i) = nullptr;
  s->mcNames = nullptr;
  // The cast is needed because listsOf takes a record it may change; the source is only read here.
  auto* src = const_cast<DcgOptionSettings*>(from);
  // If the source uses one list for both reading and writing, the copy gets two separate ones.
  for (int i = 0; i < kLists; ++i) {
    int ok;
    *listsOf(s, i) = cgCopyList(*listsOf(src, i), &ok);
    if (!ok) {
      cgFreeSettings(s);
      return nullptr;
    }
  }
  int ok;
  s->mcNames = copyNames(from->mcNames, &ok);
  if (!ok) {
    cgFreeSettings(s);
    return nullptr;
  }
  return s;
}

void cgFreeSettings(DcgOptionSettings* s) {
  if (!s) return;
  // A list to write may be the list as read itself.
  if (s->inclExclWrite.head == s->inclExclRead.head) s->inclExclWrite.head = nullptr;
  // Safe on null heads, which cgFreeList passes over, so a record whose copying stopped halfway
  // can be released here as well.
  for (int i = 0; i < kLists; ++i) cgFreeList(*listsOf(s, i));
  freeNames(s->mcNames);
  BXM_FREE(s);
}
