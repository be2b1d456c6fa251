// The policy set: items read from the server's answers, the classes the set
// makes itself, the bindings of the option block and of the engine's
// objects, and what happens to those bindings when a set goes.
#include "psq.h"
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include "bxmem.h"
#include "errlog.h"
#include "fioattrib.h"
#include "hostfixture.h"
#include "orva/host.h"
#include "inclexcl.h"
#include "mempool.h"
#include "nlcat.h"
#include "optblock.h"
#include "optvalues.h"
#include "srvseam.h"
#include "trace.h"

#ifndef ORVA_BIN_DIR
#error ORVA_BIN_DIR must name the directory of the compiled repository
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// ---- policy-set items ----
void put16(Bytes& b, unsigned v) {
  // High byte first, as the items carry their numbers. Each cast keeps eight bits, so 0x0102
  // becomes 01 02 and a value above 65535 would lose its upper part.
  b.push_back((uint8_t)(v >> 8));
  b.push_back((uint8_t)v);
}
// The length covers the four header bytes as well as the data, so a four-byte number makes an item
// of length 8. The data may itself be a run of finished items, which is how groups and classes are
// nested.
Bytes item(uint16_t code, const Bytes& data) {
  Bytes b;
  put16(b, (unsigned)data.size() + 4);
  put16(b, code);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
// Joins finished items without a header of its own. Wrapped in item() the result becomes the body
// of a class or group; left bare it is a run of items on one level.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
Bytes txt(uint16_t code, const std::string& s) { return item(code, Bytes(s.begin(), s.end())); }
Bytes u8(uint16_t code, uint8_t v) { return item(code, {v}); }
Bytes u16(uint16_t code, uint16_t v) { return item(code, {(uint8_t)(v >> 8), (uint8_t)v}); }
Bytes u32(uint16_t code, uint32_t v) {
  return item(code, {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v});
}

// A backup copy group with its id, mode (4100) and 4070 value.
Bytes backupGroup(uint32_t id, uint8_t mode = PSQ_MODE_MODIFIED, uint16_t v4070 = 0) {
  // The 4070 value ends up in values[3] of the parsed group, and it is what the directory class
  // rule compares. The mode decides whether the group counts as absolute there.
  return item(PSI_BACKUP_GROUP, cat({txt(PSI_CG_NAME, "STANDARD"), u32(PSI_CG_ID, id), u16(PSI_CG_FREQUENCY, 0),
                                     u16(PSI_CG_BACKUP_VALUE4, v4070), u8(PSI_CG_MODE, mode),
                                     txt(PSI_CG_DESTINATION, "BACKUPPOOL")}));
}
Bytes archiveGroup(uint32_t id, uint16_t v4080 = 0) {
  // The LAN-free byte is sent as 7 and not 1, so that the look-up test can see it arrive as 1 in
  // bLanFreeDest.
  return item(PSI_ARCHIVE_GROUP, cat({txt(PSI_CG_NAME, "STANDARD"), u32(PSI_CG_ID, id),
                                      u16(PSI_CG_ARCHIVE_VALUE, v4080), txt(PSI_CG_DESTINATION, "ARCHIVEPOOL"),
                                      u8(PSI_CG_LANFREE, 7)}));
}
// The groups argument must already be encoded. Left empty, it gives a class with neither a backup
// nor an archive group.
Bytes mclass(const std::string& name, uint32_t id, const Bytes& groups = {}) {
  return item(PSI_CLASS, cat({txt(PSI_CLASS_NAME, name), u32(PSI_CLASS_ID, id), groups}));
}
// The set-level items; the default class is named by 2040.
Bytes header(const std::string& defaultName, uint32_t defaultId = 1, uint32_t graceId = 99) {
  // The activation date is seven bytes with the year in the first two: 0x07D1 is 2001, and the
  // last byte, 30, is the second. The default name must match a class added by the caller, or the
  // set is refused with RC_PSQ_NO_DEFAULT_CLASS.
  return cat({txt(PSI_DOMAIN_NAME, "STANDARD"), txt(PSI_SET_NAME, "ACTIVE"),
              item(PSI_ACTIVATION, {0x07, 0xD1, 3, 4, 10, 20, 30}), txt(PSI_DEFAULT_NAME, defaultName),
              u32(PSI_DEFAULT_ID, defaultId), u32(PSI_GRACE_ID, graceId), u16(PSI_SET_VALUE1, 30),
              u16(PSI_SET_VALUE2, 60)});
}

// ---- the session as the set sees it ----
struct FakeServer {
  // Each element is handed out as one response, so a test decides where the answer is split.
  std::vector<Bytes> blocks;
  // Returned once the blocks are used up. Replacing it with an error code makes a query fail after
  // its data has been received.
  int endRc = RC_SRV_NO_MORE_DATA;
  int queryRc = 0;
  int codePage = SRV_CP_ASCII;
  bool archiveExpiration = false;
  optionBlock* block = nullptr;
  std::vector<std::string> queried;
  // Index of the block to hand out next. After a query it also tells how many blocks were fetched.
  size_t next = 0;
  int converted = 0;
};
// The seam takes plain function pointers, so the fakes reach their state through this pointer. It
// is set in SetUp and valid only as long as the fixture lives.
FakeServer* gSrv = nullptr;

// Rewinds the blocks on each call, so a test can query twice and get the same answer without
// filling them again. The name is recorded even when queryRc makes the query fail.
int fakePsQry(sess*, const char* name) {
  gSrv->queried.push_back(name ? name : "(null)");
  gSrv->next = 0;
  return gSrv->queryRc;
}
// The pointer handed out leads into the stored block, which must stay unchanged until the set has
// been read. The length has 16 bits, so a block must be shorter than 65536 bytes.
int fakePsResp(sess*, const unsigned char** data, uint16_t* length) {
  if (gSrv->next < gSrv->blocks.size()) {
    Bytes& b = gSrv->blocks[gSrv->next++];
    *data = b.data();
    *length = (uint16_t)b.size();
    return 0;
  }
  return gSrv->endRc;
}
int fakeCodePage(sess*) { return gSrv->codePage; }
// Capability 9 is the only one that can be switched on; a question about another bit is answered
// with no.
int fakeSupports(sess*, int bit) { return bit == 9 && gSrv->archiveExpiration ? 1 : 0; }
optionBlock* fakeBlock(sess*) { return gSrv->block; }
// A stand-in for the server's code page: '#' stands for '_' there.
void fakeConvert(int cp, void* buffer, size_t length) {
  // ASCII text is left alone and not counted, so converted above zero proves that the session's
  // code page was EBCDIC when the texts were converted.
  if (cp != SRV_CP_EBCDIC) return;
  ++gSrv->converted;
  char* t = static_cast<char*>(buffer);
  for (size_t i = 0; i < length; ++i)
    if (t[i] == '#') t[i] = '_';
}

std::string gLog;
// Appends, so messages pile up over a test. Whoever looks for the message of one step clears gLog
// before that step.
int captureLog(const char* text) {
  gLog += text;
  return 0;
}

// Each test gets a fresh option block, a policy-set object over it and a fake session. Statements
// and class options are entered first and then bound by a query, because changing a name alone
// does not move its binding.
class Psq : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    mpInit();
    // The table of operations is global. It is copied before inclExclInstall runs, so that
    // TearDown can put back what was there before.
    savedOps_ = *optGetForeignOps();
    inclExclInstall();
    obj_ = new_OptionObject(ctCLBackup, nullptr);
    ASSERT_NE(obj_, nullptr);
    b_ = obj_->options;
    // A query without a node name asks for this node, and a query that names NODE1 counts as one
    // for the own node.
    std::snprintf(b_->machineName, sizeof b_->machineName, "NODE1");
    srv_.block = b_;
    gSrv = &srv_;
    optSrvSeam seam{nullptr, nullptr, fakePsQry, fakePsResp, fakeCodePage, fakeSupports, fakeBlock, fakeConvert};
    optSrvSeamInstall(&seam);
    psq_ = new_PsqObj(b_);
    ASSERT_NE(psq_, nullptr);
    gLog.clear();
    // The sink is set after the log has been cleared and before the message repository is opened.
    logMsgSetSink(captureLog);
    ASSERT_NE(nlGlobalInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    // The tests look for message numbers and for one full message text, so a repository must be
    // open before messages are logged.
    ASSERT_EQ(NLInit(orva::test::hostCopyRepository(ORVA_BIN_DIR).c_str(), 10, nullptr), 0);
  }
  void TearDown() override {
    // The policy-set object goes before the option block, because deleting it clears the class
    // pointers it bound inside that block.
    delete_PsqObj(psq_);
    delete_OptionObject(obj_);
    optSrvSeamInstall(nullptr);
    *optGetForeignOps() = savedOps_;
    logMsgSetSink(nullptr);
    nlCloseRepository();
    nlGlobalTerm();
    mpTerm();
    // The flags are global, and the print test switches one on. Without the reset it would stay on
    // for the tests that follow.
    std::memset(traceFlags, 0, sizeof traceFlags);
    gSrv = nullptr;
    HostTest::TearDown();
  }

  // The fakes ignore their session argument, so an address cast to the type is enough. It must not
  // be dereferenced as a real session.
  sess* session() { return reinterpret_cast<sess*>(&srv_); }
  int query(const char* node = nullptr) { return psqQuery(psq_, session(), node); }
  // Parses one buffer directly, without the session, so neither the query nor the end code of the
  // fake server has a part in the result.
  int fromBuffer(const Bytes& b) { return psqSetObjectFromVerbPsDataBuf(psq_, SRV_CP_ASCII, b.data(), (uint32_t)b.size()); }
  int line(const std::string& text) { return optProcessLine(obj_, text.c_str(), 1, OPT_SRC_FILE); }
  // Changes only the name; mcP keeps its old value until the next query binds it again. The block
  // owns the string, so the old one is freed and the new one is a copy.
  void setArchMC(const char* name) {
    if (b_->archMC.mcName) BXM_FREE(b_->archMC.mcName);
    b_->archMC.mcName = name ? BXM_STRDUP(name) : nullptr;
  }
  // With other set to 1 the look-up goes to the set of another node, or to the own set when there
  // is none.
  mgmtClass* find(const char* name, int other = 0) { return psqFindMC(psq_, name, other); }
  // The statement of the include whose pattern begins with prefix.
  inclExclStmt* include(const char* prefix) {
    // Takes the first match in list order. The test of the mode is needed because an exclude
    // statement can begin with the same path, as C:\DATA\*.TMP does.
    for (inclExclStmt* s = b_->fileInExList; s; s = s->next)
      if (s->mode == INCLEXCL_INCLUDE && std::strncmp(s->rawForm, prefix, std::strlen(prefix)) == 0) return s;
    return nullptr;
  }

  // A set of three classes: STANDARD (the default, backup and archive
  // groups), ARCH (archive only), BIG (backup only, the greatest 4070).
  Bytes threeClasses() {
    // The numbers are chosen to tell the classes apart. Backup groups are 11 in STANDARD and 31 in
    // BIG, with 4070 values 5 and 50; archive groups are 12 in STANDARD and 22 in ARCH, with 4080
    // values 30 and 365.
    return cat({header("STANDARD", 1, 99), mclass("STANDARD", 1, cat({backupGroup(11, 1, 5), archiveGroup(12, 30)})),
                mclass("ARCH", 2, archiveGroup(22, 365)), mclass("BIG", 3, backupGroup(31, 1, 50))});
  }

  FakeServer srv_;
  optForeignOps savedOps_;
  optionObject* obj_ = nullptr;
  optionBlock* b_ = nullptr;
  psqObj* psq_ = nullptr;
};

// Bytes as they come from the server: the item lengths count their own
// four header bytes, numbers are big-endian, groups nest in their class.
TEST_F(Psq, ReadsTheItemsAsLaidOut) {
  // The nested lengths add up from the inside: the group is 4 + 8 = 12 bytes, and the class is 4 +
  // 7 + 8 + 12 = 31. Changing an inner item means changing the length of each item around it.
  const Bytes data = {
      0x00, 0x07, 0x07, 0xF8, 'S',  'T',  'D',                    // 2040 "STD"
      0x00, 0x08, 0x08, 0x02, 0x00, 0x00, 0x00, 0x05,              // 2050 5
      0x00, 0x1F, 0x0B, 0xB8,                                      // 3000, 31 bytes
      0x00, 0x07, 0x0B, 0xC2, 'S',  'T',  'D',                    //   3010 "STD"
      0x00, 0x08, 0x0B, 0xCC, 0x00, 0x00, 0x01, 0x02,              //   3020 258
      0x00, 0x0C, 0x0F, 0xA0,                                      //   4000, 12 bytes
      0x00, 0x08, 0x0F, 0xB4, 0x00, 0x00, 0x00, 0x09,              //     4020 9
  };
  ASSERT_EQ(psqSetObjectFromVerbPsDataBuf(psq_, SRV_CP_ASCII, data.data(), (uint32_t)data.size()), 0);
  policySet* set = psqGetPolicySet(psq_, 0);
  ASSERT_NE(set, nullptr);
  EXPECT_STREQ(set->defaultClassName, "STD");
  EXPECT_EQ(set->defaultClassId, 5u);
  EXPECT_EQ(set->classCount, 1);
  ASSERT_NE(set->classes, nullptr);
  EXPECT_STREQ(set->classes->name, "STD");
  EXPECT_EQ(set->classes->id, 258u);
  ASSERT_NE(set->classes->backupCG, nullptr);
  EXPECT_EQ(set->classes->backupCG->id, 9u);
  EXPECT_EQ(set->classes->archiveCG, nullptr);
  // One backup group and no archive group came, so only the first of the two marks is set.
  EXPECT_EQ(set->backupSeen, 1);
  EXPECT_EQ(set->archiveSeen, 0);
  // The copy that stands for the default carries the set's default id.
  ASSERT_NE(set->defaultClass, nullptr);
  EXPECT_STREQ(set->defaultClass->name, "DEFAULT");
  // The class itself has id 258. The 5 comes from item 2050, which shows that the copy takes the
  // set's number and not the class's.
  EXPECT_EQ(set->defaultClass->id, 5u);
  // The copy shares the group with the class it was made from, so the two must not be released
  // separately.
  EXPECT_EQ(set->defaultClass->backupCG, set->classes->backupCG);
}

TEST_F(Psq, ClassesOfTheSetAndTheirLookUps) {
  // EBCDIC makes the fake conversion do its work: the description sent as "the #default" must come
  // out as "the _default".
  srv_.codePage = SRV_CP_EBCDIC;
  Bytes data = cat({header("STANDARD", 1, 99),
                    item(PSI_CLASS, cat({txt(PSI_CLASS_NAME, "STANDARD"), u32(PSI_CLASS_ID, 1),
                                         txt(PSI_CLASS_DESCRIPTION, "the #default"), u8(PSI_CLASS_TECHNIQUE, 2),
                                         u16(PSI_CLASS_VALUE, 7), u8(PSI_CLASS_FLAG1, 1), u8(PSI_CLASS_FLAG2, 3),
                                         u16(3999, 0),  // unknown class item: passed over
                                         backupGroup(11, 1, 5), archiveGroup(12, 30)})),
                    mclass("ARCH", 2, archiveGroup(22, 365)), mclass("A_VERY_LONG_CLASS_NAME", 3)});
  srv_.blocks = {data};
  ASSERT_EQ(query(), 0);
  EXPECT_EQ(srv_.queried, std::vector<std::string>{"NODE1"});
  EXPECT_GT(srv_.converted, 0) << "texts go through the session's code page";
  policySet* set = psqGetPolicySet(psq_, 0);
  ASSERT_NE(set, nullptr);
  EXPECT_STREQ(set->domainName, "STANDARD");
  EXPECT_STREQ(set->setName, "ACTIVE");
  EXPECT_EQ(dateGetYear(&set->activation), 2001);
  EXPECT_EQ(set->activation.sec, 30);
  EXPECT_EQ(set->graceClassId, 99u);
  EXPECT_EQ(set->value1, 30);
  EXPECT_EQ(set->value2, 60);
  // Three class items came. The extra DEFAULT copy is not counted.
  EXPECT_EQ(set->classCount, 3);
  // Measured over the class names: the longest one here has 22 characters.
  EXPECT_EQ(set->longestName, std::strlen("A_VERY_LONG_CLASS_NAME"));

  mgmtClass* standard = find("STANDARD");
  ASSERT_NE(standard, nullptr);
  EXPECT_STREQ(standard->description, "the _default");
  EXPECT_EQ(standard->technique, 2);
  EXPECT_EQ(standard->value, 7);
  EXPECT_EQ(standard->flag1, 1);
  EXPECT_EQ(standard->flag2, 3);
  // No item for this field was sent, so it stays null rather than becoming an empty string.
  EXPECT_EQ(standard->text, nullptr);
  ASSERT_NE(standard->archiveCG, nullptr);
  EXPECT_EQ(standard->archiveCG->value, 30);
  EXPECT_EQ(standard->archiveCG->bLanFreeDest, 1u);
  EXPECT_STREQ(standard->archiveCG->destination, "ARCHIVEPOOL");
  EXPECT_EQ(standard->backupCG->values[3], 5);

  // The default class answers to "DEFAULT", "" and no name; names compare
  // exactly.
  mgmtClass* def = set->defaultClass;
  ASSERT_NE(def, nullptr);
  // The default is a separate object beside STANDARD, so comparing pointers tells a binding to the
  // default from a binding to the class by its own name.
  EXPECT_NE(def, standard);
  EXPECT_EQ(find("DEFAULT"), def);
  EXPECT_EQ(find(""), def);
  EXPECT_EQ(find(nullptr), def);
  EXPECT_EQ(find("standard"), nullptr);
  EXPECT_EQ(find("NOSUCH"), nullptr);

  // Id 1 belongs to both STANDARD and the default copy, and the default wins. Id 99 has no class
  // item; it is the grace id from the header. Id 1234 is known nowhere, yet still gives an entry
  // with a name to print.
  struct ById {
    uint32_t id;
    const char* name;
  } ids[] = {{1, "DEFAULT"}, {2, "ARCH"}, {99, "<Grace Period>"}, {1234, "<Unknown>"}};
  for (const ById& c : ids) {
    SCOPED_TRACE(c.id);
    mgmtClass* byId = psqFindMCById(psq_, c.id, 0);
    ASSERT_NE(byId, nullptr);
    EXPECT_STREQ(byId->name, c.name);
    EXPECT_STREQ(psqGetMCName(psq_, c.id, 0), c.name);
  }
  // The entry for an unknown id carries id 0 and not the id asked for, so a caller can tell it
  // from a real class.
  EXPECT_EQ(psqFindMCById(psq_, 1234, 0)->id, 0u);

  char** names = psqListMCNames(psq_, 0);
  ASSERT_NE(names, nullptr);
  // The list is sorted by character code, not in the order sent: R (0x52) comes before the
  // underscore (0x5F), so ARCH precedes A_VERY_LONG_CLASS_NAME. A null entry ends it, and DEFAULT
  // is not listed.
  EXPECT_STREQ(names[0], "ARCH");
  EXPECT_STREQ(names[1], "A_VERY_LONG_CLASS_NAME");
  EXPECT_STREQ(names[2], "STANDARD");
  EXPECT_EQ(names[3], nullptr);
  // The array belongs to the caller and is released with one call; the names are not freed one by
  // one.
  BXM_FREE(names);
}

TEST_F(Psq, NoSetNoAnswers) {
  // Without a set the look-ups return null, also by id. The <Unknown> entry is given only when a
  // set is present, so callers have to be ready for both answers.
  EXPECT_EQ(psqGetPolicySet(psq_, 0), nullptr);
  EXPECT_EQ(find("DEFAULT"), nullptr);
  EXPECT_EQ(psqFindMCById(psq_, 1, 0), nullptr);
  EXPECT_EQ(psqGetMCName(psq_, 1, 0), nullptr);
  EXPECT_EQ(psqListMCNames(psq_, 0), nullptr);
}

// Sets the server can send that cannot stand: each gives its code, the
// good set before it is gone and no set takes its place.
TEST_F(Psq, SetsThatCannotStand) {
  const Bytes good = threeClasses();
  Bytes shortHeader = header("STANDARD");
  // Three bytes are left after the last full item, one short of an item header.
  shortHeader.insert(shortHeader.end(), {0x00, 0x03, 0x07});
  Bytes pastParent = cat({header("STANDARD"), mclass("STANDARD", 1)});
  // The class id item is the last eight bytes, so size - 7 is the low byte of its length. It
  // changes from 8 to 48 while only eight bytes remain in the class.
  pastParent[pastParent.size() - 7] = 0x30;  // the class id item now reaches past its class
  // A length of 0 is less than the item's own header, and a reader that stepped by it would never
  // move on.
  Bytes zeroLength = cat({header("STANDARD"), Bytes{0x00, 0x00, 0x0B, 0xB8}});
  struct Case {
    const char* what;
    Bytes data;
    int rc;
    const char* logged;
  } cases[] = {
      {"default class missing", cat({header("GOLD"), mclass("SILVER", 2)}), RC_PSQ_NO_DEFAULT_CLASS, nullptr},
      {"two backup groups", cat({header("STANDARD"), mclass("STANDARD", 1, cat({backupGroup(1), backupGroup(2)}))}),
       RC_PSQ_TWO_BACKUP_GROUPS, "VQS0308E"},
      {"two archive groups",
       cat({header("STANDARD"), mclass("STANDARD", 1, cat({archiveGroup(1), archiveGroup(2)}))}),
       RC_PSQ_TWO_ARCHIVE_GROUPS, "VQS0309E"},
      {"unknown set item", cat({header("STANDARD"), u16(2090, 1), mclass("STANDARD", 1)}), 136, "VQS0139E"},
      {"class item at the set level", cat({header("STANDARD"), u32(PSI_CLASS_ID, 1), mclass("STANDARD", 1)}), 136,
       "VQS0139E"},
      {"header of 3 bytes", shortHeader, 136, nullptr},
      {"item past its parent", pastParent, 136, nullptr},
      {"item of length 0", zeroLength, 136, nullptr},
      {"u32 of 3 bytes", cat({header("STANDARD"), item(PSI_GRACE_ID, {0, 0, 1}), mclass("STANDARD", 1)}), 136,
       nullptr},
      {"u16 of 4 bytes", cat({header("STANDARD"), mclass("STANDARD", 1, item(PSI_BACKUP_GROUP, u32(PSI_CG_FREQUENCY, 1)))}),
       136, nullptr},
      {"u8 of 2 bytes",
       cat({header("STANDARD"), item(PSI_CLASS, cat({txt(PSI_CLASS_NAME, "STANDARD"), u16(PSI_CLASS_TECHNIQUE, 1)}))}),
       136, nullptr},
      {"date of 6 bytes", cat({item(PSI_ACTIVATION, {7, 0xD1, 1, 1, 0, 0}), header("STANDARD"), mclass("STANDARD", 1)}),
       136, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A good set is loaded before each case. Only then does the null afterwards prove that the bad
    // data removed the old set, and not merely that none was ever there.
    ASSERT_EQ(fromBuffer(good), 0);
    ASSERT_NE(psqGetPolicySet(psq_, 0), nullptr);
    gLog.clear();
    EXPECT_EQ(fromBuffer(c.data), c.rc);
    EXPECT_EQ(psqGetPolicySet(psq_, 0), nullptr);
    EXPECT_EQ(find("DEFAULT"), nullptr);
    // Cases without an expected message are checked by return code and missing set alone.
    if (c.logged) {
      EXPECT_NE(gLog.find(c.logged), std::string::npos) << gLog;
    }
  }
}

// The default class may be named after its class comes; a class item the
// set does not know is passed over, a set item it does not know is not.
TEST_F(Psq, DefaultNamedAfterItsClass) {
  // The class precedes both the default name and the default id, so the default can only be
  // settled once the whole buffer has been read.
  Bytes data = cat({mclass("STANDARD", 1, backupGroup(11)), txt(PSI_DEFAULT_NAME, "STANDARD"),
                    u32(PSI_DEFAULT_ID, 1)});
  ASSERT_EQ(fromBuffer(data), 0);
  ASSERT_NE(find("DEFAULT"), nullptr);
  EXPECT_EQ(find("DEFAULT")->id, 1u);
  EXPECT_EQ(find("DEFAULT")->backupCG->id, 11u);
}

TEST_F(Psq, AnswersOverSeveralBlocksAndTheirEnd) {
  // The set is spread over three responses, each ending between two items. The default name comes
  // in the first and its class in the second.
  srv_.blocks = {header("STANDARD"), mclass("STANDARD", 1, backupGroup(11)), mclass("OTHER", 2)};
  ASSERT_EQ(query(), 0);
  EXPECT_EQ(psqGetPolicySet(psq_, 0)->classCount, 2);

  struct Case {
    const char* what;
    int endRc;
    int queryRc;
    int rc;
  } cases[] = {
      {"no policy set", RC_SRV_NO_POLICY_SET, 0, RC_SRV_NO_POLICY_SET},
      {"a receive error", -50, 0, -50},
      {"the query not sent", RC_SRV_NO_MORE_DATA, 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Loads a good set again, so that the failing query has one to lose.
    ASSERT_EQ(query(), 0);
    srv_.endRc = c.endRc;
    srv_.queryRc = c.queryRc;
    EXPECT_EQ(query(), c.rc);
    EXPECT_EQ(psqGetPolicySet(psq_, 0), nullptr) << "a failed query leaves no set";
    // Put back here because the next round starts with a query that must succeed.
    srv_.endRc = RC_SRV_NO_MORE_DATA;
    srv_.queryRc = 0;
  }
  // A bad block among good ones: the rest is still read, the set dropped.
  srv_.blocks = {header("STANDARD"), Bytes{0x00, 0x02}, mclass("STANDARD", 1)};
  EXPECT_EQ(query(), 136);
  // All three blocks were fetched: the answer is read to its end in spite of the error, and
  // nothing of it is left waiting in the session.
  EXPECT_EQ(srv_.next, 3u);
  EXPECT_EQ(psqGetPolicySet(psq_, 0), nullptr);
}

TEST_F(Psq, DisabledQueriesDoNothing) {
  srv_.blocks = {threeClasses()};
  psqDisable(psq_);
  // A disabled query returns 0 without asking the server, so a return of 0 alone does not prove
  // that there is a set.
  EXPECT_EQ(query(), 0);
  EXPECT_TRUE(srv_.queried.empty());
  EXPECT_EQ(psqGetPolicySet(psq_, 0), nullptr);
  psqEnable(psq_);
  EXPECT_EQ(query(), 0);
  EXPECT_NE(psqGetPolicySet(psq_, 0), nullptr);
}

TEST_F(Psq, AnotherNodesSet) {
  srv_.blocks = {threeClasses()};
  // An empty node name means the own node, just as a null one does.
  ASSERT_EQ(query(""), 0);
  srv_.blocks = {cat({header("GOLD", 7), mclass("GOLD", 7)})};
  // The two sets are held side by side: GOLD is found only with other set to 1, BIG still with 0.
  ASSERT_EQ(query("NODE2"), 0);
  EXPECT_EQ(srv_.queried.back(), "NODE2");
  ASSERT_NE(find("GOLD", 1), nullptr);
  EXPECT_EQ(find("GOLD", 0), nullptr) << "the own set stays";
  EXPECT_NE(find("BIG", 0), nullptr);
  // Id 7 is both the id of GOLD and the default id of that set, so the look-up gives the default
  // copy.
  EXPECT_EQ(psqFindMCById(psq_, 7, 1), find("DEFAULT", 1));
  // The own node by its name: the other node's set goes.
  srv_.blocks = {threeClasses()};
  ASSERT_EQ(query("NODE1"), 0);
  EXPECT_EQ(srv_.queried.back(), "NODE1");
  EXPECT_EQ(psqGetPolicySet(psq_, 1), psqGetPolicySet(psq_, 0)) << "no other set: the own one answers";
  // With the other set gone, the look-up falls to the own set, which has no GOLD.
  EXPECT_EQ(find("GOLD", 1), nullptr);
}

// ARCHMC, DIRMC, the directory archive class and the include statements
// are bound to the new set.
TEST_F(Psq, BindsTheOptionBlock) {
  // The statements are entered before the query because binding happens when a set arrives. They
  // cover a known class, an unknown one, none at all and a name in lower case.
  ASSERT_EQ(line("INCLUDE C:\\DATA\\* ARCH"), 0);
  ASSERT_EQ(line("INCLUDE C:\\LOST\\* NOSUCH"), 0);
  ASSERT_EQ(line("INCLUDE C:\\PLAIN\\*"), 0);
  ASSERT_EQ(line("INCLUDE C:\\LOWER\\* arch"), 0);
  setArchMC("arch");
  srv_.blocks = {threeClasses()};
  ASSERT_EQ(query(), 0);
  EXPECT_EQ(b_->archMC.mcP, find("ARCH"));
  // The name given as "arch" is matched without regard to case and stored back in upper case. A
  // look-up through psqFindMC, by contrast, compares exactly.
  EXPECT_STREQ(b_->archMC.mcName, "ARCH");
  EXPECT_EQ(b_->dirArchMC.mcP, find("ARCH")) << "ARCHMC's class";
  EXPECT_EQ(b_->dirMC.mcP, find("BIG")) << "the greatest 4070";
  EXPECT_EQ(include("C:\\DATA")->mcP, find("ARCH"));
  EXPECT_EQ(include("C:\\LOWER")->mcP, find("ARCH")) << "class names of statements are upper case";
  EXPECT_EQ(include("C:\\PLAIN")->mcP, find("DEFAULT"));
  // An unknown class does not make the statement void. It is bound to the default like a statement
  // without a class, but a message is logged.
  EXPECT_EQ(include("C:\\LOST")->mcP, find("DEFAULT"));
  // Read from the statement itself, so the expected text holds whatever number the statement was
  // given.
  const int line = include("C:\\LOST")->lineNumber;
  EXPECT_NE(gLog.find("VQS0306E The management class NOSUCH named by the include statement on line " +
                      std::to_string(line)),
            std::string::npos)
      << gLog;
}

// A bad class option is reported by the return code of the query, but unlike bad items it does not
// cost the set. ARCHMC and DIRMC differ in what is still bound afterwards.
TEST_F(Psq, ClassOptionsThatNameNoClass) {
  struct Case {
    const char* what;
    const char* archmc;
    const char* dirmc;
    int rc;
  } cases[] = {
      {"ARCHMC unknown: the binding goes on", "NOSUCH", nullptr, RC_PSQ_ARCHMC_UNKNOWN},
      {"DIRMC unknown", nullptr, "NOSUCH", RC_PSQ_DIRMC_UNKNOWN},
      {"DIRMC without a backup group", nullptr, "ARCH", RC_PSQ_DIRMC_NO_BACKUP},
      {"DIRMC given", nullptr, "standard", 0},
      {"ARCHMC DEFAULT", "default", nullptr, 0},
  };
  ASSERT_EQ(line("INCLUDE C:\\DATA\\* ARCH"), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setArchMC(c.archmc);
    // The name is owned by the block in the same way as that of ARCHMC: free the old one, then
    // store a copy.
    if (b_->dirMC.mcName) BXM_FREE(b_->dirMC.mcName);
    b_->dirMC.mcName = c.dirmc ? BXM_STRDUP(c.dirmc) : nullptr;
    gLog.clear();
    srv_.blocks = {threeClasses()};
    EXPECT_EQ(query(), c.rc);
    ASSERT_NE(psqGetPolicySet(psq_, 0), nullptr) << "the set stays";
    if (c.rc == RC_PSQ_DIRMC_UNKNOWN || c.rc == RC_PSQ_DIRMC_NO_BACKUP) {
      EXPECT_NE(gLog.find("VQS0305E"), std::string::npos) << gLog;
      // The named class is not replaced by the one the rule would choose; the pointer stays null
      // until a later query can bind it.
      EXPECT_EQ(b_->dirMC.mcP, nullptr);
    }
    if (c.rc == RC_PSQ_ARCHMC_UNKNOWN) {
      EXPECT_EQ(b_->archMC.mcP, nullptr);
      // The include and the directory class are bound although ARCHMC failed, so its code is kept
      // and returned after the remaining work.
      EXPECT_EQ(include("C:\\DATA")->mcP, find("ARCH")) << "the binding went on";
      EXPECT_EQ(b_->dirMC.mcP, find("BIG"));
    }
    if (c.dirmc && c.rc == 0) {
      EXPECT_EQ(b_->dirMC.mcP, find("STANDARD"));
    }
    if (c.archmc && c.rc == 0) {
      // "default" in lower case leads to the default copy, not to the class STANDARD it was made
      // from.
      EXPECT_EQ(b_->archMC.mcP, find("DEFAULT"));
    }
  }
}

// The directory class without DIRMC: the greatest 4070 among backup groups
// that are not absolute, then among those that are; none without groups.
TEST_F(Psq, DirectoryClassRule) {
  // In the first case ABS has the greatest value, 90, but is absolute, so MOD wins with 8 against
  // 5. In the second only absolute groups exist, and 9 beats 4.
  struct Case {
    const char* what;
    Bytes classes;
    const char* chosen;
  } cases[] = {
      {"not absolute first", cat({mclass("STANDARD", 1, backupGroup(1, 1, 5)), mclass("ABS", 2, backupGroup(2, 2, 90)),
                                  mclass("MOD", 3, backupGroup(3, 1, 8))}),
       "MOD"},
      {"absolute when nothing else", cat({mclass("STANDARD", 1), mclass("ABS", 2, backupGroup(2, 2, 4)),
                                          mclass("ABS2", 3, backupGroup(3, 2, 9))}),
       "ABS2"},
      {"no backup group at all", cat({mclass("STANDARD", 1, archiveGroup(1))}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    srv_.blocks = {cat({header("STANDARD"), c.classes})};
    ASSERT_EQ(query(), 0);
    // The null case is handled apart because find(nullptr) would return the default class, and the
    // comparison would then ask for the wrong thing.
    EXPECT_EQ(b_->dirMC.mcP, c.chosen ? find(c.chosen) : nullptr);
  }
}

// The directory archive class without ARCHMC, by capability 9 and the 4080
// values of the archive groups.
TEST_F(Psq, DirectoryArchiveClassRule) {
  // The 4080 values are 50 for the default, 900 for LONG and 7 for SHORT. The default is neither
  // the greatest nor the smallest, so choosing it can only come from the rule that prefers it.
  const Bytes defaultWithGroup = cat({header("STANDARD"), mclass("STANDARD", 1, archiveGroup(1, 50)),
                                      mclass("LONG", 2, archiveGroup(2, 900)), mclass("SHORT", 3, archiveGroup(3, 7))});
  // The default has only a backup group here. Among 900, 7 and 30 the old rule takes LONG and the
  // rule under capability 9 takes SHORT.
  const Bytes defaultWithout = cat({header("STANDARD"), mclass("STANDARD", 1, backupGroup(1)),
                                    mclass("LONG", 2, archiveGroup(2, 900)), mclass("SHORT", 3, archiveGroup(3, 7)),
                                    mclass("MID", 4, archiveGroup(4, 30))});
  struct Case {
    const char* what;
    bool capability9;
    const Bytes* set;
    const char* chosen;
  } cases[] = {
      {"old server: the greatest", false, &defaultWithGroup, "LONG"},
      {"old server, default without group", false, &defaultWithout, "LONG"},
      {"capability 9, default with group", true, &defaultWithGroup, "DEFAULT"},
      {"capability 9, default without: the smallest", true, &defaultWithout, "SHORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    srv_.archiveExpiration = c.capability9;
    srv_.blocks = {*c.set};
    ASSERT_EQ(query(), 0);
    EXPECT_EQ(b_->dirArchMC.mcP, find(c.chosen));
  }
  // Capability 9 is still on from the last case. With no archive group in the set there is nothing
  // to choose, and the default class is not used as a stopgap.
  srv_.blocks = {cat({header("STANDARD"), mclass("STANDARD", 1, backupGroup(1))})};
  ASSERT_EQ(query(), 0);
  EXPECT_EQ(b_->dirArchMC.mcP, nullptr);
}

// Bindings never outlive the set they point into: a failed query clears
// them, a good one points them into the new set.
TEST_F(Psq, BindingsGoWithTheirSet) {
  ASSERT_EQ(line("INCLUDE C:\\DATA\\* ARCH"), 0);
  setArchMC("ARCH");
  srv_.blocks = {threeClasses()};
  ASSERT_EQ(query(), 0);
  // Kept only to compare addresses. The next query replaces this set, so the pointer must not be
  // followed after that.
  const policySet* first = psqGetPolicySet(psq_, 0);
  ASSERT_NE(b_->archMC.mcP, nullptr);
  ASSERT_NE(b_->dirMC.mcP, nullptr);
  ASSERT_NE(include("C:\\DATA")->mcP, nullptr);

  ASSERT_EQ(query(), 0);
  EXPECT_NE(psqGetPolicySet(psq_, 0), first);
  EXPECT_EQ(b_->archMC.mcP, find("ARCH")) << "bound into the new set";
  EXPECT_EQ(include("C:\\DATA")->mcP, find("ARCH"));

  // The blocks are still delivered and only the end code changes, so bindings are cleared even
  // though a complete set was received.
  srv_.endRc = RC_SRV_NO_POLICY_SET;
  EXPECT_EQ(query(), RC_SRV_NO_POLICY_SET);
  EXPECT_EQ(b_->archMC.mcP, nullptr);
  EXPECT_EQ(b_->dirMC.mcP, nullptr);
  EXPECT_EQ(b_->dirArchMC.mcP, nullptr);
  EXPECT_EQ(include("C:\\DATA")->mcP, nullptr);
  // Matching falls back to no class rather than into the freed pool.
  void* cls = reinterpret_cast<void*>(1);
  // The pattern alone gives the verdict, so the file is included even without a set. The class
  // pointer starts as 1, so that a null afterwards shows the call wrote it.
  EXPECT_EQ(psqMatchInclExcl(psq_, "C:\\DATA\\X", &cls, 0, 0), INCLEXCL_INCLUDED);
  EXPECT_EQ(cls, nullptr);
}

TEST_F(Psq, DeletingTheObjectClearsItsBindings) {
  ASSERT_EQ(line("INCLUDE C:\\DATA\\* ARCH"), 0);
  srv_.blocks = {threeClasses()};
  ASSERT_EQ(query(), 0);
  ASSERT_NE(include("C:\\DATA")->mcP, nullptr);
  // A second object over the same block keeps what it bound itself.
  psqObj* second = new_PsqObj(b_);
  ASSERT_NE(second, nullptr);
  // The second object never queried and so bound nothing. Deleting it must leave alone the
  // pointers that the first object set in the shared block.
  delete_PsqObj(second);
  EXPECT_NE(include("C:\\DATA")->mcP, nullptr);
  delete_PsqObj(psq_);
  // Set to null so that TearDown does not delete the same object a second time.
  psq_ = nullptr;
  EXPECT_EQ(include("C:\\DATA")->mcP, nullptr);
  EXPECT_EQ(b_->dirMC.mcP, nullptr);
}

TEST_F(Psq, BindingObjectsByKind) {
  ASSERT_EQ(line("INCLUDE C:\\DATA\\* BIG"), 0);
  ASSERT_EQ(line("INCLUDE C:\\A\\* ARCH"), 0);
  ASSERT_EQ(line("EXCLUDE C:\\DATA\\*.TMP"), 0);
  ASSERT_EQ(line("EXCLUDE.SPACEMGMT C:\\DATA\\*.HSM"), 0);
  srv_.blocks = {threeClasses()};
  ASSERT_EQ(query(), 0);
  // Class pointers are good only for the set they came from, so this one is fetched again after
  // each later query.
  mgmtClass* def = find("DEFAULT");
  // The verdict is 0 for excluded, 1 for included and 2 when no statement applies. The return
  // value is the copy group id for backup and archive kinds and the class id for kinds 7 and 10.
  // BIG has no archive group, so an archive bound to it gives 0 although its class id is 3.
  struct Case {
    const char* name;
    int kind;
    const char* archmc;
    uint32_t rc;
    uint32_t verdict;
    const char* cls;
    uint32_t classId, groupId;
  } cases[] = {
      {"C:\\DATA\\F", 0, nullptr, 31, 1, "BIG", 3, 31},                 // included: the backup group
      {"C:\\OTHER\\F", 1, nullptr, 11, 2, "DEFAULT", 1, 11},            // no statement: default class
      {"C:\\DATA\\F.TMP", 0, nullptr, 0, 0, "DEFAULT", 0, 0},           // excluded: the verdict
      {"C:\\DATA\\F.TMP", 3, nullptr, 0, 1, "BIG", 3, 0},                // EXCLUDE does not apply to archive; the include does
      {"C:\\A\\F", 3, nullptr, 22, 1, "ARCH", 2, 22},                   // archive: the archive group
      {"C:\\A\\F", 3, "STANDARD", 12, 1, "STANDARD", 1, 12},           // ARCHMC replaces the class
      {"C:\\OTHER\\F", 4, nullptr, 12, 2, "DEFAULT", 1, 12},
      {"C:\\DATA\\F", 7, nullptr, 3, 1, "BIG", 3, 0},                   // space management: the class id
      {"C:\\DATA\\F.HSM", 7, nullptr, 0, 0, "DEFAULT", 0, 0},
      {"C:\\DATA\\F", 10, nullptr, 1, 2, "DEFAULT", 1, 0},              // image: class id only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(c.kind));
    setArchMC(c.archmc);
    // ARCHMC takes effect only when a set is bound, so setting the name has to be followed by a
    // new query.
    if (c.archmc) {
      srv_.blocks = {threeClasses()};
      ASSERT_EQ(query(), 0);
      def = find("DEFAULT");
    }
    bindRecord rec{};
    rec.bindWord = 0xF8;  // bits above the verdict are the engine's
    EXPECT_EQ(psqBindMC(psq_, c.name, &rec, c.kind), c.rc);
    // Only the low three bits take the verdict: 0xF8 with verdict 1 becomes 0xF9, with verdict 2
    // 0xFA.
    EXPECT_EQ(rec.bindWord, 0xF8u | c.verdict);
    EXPECT_EQ(rec.mgmtClass, std::string(c.cls) == "DEFAULT" ? def : find(c.cls));
    EXPECT_EQ(rec.classId, c.classId);
    EXPECT_EQ(rec.copyGroupId, c.groupId);
    if (c.archmc) {
      // Takes ARCHMC out again and rebinds, so that the rows after this one see the class of their
      // include statement.
      setArchMC(nullptr);
      srv_.blocks = {threeClasses()};
      ASSERT_EQ(query(), 0);
      def = find("DEFAULT");
    }
  }
}

TEST_F(Psq, DirectoryBinding) {
  setArchMC("ARCH");
  srv_.blocks = {threeClasses()};
  ASSERT_EQ(query(), 0);
  bindRecord rec{};
  // 0x15 has 5 in its low three bits. The binding puts 2 there and keeps the 0x10, which gives
  // 0x12 below; starting with other bits set proves that the old verdict is cleared and not merely
  // added to.
  rec.bindWord = 0x15;
  // Kind 0 takes the directory class for backup, BIG with group 31. Kind 3 further down takes the
  // one for archive, which is ARCHMC's class with group 22.
  EXPECT_EQ(psqBindDefaultMC(psq_, &rec, 0), 31u);
  EXPECT_EQ(rec.mgmtClass, find("BIG"));
  EXPECT_EQ(rec.classId, 3u);
  EXPECT_EQ(rec.bindWord, 0x12u);
  EXPECT_EQ(psqBindDefaultMC(psq_, &rec, 3), 22u);
  EXPECT_EQ(rec.mgmtClass, find("ARCH"));

  fioAttrib attr{};
  // The same choice, written into a file attribute record. There the class is held as a 32-bit
  // handle instead of a pointer.
  EXPECT_EQ(psqBindDefaultMCFile(psq_, &attr, 4), 22u);
  // The record is packed: its fields are read into aligned words first.
  const uint32_t classId = attr.mgmtClassId, groupId = attr.copyGroupId, handle = attr.mgmtClass;
  EXPECT_EQ(classId, 2u);
  EXPECT_EQ(groupId, 22u);
  // A handle has to be turned back into a class by the object that gave it.
  EXPECT_EQ(psqClassFromHandle(psq_, handle), find("ARCH"));

  // A set without backup groups: no directory class, the bits cleared.
  setArchMC(nullptr);
  srv_.blocks = {cat({header("STANDARD"), mclass("STANDARD", 1)})};
  ASSERT_EQ(query(), 0);
  // The new set is already loaded, yet the old handle does not lead into it. Code that keeps a
  // handle over a query must expect null.
  EXPECT_EQ(psqClassFromHandle(psq_, handle), nullptr) << "a handle of a set that went finds nothing";
  rec.bindWord = 0x17;
  EXPECT_EQ(psqBindDefaultMC(psq_, &rec, 0), 0u);
  EXPECT_EQ(rec.mgmtClass, nullptr);
  EXPECT_EQ(rec.classId, 0u);
  // From 0x17 only 0x10 is left: with no class to bind, the verdict bits become 0 and the bits
  // above them stay.
  EXPECT_EQ(rec.bindWord, 0x10u);
}

TEST_F(Psq, PrintsTheSetUnderPolicy) {
  ASSERT_EQ(traceInit(), 0);
  // The trace is opened under its Windows name but read back through the host path, so both must
  // lead to the same file.
  std::string path = hostLinuxPath("C:\\") + "/policy.trc";
  ASSERT_EQ(traceOpenFile("C:\\policy.trc"), 0);
  // Clears the other flags first, so the output holds what the policy flag alone brings out.
  std::memset(traceFlags, 0, sizeof traceFlags);
  traceFlags[TR_POLICY] = 1;
  srv_.blocks = {threeClasses()};
  ASSERT_EQ(query(), 0);
  // Closed before the file is read, so that the output is complete on disk.
  traceClose();
  traceTerm();
  const std::string out = orva::test::readFile(path);
  // Each text is searched for on its own; their order in the trace is not checked. The count of 3
  // classes leaves out the default copy, and BIG shows how fields print whose items were not sent.
  for (const char* want : {"Policy set for node NODE1", "Policy domain STANDARD, set ACTIVE",
                           "default class STANDARD (id 1), grace-period class id 99, values 30 60, 3 classes",
                           "Class BIG (id 3): ; technique Not supported - old server, value 0, flag No, <NULL>",
                           "Backup copy group STANDARD (id 31): 0 0 0 0 50, serialization Dynamic, mode Modified, "
                           "destination BACKUPPOOL",
                           "Archive copy group STANDARD (id 22): 0 365, serialization Dynamic, mode Absolute",
                           "Directory management class: BIG"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

}  // namespace
