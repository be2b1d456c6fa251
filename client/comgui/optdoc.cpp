// The options-file document: the files parsed by the option processor into
// a private option object, and the settings record made from its block.
#include <cstring>
#include <initializer_list>
#include <new>
#include "bxmem.h"
#include "optclass.h"
#include "optfile.h"
#include "optlang.h"
#include "optmgr.h"
#include "optnames.h"
#include "optvalues.h"
#include "psq.h"
#include "srvopt.h"

namespace {

// Copies at most N - 1 bytes, or max if smaller, and zeroes the rest, so the text is terminated
// and no old bytes stay behind it. A null src gives an empty text. max serves sources that may
// lack a terminator: strnlen then never reads past them.
template <size_t N>
void setText(cgText<N>& t, const char* src, size_t max = N - 1) {
  size_t n = src ? strnlen(src, max < N - 1 ? max : N - 1) : 0;
  if (n) std::memcpy(t.text, src, n);
  std::memset(t.text + n, 0, N - n);
}

// The same rule as setText for a plain array; size must be at least 1, as size - 1 would wrap at
// 0.
void setField(char* dst, size_t size, const char* src) {
  size_t n = src ? strnlen(src, size - 1) : 0;
  if (n) std::memcpy(dst, src, n);
  std::memset(dst + n, 0, size - n);
}

// Bytes to kilobytes, rounded up.
int32_t kb(uint64_t bytes) { return (int32_t)((bytes + 1023) / 1024); }

// Only these three parse kinds are read as holding limits in param1 and param2. Other options, and
// ids without a descriptor, get 0 to the largest int32_t.
void boundsOf(unsigned id, int32_t* min, int32_t* max) {
  const optDescriptor* d = optFindDescriptor(id);
  if (d && (d->parseKind == OPK_RANGE || d->parseKind == OPK_ZERO_OR_RANGE || d->parseKind == OPK_TCPBUFFSIZE)) {
    *min = (int32_t)d->param1;
    *max = (int32_t)d->param2;
  } else {
    *min = 0;
    *max = 0x7FFFFFFF;
  }
}

// The 64-bit value is narrowed to 32 bits, and the bounds are only recorded beside it: a value
// outside them is not corrected here.
void setNumber(cgNumber& n, unsigned id, int64_t value) {
  n.value = (int32_t)value;
  boundsOf(id, &n.min, &n.max);
}

void setNumber16(cgNumber16& n, unsigned id, unsigned value) {
  n.value = (uint16_t)value;
  int32_t lo, hi;
  boundsOf(id, &lo, &hi);
  n.min = (uint16_t)lo;
  // The cap comes before the narrowing: an upper bound of 70000 becomes 65535, where a bare cast
  // would give 4464.
  n.max = (uint16_t)(hi > 0xFFFF ? 0xFFFF : hi);
}

// The list in the order of the file: the block keeps statements newest
// first.
bool reversedCopy(const optListNode* from, optListNode** to) {
  *to = nullptr;
  // Each copy is put in front of the list so far, which turns the order round: C, B, A in the
  // block becomes A, B, C.
  for (; from; from = from->next) {
    auto* n = static_cast<optListNode*>(BXM_ALLOC(sizeof(optListNode)));
    char* t = BXM_STRDUP(from->data ? from->data : "");
    // Both allocations are tried before the test, so either may be the one that succeeded and has
    // to be freed. The copies already linked go too, and the caller sees an empty list with false.
    if (!n || !t) {
      if (n) BXM_FREE(n);
      if (t) BXM_FREE(t);
      cgFreeList(*to);
      *to = nullptr;
      return false;
    }
    n->data = t;
    n->next = *to;
    *to = n;
  }
  return true;
}

// The table ends at its row count or at the first row without a name. A code that is not found
// gives index 0.
int commMethodIndex(int code) {
  for (int i = 0; i < OPT_COMMMETHOD_ROWS && optCommMethods[i].name; ++i)
    if (optCommMethods[i].methodCode == code) return optCommMethods[i].index;
  return 0;
}

// 10000 days switches pruning off and shows 0 days. For example, 30 days with 'S' gives prune 1,
// days 30, save 1.
void setRetention(cgRetention& r, unsigned days, int disposition) {
  r.prune = days != 10000 ? 1 : 0;
  r.days = r.prune ? (int32_t)days : 0;
  r.save = disposition == 'S' ? 1 : 0;
}

// The class names of the policy set, each a block of its own.
char** classNames(psqObj* policy, bool* ok) {
  *ok = true;
  // No policy, or no list from it, is not an error: the result is null while ok stays true. Only a
  // failed allocation sets ok to false.
  if (!policy) return nullptr;
  char** names = psqListMCNames(policy, 0);
  if (!names) return nullptr;
  int n = 0;
  while (names[n]) ++n;
  // The extra zeroed entry ends the copied array, as the null entry ends the source.
  auto** out = static_cast<char**>(BXM_CALLOC(n + 1, sizeof(char*)));
  for (int i = 0; out && i < n; ++i) {
    out[i] = BXM_STRDUP(names[i]);
    if (!out[i]) {
      // Frees the names copied before the failing one; out then becomes null, which also ends the
      // loop.
      for (int k = 0; k < i; ++k) BXM_FREE(out[k]);
      BXM_FREE(out);
      out = nullptr;
    }
  }
  // Only the array is freed here, not the strings it points to.
  BXM_FREE(names);
  if (!out) *ok = false;
  return out;
}

// Beside a system options file, an option that the user file may not hold
// belongs in the server's stanza.
bool systemFileOption(const optDescriptor* d) {
  // An option valid anywhere is ruled out first, so it stays with the user file, as does one valid
  // in both files.
  return d && d->validMask != VALID_ANY && (d->validMask & VALID_SYSTEM) && !(d->validMask & VALID_USER);
}

}  // namespace

DcgOptionDocument* new_DcgOptionDocument(int withSystemFile, ::optionObject* obj, int follow) {
  auto* d = new (std::nothrow) DcgOptionDocument(withSystemFile, obj, follow);
  // The constructor cannot report a failure, so it leaves null members and they are tested here. A
  // missing system file object counts only when one was asked for.
  if (d && (!d->optionObject || !d->userFile || (d->withSystemFile && !d->systemFile))) {
    delete d;
    d = nullptr;
  }
  return d;
}

DcgOptionDocument::DcgOptionDocument(int withSys, ::optionObject* obj, int follow)
    : userFile(nullptr),
      systemFile(nullptr),
      optionObject(nullptr),
      sourceOption(follow ? obj : nullptr),
      givenOption(obj),
      baseline(nullptr),
      withSystemFile(withSys ? 1 : 0),
      policy(nullptr) {
  // This client type holds when there is no obj to ask.
  int clientType = ctGUISched;
  optionBlock* given = obj ? optGetOptionBlock(obj) : nullptr;
  if (obj) optGetClientType(obj, &clientType);
  optionObject = new_OptionObject(clientType, nullptr);
  // Leaves userFile null as well; new_DcgOptionDocument then discards the document.
  if (!optionObject) return;
  optSetClientType(optionObject, clientType);
  userFile = new (std::nothrow) DcgUserOptionFile(optionObject);
  if (userFile && given) {
    // strncpy leaves no terminator when the path fills the buffer, so the last byte is set by
    // hand. Without a block from obj, fileName keeps the empty text of its constructor.
    std::strncpy(userFile->fileName, given->ds_config, sizeof userFile->fileName - 1);
    userFile->fileName[sizeof userFile->fileName - 1] = '\0';
  }
  if (withSystemFile) systemFile = new (std::nothrow) DcgSystemOptionFile(optionObject);
}

// The file objects were constructed on optionObject, so it is deleted after them. sourceOption and
// givenOption belong to the caller and are left alone.
DcgOptionDocument::~DcgOptionDocument() {
  delete userFile;
  delete systemFile;
  cgFreeSettings(baseline);
  delete_OptionObject(optionObject);
}

optionBlock* DcgOptionDocument::cgParseFiles(optErrObj* err) {
  if (!optionObject || !userFile) return nullptr;
  // Drops the line lists and closes their streams, so no lines of an earlier read outlive the new
  // parse.
  userFile->cgClear();
  if (systemFile) systemFile->cgClear();
  // The option object's own function is preferred where it is set, with the library function as
  // the fallback; the reader and the reset below are chosen alike.
  if (optionObject->optLocateFilesDefault)
    optionObject->optLocateFilesDefault(optionObject);
  else
    optLocateFilesDefault(optionObject);
  auto read = optionObject->optReadOptionFile ? optionObject->optReadOptionFile : optReadOptionFile;
  char path[OPT_PATH_SIZE];
  // The reader gets a copy, so userFile->fileName stays as it is whatever happens to the buffer.
  std::strncpy(path, userFile->fileName, sizeof path - 1);
  path[sizeof path - 1] = '\0';
  int rc;
  if (withSystemFile && systemFile) {
    char sysPath[OPT_PATH_SIZE] = "";
    // With a system file there are two reads, system before user, and a failure of the first ends
    // the parse. Without one a single OPT_FILE_CLIENT read does the work.
    rc = read(optionObject, OPT_FILE_SYSTEM, sysPath, OPT_SRC_EDITOR, err);
    if (rc != 0) return nullptr;
    // The record then tells only of the user file's read.
    if (err) {
      if (err->optErrReset) err->optErrReset(err);
      else optErrReset(err);
    }
    rc = read(optionObject, OPT_FILE_USER, path, OPT_SRC_EDITOR, err);
  } else {
    rc = read(optionObject, OPT_FILE_CLIENT, path, OPT_SRC_EDITOR, err);
  }
  // The block remains the private option object's; the caller must not free it.
  return rc == 0 ? optionObject->options : nullptr;
}

uint8_t DcgOptionDocument::flagsFor(unsigned optId) const {
  uint8_t source = 0;
  optGetSourceFlags(optionObject, optId, &source);
  // Only these source bits are kept, before the write bit is added to the same byte.
  source &= (uint8_t)(OPT_SRC_FILE | OPT_SRC_SERVER | OPT_SRC_SRVFRCE | OPT_SRC_APPL | OPT_SRC_EDITOR);
  const optDescriptor* d = optFindDescriptor(optId);
  bool toSystem = withSystemFile && systemFileOption(d);
  uint8_t write = toSystem ? CG_WRITE_SYSTEM : CG_WRITE_USER;
  uint32_t mode = VALID_COMBINED;
  optGetValidMode(optionObject, &mode);
  // Beside a system file the option is tested against the file it would go to; otherwise against
  // the option object's own valid mode. An option valid only in the system file thus gets
  // CG_WRITE_SYSTEM here, and one valid in both files gets CG_WRITE_USER.
  if (withSystemFile) mode = toSystem ? VALID_SYSTEM : VALID_USER;
  bool valid = d && d->validMask != 0 && (d->validMask == VALID_ANY || (d->validMask & mode));
  int forced = 0, givenForced = 0;
  optIsServerForced(optionObject, (uint16_t)optId, &forced);
  if (givenOption && givenOption != optionObject) optIsServerForced(givenOption, (uint16_t)optId, &givenForced);
  // An unknown option, one not valid in the target file, or one forced by the server in either
  // option object gets no write bit and is read-only in the settings.
  if (!valid || forced || givenForced) write = 0;
  return (uint8_t)(source | write);
}

// Answers 0 as soon as a list cannot be copied. The record is then partly filled, and the caller
// must free it.
int DcgOptionDocument::fillSettings(DcgOptionSettings* s, optionBlock* b) {
  setText(s->serverName, b->serverName);
  s->newServer = 0;
  setText(s->nodeName, b->machineName);
  s->tapePrompt.value = b->tapePrompt ? 1 : 0;
  s->skipNTSecurityCrc.value = b->skipNTSecurityCRC ? 1 : 0;
  s->skipNTPermissions.value = b->skipNTPermissions ? 1 : 0;
  setText(s->books, b->booksCmd);
  s->guiTreeViewAfterBackup.value = b->guiTreeViewAfterBackup ? 1 : 0;
  // The block holds bytes and the setting kilobytes: 1025 bytes become (1025 + 1023) / 1024 = 2.
  setNumber(s->txnByteLimit, OPT_TXNBYTELIMIT, kb(b->maxTxnByteLimit));
  setText(s->errorLogName, b->error_log);
  setRetention(s->errorLogRetention, b->errorLogRetDays, b->errorLogDisposition);
  s->verbose.value = b->msgMode != 0 ? 1 : 0;
  s->scrollPrompt.value = b->PromptOnScroll ? 1 : 0;
  setNumber(s->scrollLines, OPT_SCROLLLINES, b->ScrollLines);
  // The range of both ports is fixed here and not taken from the descriptor table.
  s->httpPort = cgNumber{b->httpPort, 1000, 32767, 0};
  s->httpsPort = cgNumber{b->httpsPort, 1000, 32767, 0};
  // Only the lowest bit counts, and it is inverted: 2 gives 1, while 3 gives 0.
  s->revokeRemoteAccess.value = (b->revokeRemoteAccess & 1) == 0 ? 1 : 0;
  s->passwordAccess.value = b->passwordAccess == 1 ? 1 : 0;
  setText(s->password, b->curVerifier);
  setText(s->passwordDir, b->ds_pw);
  setText(s->users, b->users);
  setText(s->groups, b->groups);
  setText(s->mailProg, b->mailprog);
  s->encryptKey.value = b->encryptKey == 1 ? 1 : 0;
  setText(s->inclExcl, b->inclExcl);
  setText(s->dfsInclExcl, b->dfsInclExcl);
  if (!reversedCopy(b->inclExclStmtList, &s->inclExclRead.head)) return 0;
  s->inclExclWrite.head = nullptr;
  s->compression.value = b->compression == 1 ? 1 : 0;
  s->compressAlways.value = b->compressal ? 1 : 0;
  s->memoryEfficientBackup.value = b->slowIncr ? 1 : 0;
  s->backupRegistry.value = b->bBackupReg ? 1 : 0;
  setNumber(s->changingRetries, OPT_CHANGINGRETRIES, b->maxRetries);
  setText(s->dirMc, b->dirMC.mcName);
  bool ok;
  s->mcNames = classNames(policy, &ok);
  if (!ok) return 0;
  int copied;
  // copied, not the pointer, tells of a failure, because the copy of an empty list may itself be
  // null.
  s->domain.head = cgCopyList(b->domainList, &copied);
  if (!copied) return 0;
  s->allLocal = b->allLocal ? 1 : 0;
  s->allLofs = b->allLofs ? 1 : 0;
  s->allAutoLofs = b->allAutoLofs ? 1 : 0;
  s->allAutoNfs = b->allAutoNfs ? 1 : 0;
  s->allNfs = b->allNfs ? 1 : 0;
  s->imageDomain.head = cgCopyList(b->imageDomainList, &copied);
  if (!copied) return 0;
  s->imageDomainChoices.head = nullptr;
  s->afsBackupMntPnt.value = b->afsBackUpMntPnt ? 1 : 0;
  s->dfsBackupMntPnt.value = b->dfsBackUpMntPnt ? 1 : 0;
  s->archSymLinkAsFile.value = b->archSymLinkAsFile == 1 ? 1 : 0;
  s->virtualMountPoint.head = nullptr;
  s->virtualMountPointChanged = 0;
  s->subfileBackup.value = b->subfileBackup == 1 ? 1 : 0;
  setText(s->subfileCachePath, b->subfileCachePath);
  // Bytes to megabytes, rounded up: 1048577 becomes 2. The sum is made in 64 bits so that it
  // cannot wrap for a 32-bit size.
  setNumber(s->subfileCacheSize, OPT_SUBFILECACHESIZE, ((uint64_t)b->subfileCacheSize + 1048575) / 1048576);
  // The block's 2 and 4 share mode 2 and differ only in replaceAll; any value but 2, 3 and 4
  // becomes mode 0.
  switch (b->replace) {
    case 3: s->replaceMode.value = 1, s->replaceAll = 0; break;
    case 2: s->replaceMode.value = 2, s->replaceAll = 0; break;
    case 4: s->replaceMode.value = 2, s->replaceAll = 1; break;
    default: s->replaceMode.value = 0, s->replaceAll = 0; break;
  }
  s->replaceMode.min = 0;
  s->replaceMode.max = 2;
  s->schedMode = cgNumber{b->schedMode == 2 ? 1 : 0, 0, 1, 0};
  setNumber16(s->querySchedPeriod, OPT_QUERYSCHEDPERIOD, (unsigned)b->querySchedPeriod);
  setNumber(s->tcpClientPort, OPT_TCPCLIENTPORT, b->tcpClientPortNum);
  setText(s->tcpClientAddress, b->tcpClientAddr[0] ? b->tcpClientAddr : "localhost");
  setNumber16(s->retryPeriod, OPT_RETRYPERIOD, (unsigned)b->retryPeriod);
  setNumber16(s->maxCmdRetries, OPT_MAXCMDRETRIES, (unsigned)b->maxCmdRetries);
  s->postSchedCmd.empty = b->postBlockCmd ? 1 : 0;
  // The block has separate texts for a command that is waited for and one that is not. waitKind
  // records which of them is copied into text; the pre-schedule command below works the same way.
  s->postSchedCmd.waitKind = b->waitforPostCmd == 1 ? 1 : 0;
  setField(s->postSchedCmd.text, sizeof s->postSchedCmd.text,
           b->waitforPostCmd == 1 ? b->postScheduleCmd : b->postNScheduleCmd);
  s->preSchedCmd.empty = b->blockCmd ? 1 : 0;
  s->preSchedCmd.waitKind = b->waitforPreCmd == 1 ? 1 : 0;
  setField(s->preSchedCmd.text, sizeof s->preSchedCmd.text,
           b->waitforPreCmd == 1 ? b->preScheduleCmd : b->preNScheduleCmd);
  s->runAsService.value = b->bRunAsService ? 1 : 0;
  setText(s->schedLogName, b->schedLogName);
  setRetention(s->schedLogRetention, b->schedLogRetDays, b->schedLogDisposition);
  s->commMethod = cgNumber{commMethodIndex(b->commMethod), 0, 8, 0};
  setNumber16(s->commRestartDuration, OPT_COMMRESTARTDURATION, b->commRestartDuration);
  setNumber16(s->commRestartInterval, OPT_COMMRESTARTINTERVAL, b->commRestartInterval);
  s->largeCommBuffers.value = b->useExtendedDataVerb ? 1 : 0;
  setText(s->namedPipeName, b->pipeName);
  setNumber(s->shmPort, OPT_SHMPORT, b->shmPortNum);
  setText(s->shmQueueName, b->servqueueName);
  setNumber(s->tcpBuffSize, OPT_TCPBUFFSIZE, kb(b->tcpBuffSize));
  s->tcpNoDelay.value = b->tcpDelay ? 1 : 0;
  setNumber(s->tcpPort, OPT_TCPPORT, b->tcpPortNum);
  setText(s->tcpServerAddress, b->tcpServerAddr);
  // A negative size counts as 0 before the cast, which would otherwise turn it into a huge
  // unsigned number.
  setNumber(s->tcpWindowSize, OPT_TCPWINDOWSIZE, kb((uint64_t)(b->tcpWindowSize > 0 ? b->tcpWindowSize : 0)));
  setNumber(s->cpicBufferSize, OPT_CPICBUFFERSIZE, kb((uint64_t)(b->dCPICBufSize > 0 ? b->dCPICBufSize : 0)));
  setText(s->cpicModeName, b->modeName);
  // The block keeps the destination blank-padded.
  setText(s->symbolicDestination, b->sym_dest_name);
  // Walks back from the end, at most over the first eight characters, and stops at the first that
  // is not a blank: "ABC" with five blanks becomes "ABC". An all-blank text becomes empty.
  for (int i = (int)strnlen(s->symbolicDestination.text, 8) - 1; i >= 0 && s->symbolicDestination.text[i] == ' '; --i)
    s->symbolicDestination.text[i] = '\0';
  setText(s->tpName, b->TP_name);
  setText(s->partnerLuName, b->partner_LU_name);
  setNumber16(s->z90CommBufferBytes, OPT_Z90COMMBUFFERBYTES, b->dZ90CommBufSize);
  setText(s->z90PartnerLuName, b->dZ90PartnerLu);
  setNumber16(s->z90SendBufferBytes, OPT_Z90SENDBUFFERBYTES, b->dZ90SendBufSize);
  setText(s->z90TpName, b->dZ90Tpname);
  setNumber(s->ipxBufferSize, OPT_IPXBUFFERSIZE, kb(b->ipxBuffSize));
  // The field's own size is the limit, so the copy stays inside it even when no NUL ends it; the
  // socket is handled likewise.
  setText(s->ipxServerAddress, b->ipxServerAddress, sizeof b->ipxServerAddress);
  setText(s->ipxSocket, b->ipxSocket, sizeof b->ipxSocket);
  setNumber(s->netbiosBufferSize, OPT_NETBIOSBUFFERSIZE, kb((uint64_t)(b->netbiosBufSize > 0 ? b->netbiosBufSize : 0)));
  setText(s->netbiosName, b->netbiosName);
  setText(s->netbiosServerName, b->serverbiosName);
  setNumber(s->netbiosTimeout, OPT_NETBIOSTIMEOUT, b->netbiosTimeout);
  setNumber(s->lanAdapter, OPT_LANADAPTER, b->lanAdapter);
  int lang = 0;
  optLanguageNumber(b->languageCode, &lang, 1);
  s->language = cgNumber{lang, 0, 10, 0};
  // The block counts formats from 1 and the settings from 0: 3 becomes 2. A value outside the
  // range falls back to 0, the first format; time and number formats follow the same rule.
  s->dateFormat = cgNumber{b->date_format >= 1 && b->date_format <= 5 ? b->date_format - 1 : 0, 0, 4, 0};
  s->timeFormat = cgNumber{b->time_format >= 1 && b->time_format <= 4 ? b->time_format - 1 : 0, 0, 3, 0};
  s->numberFormat = cgNumber{b->number_format >= 1 && b->number_format <= 6 ? b->number_format - 1 : 0, 0, 5, 0};
  setText(s->traceFile, b->traceFileName);
  setNumber(s->checkThresholds, OPT_CHECKTHRESHOLDS, b->checkThresholds);
  setNumber(s->reconcileInterval, OPT_RECONCILEINTERVAL, b->reconcileInterval);
  setNumber(s->maxRecallDaemons, OPT_MAXRECALLDAEMONS, b->maxRecallDaemons);
  setNumber(s->minRecallDaemons, OPT_MINRECALLDAEMONS, b->minRecallDaemons);
  setNumber(s->maxReconcileProc, OPT_MAXRECONCILEPROC, b->maxReconcileProce);
  setNumber(s->maxThresholdProc, OPT_MAXTHRESHOLDPROC, b->maxThresholdProc);
  setNumber(s->migFileExpiration, OPT_MIGFILEEXPIRATION, b->migFileExpiration);
  s->optionFormat.value = b->ShortOptForm == 0 ? 1 : 0;
  s->kernelMessages.value = b->kernelMessages ? 1 : 0;
  s->restoreMigState.value = b->restoreMigState ? 1 : 0;
  setText(s->traceFlags, b->traceFlags);

  // Each slot pairs a place in the record with an option id, so an option missing from cgFlagSlots
  // gets no flags from this loop.
  for (int i = 0; i < cgFlagSlotCount; ++i) *cgFlagsAt(s, cgFlagSlots[i]) = flagsFor(cgFlagSlots[i].optId);
  return 1;
}

DcgOptionSettings* DcgOptionDocument::cgReadSettings(optErrObj* err) {
  if (!err || !userFile || (withSystemFile && !systemFile)) return nullptr;
  optionBlock* b = cgParseFiles(err);
  if (!b) return nullptr;
  // The old baseline goes only after a successful parse; a failed one leaves it in place.
  cgFreeSettings(baseline);
  baseline = cgNewSettings();
  if (!baseline) return nullptr;
  // A half-filled baseline must not remain, since the writer compares the settings with it.
  if (!fillSettings(baseline, b)) {
    cgFreeSettings(baseline);
    baseline = nullptr;
    return nullptr;
  }
  // The caller edits this copy while the baseline keeps the values as read, which is how
  // cgWriteSettings can find the differences.
  DcgOptionSettings* s = cgCopySettings(baseline);
  if (!s) return nullptr;
  // A file that cannot be opened for writing keeps all its options.
  struct Probe {
    DcgOptionFile* file;
    uint8_t bit;
  };
  for (Probe p : {Probe{userFile, CG_WRITE_USER}, Probe{systemFile, CG_WRITE_SYSTEM}}) {
    if (!p.file) continue;
    // "r+" needs an existing file and does not truncate it, so the probe changes no content.
    FILE* f = p.file->cgOpen("r+");
    if (f) {
      std::fclose(f);
      continue;
    }
    // The bit is cleared in the copy and in the baseline alike, so the two still agree. Options
    // that go to the other file keep their write bit.
    for (int i = 0; i < cgFlagSlotCount; ++i) {
      *cgFlagsAt(s, cgFlagSlots[i]) &= (uint8_t)~p.bit;
      *cgFlagsAt(baseline, cgFlagSlots[i]) &= (uint8_t)~p.bit;
    }
  }
  return s;
}
