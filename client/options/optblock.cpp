// The option object: construction, defaults, the small operations, the
// dumps and the current object of a thread or the process.
#include "optblock.h"
#include <atomic>
#include <cinttypes>
#include <cstring>
#include "anchor.h"
#include "bxmem.h"
#include "optvalues.h"
#include "psthread.h"
#include "rc.h"
#include "thrdmgr.h"
#include "trace.h"

#define RC_INVALID_ARG 109
#define RC_NOT_SUPPORTED 403

namespace {

std::atomic<optionObject*> gProcessObject{nullptr};
optForeignOps gForeignOps{};

bool objOk(const optionObject* obj) { return obj && obj->priv; }
bool blockOk(const optionObject* obj) { return obj && obj->priv && obj->options; }

template <size_t N>
void setText(char (&field)[N], const char* text) {
  std::strncpy(field, text, N - 1);
  field[N - 1] = '\0';
}

const uint32_t kClientBits[ctCOUNT] = {CLIENT_BACKUP,   CLIENT_ADMIN,    CLIENT_GUIBACKUP,
                                       CLIENT_GUIADMIN, CLIENT_GUISCHED, CLIENT_API,
                                       CLIENT_SPACEMGT, CLIENT_DICAD,    CLIENT_DIAGENT};

void freeTextList(optListNode* n) {
  while (n) {
    optListNode* next = n->next;
    BXM_FREE(n->data);
    BXM_FREE(n);
    n = next;
  }
}

// A secret held in a list (NWUSER's user:password pairs) is wiped first.
void freeSecretList(optListNode* n) {
  for (optListNode* p = n; p; p = p->next)
    if (p->data) std::memset(p->data, 0, std::strlen(p->data));
  freeTextList(n);
}

void freeFsNames(optFsNameNode* n) {
  while (n) {
    optFsNameNode* next = n->next;
    BXM_FREE(n->name);
    BXM_FREE(n);
    n = next;
  }
}

void freeStmts(inclExclStmt* s) {
  while (s) {
    inclExclStmt* next = s->next;
    if (s->mcName) BXM_FREE(s->mcName);
    if (s->rawForm) BXM_FREE(s->rawForm);
    BXM_FREE(s);
    s = next;
  }
}

void freeExcludes(excludeEntry* e) {
  while (e) {
    excludeEntry* next = e->next;
    if (e->rawForm) BXM_FREE(e->rawForm);
    BXM_FREE(e);
    e = next;
  }
}

template <typename T>
void freeText(T*& p) {
  if (p) BXM_FREE(p);
  p = nullptr;
}

}  // namespace

optForeignOps* optGetForeignOps() { return &gForeignOps; }

void optFreeLists(optionBlock* b) {
  if (!b) return;
  freeStmts(b->fileInExList);
  freeStmts(b->encryptInExList);
  freeStmts(b->dfsFileInExList);
  b->fileInExList = b->encryptInExList = b->dfsFileInExList = nullptr;
  freeTextList(b->inclExclStmtList);
  freeTextList(b->domainList);
  freeTextList(b->imageDomainList);
  freeTextList(b->fileSpaceList);
  freeTextList(b->automountList);
  b->inclExclStmtList = b->domainList = b->imageDomainList = nullptr;
  b->fileSpaceList = b->automountList = nullptr;
  freeSecretList(b->nwPasswords);
  b->nwPasswords = nullptr;
  freeFsNames(b->fsnameList);
  b->fsnameList = nullptr;
  freeExcludes(b->dirExList);
  freeExcludes(b->fsExList);
  freeExcludes(b->dfsDirExList);
  b->dirExList = b->fsExList = b->dfsDirExList = nullptr;
  freeText(b->dfsInclExcl);
  freeText(b->groups);
  freeText(b->users);
  freeText(b->inclExcl);
  freeText(b->S_preScheduleCmd);
  freeText(b->S_postScheduleCmd);
  freeText(b->archMC.mcName);
  freeText(b->dirMC.mcName);
  freeText(b->dirArchMC.mcName);
  b->archMC.mcP = b->dirMC.mcP = b->dirArchMC.mcP = nullptr;
  freeText(b->regBackupRootDir);
  freeText(b->regSaveRootDir);
  freeText(b->eventBackupRootDir);
  freeText(b->eventRestoreRootDir);
  // The password never outlives the block in memory.
  std::memset(b->curVerifier, 0, sizeof b->curVerifier);
}

// ---- construction ----

int optInitPrivate(optionObject* obj, int clientType) {
  if (!objOk(obj)) return RC_INVALID_ARG;
  optionPrivate* p = obj->priv;
  std::memset(p, 0, sizeof *p);
  int rc = optSetClientType(obj, clientType);
  if (rc != 0) return rc;
  p->validMode = VALID_COMBINED;
  p->environment = ENV_THIS_PLATFORM;
  p->source = OPT_SRC_NONE_GIVEN;
  p->nameCount = OPT_NAME_COUNT;
  p->sourceFlags = static_cast<uint8_t*>(BXM_CALLOC(OPT_MAX_ID, 1));
  p->descIndex = static_cast<const optDescriptor**>(BXM_CALLOC(OPT_MAX_ID, sizeof(optDescriptor*)));
  if (!p->sourceFlags || !p->descIndex) {
    if (p->sourceFlags) BXM_FREE(p->sourceFlags);
    if (p->descIndex) BXM_FREE(p->descIndex);
    p->sourceFlags = nullptr;
    p->descIndex = nullptr;
    return RC_NO_MEMORY;
  }
  for (int i = 0; i < OPT_DESCRIPTOR_ROWS; ++i)
    if (optDescriptors[i].optId < OPT_MAX_ID) p->descIndex[optDescriptors[i].optId] = &optDescriptors[i];
  p->descIndex[OPT_ID_NONE] = &optDescriptors[OPT_DESCRIPTOR_ROWS];
  return 0;
}

int optFillTable(optionObject* obj) {
  if (!obj) return RC_INVALID_ARG;
  obj->new_OptionObject = new_OptionObject;
  obj->delete_OptionObject = delete_OptionObject;
  obj->optGetClientType = optGetClientType;
  obj->optSetClientType = optSetClientType;
  obj->optSetClientAny = optSetClientAny;
  obj->optGetPrivFlags = optGetPrivFlags;
  obj->optGetValidMode = optGetValidMode;
  obj->optSetValidMode = optSetValidMode;
  obj->optGetOptionBlock = optGetOptionBlock;
  obj->optGetNameTable = optGetNameTable;
  obj->slot10 = nullptr;
  obj->optProcessLine = optProcessLine;
  obj->optProcessLineAnyMode = optProcessLineAnyMode;
  obj->optProcessCmdLineOption = optProcessCmdLineOption;
  obj->optProcessOption = optProcessOption;
  obj->optSetPassword = optSetPassword;
  obj->optSetDefaults = optSetDefaults;
  obj->optExpandAllLocal = optExpandAllLocal;
  obj->optDumpPrivate = optDumpPrivate;
  obj->optDumpBlock = optDumpBlock;
  obj->optFillTable = optFillTable;
  obj->optGetSourceFlags = optGetSourceFlags;
  obj->optHasBadChars = optHasBadChars;
  obj->optNotSupported = optNotSupported;
  obj->slot38 = obj->slot39 = obj->slot40 = nullptr;
  obj->optAddFsName = optAddFsName;
  obj->optChkDupFsName = optChkDupFsName;
  obj->optReinit = optReinit;
  obj->optSetClusterFromCmdLine = optSetClusterFromCmdLine;
  obj->optSetNodeFromCmdLine = optSetNodeFromCmdLine;
  obj->optAlwaysTrue = optAlwaysTrue;

  const optForeignOps& f = gForeignOps;
  obj->optLocateFilesDefault = f.optLocateFilesDefault;
  obj->optLocateFilesFrom = f.optLocateFilesFrom;
  obj->optPrintQuery = f.optPrintQuery;
  obj->optPrintInclExcl = f.optPrintInclExcl;
  obj->SrvCanOvrRde = f.SrvCanOvrRde;
  obj->optOpenUserOptionFile = f.optOpenUserOptionFile;
  obj->optOpenSystemOptionFile = f.optOpenSystemOptionFile;
  obj->optReadOptionFile = f.optReadOptionFile;
  obj->optAddInclExcl = f.optAddInclExcl;
  obj->optIsServerForced = f.optIsServerForced;
  obj->optApplyServerOption = f.optApplyServerOption;
  obj->optAddDirExclude = f.optAddDirExclude;
  obj->optAddFsExclude = f.optAddFsExclude;
  obj->optCheckFsIncluded = f.optCheckFsIncluded;
  obj->optConvertPattern = f.optConvertPattern;
  obj->optRemoveInclExclBySource = f.optRemoveInclExclBySource;
  obj->optGetEncryptList = f.optGetEncryptList;
  return 0;
}

optionObject* new_OptionObject(int clientType, optionBlock* block) {
  auto* obj = static_cast<optionObject*>(BXM_CALLOC(1, sizeof(optionObject)));
  if (!obj) return nullptr;
  obj->nameTable = new_OptNameTable();
  obj->priv = static_cast<optionPrivate*>(BXM_CALLOC(1, sizeof(optionPrivate)));
  if (!obj->nameTable || !obj->priv || optInitPrivate(obj, clientType) != 0) {
    delete_OptionObject(obj);
    return nullptr;
  }
  optFillTable(obj);
  if (block) {
    obj->options = block;
  } else {
    obj->options = static_cast<optionBlock*>(BXM_CALLOC(1, sizeof(optionBlock)));
    if (!obj->options) {
      delete_OptionObject(obj);
      return nullptr;
    }
    obj->priv->optionsAllocated = 1;
  }
  if (optSetDefaults(obj, 1) != 0) {
    delete_OptionObject(obj);
    return nullptr;
  }
  return obj;
}

void delete_OptionObject(optionObject* obj) {
  if (!obj) return;
  if (optGetProcessOptionObject() == obj) optSetProcessOptionObject(nullptr);
  optionPrivate* p = obj->priv;
  if (p) {
    if (p->sourceFlags) BXM_FREE(p->sourceFlags);
    if (p->descIndex) BXM_FREE(p->descIndex);
    if (p->optionsAllocated && obj->options) {
      optFreeLists(obj->options);
      BXM_FREE(obj->options);
    }
    BXM_FREE(p);
  }
  if (obj->nameTable) delete_OptNameTable(obj->nameTable);
  BXM_FREE(obj);
}

// ---- small operations ----

int optGetClientType(optionObject* obj, int* clientType) {
  if (!objOk(obj) || !clientType) return RC_INVALID_ARG;
  *clientType = obj->priv->clitype;
  return 0;
}

int optSetClientType(optionObject* obj, int clientType) {
  if (!objOk(obj) || clientType < 0 || clientType >= ctCOUNT) return RC_INVALID_ARG;
  obj->priv->clitype = clientType;
  obj->priv->clientType = kClientBits[clientType];
  return 0;
}

int optSetClientAny(optionObject* obj) {
  if (!objOk(obj)) return RC_INVALID_ARG;
  obj->priv->clientType = CLIENT_ANY;
  return 0;
}

int optGetPrivFlags(optionObject* obj, uint32_t* flags) {
  if (!objOk(obj) || !flags) return RC_INVALID_ARG;
  *flags = obj->priv->environment;
  return 0;
}

int optGetValidMode(optionObject* obj, uint32_t* mode) {
  if (!objOk(obj) || !mode) return RC_INVALID_ARG;
  *mode = obj->priv->validMode;
  return 0;
}

int optSetValidMode(optionObject* obj, uint32_t mode) {
  if (!objOk(obj)) return RC_INVALID_ARG;
  if (mode != VALID_ANY && (mode & 0x1fu) == 0) return RC_INVALID_ARG;
  obj->priv->validMode = mode;
  return 0;
}

optionBlock* optGetOptionBlock(optionObject* obj) { return obj ? obj->options : nullptr; }

optNameTable* optGetNameTable(optionObject* obj) {
  return obj && obj->options ? obj->nameTable : nullptr;
}

int optGetSourceFlags(optionObject* obj, unsigned optId, uint8_t* flags) {
  if (!objOk(obj) || !flags || optId >= OPT_ID_NONE || !obj->priv->sourceFlags) return 0;
  *flags = obj->priv->sourceFlags[optId];
  return 1;
}

int optSetPassword(optionObject* obj, char* text) {
  if (!blockOk(obj) || !text) return RC_INVALID_ARG;
  for (char* c = text; *c; ++c)
    if (*c >= 'a' && *c <= 'z') *c = (char)(*c - 'a' + 'A');
  setText(obj->options->curVerifier, text);
  return 0;
}

int optAddFsName(optionObject* obj, const char* drive, const char* name, optFsNameNode** head) {
  if (!objOk(obj) || !drive || !name || !head) return RC_INVALID_ARG;
  auto* n = static_cast<optFsNameNode*>(BXM_CALLOC(1, sizeof(optFsNameNode)));
  if (!n) return 1;
  n->name = BXM_STRDUP(name);
  if (!n->name) {
    BXM_FREE(n);
    return 1;
  }
  char d = drive[0];
  n->drive = (d >= 'a' && d <= 'z') ? (char)(d - 'a' + 'A') : d;
  optFsNameNode** tail = head;
  while (*tail) tail = &(*tail)->next;
  *tail = n;
  return 0;
}

int optChkDupFsName(optionObject* obj, const char* drive, const char* name, optFsNameNode* head) {
  if (!objOk(obj) || !drive || !name) return 0;
  char d = drive[0];
  if (d >= 'a' && d <= 'z') d = (char)(d - 'a' + 'A');
  int found = 0;
  optFsNameNode* own = nullptr;
  for (optFsNameNode* n = head; n; n = n->next) {
    if (n->drive == d) {
      own = n;
      continue;
    }
    if (n->name && std::strcmp(n->name, name) == 0) {
      n->duplicate = 1;
      found = 1;
      TRACE(TR_FS, "optChkDupFsName(): Duplicate Drive Labels Detected\n");
      TRACE(TR_FS, "                 %c: %s:\n", n->drive, n->name);
      TRACE(TR_FS, "                 %c: %s:\n\n", d, name);
    }
  }
  if (found && own) own->duplicate = 1;
  return found;
}

int optNotSupported(optionObject*) { return RC_NOT_SUPPORTED; }
int optAlwaysTrue(optionObject*) { return 1; }

int optSetClusterFromCmdLine(optionObject* obj) {
  if (!objOk(obj)) return RC_INVALID_ARG;
  obj->priv->clusterFromCmdLine = 1;
  return 0;
}

int optSetNodeFromCmdLine(optionObject* obj) {
  if (!objOk(obj)) return RC_INVALID_ARG;
  obj->priv->nodeFromCmdLine = 1;
  return 0;
}

int optReinit(optionObject* obj) {
  if (!blockOk(obj)) return RC_INVALID_ARG;
  optionPrivate* p = obj->priv;
  // What the object owns and what the command line gave survives the
  // re-initialisation of the private block.
  int allocated = p->optionsAllocated;
  int nodeCmd = p->nodeFromCmdLine;
  // The command line's node name stays applied: the next read of the
  // options file must not put the computer name over it.
  int nodeSet = nodeCmd ? p->nodeNameSet : 0;
  int clusterCmd = p->clusterFromCmdLine;
  int clitype = p->clitype;
  if (p->sourceFlags) BXM_FREE(p->sourceFlags);
  if (p->descIndex) BXM_FREE(p->descIndex);
  p->sourceFlags = nullptr;
  p->descIndex = nullptr;
  int rc = optInitPrivate(obj, clitype);
  p->optionsAllocated = allocated;
  p->nodeFromCmdLine = nodeCmd;
  p->nodeNameSet = nodeSet;
  p->clusterFromCmdLine = clusterCmd;
  if (rc != 0) return rc;
  return optSetDefaults(obj, 0);
}

// ---- defaults ----

int optSetDefaults(optionObject* obj, int clear) {
  if (!blockOk(obj)) return RC_INVALID_ARG;
  optionBlock* b = obj->options;
  optionPrivate* p = obj->priv;
  if (clear) {
    // A block that is already in use (one being shared) holds lists and
    // texts: they go before the block is cleared, or nothing would free them.
    if (b->ownerObject) optFreeLists(b);
    std::memset(b, 0, sizeof *b);
  } else {
    // Back to defaults: what the lists and texts held is released, not lost.
    optFreeLists(b);
  }

  b->commMethod = 1;
  b->compression = 0;
  b->compressal = 1;
  b->subfileBackup = 0;
  b->deltaWindowLen = 16;
  b->deltaModulus = 1048576;
  b->subfileCachePath[0] = '\0';
  b->subfileCacheSize = 10485760u;
  b->lanAdapter = 0;
  b->languageCode[0] = '\0';
  if (clear) setText(b->language, "bxcameng.txt");
  b->error_log[0] = '\0';
  b->ds_dir[0] = '\0';
  b->ds_log[0] = '\0';
  b->ds_pw[0] = '\0';
  if (!p->nodeFromCmdLine) b->machineName[0] = '\0';
  b->msgMode = 4;
  setText(b->pipeName, "\\PIPE\\BXMSERV");
  setText(b->netbiosName, "QVT");
  setText(b->serverbiosName, "ORVASERV1");
  b->netbiosBufSize = 16384;
  b->netbiosTimeout = 60;
  b->passwordAccess = (p->clientType & CLIENT_SPACEMGT) ? 1 : 0;
  b->encryptKey = 1;
  if (clear) setText(b->servqueueName, "\\QUEUES\\ORVA\\BXMSERV");
  b->acpSupport = 1;
  b->replace = 1;
  setText(b->serverName, "BXMSERV");
  b->defaultServerName[0] = '\0';
  b->backupServerName[0] = '\0';
  b->archiveServerName[0] = '\0';
  b->migrateServerName[0] = '\0';
  b->followsym = 2;
  b->archSymLinkAsFile = 1;
  b->subdir = 2;
  b->tcpPortNum = 1500;
  b->shmPortNum = 1510;
  b->tcpServerAddr[0] = '\0';
  b->tcpWindowSize = 32768;
  b->tcpBuffSize = 31744u;
  b->tcpDebug = 0;
  b->tcpDelay = 0;
  std::memcpy(b->ipxSocket, "8522", 4);
  std::memset(b->ipxServerNet, 0, sizeof b->ipxServerNet);
  std::memset(b->ipxServerNode, 0, sizeof b->ipxServerNode);
  b->ipxServerSock0[0] = 0x85;
  b->ipxServerSock0[1] = 0x22;
  b->ipxBuffSize = 16384u;
  b->endTxnWait = 0;
  b->maxTxnByteLimit = 2097152u;
  b->comfirmFileSize = 2097152;
  b->confirmBtwDataVerb = 0;
  b->maxRetries = 4;
  b->traceFileName[0] = '\0';
  b->traceFlags[0] = '\0';
  b->maxTraceLength = 0;
  b->slowIncr = 0;
  b->doSparseFile = 1;
  b->displayLogo = 1;
  b->guiStatistics = 0;
  setText(b->booksExe, "DynaText.exe");
  b->guiTreeViewAfterBackup = 0;
  b->afsBackUpMntPnt = 1;
  b->dfsBackUpMntPnt = 1;
  setText(b->bxmcDefaultCommand, "LOOP");
  b->mailprog[0] = '\0';
  b->errorprog[0] = '\0';
  b->virtualMachine = 0;
  b->virutalRootUser = 1;
  b->dotDirCheck = 1;
  b->MatchAllChar = '*';
  b->MatchOneChar = '?';
  b->tapePrompt = 0;
  b->schedCompleteAction = 0;
  std::memset(b->curVerifier, 0, sizeof b->curVerifier);
  b->sym_dest_name[0] = '\0';
  b->partner_LU_name[0] = '\0';
  b->TP_name[0] = '\0';
  b->modeName[0] = '\0';
  b->dCPICBufSize = 31744;
  b->dZ90PartnerLu[0] = '\0';
  b->dZ90Tpname[0] = '\0';
  b->dZ90CommBufSize = 31744;
  b->dZ90SendBufSize = 31744;
  b->schedLogRetDays = 10000;
  b->schedLogDisposition = 'D';
  b->errorLogRetDays = 10000;
  b->errorLogDisposition = 'D';
  b->ds_config[0] = '\0';
  b->optFileName[0] = '\0';
  b->allLocal = 0;
  b->domainDefault = 1;
  b->allLofs = b->allNfs = b->allAutoNfs = b->allAutoLofs = 0;
  b->date_format = 0;
  b->time_format = 0;
  b->number_format = 0;
  b->editor = 1;
  b->maxCmdRetries = 2;
  b->retryPeriod = 20;
  b->querySchedPeriod = 12;
  b->schedMode = 1;
  b->tcpClientPortNum = 1501;
  b->tcpClientAddr[0] = '\0';
  b->preScheduleCmd[0] = '\0';
  b->preNScheduleCmd[0] = '\0';
  b->postScheduleCmd[0] = '\0';
  b->postNScheduleCmd[0] = '\0';
  b->waitforPreCmd = 1;
  b->waitforPostCmd = 1;
  b->blockCmd = 0;
  b->postBlockCmd = 0;
  b->S_waitforPreCmd = 0;
  b->S_waitforPostCmd = 0;
  b->S_PreCmd = 0;
  b->S_PostCmd = 0;
  b->booksCmd[0] = '\0';
  b->nwWaitOnError = 1;
  b->nwpwfile = 1;
  b->nwIgnoreCompress = 0;
  b->PromptOnScroll = 0;
  b->ScrollLines = 20;
  b->ShortOptForm = 0;
  b->checkThresholds = 5;
  b->reconcileInterval = 24;
  b->maxThresholdProc = 3;
  b->maxReconcileProce = 3;
  b->minRecallDaemons = 3;
  b->maxRecallDaemons = 20;
  b->migFileExpiration = 7;
  b->mfsDevFd = -1;
  b->mfsReserved = -1;
  b->migfsck = 0;
  b->kernelMessages = 1;
  b->restoreMigState = 1;
  b->overlapRecall = 0;
  b->minMigFileSize = 0;
  b->skipWendokerACP = 0;
  b->maxTimeSlice = 0;
  b->resourceUtilization = 0;
  b->bBackupReg = 1;
  b->bRunAsService = 0;
  b->bEventLogging = 0;
  b->bUseUNCNames = 0;
  b->skipNTPermissions = 0;
  b->skipNTSecurityCRC = 0;
  b->bActivateKey = 1;
  if (!p->clusterFromCmdLine) b->bClusterNode = 0;
  b->bBackupEventLog = 0;
  b->commRestartDuration = 60;
  b->commRestartInterval = 15;
  b->NFStimeout = 0;
  b->useExtendedDataVerb = 0;
  b->recalldSlave = 0;
  b->stubNotify = -1;
  b->adminPromptNl = 0;
  b->fromNode[0] = '\0';
  b->fromOwner[0] = '\0';
  b->fastQueryBackup = 2;
  b->allowWildcardCh = 2;
  b->e2aObjName = 2;
  b->useUnicodeFileNames = 0;
  if (!clear) {
    b->useUnicodeFileNames = 1;
    optLangRecord lang;
    optGetLanguage(&lang, nullptr);
    if (std::strcmp(lang.code, "ameng") != 0) b->useUnicodeFileNames = 0;
  }
  b->ownerObject = obj;
  b->httpPort = 1581;
  b->httpsPort = 0;
  b->revokeRemoteAccess = 0xFFFF;
  b->enableLanFree = 0;
  return 0;
}

// ---- names ----

const char* optClientTypeName(int clitype) {
  static const char* const names[] = {"ctCLBackup", "ctCLAdmin",  "ctGUIBackup", "ctGUIAdmin",
                                      "ctGUISched", "ctCLAPI",    "ctCLSpaceMGT"};
  return clitype >= 0 && clitype < 7 ? names[clitype] : "unknown";
}

const char* optClientBitName(uint32_t bit) {
  switch (bit) {
    case CLIENT_BACKUP: return "CLIENT_BACKUP";
    case CLIENT_ADMIN: return "CLIENT_ADMIN";
    case CLIENT_GUIBACKUP: return "CLIENT_GUIBACKUP";
    case CLIENT_GUIADMIN: return "CLIENT_GUIADMIN";
    case CLIENT_GUISCHED: return "CLIENT_GUISCHED";
    case CLIENT_SPACEMGT: return "CLIENT_SPACEMGT";
    case CLIENT_API: return "CLIENT_API";
    case CLIENT_DICAD: return "CLIENT_DICAD";
    case CLIENT_DIAGENT: return "CLIENT_DIAGENT";
    case CLIENT_ANY: return "CLIENT_ANY";
    default: return "unknown";
  }
}

const char* optValidModeName(uint32_t mode) {
  switch (mode) {
    case VALID_COMBINED: return "VALID_COMBINED";
    case VALID_SYSTEM: return "VALID_SYSTEM";
    case VALID_USER: return "VALID_USER";
    case VALID_INCLEXCL: return "VALID_INCLEXCL";
    case VALID_DFSINCLEXCL: return "VALID_DFSINCLEXCL";
    case VALID_ANY: return "VALID_ANY";
    default: return "unknown";
  }
}

// ---- secrets ----

int optIsSecret(unsigned optId) {
  // PASSWORD holds the node password; NWUSER's value pairs users with
  // their passwords.
  return optId == OPT_PASSWORD || optId == OPT_NWUSER;
}

const char* optMaskValue(unsigned optId, const char* value) {
  if (!value) return "";
  if (optIsSecret(optId) && value[0] != '\0') return OPT_SECRET_MASK;
  return value;
}

// ---- dumps ----

namespace {

// Pointers in the dumps: the "0x%x" form, with the whole 64-bit value.
unsigned long long ptrWord(const void* p) {
  return (unsigned long long)reinterpret_cast<uintptr_t>(p);
}

struct EnvName {
  uint32_t bit;
  const char* name;
};
const EnvName kEnvNames[] = {
    {ENV_DOS, "ENV_DOS"},
    {ENV_NETWARE, "ENV_NETWARE"},
    {ENV_ZELT, "ENV_ZELT"},
    {ENV_WIN, "ENV_WIN"},
    {ENV_WINNT, "ENV_WINNT"},
    {ENV_OSZ90, "ENV_OSZ90"},
    {ENV_MACOS, "ENV_MACOS"},
    {ENV_KELF, "ENV_KELF"},
    {ENV_MBCS, "ENV_MBCS"},
    {ENV_SPACEMGT, "ENV_SPACEMGT"},
    {ENV_ZELT_MBCS, "ENV_ZELT_MBCS"},
    {ENV_VANDOR_32BIT, "ENV_VANDOR_32BIT"},
    {ENV_SINIX, "ENV_SINIX"},
    {ENV_OEKWR, "ENV_OEKWR"},
    {ENV_SLOW_GETCWD, "ENV_SLOW_GETCWD"},
    {ENV_LARGEBUFFERS, "ENV_LARGEBUFFERS"},
    {ENV_TAVLIN, "ENV_TAVLIN"},
    {ENV_AFSACL, "ENV_AFSACL"},
};

enum FieldKind { FK_I32, FK_U32, FK_I16, FK_U16, FK_U8, FK_CHAR, FK_TEXT, FK_RAW, FK_BYTES, FK_PTR };

struct FieldInfo {
  const char* name;
  size_t offset;
  size_t size;
  FieldKind kind;
  unsigned secretOf;  // option id whose value the field holds when it is secret, else 0
};

#define FLD(f, k) {#f, offsetof(optionBlock, f), sizeof(((optionBlock*)nullptr)->f), k, 0}
#define FLDS(f, k, id) {#f, offsetof(optionBlock, f), sizeof(((optionBlock*)nullptr)->f), k, id}

const FieldInfo kFields[] = {
    FLD(commMethod, FK_I32), FLD(compression, FK_I32), FLD(compressal, FK_I32),
    FLD(subfileBackup, FK_I32), FLD(deltaWindowLen, FK_I32), FLD(deltaModulus, FK_I32),
    FLD(subfileCachePath, FK_TEXT), FLD(subfileCacheSize, FK_U32), FLD(lanAdapter, FK_I32),
    FLD(languageCode, FK_TEXT), FLD(language, FK_TEXT), FLD(error_log, FK_TEXT),
    FLD(ds_dir, FK_TEXT), FLD(ds_log, FK_TEXT), FLD(ds_pw, FK_TEXT), FLD(machineName, FK_TEXT),
    FLD(msgMode, FK_I32), FLD(pipeName, FK_TEXT), FLD(netbiosName, FK_TEXT),
    FLD(serverbiosName, FK_TEXT), FLD(netbiosBufSize, FK_I32), FLD(netbiosTimeout, FK_I32),
    FLD(passwordAccess, FK_I32), FLD(encryptKey, FK_I32), FLD(servqueueName, FK_TEXT),
    FLD(acpSupport, FK_I32), FLD(replace, FK_I32), FLD(serverName, FK_TEXT),
    FLD(defaultServerName, FK_TEXT), FLD(backupServerName, FK_TEXT),
    FLD(archiveServerName, FK_TEXT), FLD(migrateServerName, FK_TEXT), FLD(followsym, FK_I32),
    FLD(archSymLinkAsFile, FK_I32), FLD(subdir, FK_I32), FLD(rbtqServerName, FK_RAW),
    FLD(tcpPortNum, FK_I32), FLD(shmPortNum, FK_I32), FLD(tcpServerAddr, FK_TEXT),
    FLD(tcpWindowSize, FK_I32), FLD(tcpBuffSize, FK_U32), FLD(tcpDebug, FK_I32),
    FLD(tcpDelay, FK_I32), FLD(ipxSocket, FK_RAW), FLD(ipxServerAddress, FK_RAW),
    FLD(ipxServerNet, FK_BYTES), FLD(ipxServerNode, FK_BYTES), FLD(ipxServerSock0, FK_BYTES),
    FLD(ipxBuffSize, FK_U32), FLD(fileInExList, FK_PTR), FLD(encryptInExList, FK_PTR),
    FLD(inclExclStmtList, FK_PTR), FLD(fsnameList, FK_PTR), FLD(domainList, FK_PTR),
    FLD(imageDomainList, FK_PTR), FLD(endTxnWait, FK_I32), FLD(maxTxnByteLimit, FK_U32),
    FLD(comfirmFileSize, FK_I32), FLD(confirmBtwDataVerb, FK_U16), FLD(maxRetries, FK_I32),
    FLD(traceFileName, FK_TEXT), FLD(traceFlags, FK_TEXT), FLD(maxTraceLength, FK_I32),
    FLD(slowIncr, FK_I32), FLD(doSparseFile, FK_I32), FLD(displayLogo, FK_I32),
    FLD(guiStatistics, FK_I32), FLD(booksExe, FK_TEXT), FLD(guiTreeViewAfterBackup, FK_I32),
    FLD(dirExList, FK_PTR), FLD(fsExList, FK_PTR), FLD(dfsFileInExList, FK_PTR),
    FLD(dfsDirExList, FK_PTR), FLD(afsBackUpMntPnt, FK_I32), FLD(dfsBackUpMntPnt, FK_I32),
    FLD(dfsInclExcl, FK_PTR), FLD(bxmcDefaultCommand, FK_TEXT), FLD(fileSpaceList, FK_PTR),
    FLD(automountList, FK_PTR), FLD(groups, FK_PTR), FLD(users, FK_PTR),
    FLD(mailprog, FK_TEXT), FLD(errorprog, FK_TEXT), FLD(inclExcl, FK_PTR),
    FLD(virtualMachine, FK_I32), FLD(virutalRootUser, FK_I32), FLD(dotDirCheck, FK_I32),
    FLD(MatchAllChar, FK_CHAR), FLD(MatchOneChar, FK_CHAR), FLD(tapePrompt, FK_I32),
    FLD(schedCompleteAction, FK_U8), FLDS(curVerifier, FK_TEXT, OPT_PASSWORD),
    FLD(sym_dest_name, FK_TEXT), FLD(partner_LU_name, FK_TEXT), FLD(TP_name, FK_TEXT),
    FLD(modeName, FK_TEXT), FLD(dCPICBufSize, FK_I32), FLD(dZ90PartnerLu, FK_TEXT),
    FLD(dZ90Tpname, FK_TEXT), FLD(dZ90CommBufSize, FK_U16), FLD(dZ90SendBufSize, FK_U16),
    FLD(schedLogRetDays, FK_U16), FLD(schedLogDisposition, FK_I32),
    FLD(errorLogRetDays, FK_U16), FLD(errorLogDisposition, FK_I32), FLD(ds_config, FK_TEXT),
    FLD(optFileName, FK_TEXT), FLD(allLocal, FK_I32), FLD(domainDefault, FK_I32),
    FLD(allLofs, FK_I32), FLD(allNfs, FK_I32), FLD(allAutoNfs, FK_I32),
    FLD(allAutoLofs, FK_I32), FLD(date_format, FK_I32), FLD(time_format, FK_I32),
    FLD(number_format, FK_I32), FLD(editor, FK_I32), FLD(maxCmdRetries, FK_I16),
    FLD(retryPeriod, FK_I16), FLD(querySchedPeriod, FK_I16), FLD(schedLogName, FK_TEXT),
    FLD(schedMode, FK_I32), FLD(tcpClientPortNum, FK_I32), FLD(tcpClientAddr, FK_TEXT),
    FLD(preScheduleCmd, FK_TEXT), FLD(preNScheduleCmd, FK_TEXT), FLD(postScheduleCmd, FK_TEXT),
    FLD(postNScheduleCmd, FK_TEXT), FLD(waitforPreCmd, FK_I32), FLD(waitforPostCmd, FK_I32),
    FLD(blockCmd, FK_I32), FLD(postBlockCmd, FK_I32), FLD(S_preScheduleCmd, FK_PTR),
    FLD(S_postScheduleCmd, FK_PTR), FLD(S_waitforPreCmd, FK_I32), FLD(S_waitforPostCmd, FK_I32),
    FLD(S_PreCmd, FK_I32), FLD(S_PostCmd, FK_I32), FLD(booksCmd, FK_TEXT),
    FLD(archMC.mcName, FK_PTR), FLD(archMC.mcP, FK_PTR), FLD(dirMC.mcName, FK_PTR),
    FLD(dirMC.mcP, FK_PTR), FLD(dirArchMC.mcName, FK_PTR), FLD(dirArchMC.mcP, FK_PTR),
    FLD(nwWaitOnError, FK_I32), FLD(nwPasswords, FK_PTR), FLD(nwpwfile, FK_I32),
    FLD(nwIgnoreCompress, FK_I32), FLD(PromptOnScroll, FK_I32), FLD(ScrollLines, FK_I32),
    FLD(ShortOptForm, FK_I32), FLD(checkThresholds, FK_I32), FLD(reconcileInterval, FK_I32),
    FLD(maxThresholdProc, FK_I32), FLD(maxReconcileProce, FK_I32),
    FLD(minRecallDaemons, FK_I32), FLD(maxRecallDaemons, FK_I32),
    FLD(migFileExpiration, FK_I32), FLD(mfsDevFd, FK_I32), FLD(mfsReserved, FK_I32),
    FLD(migfsck, FK_I32), FLD(kernelMessages, FK_I32), FLD(restoreMigState, FK_I32),
    FLD(overlapRecall, FK_I32), FLD(minMigFileSize, FK_U32), FLD(skipWendokerACP, FK_I32),
    FLD(maxTimeSlice, FK_I32), FLD(resourceUtilization, FK_I32), FLD(bBackupReg, FK_I32),
    FLD(regBackupRootDir, FK_PTR), FLD(regSaveRootDir, FK_PTR), FLD(bRunAsService, FK_I32),
    FLD(bEventLogging, FK_I32), FLD(bUseUNCNames, FK_I32), FLD(skipNTPermissions, FK_I32),
    FLD(skipNTSecurityCRC, FK_I32), FLD(bActivateKey, FK_I32), FLD(bClusterNode, FK_I32),
    FLD(bBackupEventLog, FK_I32), FLD(eventBackupRootDir, FK_PTR),
    FLD(eventRestoreRootDir, FK_PTR), FLD(commRestartDuration, FK_U16),
    FLD(commRestartInterval, FK_U16), FLD(NFStimeout, FK_I32), FLD(useExtendedDataVerb, FK_I32),
    FLD(LargeCommBufSize, FK_I32), FLD(recalldSlave, FK_I32), FLD(stubNotify, FK_I32),
    FLD(adminPromptNl, FK_I32), FLD(fromNode, FK_TEXT), FLD(fromOwner, FK_TEXT),
    FLD(fastQueryBackup, FK_I32), FLD(allowWildcardCh, FK_I32), FLD(e2aObjName, FK_I32),
    FLD(useUnicodeFileNames, FK_I32), FLD(ownerObject, FK_PTR), FLD(httpPort, FK_I32),
    FLD(httpsPort, FK_I32), FLD(revokeRemoteAccess, FK_U16), FLD(enableLanFree, FK_I32),
};

// A field is printed as yes/no when an option stores a boolean into it.
bool isBooleanField(size_t offset) {
  for (int i = 0; i < OPT_DESCRIPTOR_ROWS; ++i)
    if (optDescriptors[i].valueType == OVT_BOOL && optDescriptors[i].field == (int32_t)offset)
      return true;
  return false;
}

const char* modeWord(uint32_t mode) {
  return mode == 1 ? "Incl" : mode == 2 ? "Excl" : "????";
}

const char* funcWord(uint32_t func) {
  static const char* const words[] = {"All      ",  "Archive  ", "Backup   ",    "HSM      ",
                                      "HSM Impl ",  "Dir      ", "File     ",    "File.Backup",
                                      "File.Spacemgmt", "FS       ", "Image    ", "Encrypt    "};
  return func >= 1 && func <= 12 ? words[func - 1] : "unknown  ";
}

void dashes(FILE* s) { std::fprintf(s, "%s\n", "--------------------------------------------------"); }

void dumpField(FILE* s, const optionBlock* b, const FieldInfo& f) {
  const char* at = reinterpret_cast<const char*>(b) + f.offset;
  // A name that fills the column still gets a blank before its value.
  std::fprintf(s, std::strlen(f.name) >= 18 ? "%s " : "%-18s", f.name);
  switch (f.kind) {
    case FK_I32: {
      int32_t v;
      std::memcpy(&v, at, sizeof v);
      if (isBooleanField(f.offset)) std::fprintf(s, "%s\n", v ? "yes" : "no");
      else std::fprintf(s, "%d\n", v);
      break;
    }
    case FK_U32: {
      uint32_t v;
      std::memcpy(&v, at, sizeof v);
      std::fprintf(s, "%u\n", v);
      break;
    }
    case FK_I16: {
      int16_t v;
      std::memcpy(&v, at, sizeof v);
      std::fprintf(s, "%d\n", v);
      break;
    }
    case FK_U16: {
      uint16_t v;
      std::memcpy(&v, at, sizeof v);
      std::fprintf(s, "%d\n", v);
      break;
    }
    case FK_U8:
      std::fprintf(s, "%d\n", (unsigned char)*at);
      break;
    case FK_CHAR:
      std::fprintf(s, "%c\n", *at);
      break;
    case FK_TEXT: {
      int len = (int)strnlen(at, f.size);
      if (f.secretOf && optIsSecret(f.secretOf) && len > 0)
        std::fprintf(s, ">%s<\n", OPT_SECRET_MASK);
      else
        std::fprintf(s, ">%.*s<\n", len, at);
      break;
    }
    case FK_RAW:
      std::fprintf(s, ">%.*s<\n", (int)strnlen(at, f.size), at);
      break;
    case FK_BYTES:
      for (size_t i = 0; i < f.size; ++i)
        std::fprintf(s, i ? " %d" : "%d", (unsigned char)at[i]);
      std::fprintf(s, "\n");
      break;
    case FK_PTR: {
      const void* v;
      std::memcpy(&v, at, sizeof v);
      std::fprintf(s, "0x%llx\n", ptrWord(v));
      break;
    }
  }
}

}  // namespace

int optDumpPrivate(optionObject* obj, FILE* stream) {
  if (!objOk(obj) || !stream) return RC_INVALID_ARG;
  const optionPrivate* p = obj->priv;
  std::fprintf(stream, "optionObject Private Data: \n");
  std::fprintf(stream, "clitype = %s clientType = %s validMode = %s\n", optClientTypeName(p->clitype),
               optClientBitName(p->clientType), optValidModeName(p->validMode));
  std::fprintf(stream, "environment = { ");
  if (p->environment == ENV_ANY) {
    std::fprintf(stream, "ENV_ANY ");
  } else {
    for (const EnvName& e : kEnvNames)
      if (p->environment & e.bit) std::fprintf(stream, "%s ", e.name);
  }
  std::fprintf(stream, "}\n");
  std::fprintf(stream, "Booleans optionsAllocated %d\n", p->optionsAllocated);
  std::fprintf(stream, "GetAllLocal %d gotSpecChars %d hitInclExcl %d\n", p->GetAllLocal,
               p->gotSpecChars, p->hitInclExcl);
  std::fprintf(stream, "         gotAllLocal      %d\n", p->gotAllLocal);
  const specialChars& sc = p->specialChars;
  std::fprintf(stream, "specialChars onechar   %d\n", sc.onechar);
  std::fprintf(stream, "  anychars       %d dirsep     %d drivesep %d\n", sc.anychars, sc.dirsep,
               sc.drivesep);
  std::fprintf(stream, "             openclass %d\n", sc.openclass);
  std::fprintf(stream, "  range          %d closeclass %d literal  %d\n", sc.range, sc.closeclass,
               sc.literal);
  std::fprintf(stream, "             maybedir  %d  leading_dirsep %d\n", sc.maybedir, sc.leading_dirsep);
  std::fprintf(stream, "LastNotAllLocal 0x%llx\n", ptrWord(p->LastNotAllLocal));
  return 0;
}

int optDumpBlock(optionObject* obj, FILE* stream) {
  if (!blockOk(obj) || !stream) return RC_INVALID_ARG;
  const optionBlock* b = obj->options;
  dashes(stream);
  std::fprintf(stream, "Client Options: \n");
  dashes(stream);
  for (const FieldInfo& f : kFields) dumpField(stream, b, f);
  dashes(stream);
  std::fprintf(stream, "file include exclude list\n");
  for (const inclExclStmt* s = b->fileInExList; s; s = s->next) {
    std::fprintf(stream, "  nextP 0x%llx mcInfo mcName 0x%llx mcP 0x%llx\n", ptrWord(s->next),
                 ptrWord(s->mcName), ptrWord(s->mcP));
    std::fprintf(stream, "    lineNumber %d mode %d %s func %d %s\n", s->lineNumber, (int)s->mode,
                 modeWord(s->mode), (int)s->func, funcWord(s->func));
    std::fprintf(stream, "    rawForm 0x%llx >%s< pattern[0] %d\n", ptrWord(s->rawForm),
                 s->rawForm ? s->rawForm : "NULL", s->pattern[0]);
  }
  dashes(stream);
  return 0;
}

// ---- the current option object ----

void optSetProcessOptionObject(optionObject* obj) {
  gProcessObject.store(obj);
  tsdSetProcessOptionObject(obj);
}

optionObject* optGetProcessOptionObject() { return gProcessObject.load(); }

namespace {
ThreadManager* threadManager() {
  Anchor* a = anchorGetProcessAnchor();
  return a ? static_cast<ThreadManager*>(anchorGetSlot(a, ANCHOR_THREAD_MANAGER)) : nullptr;
}
}  // namespace

int optSetThreadOptionObject(optionObject* obj) {
  ThreadManager* m = threadManager();
  if (!m) return RC_INVALID_ARG;
  return thrdSetSpecific(m, obj, THRD_KEY_OPTIONS) == 0 ? 0 : -1;
}

optionObject* optGetCurrentOptionObject() {
  if (ThreadManager* m = threadManager()) {
    if (auto* own = static_cast<optionObject*>(thrdGetSpecific(m, THRD_KEY_OPTIONS))) return own;
  }
  return gProcessObject.load();
}

optionBlock* optGetCurrentOptionBlock() {
  optionObject* obj = optGetCurrentOptionObject();
  return obj ? obj->options : nullptr;
}
