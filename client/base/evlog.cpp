/*
 * Writes entries to the Windows event log for schedules, failed return codes and run statistics,
 * and converts paths between drive letters and network names. The reporters build their texts and
 * all end in psReportEventStrings, which chooses type and id, attaches the current user and makes
 * the system calls. Schedule and statistics texts live in the engine's heap and pass through
 * reportOwned, which frees them; the error reporter uses a local buffer. Two optional hooks, for a
 * session's schedule name and for special separators, are kept as atomics and may be unset.
 * GetUncNameForPath works in both directions and uses psDriveNetworkName for mapped drives.
 */
#include "evlog.h"
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "bxmem.h"
#include "fmt.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "orvawin.h"
#include "osinfo.h"
#include "trace.h"

namespace {

// Null until installed. Readers load a hook once into a local and test and call that copy, so a
// change from another thread cannot slip a null in between.
std::atomic<evSessionScheduleFn> gSessSched{nullptr};
std::atomic<evSpecialSepsFn> gSeps{nullptr};

// The account SID of the current user, unless the account is deleted,
// invalid or unknown.
PSID currentUserSid(unsigned char* buf, DWORD size) {
  char user[UNLEN + 1];
  DWORD n = sizeof user;
  if (!GetUserNameA(user, &n)) return nullptr;
  char domain[256];
  DWORD cbSid = size, cchDomain = sizeof domain;
  SID_NAME_USE use = SidTypeUnknown;
  if (!LookupAccountNameA(nullptr, user, buf, &cbSid, domain, &cchDomain, &use)) return nullptr;
  if (use == SidTypeDeletedAccount || use == SidTypeInvalid || use == SidTypeUnknown) return nullptr;
  return buf;
}

// Looks at the first n entries alone, since those behind them may never have been set.
void freeTexts(char** texts, int n) {
  for (int i = 0; i < n; ++i)
    if (texts[i]) BXM_FREE(texts[i]);
}

// Reports `n` bxmem texts and frees them.
void reportOwned(char** texts, int n, int eventClass, int kind) {
  texts[n] = nullptr;
  psReportEventStrings(texts, eventClass, kind);
  freeTexts(texts, n);
}

// ---- return codes and their messages ----
struct CodeMsg {
  int rc;
  unsigned msg;
};
// A table rather than arithmetic, because codes and message numbers do not run in step: 2 gives
// 1302 but 24 gives 1238, and 27, 53 and 940 share 1353. The search is linear and the first match
// wins, so a second entry for a code would have no effect.
const CodeMsg kCodeMsgs[] = {
    {1, 1301}, {2, 1302}, {3, 1303}, {4, 1304}, {5, 1305}, {6, 1306}, {7, 1307}, {8, 1308}, {9, 1309},
    {10, 1310}, {11, 1311}, {12, 1312}, {13, 1313}, {14, 1314}, {15, 1315}, {16, 1316}, {17, 1317},
    {18, 1318}, {20, 1320}, {21, 1321}, {22, 1322}, {23, 1323}, {24, 1238}, {25, 1237}, {26, 1326},
    {27, 1353}, {53, 1353}, {940, 1353}, {29, 1329}, {30, 1362}, {62, 1362}, {32, 1248}, {38, 1330},
    {40, 11575}, {51, 1351}, {52, 1352}, {54, 1354}, {55, 1355}, {56, 1356}, {57, 1357}, {58, 1358},
    {59, 1359}, {61, 1361}, {63, 1363}, {64, 1365}, {65, 1364}, {66, 1366}, {67, 1368}, {69, 1369},
    {70, 1367}, {71, 1370}, {101, 1074}, {102, 1030}, {104, 1086}, {105, 1076}, {106, 1087}, {107, 1231},
    {108, 1232}, {110, 1233}, {111, 1227}, {117, 1227}, {112, 1147}, {113, 1234}, {114, 1235}, {115, 1236},
    {116, 1241}, {118, 1242}, {119, 1243}, {120, 1244}, {122, 1245}, {124, 1088}, {125, 1221}, {126, 1201},
    {127, 1222}, {128, 1089}, {129, 1223}, {130, 1224}, {131, 1028}, {132, 1220}, {133, 1073}, {136, 1026},
    {137, 1025}, {152, 11116}, {153, 11117}, {154, 1225}, {155, 11118}, {156, 1000}, {158, 1226}, {162, 1251},
    {163, 1252}, {164, 1253}, {165, 1254}, {166, 1255}, {167, 1256}, {171, 1230}, {173, 1116}, {174, 1023},
    {178, 1265}, {179, 1266}, {184, 1105}, {185, 1115}, {186, 1104}, {187, 1103}, {188, 1096}, {189, 1128},
    {190, 1129}, {191, 1267}, {192, 1268}, {210, 1410}, {211, 1411}, {255, 1412}, {265, 1929}, {267, 1448},
    {268, 1449}, {270, 1340}, {271, 1335}, {274, 1334}, {422, 1155}, {500, 1029}, {600, 1131}, {601, 1130},
    {816, 1807}, {821, 1269}, {828, 1260}, {924, 1904}, {928, 1331}, {933, 1159}, {938, 13375}, {950, 1177},
    {3007, 1063}, {4321, 1927}, {-1066, 1344}, {-1065, 1469}, {-451, 1474}, {-450, 1473}, {-422, 1466},
    {-421, 1471}, {-420, 1470}, {-419, 1468}, {-418, 1467}, {-417, 1465}, {-416, 1457}, {-415, 1458},
    {-414, 1451}, {-413, 1459}, {-412, 1456}, {-411, 1463}, {-410, 1462}, {-409, 1461}, {-408, 1460},
    {-407, 1464}, {-406, 1450}, {-402, 1453}, {-401, 1452}, {-307, 1049}, {-306, 1047}, {-305, 1048},
    {-304, 1404}, {-303, 1403}, {-302, 1402}, {-301, 1401}, {-300, 1400}, {-226, 1861}, {-219, 1860},
    {-218, 1859}, {-216, 1858}, {-215, 1856}, {-214, 1857}, {-213, 1854}, {-212, 1853}, {-211, 1852},
    {-210, 1851}, {-209, 1850}, {-208, 1849}, {-207, 1848}, {-206, 1847}, {-205, 1846}, {-204, 1845},
    {-203, 1844}, {-202, 1843}, {-201, 1842}, {-190, 1865}, {-161, 1021}, {-160, 1020}, {-159, 1019},
    {-158, 1018}, {-155, 1014}, {-153, 1012}, {-152, 1011}, {-151, 1010}, {-55, 1024}, {-54, 1034},
    {-53, 1033}, {-52, 1032}, {-51, 1031}, {-50, 1017},

};
// Codes whose run ended as it should: no event.
const int kSilentCodes[] = {0, 121, 159, 280, 935, 3018, 3019, 3020, 3021};
// The general message for a code without an entry; the code itself is its insert.
#define RC_MSG_BY_CODE 1078u

// 0 stands for "no entry", so a table entry must not use message 0.
unsigned lookupMessage(int rc) {
  for (const CodeMsg& c : kCodeMsgs)
    if (c.rc == rc) return c.msg;
  return 0;
}

char* strUpperInPlace(char* s) { return nlGetStrTable()->strUpr(s); }

}  // namespace

// Returns 1 when the system accepted the event, and 0 when memory ran out, the source could not be
// opened or the report was refused. The list ends at a null pointer and is cut after
// PS_EVENT_MAX_STRINGS texts; a null list gives an event without texts.
int psReportEventStrings(const char* const* texts, int eventClass, int kind) {
  // Room for the largest SID: 8 bytes plus 4 for each of at most 15 sub-authorities, 68 in all.
  unsigned char sidBuf[68];
  PSID sid = currentUserSid(sidBuf, sizeof sidBuf);
  // Copies, so that callers may pass constant texts; an event shows a text
  // on one line.  Not in the engine's heap: the scheduler service reports
  // from its own threads while a client run starts and ends that heap.
  std::vector<std::string> copies;
  // Copying may throw when memory is short. The exception stops here, so callers see a lost event
  // and not a broken run.
  try {
    for (int n = 0; texts && texts[n] && n < PS_EVENT_MAX_STRINGS; ++n) {
      copies.emplace_back(texts[n]);
      for (char& c : copies.back())
        if (c == '\n') c = ' ';
    }
  } catch (...) {
    return 0;
  }
  const int n = (int)copies.size();
  WORD type;
  DWORD id;
  // Whatever is neither information nor warning is reported as an error.
  if (eventClass == PS_EVENT_CLASS_INFO) {
    type = EVENTLOG_INFORMATION_TYPE;
    id = PS_EVENT_ID_INFO;
  } else if (eventClass == PS_EVENT_CLASS_WARNING) {
    type = EVENTLOG_WARNING_TYPE;
    id = PS_EVENT_ID_WARNING;
  } else {
    type = EVENTLOG_ERROR_TYPE;
    id = PS_EVENT_ID_ERROR;
  }
  // A kind from 1 to 4 replaces the id but leaves the type of the class. Kind 0, as psReportEvent
  // passes it, keeps the id of the class.
  if (kind >= 1 && kind <= 4) id = PS_EVENT_ID_KIND_BASE + (DWORD)kind;
  int rc = 0;
  HANDLE h = RegisterEventSourceA(nullptr, PS_EVENT_SOURCE);
  if (h) {
    LPCSTR strings[PS_EVENT_MAX_STRINGS];
    // The pointers are taken once the copies are complete: a growing vector may move its strings
    // and leave earlier pointers dangling.
    for (int i = 0; i < n; ++i) strings[i] = copies[(size_t)i].c_str();
    if (ReportEventA(h, type, 0, id, sid, (WORD)n, 0, strings, nullptr)) rc = 1;
    DeregisterEventSource(h);
  }
  return rc;
}

int psReportEvent(const char* text, int eventClass) {
  const char* texts[2] = {text ? text : "", nullptr};
  return psReportEventStrings(texts, eventClass, 0);
}

// Reports one schedule as six texts. Their order matters because an event's message refers to its
// texts by position, so an absent action, object list or option string is shown as "(none)"
// instead of being left out.
void LogScheduleToEventLog(const char* serverName, const char* serverType, const schedEventRecord* sched) {
  if (!sched) return;
  auto orNone = [](const char* s) { return s && *s ? s : "(none)"; };
  char server[2 * 256 + 4];
  snprintf(server, sizeof server, "%s (%s)", serverName ? serverName : "", serverType ? serverType : "");
  char date[DT_DATE_TEXT_SIZE], time[DT_TIME_TEXT_SIZE];
  psDateTimeText(&sched->start, date, time);
  char when[DT_DATETIME_TEXT_SIZE + 8];
  snprintf(when, sizeof when, "%s on %s", time, date);
  const char* parts[6] = {server, sched->name ? sched->name : "", orNone(sched->action), orNone(sched->objects),
                          orNone(sched->options), when};
  // Six texts and the null that reportOwned adds.
  char* texts[7];
  for (int i = 0; i < 6; ++i) {
    texts[i] = BXM_STRDUP(parts[i]);
    if (!texts[i]) {
      // Entry i is the one that failed, so just those before it are freed. The event is dropped
      // whole.
      freeTexts(texts, i);
      return;
    }
  }
  reportOwned(texts, 6, PS_EVENT_CLASS_INFO, PS_EVENT_KIND_SCHEDULE);
}

// Silent codes are tested first and give 0, meaning no event. Thus 121 gives 0, 24 gives 1238, and
// 999, which has no entry, gives the general 1078.
unsigned evErrorMessageFor(int rc) {
  for (int s : kSilentCodes)
    if (s == rc) return 0;
  unsigned m = lookupMessage(rc);
  return m ? m : RC_MSG_BY_CODE;
}

void LogErrorToEventLog(int rc, const char* value, int fromLine) {
  TRACE(TR_GENERAL, "LogErrorToEventLog(): rc=%d, fromLine=%d\n", rc, fromLine);
  unsigned msg = evErrorMessageFor(rc);
  if (!msg) return;
  // Formatted in full, then cut to the event's 512 bytes.
  char full[NL_OUTBUF_SIZE];
  // The inserts must suit the message. These two codes take the caller's text, the general message
  // and code 158 take the number, and the rest are formatted without inserts.
  if (rc == 124 || rc == 133) {
    nlSPrintMsg(full, msg, value ? value : "");
  } else if (msg == RC_MSG_BY_CODE || rc == 158) {
    nlSPrintMsg(full, msg, rc);
  } else {
    nlSPrintMsg(full, msg);
  }
  char text[512];
  text[0] = '\0';
  // At most 511 bytes are copied, and the last byte is then set by hand so the text ends even when
  // the message filled the buffer.
  nlGetStrTable()->strNCpy(text, full, sizeof text - 1);
  text[sizeof text - 1] = '\0';
  psReportEvent(text, PS_EVENT_CLASS_ERROR);
}

void evSetSessionScheduleHook(evSessionScheduleFn fn) { gSessSched.store(fn); }

namespace {
std::atomic<int> gEventLogSwitch{0};
}  // namespace

// Any non-zero value is stored as 1, so the reader sees 0 or 1.
void psSetEventLogSwitch(int on) { gEventLogSwitch.store(on ? 1 : 0); }
int psEventLogSwitch() { return gEventLogSwitch.load(); }

// Reports the end of a backup or archive as fifteen texts in a fixed order. Nothing happens
// without a record, outside Windows NT, or when the options cannot be read or have event logging
// off.
void LogStatsToEventLog(const evStatsRecord* st, sess* session) {
  if (!st || !psIsWinNT()) return;
  osOptView v;
  if (!psGetOsOptView(&v) || !*v.bEventLogging) return;

  char* texts[16];  // fifteen and the list's end
  int n = 0;
  // Appends a copy of one text. When a copy fails, the earlier ones are freed and n becomes -1,
  // which turns later calls into no-ops, so the long sequence below needs no check after each
  // step.
  auto add = [&](const char* s) {
    if (n < 0) return;
    texts[n] = BXM_STRDUP(s ? s : "");
    if (!texts[n]) {
      freeTexts(texts, n);
      n = -1;
      return;
    }
    ++n;
  };
  // One buffer serves all messages, because add copies the text before the next one is formatted.
  char msg[NL_OUTBUF_SIZE];
  auto addMsg = [&](unsigned num, const char* insert) {
    nlSPrintMsg(msg, num, insert ? insert : "");
    add(msg);
  };
  auto count = [](uint32_t value, char* buf, int size) {
    const char* t = fmtUInt64Sep(value, 0, buf, size);
    return t ? t : "";
  };

  add(st->opType == DCC_OP_ARCHIVE ? "Archive" : "Backup");
  char sched[300];
  evSessionScheduleFn fn = gSessSched.load();
  // The hook is asked only when there is a session. Without a name the text becomes a single
  // space, so the later texts keep their positions.
  const char* name = fn && session ? fn(session) : nullptr;
  if (name && *name) {
    snprintf(sched, sizeof sched, "for schedule %s ", name);
  } else {
    snprintf(sched, sizeof sched, " ");
  }
  add(sched);
  char num[40];
  addMsg(14952, count(st->objectsInspected, num, sizeof num));
  addMsg(st->opType == DCC_OP_ARCHIVE ? 14953 : 14954, count(st->objectsDone, num, sizeof num));
  addMsg(14958, count(st->objectsUpdated, num, sizeof num));
  addMsg(14960, count(st->objectsRebound, num, sizeof num));
  addMsg(14957, count(st->objectsDeleted, num, sizeof num));
  addMsg(14970, count(st->objectsExpired, num, sizeof num));
  addMsg(14959, count(st->objectsFailed, num, sizeof num));
  // The formatters take the 64-bit count as two halves: 5,000,000,000 bytes become hi = 1 and lo =
  // 705,032,704.
  const uint32_t lo = (uint32_t)st->bytesTransferred, hi = (uint32_t)(st->bytesTransferred >> 32);
  char size[FMT_BYTESIZE_SIZE];
  addMsg(14961, fmtByteSize(lo, hi, size, 8));
  // Hundredths of seconds, shown with two decimals.
  double hundredths = st->transferUsec > 0 ? st->transferUsec / 10000.0 : 0;
  char secs[FMT_MAX_NUMBER_TEXT + 2];
  const char* t = fmtUlongNum((unsigned long)hundredths, secs, sizeof secs, 2);
  if (t)
    while (*t == ' ') ++t;
  addMsg(14963, t ? t : "");
  char rate[FMT_RATE_SIZE];
  // The same byte count goes in twice, first with the pure transfer time and then with the whole
  // elapsed time.
  addMsg(14966, fmtDataRate(lo, hi, st->transferUsec, rate));
  addMsg(14967, fmtDataRate(lo, hi, st->elapsedUsec, rate));
  // addMsg takes a text as its insert, so the percentage is formatted directly. The test skips
  // this once a copy has failed.
  if (n >= 0) {
    nlSPrintMsg(msg, 14968, (int)st->compressPercent);
    add(msg);
  }
  char hms[FMT_TIME_OF_DAY_SIZE];
  addMsg(14964, fmtTimeOfDay(&st->elapsed, hms));
  // After a failure the texts are already freed, so they must be neither reported nor freed again.
  if (n < 0) return;
  reportOwned(texts, n, PS_EVENT_CLASS_INFO, PS_EVENT_KIND_STATS);
}

void evSetSpecialSepsReader(evSpecialSepsFn fn) { gSeps.store(fn); }

// Gives 1 with the network name in out, or 0 with out untouched. The universal name is asked for
// first; when that fails, the remote-name query is tried, and its connection name serves if its
// universal name is empty.
int psDriveNetworkName(char letter, char* out, size_t size) {
  if (!out || size == 0) return 0;
  const char drive[3] = {letter, ':', '\0'};
  // The system puts a structure at the start of this buffer and the strings it points to behind
  // it. Hence the alignment, and hence the name is copied out before the function returns.
  alignas(REMOTE_NAME_INFOA) char info[2048];
  DWORD n = sizeof info;
  const char* unc = nullptr;
  if (WNetGetUniversalNameA(drive, UNIVERSAL_NAME_INFO_LEVEL, info, &n) == NO_ERROR) {
    unc = reinterpret_cast<UNIVERSAL_NAME_INFOA*>(info)->lpUniversalName;
  } else {
    // The failed call may have changed the size, so it is set again.
    n = sizeof info;
    if (WNetGetUniversalNameA(drive, REMOTE_NAME_INFO_LEVEL, info, &n) == NO_ERROR) {
      auto* r = reinterpret_cast<REMOTE_NAME_INFOA*>(info);
      unc = r->lpUniversalName && *r->lpUniversalName ? r->lpUniversalName : r->lpConnectionName;
    }
  }
  // A name that does not fit is refused, not cut: a buffer of 10 takes at most 9 characters and
  // the closing null.
  if (!unc || !*unc || strlen(unc) >= size) return 0;
  memcpy(out, unc, strlen(unc) + 1);
  return 1;
}

// Converts in either direction and returns the new length, or 0 when nothing was converted. On a
// computer PC1, \\PC1\C$\dir becomes C:\dir with length 6; with Z: mapped to \\srv\pub, Z:\a
// becomes \\SRV\PUB\A. Local drive paths and relative names give 0.
uint16_t GetUncNameForPath(const char* source, char* out, size_t outSize, const specialChars* specials) {
  if (!source || !out) return 0;
  osOptView v;
  if (!psGetOsOptView(&v)) return 0;
  char ds = '\\', dv = ':';
  if (evSpecialSepsFn fn = gSeps.load(); fn && specials) fn(specials, &ds, &dv);
  nlsStrTable* st = nlGetStrTable();
  const size_t len = strlen(source);

  if (source[0] == ds && source[1] == ds) {
    const char* server = source + 2;
    const char* serverEnd = st->strChr(server, (unsigned char)ds);
    if (!serverEnd || serverEnd == server) return 0;
    const char* share = serverEnd + 1;
    const char* shareEnd = st->strChr(share, (unsigned char)ds);
    if (!shareEnd) shareEnd = source + len;
    size_t shareLen = (size_t)(shareEnd - share);
    // A first, coarse filter on the share name. The exact test is the comparison with the prefix
    // below.
    if (shareLen == 0 || (share[shareLen - 1] != '$' && shareLen != 2)) return 0;
    char letter = share[0];
    // The system call gets the Windows form whatever separators the caller uses.
    char root[4] = {letter, ':', '\\', '\0'};
    if (GetDriveTypeA(root) != DRIVE_FIXED) return 0;
    char name[PS_OS_NAME_SIZE];
    // A disk of the cluster is shared under the cluster's name, other disks under the computer's.
    if (!(psGetClusterName(name, sizeof name) && psIsClusterDisk(letter))) {
      DWORD n = sizeof name;
      if (!GetComputerNameA(name, &n)) return 0;
    }
    char prefix[PS_OS_NAME_SIZE + 8];
    int plen = snprintf(prefix, sizeof prefix, "%c%c%s%c%c$", ds, ds, name, ds, letter);
    // Length first, then text without regard to case. For PC1 and C the prefix has 8 characters;
    // the share CD$ passes the filter above but ends at 9 and is refused here.
    if (plen <= 0 || (size_t)(shareEnd - source) != (size_t)plen || st->strNICmp(source, prefix, (size_t)plen) != 0)
      return 0;
    size_t newLen = 2 + strlen(shareEnd);
    // The result must fit both the caller's buffer with its closing null and the 16-bit return
    // value.
    if (newLen + 1 > outSize || newLen > 0xFFFF) return 0;
    out[0] = letter;
    out[1] = dv;
    memcpy(out + 2, shareEnd, strlen(shareEnd) + 1);
    return (uint16_t)newLen;
  }

  if (len >= 2 && source[1] == dv) {
    char root[4] = {source[0], ':', '\\', '\0'};
    if (GetDriveTypeA(root) != DRIVE_REMOTE) return 0;
    char unc[2048];
    if (!psDriveNetworkName(source[0], unc, sizeof unc)) return 0;
    const char* rest = source + 2;
    size_t uncLen = strlen(unc), restLen = strlen(rest);
    bool addSep = source[2] != ds;
    size_t newLen = uncLen + (addSep ? 1 : 0) + restLen;
    if (newLen + 1 > outSize || newLen > 0xFFFF) return 0;
    memcpy(out, unc, uncLen);
    size_t at = uncLen;
    if (addSep) out[at++] = ds;
    memcpy(out + at, rest, restLen + 1);
    // The whole result is put in upper case, the path part as well as server and share.
    strUpperInPlace(out);
    return (uint16_t)newLen;
  }
  return 0;
}
