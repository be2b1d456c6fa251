// The option listing and the include/exclude listing.
#include "optquery.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include "fmt.h"
#include "inclexcl.h"
#include "mxmatch.h"
#include "optblock.h"
#include "optvalues.h"
#include "trace.h"

namespace {

// The listings' lines.
void out(unsigned line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Passes the caller's variable arguments on to the trace as a va_list. The format attribute on the
// declaration lets the compiler check each OUT call against its format text.
void out(unsigned line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  traceVPrintf(ORVA_FILE, line, fmt, ap);
  va_end(ap);
}
// Has to be a macro: __LINE__ then expands to the line of the statement that prints, whereas
// inside out it would be the same number for every listing line.
#define OUT(...) out(__LINE__, __VA_ARGS__)

// Trace output on for a listing, back off afterwards when it was off.
class TraceOutput {
 public:
  // The initializer runs before the body, so wasOn_ holds the state from before traceEnable.
  // Reading the state later would always find output switched on.
  TraceOutput() : wasOn_(traceIsEnabled() != 0) { traceEnable(); }
  // Runs on every way out of a listing, including the early return for a single pattern. Output
  // that was on before stays on.
  ~TraceOutput() {
    if (!wasOn_) traceDisable();
  }
  bool wasOn() const { return wasOn_; }

 private:
  bool wasOn_;
};

// Both the private part and the option block are dereferenced without further checks by the
// listing functions, so each public entry that takes an object tests it here first.
bool badObject(const optionObject* obj) { return !obj || !obj->priv || !obj->options; }

// The name of the first row that carries the id.
const char* firstRowName(uint16_t id) {
  // The table may hold several rows with one id, and the first one wins, so the order of the rows
  // decides which name is printed. OPT_ID_NONE never matches, even where rows carry it.
  for (const optNameEntry& e : optNameEntries)
    if (e.optId == id && e.optId != OPT_ID_NONE) return e.name;
  return nullptr;
}
const optNameEntry* firstRow(uint16_t id) {
  for (const optNameEntry& e : optNameEntries)
    if (e.optId == id && e.optId != OPT_ID_NONE) return &e;
  return nullptr;
}

// Copies the field out by its byte offset, which avoids alignment and aliasing trouble. T must
// have the width of the field at that offset; byDescriptor picks it from the descriptor's
// valueType.
template <class T>
T fieldAt(const optionBlock* b, int32_t offset) {
  T v;
  std::memcpy(&v, reinterpret_cast<const char*>(b) + offset, sizeof v);
  return v;
}

const char* number(long v, bool isSigned, char* buf, size_t size) {
  // Right-aligned in what is given: a short field keeps the blanks few.
  const int room = (int)(size < 64 ? size : 64);
  // Only a negative value needs the signed formatter. The rest, such as 31744, which shows as
  // 31,744, goes through the unsigned one. The result must be used before buf is written again.
  if (isSigned && v < 0) return fmtLongNum(v, buf, room, 0);
  return fmtUlongNum((unsigned long)v, buf, room, 0);
}

// Only 1 counts as yes: a field holding 2 shows "No", just like 0.
const char* yesNo(int32_t v) { return v == 1 ? "Yes" : "No"; }
const char* orNone(const char* t) { return t ? t : "None"; }

// The loop stops at the matching row or at the closing row, the one with a null name. That closing
// row's displayName serves as the text for unknown codes, so code 77 gives "INVALID" without a
// separate branch.
const char* commMethodName(int32_t code) {
  int i = 0;
  for (; optCommMethods[i].name; ++i)
    if (optCommMethods[i].methodCode == code) break;
  return optCommMethods[i].displayName;
}

// The value by the option's descriptor: booleans, numbers and texts.
const char* byDescriptor(const optionBlock* b, uint16_t id, char* buf, size_t size) {
  const optDescriptor* d = optFindDescriptor(id);
  // An option without a descriptor, or without a field in the block, yields null, which the caller
  // reads as "no value to show".
  if (!d || d->field == OPT_NO_FIELD) return nullptr;
  switch (d->valueType) {
    case OVT_BOOL:
      return yesNo(fieldAt<int32_t>(b, d->field));
    case OVT_I32: {
      int32_t v = fieldAt<int32_t>(b, d->field);
      // An integer field whose option is parsed as yes/no is shown as a word; the same storage
      // type with another parse kind is shown as a number.
      if (d->parseKind == OPK_YESNO) return yesNo(v);
      return number(v, true, buf, size);
    }
    case OVT_U8:
      return number(fieldAt<uint8_t>(b, d->field), false, buf, size);
    case OVT_I16:
      return number(fieldAt<int16_t>(b, d->field), true, buf, size);
    case OVT_U16:
      return number(fieldAt<uint16_t>(b, d->field), false, buf, size);
    case OVT_U32:
      return number((long)fieldAt<uint32_t>(b, d->field), false, buf, size);
    case OVT_CHARS: {
      // Some fields are padded to their size without a terminator.
      const char* f = reinterpret_cast<const char*>(b) + d->field;
      // strnlen never reads past arraySize, and the precision in the format keeps snprintf to
      // those bytes. A field filled to its last byte, with no terminator, therefore prints whole
      // if buf has room.
      size_t n = strnlen(f, d->arraySize);
      std::snprintf(buf, size, "%.*s", (int)n, f);
      return buf;
    }
    case OVT_TEXT: {
      // Hands out the pointer stored in the block, not a copy, so the text lives only as long as
      // the option keeps it. An unset text becomes an empty one.
      const char* t = fieldAt<const char*>(b, d->field);
      return t ? t : "";
    }
  }
  return nullptr;
}

// A one-character value.
const char* charText(char c, char* buf, size_t size) {
  std::snprintf(buf, size, "%c", c);
  return buf;
}

// Handles the options whose text can't be derived from the descriptor alone and leaves the rest to
// byDescriptor. The result may point into buf, to a literal or into the option block, so callers
// must use the returned pointer and not look in buf. Unset values differ by option: groups give
// "None", dirMC gives "DEFAULT" and archMC gives null.
const char* valueOf(const optionBlock* b, uint16_t id, char* buf, size_t size) {
  switch (id) {
    case OPT_COMMMETHOD: return commMethodName(b->commMethod);
    case OPT_PASSWORDACCESS:
      switch (b->passwordAccess) {
        case 0: return "Prompt";
        case 1: return "Generate";
        case 2: return "Store";
      }
      // Reached when no inner case matched; without it control would run on into the next option's
      // case.
      return "Unknown";
    case OPT_REPLACE:
      switch (b->replace) {
        case 1: return "Prompt";
        case 2: return "Yes";
        case 3: return "No";
        case 4: return "All";
      }
      return "Unknown";
    case OPT_OPTIONFORMAT:
      switch (b->ShortOptForm) {
        case 0: return "Standard";
        case 1: return "Short";
      }
      return "Unknown";
    case OPT_SCHEDMODE:
      switch (b->schedMode) {
        case 1: return "Polling";
        case 2: return "Prompted";
      }
      return "???";
    case OPT_VERBOSE: return b->msgMode == 4 ? "Verbose" : "Quiet";
    case OPT_NWWAITONERROR: return b->nwWaitOnError == 1 ? "YES" : "NO";
    case OPT_GROUPS: return orNone(b->groups);
    case OPT_USERS: return orNone(b->users);
    case OPT_INCLEXCL: return orNone(b->inclExcl);
    case OPT_DIRMC: return b->dirMC.mcName ? b->dirMC.mcName : "DEFAULT";
    case OPT_ARCHMC: return b->archMC.mcName;
    case OPT_MATCHALLCHAR: return charText(b->MatchAllChar, buf, size);
    case OPT_MATCHONECHAR: return charText(b->MatchOneChar, buf, size);
    case OPT_LANGUAGE: return b->language;
  }
  return byDescriptor(b, id, buf, size);
}

void line(optionObject* obj, uint16_t id, int detail) {
  // Sized from OPT_PATH_SIZE so that long texts fit as well as numbers. The value is fetched first
  // and then printed; a null from an option without a value prints as an empty text.
  char buf[OPT_PATH_SIZE + 8];
  SrvCanOvrRde(obj, id, optQueryValueText(obj, id, buf, sizeof buf), detail);
}

void lines(optionObject* obj, const uint16_t* ids, size_t n, int detail) {
  for (size_t i = 0; i < n; ++i) line(obj, ids[i], detail);
}
// Takes the length from the array type, so an id added to one of the tables below is listed
// without a count to adjust.
template <size_t N>
void lines(optionObject* obj, const uint16_t (&ids)[N], int detail) {
  lines(obj, ids, N, detail);
}

// The order of ids in these tables is the order of the printed lines.
const uint16_t kTcpip[] = {OPT_TCPSERVERADDRESS, OPT_TCPPORT,       OPT_TCPBUFFSIZE, OPT_TCPWINDOWSIZE,
                           OPT_TCPCLIENTADDRESS, OPT_TCPCLIENTPORT, OPT_TCPDEBUG,    OPT_TCPNODELAY};
const uint16_t kZ90[] = {OPT_Z90COMMBUFFERBYTES, OPT_Z90PARTNERLUNAME, OPT_Z90SENDBUFFERBYTES, OPT_Z90TPNAME};
const uint16_t kLu62[] = {OPT_CPICBUFFERSIZE, OPT_CPICMODENAME, OPT_PARTNERLUNAME, OPT_SYMBOLICDESTINATION,
                          OPT_TPNAME};
const uint16_t kIpx[] = {OPT_IPXBUFFERSIZE, OPT_IPXSOCKET, OPT_IPXSERVERADDRESS};
const uint16_t kNetbios[] = {OPT_LANADAPTER, OPT_NETBIOSBUFFERSIZE, OPT_NETBIOSNAME, OPT_NETBIOSSERVERNAME,
                             OPT_NETBIOSTIMEOUT};
const uint16_t kPipes[] = {OPT_NAMEDPIPENAME};
const uint16_t kShm[] = {OPT_SHMPORT, OPT_SHMQUEUENAME};

const uint16_t kSchedule[] = {OPT_POSTNSCHEDULECMD, OPT_POSTSCHEDULECMD, OPT_PRENSCHEDULECMD,
                              OPT_PRESCHEDULECMD,   OPT_QUERYSCHEDPERIOD, OPT_RETRYPERIOD,
                              OPT_SCHEDMODE,        OPT_SCHEDLOGNAME,     OPT_SCHEDLOGRETENTION};

// An option missing from the tables is not printed, however it is set; the password is one such.
// OPT_VIRTUALROOTUSER comes last, directly before the ds_dir line that optPrintQuery adds by hand.
const uint16_t kGeneral[] = {
    OPT_ACTIVATEKEY,       OPT_ADMINPROMPTNL,     OPT_AFSBACKUPMNTPNT,     OPT_ARCHIVESERVER,
    OPT_ARCHMC,            OPT_BACKUPEVENTLOG,    OPT_BACKUPREGISTRY,      OPT_BACKUPSERVER,
    OPT_BOOKS,             OPT_CHANGINGRETRIES,   OPT_CLUSTERNODE,         OPT_COMPRESSALWAYS,
    OPT_COMPRESSION,       OPT_SUBFILEBACKUP,     OPT_SUBFILECACHEPATH,    OPT_SUBFILECACHESIZE,
    OPT_CONFIRMBTWDATAVERB, OPT_CONFIRMFILESIZE,  OPT_COMMRESTARTDURATION, OPT_COMMRESTARTINTERVAL,
    OPT_DATEFORMAT,        OPT_DFSBACKUPMNTPNT,   OPT_DIRMC,               OPT_DOTDIRCHECK,
    OPT_BXMCDEFAULTCOMMAND, OPT_EDITOR,           OPT_ENDTXNWAIT,          OPT_ERRORLOGNAME,
    OPT_ERRORLOGRETENTION, OPT_EVENTLOGGING,      OPT_FOLLOWSYMBOLIC,      OPT_GROUPS,
    OPT_INCLEXCL,          OPT_LANGUAGE,          OPT_MACHINENAME,         OPT_MATCHALLCHAR,
    OPT_MATCHONECHAR,      OPT_NUMBERFORMAT,      OPT_NWIGNORECOMPRESSBIT, OPT_NWWAITONERROR,
    OPT_OPTIONFORMAT,      OPT_PASSWORDACCESS,    OPT_REPLACE,             OPT_SCROLLLINES,
    OPT_SCROLLPROMPT,      OPT_SERVERNAME,        OPT_SLOWINCREMENTAL,     OPT_SUBDIR,
    OPT_TIMEFORMAT,        OPT_TAPEPROMPT,        OPT_TRACEMAX,            OPT_TXNBYTELIMIT,
    OPT_USERS,             OPT_VERBOSE,           OPT_VIRTUALROOTUSER,
};

const uint16_t kHsm[] = {OPT_CHECKTHRESHOLDS,  OPT_DEFAULTSERVER,    OPT_ERRORPROG,        OPT_KERNELMESSAGES,
                         OPT_MAILPROG,         OPT_MAXRECALLDAEMONS, OPT_MAXRECONCILEPROC, OPT_MAXTHRESHOLDPROC,
                         OPT_MINRECALLDAEMONS, OPT_MIGFILEEXPIRATION, OPT_MIGRATESERVER,   OPT_MINMIGFILESIZE,
                         OPT_OVERLAPRECALL,    OPT_RECONCILEINTERVAL, OPT_RESTOREMIGSTATE};

const uint16_t kCad[] = {OPT_HTTPPORT, OPT_HTTPSPORT};

// Selects the table by the method code in use, so the options of the other methods stay out of the
// listing. Code 8 prints the five NETBIOS options, for example, while code 14 prints nothing.
void methodLines(optionObject* obj, int detail) {
  switch (obj->options->commMethod) {
    case 1: lines(obj, kTcpip, detail); break;
    case 10: lines(obj, kZ90, detail); break;
    case 6: lines(obj, kLu62, detail); break;
    case 7: lines(obj, kIpx, detail); break;
    case 8: lines(obj, kNetbios, detail); break;
    case 9: lines(obj, kPipes, detail); break;
    case 11: lines(obj, kShm, detail); break;
    default: break;  // the other methods have no options of their own
  }
}

// An empty list prints nothing, and a node without data still gets its line. The blank before the
// line end is part of the format the tests compare.
void listEntries(const optListNode* n, const char* indent) {
  for (; n; n = n->next) OUT("%s%s \n", indent, n->data ? n->data : "");
}

// A pattern of a compiled statement as text, or the error text.
const char* patternText(const unsigned char* compiled, char* buf, size_t size, const char* error) {
  // Returns either buf or the caller's error text, so the result must be printed before the same
  // buf is used for the next pattern.
  return mxDecompile(compiled, buf, (uint32_t)size) == 0 ? buf : error;
}

}  // namespace

// Compares the whole byte, not single bits: 1 is "File   ", but 9, which is 1 and 8 together,
// matches no case and becomes "Multi  ". The names are padded to seven characters so that the
// columns of the detail lines stay aligned.
const char* optSourceName(uint8_t source) {
  switch (source) {
    case 0: return "Default";
    case 1: return "File   ";
    case 2: return "Server ";
    case 4: return "SrvFrce";
    case 8: return "Appl   ";
    case 16: return "Editor ";
    case 32: return "Upd Usr";
    case 64: return "Upd Sys";
    case 255: return "Any    ";
  }
  return "Multi  ";
}

const char* optQueryValueText(optionObject* obj, uint16_t optId, char* buffer, size_t size) {
  // A size of zero is refused because the next statement already writes one byte.
  if (badObject(obj) || !buffer || size == 0) return nullptr;
  buffer[0] = '\0';
  const char* v = valueOf(obj->options, optId, buffer, size);
  // Masking happens here, after the text is made, so callers of this function get secret values
  // only in masked form. A null skips it and is passed on.
  return v ? optMaskValue(optId, v) : nullptr;
}

// Prints one line but doesn't switch trace output on itself; the listing does that through
// TraceOutput before it calls this.
int SrvCanOvrRde(optionObject* obj, uint16_t optId, const char* value, int detail) {
  if (badObject(obj)) return RC_OPT_INVALID_ARG;
  char name[64];
  const char* row = firstRowName(optId);
  std::snprintf(name, sizeof name, "%s", row ? row : "bogus");
  // Works on the local copy, since the names in the table are constant. Only the letters A to Z
  // are changed, independent of the locale.
  for (char* c = name; *c; ++c)
    if (*c >= 'A' && *c <= 'Z') *c = (char)(*c - 'A' + 'a');
  const char* v = value ? value : "";
  if (!detail) {
    OUT("%20s %s\n", name, v);
    return 0;
  }
  const optNameEntry* e = firstRow(optId);
  // Ids from OPT_MAX_ID up have no place in sourceFlags, and the array itself may be absent. Both
  // cases give 0, which prints as 0x00=Default.
  const uint8_t src = obj->priv->sourceFlags && optId < OPT_MAX_ID ? obj->priv->sourceFlags[optId] : 0;
  char source[32];
  std::snprintf(source, sizeof source, "0x%.2x=%s", src, optSourceName(src));
  OUT("SrvCanOvrRde(%s) Src(%s) %20s %s\n", e && e->serverOverride == 1 ? "Y" : "N", source, name, v);
  return 0;
}

int optPrintQuery(optionObject* obj) {
  if (badObject(obj)) return RC_OPT_INVALID_ARG;
  const bool spaceMgmt = obj->priv->clitype == ctCLSpaceMGT;
  // Created after the argument check, so a bad object leaves the trace switch alone, and before
  // the first OUT, so the first heading is not lost.
  TraceOutput on;
  // Must ask the saved state, as output is on by now in any case. A client of type ctCLSpaceMGT
  // gets plain lines even when tracing was already on.
  const int detail = on.wasOn() && !spaceMgmt ? 1 : 0;
  const optionBlock* b = obj->options;
  // Plain listings get an empty line before a heading and detailed ones don't. The IMAGE DOMAIN
  // heading passes false and so follows the domain lines directly in both forms.
  auto section = [&](const char* heading, bool gap = true) {
    if (gap && !detail) OUT("\n");
    OUT("%s", heading);
  };

  OUT("##### COMMUNICATIONS OPTIONS #####\n");
  line(obj, OPT_COMMMETHOD, detail);
  methodLines(obj, detail);

  section("##### SCHEDULE OPTIONS #####\n");
  lines(obj, kSchedule, detail);

  section("##### GENERAL OPTIONS #####\n");
  lines(obj, kGeneral, detail);
  OUT("%20s %s\n", "ds_dir", b->ds_dir);

  if (b->fileSpaceList) {
    section("##### FILE SPACE OPTIONS #####\n");
    OUT("%20s\n", "FileSpaceList");
    listEntries(b->fileSpaceList, "          ");
  }

  section("##### DOMAIN OPTIONS #####\n");
  OUT("%20s %s\n", "allLocal", b->allLocal ? "Yes" : "No");
  if (b->domainList) {
    OUT("%20s\n", "DomainList");
    listEntries(b->domainList, "             ");
  }
  section("##### IMAGE DOMAIN #####\n", false);
  if (b->imageDomainList) {
    OUT("%20s\n", "ImgDomainList");
    listEntries(b->imageDomainList, "             ");
  }

  section("##### HSM OPTIONS #####\n");
  lines(obj, kHsm, detail);
  section("##### CAD/DIAGENT OPTIONS #####\n");
  lines(obj, kCad, detail);

  section("##### PRIVILEGE CLASSES ALLOWED REMOTE CLIENT ACCESS #####\n");
  // Each privilege class is one bit and they add up: 5 is 1 and 4, which prints ACCESS and POLICY.
  if (b->revokeRemoteAccess == 0) {
    OUT("   NONE\n");
  } else {
    if (b->revokeRemoteAccess & 1) OUT("   ACCESS\n");
    if (b->revokeRemoteAccess & 2) OUT("   OWNER\n");
    if (b->revokeRemoteAccess & 4) OUT("   POLICY\n");
    if (b->revokeRemoteAccess & 8) OUT("   SYSTEM\n");
  }
  OUT("\n");

  // Tests spaceMgmt separately because detail is forced to 0 for that client type, yet it still
  // gets the trace flags after its options.
  if (detail || spaceMgmt) {
    traceShowFlags();
    if (obj->priv->environment & ENV_SPACEMGT) traceMsg(ORVA_FILE, __LINE__, 21333);
  }
  return 0;
}

int optPrintInclExcl(optionObject* obj, const char* text) {
  if (badObject(obj)) return RC_OPT_INVALID_ARG;
  TraceOutput on;
  const optionBlock* b = obj->options;
  char buf[1281];
  if (text && *text) {
    char upper[INCLEXCL_PATTERN_MAX + 1];
    // The text is copied because the argument is constant. It is cut at INCLEXCL_PATTERN_MAX
    // characters and turned to upper case before compiling, so "c:\dir\*" shows as "C:\DIR\*".
    std::snprintf(upper, sizeof upper, "%s", text);
    for (char* c = upper; *c; ++c)
      if (*c >= 'a' && *c <= 'z') *c = (char)(*c - 'a' + 'A');
    specialChars sc{};
    // The special characters stored with the object win; the platform's own set is the fallback
    // when none were stored.
    if (obj->priv->gotSpecChars) sc = obj->priv->specialChars;
    else mxGetSpecialChars(MX_PLATFORM_TYPE_THIS, &sc);
    unsigned char compiled[1024];
    uint32_t length = 0;
    const char* shown = "error processing include/exclude statement";
    if (mxCompile(upper, compiled, sizeof compiled, &length, &sc, 0) == 0)
      shown = patternText(compiled, buf, sizeof buf, shown);
    OUT("compiled pattern: %s\n", shown);
    return 0;
  }

  OUT("Mode Function  Pattern (match from top down)\n");
  OUT("---- --------- -----------------------------\n");
  const char* dirError = "error processing directory exclude statement";
  const char* stmtError = "error processing include/exclude statement";
  if (!b->fsExList) OUT("No exclude filespace statements defined.\n");
  for (const excludeEntry* e = b->fsExList; e; e = e->next)
    OUT("%s %s %s\n", "Excl", "Filespace", patternText(e->pattern, buf, sizeof buf, dirError));
  if (!b->dirExList) OUT("No exclude directory statements defined.\n");
  for (const excludeEntry* e = b->dirExList; e; e = e->next)
    OUT("%s %s %s\n", "Excl", "Directory", patternText(e->pattern, buf, sizeof buf, dirError));
  if (!b->fileInExList) OUT("No include/exclude statements defined.\n");
  for (const inclExclStmt* s = b->fileInExList; s; s = s->next)
    OUT("%s %s %s\n", inclExclModeName(s->mode), inclExclFuncName(s->func),
        patternText(s->pattern, buf, sizeof buf, stmtError));
  if (!b->encryptInExList) OUT("No include/exclude statements defined.\n");
  for (const inclExclStmt* s = b->encryptInExList; s; s = s->next)
    OUT("%s %s %s\n", inclExclModeName(s->mode), s->func == INCLEXCL_FUNC_ENCRYPT ? "Encrypt    " : "unknown  ",
        patternText(s->pattern, buf, sizeof buf, stmtError));
  return 0;
}

// Stores the functions in the shared table returned by optGetForeignOps, so the change reaches
// beyond one object. Calling it again writes the same pointers.
void optQueryInstall() {
  optForeignOps* f = optGetForeignOps();
  f->optPrintQuery = optPrintQuery;
  f->optPrintInclExcl = optPrintInclExcl;
  f->SrvCanOvrRde = SrvCanOvrRde;
}
