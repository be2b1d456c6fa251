// The option object: construction, defaults, sharing, the small operations,
// the dumps and the current object of a thread or the process.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "anchor.h"
#include "bxmem.h"
#include "hostfixture.h"
#include "optblock.h"
#include "optvalues.h"
#include "orvawin.h"
#include "thrdmgr.h"
#include "trace.h"

namespace {

// Each test starts with a new ctCLBackup object. Because it is constructed with a null block, it
// makes and owns its block, so tests may change the block freely. b_ is only a shortcut to
// obj_->options and must not be used once obj_ is deleted.
class OptBlock : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // A copy by value, taken before a test can touch the shared table, so TearDown can undo
    // changes to it even when a test stops halfway through.
    saved_ = *optGetForeignOps();
    obj_ = new_OptionObject(ctCLBackup, nullptr);
    // If this fails, gtest skips the test body but still runs TearDown, which then hands a null
    // pointer to delete_OptionObject.
    ASSERT_NE(obj_, nullptr);
    b_ = obj_->options;
  }
  void TearDown() override {
    // This also releases whatever a test hung on the block, such as the drive list or a statement
    // built by hand. That is why those tests do no clean-up of their own.
    delete_OptionObject(obj_);
    *optGetForeignOps() = saved_;
    HostTest::TearDown();
  }
  // Everything a stream received.
  static std::string dump(int (*fn)(optionObject*, FILE*), optionObject* o) {
    char* buf = nullptr;
    size_t len = 0;
    // The stream updates buf and len only on a flush or close, so the string may be built only
    // after fclose. The buffer comes from malloc and belongs to the caller, hence the plain free.
    // A wrong return code is an EXPECT, so the clean-up below still runs.
    FILE* s = open_memstream(&buf, &len);
    EXPECT_EQ(fn(o, s), 0);
    std::fclose(s);
    std::string out(buf, len);
    free(buf);
    return out;
  }
  optForeignOps saved_;
  optionObject* obj_ = nullptr;
  optionBlock* b_ = nullptr;
};

TEST_F(OptBlock, NewObjectHasTheDefaults) {
  EXPECT_EQ(b_->commMethod, 1);
  EXPECT_EQ(b_->tcpPortNum, 1500);
  EXPECT_EQ(b_->tcpClientPortNum, 1501);
  EXPECT_STREQ(b_->serverName, "BXMSERV");
  EXPECT_EQ(b_->retryPeriod, 20);
  EXPECT_EQ(b_->querySchedPeriod, 12);
  EXPECT_EQ(b_->maxCmdRetries, 2);
  EXPECT_EQ(b_->commRestartDuration, 60);
  EXPECT_EQ(b_->commRestartInterval, 15);
  EXPECT_EQ(b_->revokeRemoteAccess, 0xFFFF);
  EXPECT_EQ(b_->fileInExList, nullptr);
  EXPECT_EQ(b_->domainList, nullptr);
  EXPECT_EQ(b_->inclExclStmtList, nullptr);
  EXPECT_STREQ(b_->pipeName, "\\PIPE\\BXMSERV");
  EXPECT_STREQ(b_->netbiosName, "QVT");
  EXPECT_STREQ(b_->serverbiosName, "ORVASERV1");
  EXPECT_STREQ(b_->language, "bxcameng.txt");
  EXPECT_STREQ(b_->servqueueName, "\\QUEUES\\ORVA\\BXMSERV");
  EXPECT_STREQ(b_->bxmcDefaultCommand, "LOOP");
  EXPECT_STREQ(b_->booksExe, "DynaText.exe");
  // Four bytes are compared without a terminator. The same socket is held in two forms: here as
  // the text digits 8522, and in ipxServerSock0 as the packed bytes 0x85 and 0x22.
  EXPECT_EQ(std::memcmp(b_->ipxSocket, "8522", 4), 0);
  EXPECT_EQ(b_->ipxServerSock0[0], 0x85);
  EXPECT_EQ(b_->ipxServerSock0[1], 0x22);
  EXPECT_EQ(b_->subfileCacheSize, 10485760u);
  EXPECT_EQ(b_->deltaWindowLen, 16);
  EXPECT_EQ(b_->deltaModulus, 1048576);
  EXPECT_EQ(b_->mfsDevFd, -1);
  EXPECT_EQ(b_->mfsReserved, -1);
  EXPECT_EQ(b_->stubNotify, -1);
  EXPECT_EQ(b_->schedLogRetDays, 10000);
  EXPECT_EQ(b_->errorLogDisposition, 'D');
  EXPECT_EQ(b_->msgMode, 4);
  EXPECT_EQ(b_->followsym, 2);
  EXPECT_EQ(b_->archSymLinkAsFile, 1);
  EXPECT_EQ(b_->MatchAllChar, '*');
  EXPECT_EQ(b_->MatchOneChar, '?');
  EXPECT_EQ(b_->maxTxnByteLimit, 2097152u);
  EXPECT_EQ(b_->httpPort, 1581);
  EXPECT_EQ(b_->passwordAccess, 0);
  EXPECT_EQ(b_->useUnicodeFileNames, 0) << "a clearing initialisation leaves it 0";
  EXPECT_EQ(b_->ownerObject, obj_);
  EXPECT_EQ(obj_->priv->optionsAllocated, 1);
  // Three bits are set: 0x4000000, 0x40000 and 0x40. PrivateDump leaves this value alone at first
  // and expects three names for it.
  EXPECT_EQ(obj_->priv->environment, 0x4040040u);
  EXPECT_EQ(obj_->priv->source, 128);
  EXPECT_EQ(obj_->priv->nameCount, 216);
  EXPECT_EQ(obj_->priv->validMode, VALID_COMBINED);
}

// The client type given at construction decides this default, so a second object is needed; the
// fixture's backup object has 0 here.
TEST_F(OptBlock, PasswordAccessGeneratesOnlyForSpaceManagement) {
  optionObject* hsm = new_OptionObject(ctCLSpaceMGT, nullptr);
  ASSERT_NE(hsm, nullptr);
  EXPECT_EQ(hsm->options->passwordAccess, 1);
  EXPECT_EQ(hsm->priv->clientType, CLIENT_SPACEMGT);
  delete_OptionObject(hsm);
}

TEST_F(OptBlock, ClientTypesMapToTheirBits) {
  // Indexed by client type. It is not simply 1 << t: types 5 and 6 are crossed, so 5 gives 64 and
  // 6 gives 32. Computing the bit by a shift would break those two.
  const uint32_t bits[] = {1, 2, 4, 8, 16, 64, 32, 128, 256};
  for (int t = 0; t < 9; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(optSetClientType(obj_, t), 0);
    // Starts at a value that is no client type, so a getter that returns 0 without writing cannot
    // pass.
    int back = -1;
    EXPECT_EQ(optGetClientType(obj_, &back), 0);
    EXPECT_EQ(back, t);
    EXPECT_EQ(obj_->priv->clientType, bits[t]);
  }
  // The values just outside the range 0 to 8 on either side. The loop left type 8 behind, which is
  // what the check after them relies on.
  EXPECT_EQ(optSetClientType(obj_, 9), 109);
  EXPECT_EQ(optSetClientType(obj_, -1), 109);
  EXPECT_EQ(obj_->priv->clitype, 8) << "a refused type changes nothing";
  EXPECT_EQ(optSetClientAny(obj_), 0);
  EXPECT_EQ(obj_->priv->clientType, CLIENT_ANY);
  // Construction turns down the same out-of-range type, and reports it by returning null since
  // there is no object to carry an error code.
  EXPECT_EQ(new_OptionObject(9, nullptr), nullptr);
}

TEST_F(OptBlock, ValidModeNeedsAKnownBit) {
  struct Case {
    // One known bit is enough, and the mode is then stored whole. 32 alone is refused, but 0x21
    // (32 + 1) passes because of bit 1 and reads back as 0x21 with the 32 still in it. 0 and 0x100
    // contain no known bit.
    uint32_t mode;
    int rc;
  } cases[] = {{32, 109}, {0, 109}, {255, 0}, {16, 0}, {1, 0}, {0x21, 0}, {0x100, 109}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Puts a known mode back before each case, so that a refused mode can be seen to leave the
    // earlier one in place.
    ASSERT_EQ(optSetValidMode(obj_, VALID_COMBINED), 0);
    EXPECT_EQ(optSetValidMode(obj_, c.mode), c.rc);
    uint32_t now = 0;
    EXPECT_EQ(optGetValidMode(obj_, &now), 0);
    EXPECT_EQ(now, c.rc == 0 ? c.mode : VALID_COMBINED);
  }
}

// The form of refusal follows the return type: operations with a status code give 109 and those
// returning a pointer give null. optGetSourceFlags gives 0, because its result says whether a flag
// was delivered, with 1 meaning yes.
TEST_F(OptBlock, OperationsRefuseAMissingObject) {
  int t;
  uint32_t u;
  uint8_t src;
  EXPECT_EQ(optGetClientType(nullptr, &t), 109);
  EXPECT_EQ(optSetClientType(nullptr, 0), 109);
  EXPECT_EQ(optSetValidMode(nullptr, 1), 109);
  EXPECT_EQ(optGetPrivFlags(nullptr, &u), 109);
  EXPECT_EQ(optSetDefaults(nullptr, 1), 109);
  EXPECT_EQ(optReinit(nullptr), 109);
  EXPECT_EQ(optGetOptionBlock(nullptr), nullptr);
  EXPECT_EQ(optGetNameTable(nullptr), nullptr);
  EXPECT_EQ(optGetSourceFlags(nullptr, 1, &src), 0);
  optionPrivate* p = obj_->priv;
  // An object that exists but has lost its private part must be refused as well. The pointer is
  // put back afterwards so that TearDown deletes a complete object.
  obj_->priv = nullptr;
  EXPECT_EQ(optSetClientAny(obj_), 109);
  EXPECT_EQ(optDumpPrivate(obj_, stderr), 109);
  obj_->priv = p;
  delete_OptionObject(nullptr);
}

TEST_F(OptBlock, TwoObjectsShareOneBlock) {
  optionObject* other = new_OptionObject(ctGUIBackup, b_);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->options, b_);
  // This 0 marks the block as borrowed, which is why deleting the second object further down must
  // leave the block and its lists alone.
  EXPECT_EQ(other->priv->optionsAllocated, 0);
  // The sharing object's construction put the defaults in again.
  b_->tcpPortNum = 1600;
  EXPECT_EQ(other->options->tcpPortNum, 1600);
  // Processed through the second object but read through b_, which shows that parsing writes into
  // the shared block and not into a copy. The domain list added next is also left for obj_ to
  // release.
  ASSERT_EQ(optProcessLine(other, "TCPPORT 1700", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(b_->tcpPortNum, 1700);
  ASSERT_EQ(optProcessLine(other, "DOMAIN \\\\srv\\share", 1, OPT_SRC_FILE), 0);
  delete_OptionObject(other);
  // The block and its list are still there (ASan would see a freed block).
  EXPECT_EQ(b_->tcpPortNum, 1700);
  ASSERT_NE(b_->domainList, nullptr);
  EXPECT_STREQ(b_->domainList->data, "\\\\srv\\share");
}

TEST_F(OptBlock, ReinitKeepsCommandLineNodeAndCluster) {
  // The node name has to arrive as an option first; optSetNodeFromCmdLine then sets the flag that
  // makes optReinit keep it. The expected MYNODE shows that the name is stored in upper case.
  ASSERT_EQ(optProcessCmdLineOption(obj_, "mynode", const_cast<char*>("NODENAME"), 0, 1, OPT_SRC_APPL), 0);
  ASSERT_EQ(optSetNodeFromCmdLine(obj_), 0);
  b_->bClusterNode = 1;
  ASSERT_EQ(optSetClusterFromCmdLine(obj_), 0);
  b_->tcpPortNum = 1999;
  ASSERT_EQ(optProcessLine(obj_, "DOMAIN C:", 1, OPT_SRC_FILE), 0);
  // The block is reset in place: b_ stays valid and is read again below. Port 1999 falls back to
  // 1500, while the node name and cluster setting survive because both were flagged.
  ASSERT_EQ(optReinit(obj_), 0);
  EXPECT_STREQ(b_->machineName, "MYNODE");
  EXPECT_EQ(b_->bClusterNode, 1);
  EXPECT_EQ(b_->tcpPortNum, 1500);
  EXPECT_EQ(b_->domainList, nullptr) << "the list went back to its default (and was freed)";
  EXPECT_EQ(obj_->priv->optionsAllocated, 1) << "the object still owns its block";
  EXPECT_EQ(obj_->priv->nodeFromCmdLine, 1);

  // Without the command-line flags the values go.
  optionObject* plain = new_OptionObject(ctCLBackup, nullptr);
  ASSERT_NE(plain, nullptr);
  // The node name now comes from an options file and optSetNodeFromCmdLine is not called, so
  // nothing protects it from the reset.
  ASSERT_EQ(optProcessLine(plain, "NODENAME other", 1, OPT_SRC_FILE), 0);
  plain->options->bClusterNode = 1;
  ASSERT_EQ(optReinit(plain), 0);
  EXPECT_STREQ(plain->options->machineName, "");
  EXPECT_EQ(plain->options->bClusterNode, 0);
  delete_OptionObject(plain);
}

TEST_F(OptBlock, DefaultsWithoutClearingKeepLanguageAndQueue) {
  std::strcpy(b_->language, "C:\\ORVA\\bxcdeu.txt");
  std::strcpy(b_->servqueueName, "\\QUEUES\\MINE");
  b_->tcpPortNum = 2000;
  // With 0 as the second argument the block is not cleared first, so language and servqueueName
  // keep their values while ordinary options such as the port are still reset. With 1, as further
  // down, these two return to their defaults too.
  ASSERT_EQ(optSetDefaults(obj_, 0), 0);
  EXPECT_STREQ(b_->language, "C:\\ORVA\\bxcdeu.txt");
  EXPECT_STREQ(b_->servqueueName, "\\QUEUES\\MINE");
  EXPECT_EQ(b_->tcpPortNum, 1500);
  EXPECT_EQ(b_->useUnicodeFileNames, 1) << "no options file names another language";
  ASSERT_EQ(optSetDefaults(obj_, 1), 0);
  EXPECT_STREQ(b_->language, "bxcameng.txt");
  EXPECT_STREQ(b_->servqueueName, "\\QUEUES\\ORVA\\BXMSERV");
  EXPECT_EQ(b_->useUnicodeFileNames, 0);
}

TEST_F(OptBlock, SourceFlagsOfAnUnsetOptionAreDefault) {
  // A marker value that shows whether the call wrote to the output. An unset but known option
  // overwrites it; a refused id must leave it as it is.
  uint8_t src = 0xAA;
  EXPECT_EQ(optGetSourceFlags(obj_, OPT_TCPPORT, &src), 1);
  EXPECT_EQ(src, OPT_SRC_DEFAULT);
  src = 0xAA;
  // 999 is the index of the table's end row and not an option, so it is refused just like 1200,
  // which lies beyond the table.
  EXPECT_EQ(optGetSourceFlags(obj_, 999, &src), 0);
  EXPECT_EQ(src, 0xAA) << "nothing copied";
  EXPECT_EQ(optGetSourceFlags(obj_, 1200, &src), 0);
  EXPECT_EQ(optGetSourceFlags(obj_, OPT_TCPPORT, nullptr), 0);
  ASSERT_EQ(optProcessLine(obj_, "TCPPORT 1600", 1, OPT_SRC_FILE), 0);
  ASSERT_EQ(optProcessLine(obj_, "TCPPORT 1601", 1, OPT_SRC_SERVER), 0);
  EXPECT_EQ(optGetSourceFlags(obj_, OPT_TCPPORT, &src), 1);
  // Sources add up as bits. The server's value came after the file's, yet the file bit stays, so
  // the flags tell every source that has set the option and not just the last one.
  EXPECT_EQ(src, OPT_SRC_FILE | OPT_SRC_SERVER);
}

TEST_F(OptBlock, DescriptorIndexByIdAndEndRowUnder999) {
  const optDescriptor** idx = obj_->priv->descIndex;
  ASSERT_NE(idx, nullptr);
  int filled = 0;
  for (int id = 0; id < 999; ++id) {
    // Ids have gaps, and a gap is a null entry, so code that looks up a descriptor by id must
    // check for null. OPT_FILTERFS below is one such id.
    if (!idx[id]) continue;
    ++filled;
    EXPECT_EQ(idx[id]->optId, id);
  }
  // Adding or removing an option descriptor changes this count, and the number here has to follow.
  EXPECT_EQ(filled, 210);
  ASSERT_NE(idx[999], nullptr);
  EXPECT_EQ(idx[999]->parseKind, (uint32_t)OPK_END);
  EXPECT_EQ(idx[OPT_FILTERFS], nullptr);
}

TEST_F(OptBlock, PasswordIsUpperCasedAndCut) {
  // The password is changed in the caller's own buffer, so it must be writable; a string literal
  // would not do.
  char text[100];
  std::strcpy(text, "secret");
  EXPECT_EQ(optSetPassword(obj_, text), 0);
  EXPECT_STREQ(text, "SECRET") << "upper-cased in place";
  EXPECT_STREQ(b_->curVerifier, "SECRET");
  // 70 characters go in and 64 are kept, all in upper case. The excess is cut silently: the call
  // still returns 0.
  std::string longer(70, 'p');
  std::strcpy(text, longer.c_str());
  EXPECT_EQ(optSetPassword(obj_, text), 0);
  EXPECT_EQ(std::string(b_->curVerifier), std::string(64, 'P'));
}

TEST_F(OptBlock, DuplicateDriveLabels) {
  optFsNameNode* head = nullptr;
  // Drives may be given with or without the colon and in either case; "c" is stored as 'C'. New
  // nodes go to the end, so the list reads C, D, E, and the checks below reach the nodes in that
  // order.
  ASSERT_EQ(optAddFsName(obj_, "c", "SYSTEM", &head), 0);
  ASSERT_EQ(optAddFsName(obj_, "D:", "DATA", &head), 0);
  ASSERT_EQ(optAddFsName(obj_, "e", "SYSTEM", &head), 0);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->drive, 'C');
  EXPECT_EQ(head->next->drive, 'D');
  EXPECT_EQ(optChkDupFsName(obj_, "D", "DATA", head), 0) << "only its own drive has the name";
  EXPECT_EQ(head->next->duplicate, 0);
  // C and E both carry SYSTEM, so asking about "e" finds C. The call has a side effect besides its
  // result: both nodes get their duplicate mark, while D keeps 0.
  EXPECT_EQ(optChkDupFsName(obj_, "e", "SYSTEM", head), 1);
  EXPECT_EQ(head->duplicate, 1);
  EXPECT_EQ(head->next->next->duplicate, 1) << "the given drive's node is marked too";
  EXPECT_EQ(head->next->duplicate, 0);
  EXPECT_EQ(optChkDupFsName(obj_, "F", "system", head), 0) << "names compare byte for byte";
  // The list was built on a local head, so it has to be handed to the block; otherwise nothing
  // would release it.
  b_->fsnameList = head;  // freed with the block
}

TEST_F(OptBlock, SmallOperations) {
  EXPECT_EQ(optNotSupported(obj_), 403);
  EXPECT_EQ(optAlwaysTrue(obj_), 1);
  uint32_t env = 0;
  EXPECT_EQ(optGetPrivFlags(obj_, &env), 0);
  EXPECT_EQ(env, 0x4040040u);
  EXPECT_EQ(optGetOptionBlock(obj_), b_);
  EXPECT_EQ(optGetNameTable(obj_), obj_->nameTable);
  EXPECT_NE(obj_->nameTable, nullptr);
  // The slots hold the operations in their places; the empty ones are null.
  EXPECT_EQ(obj_->optProcessOption, &optProcessOption);
  EXPECT_EQ(obj_->optDumpBlock, &optDumpBlock);
  EXPECT_EQ(obj_->optAlwaysTrue, &optAlwaysTrue);
  // Empty slots are null and not stubs, so a caller must not call through them unchecked.
  EXPECT_EQ(obj_->slot10, nullptr);
  EXPECT_EQ(obj_->slot38, nullptr);
}

// 77 is merely a recognisable result that shows which function ran.
int fakeQuery(optionObject*) { return 77; }

TEST_F(OptBlock, ForeignOperationsReachNewObjects) {
  // The option manager's set-up of other tests may have filled the slot.
  auto installed = optGetForeignOps()->optPrintQuery;
  EXPECT_NE(obj_->optPrintQuery, &fakeQuery);
  // The table must be changed before construction, because a new object takes its operations from
  // it at that moment. The table is restored before the call below, and 77 still comes back, so
  // the object holds its own copy of the pointer.
  optGetForeignOps()->optPrintQuery = fakeQuery;
  optionObject* o = new_OptionObject(ctCLBackup, nullptr);
  optGetForeignOps()->optPrintQuery = installed;
  ASSERT_NE(o, nullptr);
  ASSERT_NE(o->optPrintQuery, nullptr);
  EXPECT_EQ(o->optPrintQuery(o), 77);
  delete_OptionObject(o);
}

TEST_F(OptBlock, PrivateDump) {
  // Twelve values in field order, printed below as character codes: '?' is 63, '*' is 42, and so
  // on. The two backslashes before the final 1 do not appear in the dump; the 1 is leading_dirsep.
  obj_->priv->specialChars = {'?', '*', '\\', ':', '[', '-', ']', '\\', '.', '\\', '\\', 1};
  std::string want =
      "optionObject Private Data: \n"
      "clitype = ctCLBackup clientType = CLIENT_BACKUP validMode = VALID_COMBINED\n"
      "environment = { ENV_WINNT ENV_MBCS ENV_LARGEBUFFERS }\n"
      "Booleans optionsAllocated 1\n"
      "GetAllLocal 0 gotSpecChars 0 hitInclExcl 0\n"
      "         gotAllLocal      0\n"
      "specialChars onechar   63\n"
      "  anychars       42 dirsep     92 drivesep 58\n"
      "             openclass 91\n"
      "  range          45 closeclass 93 literal  92\n"
      "             maybedir  46  leading_dirsep 1\n"
      "LastNotAllLocal 0x0\n";
  EXPECT_EQ(dump(optDumpPrivate, obj_), want);

  obj_->priv->environment = ENV_ANY;
  obj_->priv->validMode = VALID_ANY;
  optSetClientAny(obj_);
  // A type without a name in the dump prints as unknown. clitype and clientType are separate
  // fields and are printed separately.
  obj_->priv->clitype = 8;
  std::string any = dump(optDumpPrivate, obj_);
  EXPECT_NE(any.find("clitype = unknown clientType = CLIENT_ANY validMode = VALID_ANY\n"), std::string::npos);
  EXPECT_NE(any.find("environment = { ENV_ANY }\n"), std::string::npos);
  // Four bits are set but just two names are expected: ENV_UNIX and ENV_DFSACL are left out of the
  // text.
  obj_->priv->environment = ENV_UNIX | ENV_DFSACL | ENV_DOS | ENV_AFSACL;
  any = dump(optDumpPrivate, obj_);
  EXPECT_NE(any.find("environment = { ENV_DOS ENV_AFSACL }\n"), std::string::npos)
      << "bits without a name are not printed";
}

TEST_F(OptBlock, BlockDumpFormsAndMasksThePassword) {
  ASSERT_EQ(optProcessLine(obj_, "PASSWORD topSecret9", 1, OPT_SRC_FILE), 0);
  ASSERT_STREQ(b_->curVerifier, "TOPSECRET9");
  std::string out = dump(optDumpBlock, obj_);
  std::string dashes(50, '-');
  // rfind with start position 0 can match only at the very beginning, so this tests that the dump
  // starts with the heading.
  EXPECT_EQ(out.rfind(dashes + "\nClient Options: \n" + dashes + "\n", 0), 0u);
  EXPECT_EQ(out.find("TOPSECRET9"), std::string::npos) << out;
  // The mask is always eight asterisks, so the ten characters of TOPSECRET9 do not give away their
  // number. The line breaks around the searched text tie the match to a whole line, here and
  // below.
  EXPECT_NE(out.find("\ncurVerifier       >********<\n"), std::string::npos);
  EXPECT_NE(out.find("\ncommMethod        1\n"), std::string::npos);
  EXPECT_NE(out.find("\nserverName        >BXMSERV<\n"), std::string::npos);
  EXPECT_NE(out.find("\ncompression       no\n"), std::string::npos);
  EXPECT_NE(out.find("\ncompressal        yes\n"), std::string::npos);
  EXPECT_NE(out.find("\nfollowsym         2\n"), std::string::npos) << "1/2 options print numbers";
  EXPECT_NE(out.find("\nMatchAllChar      *\n"), std::string::npos);
  // The packed socket bytes in decimal: 0x85 is 133 and 0x22 is 34.
  EXPECT_NE(out.find("\nipxServerSock0    133 34\n"), std::string::npos);
  EXPECT_NE(out.find("\nipxSocket         >8522<\n"), std::string::npos);
  EXPECT_NE(out.find("\nfileInExList      0x0\n"), std::string::npos);
  EXPECT_NE(out.find("\nencryptKey        1\n"), std::string::npos);
  // Names are padded to 18 columns: curVerifier has 11 characters and gets 7 spaces. This name has
  // 22, so padding alone would add none, and one space must still follow it.
  EXPECT_NE(out.find("\nguiTreeViewAfterBackup no\n"), std::string::npos) << "a long name is still set off from its value";
  EXPECT_NE(out.find(dashes + "\nfile include exclude list\n" + dashes + "\n"), std::string::npos);
  // An empty password shows as empty, not as a mask.
  b_->curVerifier[0] = '\0';
  EXPECT_NE(dump(optDumpBlock, obj_).find("\ncurVerifier       ><\n"), std::string::npos);
}

TEST_F(OptBlock, BlockDumpListsTheStatements) {
  // The statement and its strings use the BXM allocator because the block releases them at
  // deletion. The 8 extra bytes make room for the pattern at the end of the structure, and the
  // zeroed memory supplies the null next pointer that ends the list.
  auto* s = static_cast<inclExclStmt*>(BXM_CALLOC(1, sizeof(inclExclStmt) + 8));
  ASSERT_NE(s, nullptr);
  s->mcName = BXM_STRDUP("");
  s->rawForm = BXM_STRDUP("C:\\TMP\\*");
  s->lineNumber = 12;
  s->mode = 2;
  s->func = 3;
  s->pattern[0] = 9;
  b_->fileInExList = s;
  std::string out = dump(optDumpBlock, obj_);
  char mc[64];
  // The address differs from run to run, so the expected text is built from the pointer itself. It
  // is formatted as a number because the output of %p depends on the platform.
  std::snprintf(mc, sizeof mc, "0x%llx", (unsigned long long)(uintptr_t)s->mcName);
  EXPECT_NE(out.find(std::string("  nextP 0x0 mcInfo mcName ") + mc + " mcP 0x0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    lineNumber 12 mode 2 Excl func 3 Backup   \n"), std::string::npos);
  EXPECT_NE(out.find(">C:\\TMP\\*< pattern[0] 9\n"), std::string::npos);
}

TEST_F(OptBlock, SecretsAreMasked) {
  EXPECT_EQ(optIsSecret(OPT_PASSWORD), 1);
  EXPECT_EQ(optIsSecret(OPT_NWUSER), 1);
  EXPECT_EQ(optIsSecret(OPT_TCPPORT), 0);
  EXPECT_EQ(optIsSecret(OPT_ENCRYPTKEY), 0) << "its value only says PROMPT or SAVE";
  // Three characters become eight asterisks, so the mask says nothing about the length. An empty
  // secret stays empty, which lets a reader see that none is set, and a null value comes back as
  // an empty string.
  EXPECT_STREQ(optMaskValue(OPT_PASSWORD, "abc"), "********");
  EXPECT_STREQ(optMaskValue(OPT_PASSWORD, ""), "");
  EXPECT_STREQ(optMaskValue(OPT_TCPPORT, "1500"), "1500");
  EXPECT_STREQ(optMaskValue(OPT_TCPPORT, nullptr), "");
}

// ---- the current object ----

TEST_F(OptBlock, CurrentObjectIsTheProcessObjectWithoutAThreadManager) {
  // Constructing an object does not publish it: the fixture already has obj_, yet there is no
  // current one until optSetProcessOptionObject is called.
  EXPECT_EQ(optGetCurrentOptionObject(), nullptr);
  EXPECT_EQ(optGetCurrentOptionBlock(), nullptr);
  optSetProcessOptionObject(obj_);
  EXPECT_EQ(optGetCurrentOptionObject(), obj_);
  EXPECT_EQ(optGetCurrentOptionBlock(), b_);
  EXPECT_EQ(optSetThreadOptionObject(obj_), 109) << "no thread manager to hold it";
  optSetProcessOptionObject(nullptr);
  EXPECT_EQ(optGetCurrentOptionObject(), nullptr);
}

TEST_F(OptBlock, DeletingThePublishedObjectWithdrawsIt) {
  optionObject* o = new_OptionObject(ctCLBackup, nullptr);
  ASSERT_NE(o, nullptr);
  optSetProcessOptionObject(o);
  // Deletion must also clear the process pointer if it refers to this object; otherwise later
  // lookups would return freed memory.
  delete_OptionObject(o);
  EXPECT_EQ(optGetProcessOptionObject(), nullptr);
}

struct ThreadSeen {
  optionObject* before;
  optionObject* own;
  optionObject* after;
  optionObject* mine;
};
// Shared with the child thread without a lock. The main thread clears it before thrdCreate and
// reads it only after thrdHasChildren has returned 0.
ThreadSeen gSeen;
ThreadManager* gMgr;

// The first lookup happens before the thread has an object, so it shows the fallback to the
// parent. The second comes after one is set. The results are only recorded here and checked in the
// main thread.
unsigned childThread(void*) {
  gSeen.before = optGetCurrentOptionObject();
  gSeen.mine = new_OptionObject(ctGUISched, nullptr);
  optSetThreadOptionObject(gSeen.mine);
  gSeen.own = optGetCurrentOptionObject();
  return 0;
}

// Adapts delete_OptionObject to the void pointer signature of a clean-up function.
void freeThreadOptions(void* p) { delete_OptionObject(static_cast<optionObject*>(p)); }

TEST_F(OptBlock, ThreadsFindTheirOwnObjectThenTheParentsThenTheProcesses) {
  ASSERT_EQ(bxmemInit(), 0);
  Anchor* a = anchorCreate();
  ASSERT_NE(a, nullptr);
  tsdCleanUpFn table[THRD_KEY_COUNT] = {};
  thrdSetOptionsCleanUp(freeThreadOptions);
  thrdSetCreateDelay(1);
  gMgr = new_ThreadManager(table);
  ASSERT_NE(gMgr, nullptr);
  // The option code finds the thread manager through this anchor slot. Until it is filled,
  // optSetThreadOptionObject returns 109, as the test without a thread manager shows.
  anchorSetSlot(a, gMgr, ANCHOR_THREAD_MANAGER);
  optSetProcessOptionObject(obj_);
  EXPECT_EQ(optGetCurrentOptionObject(), obj_);

  // The main thread's own object is what its children see first.
  optionObject* mainOwn = new_OptionObject(ctCLBackup, nullptr);
  ASSERT_NE(mainOwn, nullptr);
  ASSERT_EQ(optSetThreadOptionObject(mainOwn), 0);
  EXPECT_EQ(optGetCurrentOptionObject(), mainOwn);

  gSeen = {};
  ASSERT_EQ(thrdCreate(gMgr, childThread, nullptr, nullptr, "optChild"), 0);
  // Waits at most 500 x 10 ms, about five seconds, so a stuck child fails the assertion below
  // instead of hanging the run.
  for (int i = 0; i < 500 && thrdHasChildren(gMgr); ++i) Sleep(10);
  ASSERT_EQ(thrdHasChildren(gMgr), 0);
  EXPECT_EQ(gSeen.before, mainOwn) << "the parent's slot 1";
  ASSERT_NE(gSeen.mine, nullptr);
  EXPECT_EQ(gSeen.own, gSeen.mine);

  // Emptying the slot before mainOwn is deleted keeps lookups, and the clean-up calls at the end,
  // from reaching a freed object.
  ASSERT_EQ(optSetThreadOptionObject(nullptr), 0);
  EXPECT_EQ(optGetCurrentOptionObject(), obj_) << "back to the process object";
  delete_OptionObject(mainOwn);
  optSetProcessOptionObject(nullptr);
  anchorSetSlot(a, nullptr, ANCHOR_THREAD_MANAGER);
  thrdTerminateOthers(gMgr);
  tsdCallCleanUps();
  tsdFinalClean();
  delete_ThreadManager(gMgr);
  thrdSetOptionsCleanUp(nullptr);
  anchorDestroy(a);
}

}  // namespace

namespace {
// The total is read with the thread cache off, so that two readings are taken under the same
// conditions. The cache is on when this returns, whatever its state was before.
long heapInUse() {
  bxmemSetThreadCache(0);
  bxmemValidate();
  bxmemStats st{};
  bxmemGetStats(&st);
  bxmemSetThreadCache(1);
  return st.totalAllocated;
}
}  // namespace

// An object made over a block in use resets it; the lists the block held
// are freed, not lost.
TEST_F(OptBlock, SharingObjectFreesTheListsOfTheBlockItResets) {
  ASSERT_EQ(optProcessLine(obj_, "DOMAIN \\\\srv\\share", 1, OPT_SRC_FILE), 0);
  ASSERT_EQ(optProcessLine(obj_, "DIRMC someclass", 1, OPT_SRC_FILE), 0);
  long before = heapInUse();
  optionObject* other = new_OptionObject(ctGUIBackup, b_);
  ASSERT_NE(other, nullptr);
  // Deleted before the second reading, so that the new object's own memory does not count towards
  // the total.
  delete_OptionObject(other);
  EXPECT_EQ(b_->domainList, nullptr);
  EXPECT_EQ(b_->dirMC.mcName, nullptr);
  // The null pointers above would also be seen if the lists had merely been dropped. Only a
  // smaller total shows that their memory was given back.
  EXPECT_LT(heapInUse(), before);
}
