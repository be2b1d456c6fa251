// The server's option set: records as they arrive, the override rules,
// include/exclude statements from the server and the query's results.
#include "srvopt.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "hostfixture.h"
#include "orva/host.h"
#include "inclexcl.h"
#include "optblock.h"
#include "optfile.h"
#include "optquery.h"
#include "optvalues.h"
#include "srvseam.h"
#include "trace.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One record: u16 length with the 5 header bytes, u16 id, u8 force, text.
Bytes record(uint16_t id, const std::string& text, uint8_t force = 0) {
  const size_t n = text.size() + SRV_OPT_RECORD_HEADER;
  // The length counts the header, so "YES" gives n = 8 and starts the record 00 08. Just the low
  // 16 bits of n are written, which limits the text to 65,530 bytes.
  Bytes b = {(uint8_t)(n >> 8), (uint8_t)n, (uint8_t)(id >> 8), (uint8_t)id, force};
  b.insert(b.end(), text.begin(), text.end());
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Scripts one exchange: queryRc answers the send, blocks are handed out one per answer call, and
// endRc is returned once they are used up.
struct FakeServer {
  int queryRc = 0;
  std::vector<Bytes> blocks;
  int endRc = 0;
  int codePage = SRV_CP_ASCII;
  int queries = 0;
  size_t next = 0;
};
// The seam's entries are plain function pointers and carry no state of their own, so the fakes
// reach the fixture's srv_ through this pointer. They may run only between SetUp and TearDown.
FakeServer* gSrv = nullptr;

int fakeOptQry(sess*) {
  ++gSrv->queries;
  // Rewinding lets a second query in the same test deliver the same blocks again, which the
  // two-session test needs.
  gSrv->next = 0;
  return gSrv->queryRc;
}
int fakeOptResp(sess*, const unsigned char** records, uint16_t* length) {
  if (gSrv->next < gSrv->blocks.size()) {
    // A reference, not a copy: the pointer handed out leads into the vector's own storage and must
    // outlive this call.
    Bytes& b = gSrv->blocks[gSrv->next++];
    *records = b.data();
    *length = (uint16_t)b.size();
    return RC_SRV_DATA_PRESENT;
  }
  return gSrv->endRc;
}
int fakeCodePage(sess*) { return gSrv->codePage; }
// The server's code page stands in with '#' for '*'.
void fakeConvert(int cp, void* buffer, size_t length) {
  // ASCII text stays untouched, so a '#' that became '*' proves that the conversion ran with the
  // session's code page.
  if (cp != SRV_CP_EBCDIC) return;
  char* t = static_cast<char*>(buffer);
  for (size_t i = 0; i < length; ++i)
    if (t[i] == '#') t[i] = '*';
}

class SrvOpt : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // Copied before srvOptInstall fills the shared slots, so that TearDown can put back what was
    // there.
    savedOps_ = *optGetForeignOps();
    inclExclInstall();
    srvOptInstall();
    obj_ = new_OptionObject(ctCLBackup, nullptr);
    ASSERT_NE(obj_, nullptr);
    // Borrowed from obj_, so it must not be used once TearDown has deleted the object.
    b_ = obj_->options;
    // optSendQuery takes only a session; it applies the records to the current option object,
    // which therefore has to be this one.
    optSetProcessOptionObject(obj_);
    gSrv = &srv_;
    // Entries are matched by position with the members of optSrvSeam. The null ones keep the
    // seam's defaults.
    optSrvSeam seam{fakeOptQry, fakeOptResp, nullptr, nullptr, fakeCodePage, nullptr, nullptr, fakeConvert};
    optSrvSeamInstall(&seam);
  }
  void TearDown() override {
    // The fakes are taken out before gSrv is cleared below, since they dereference it without a
    // check.
    optSrvSeamInstall(nullptr);
    // Detached before the deletion, or the current option object would point at freed memory.
    optSetProcessOptionObject(nullptr);
    delete_OptionObject(obj_);
    *optGetForeignOps() = savedOps_;
    // The trace test sets a flag and leaves it on; clearing the flags here keeps tracing out of
    // later tests.
    std::memset(traceFlags, 0, sizeof traceFlags);
    gSrv = nullptr;
    HostTest::TearDown();
  }
  int apply(uint16_t id, const char* value, int force = 0) { return optApplyServerOption(obj_, id, value, force); }
  int user(const char* line) { return optProcessLine(obj_, line, 1, OPT_SRC_FILE); }
  uint8_t source(uint16_t id) {
    // A preset marker, so that a query that writes nothing does not pass for a source of zero.
    uint8_t s = 0xEE;
    optGetSourceFlags(obj_, id, &s);
    return s;
  }
  int applyBlock(const Bytes& b) { return optApplyServerRecords(obj_, SRV_CP_ASCII, b.data(), b.size()); }
  static int count(const inclExclStmt* s) {
    int n = 0;
    for (; s; s = s->next) ++n;
    return n;
  }
  std::vector<std::string> domains() const {
    std::vector<std::string> out;
    for (const optListNode* n = b_->domainList; n; n = n->next) out.push_back(n->data);
    return out;
  }

  FakeServer srv_;
  optForeignOps savedOps_;
  optionObject* obj_ = nullptr;
  optionBlock* b_ = nullptr;
};

// The bytes of a record: big-endian length (header included) and id, the
// force byte, the text without terminator.
TEST_F(SrvOpt, RecordsAsLaidOut) {
  // The first length is 5 + 3 = 8 and id 0x0095 is 149; the second is 5 + 4 = 9 and id 0x0179 is
  // 377. Spelled out by hand, so that a mistake in record() cannot hide one in the reader.
  const Bytes block = {0x00, 0x08, 0x00, 0x95, 0x00, 'Y', 'E', 'S',        // COMPRESSION YES
                       0x00, 0x09, 0x01, 0x79, 0x01, '4', '0', '9', '6'};  // TXNBYTELIMIT 4096, forced
  EXPECT_EQ(applyBlock(block), 2);
  EXPECT_EQ(b_->compression, 1);
  EXPECT_EQ(source(OPT_COMPRESSION), OPT_SRC_SERVER);
  // The option's value counts units of 1024 bytes: 4096 is stored as 4,194,304.
  EXPECT_EQ(b_->maxTxnByteLimit, 4096u * 1024u);
  EXPECT_EQ(source(OPT_TXNBYTELIMIT), OPT_SRC_SRVFRCE);
  // Starts at neither 0 nor 1, so the first check holds only if the call really writes the flag.
  int forced = -1;
  EXPECT_EQ(optIsServerForced(obj_, OPT_TXNBYTELIMIT, &forced), 0);
  EXPECT_EQ(forced, 1);
  EXPECT_EQ(optIsServerForced(obj_, OPT_COMPRESSION, &forced), 0);
  EXPECT_EQ(forced, 0);
  EXPECT_EQ(optIsServerForced(obj_, 999, &forced), 400);
  EXPECT_EQ(optIsServerForced(nullptr, OPT_COMPRESSION, &forced), 109);
}

// Who wins: a value the user set stays unless the server forces it; an
// option the server may not set is refused either way; the additive ones
// are always taken.
TEST_F(SrvOpt, OverrideRules) {
  struct Case {
    const char* what;
    const char* userLine;  // set in the options file first, or null
    uint16_t id;
    const char* value;
    int force;
    int rc;
    uint8_t sourceAfter;
  } cases[] = {
      {"default replaced", nullptr, OPT_COMPRESSION, "yes", 0, 0, OPT_SRC_SERVER},
      {"file value kept", "COMPRESSION no", OPT_COMPRESSION, "yes", 0, RC_OPT_USER_VALUE_KEPT, OPT_SRC_FILE},
      {"file value forced", "COMPRESSION no", OPT_COMPRESSION, "yes", 1, 0, OPT_SRC_FILE | OPT_SRC_SRVFRCE},
      {"not the server's", nullptr, OPT_TCPPORT, "1600", 0, RC_OPT_SERVER_NOT_ALLOWED, OPT_SRC_DEFAULT},
      {"not the server's, forced", nullptr, OPT_TCPPORT, "1600", 1, RC_OPT_SERVER_NOT_ALLOWED, OPT_SRC_DEFAULT},
      {"additive over the user's", "QUIET", OPT_VERBOSE, "", 0, 0, OPT_SRC_SERVER},
      {"a bad value", nullptr, OPT_COMPRESSION, "maybe", 0, 400, OPT_SRC_DEFAULT},
      {"no name row", nullptr, 998, "x", 0, 400, OPT_SRC_DEFAULT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    optSetDefaults(obj_, 0);
    // All rows share one object. If "file value forced" left its source bits behind, the later "a
    // bad value" row would not find COMPRESSION at its default source.
    std::memset(obj_->priv->sourceFlags, 0, OPT_MAX_ID);
    if (c.userLine) {
      ASSERT_EQ(user(c.userLine), 0);
    }
    const int before = b_->compression;
    EXPECT_EQ(apply(c.id, c.value, c.force), c.rc);
    // The flags cleared above cover ids below OPT_MAX_ID, so the source is compared for those
    // only.
    if (c.id < OPT_MAX_ID) {
      EXPECT_EQ(source(c.id), c.sourceAfter);
    }
    if (c.id == OPT_COMPRESSION) {
      // A refused value, whether kept out by the user's or unreadable like "maybe", must leave the
      // field exactly as it was.
      EXPECT_EQ(b_->compression, c.rc == 0 ? 1 : before);
    }
    if (c.id == OPT_TCPPORT) {
      EXPECT_EQ(b_->tcpPortNum, 1500);
    }
    if (c.id == OPT_VERBOSE) {
      // VERBOSE has to take effect although the user's line said QUIET: additive options skip the
      // user-value rule, even without force.
      EXPECT_EQ(b_->msgMode, 4);
    }
  }
  EXPECT_EQ(apply(OPT_COMPRESSION, "yes", 0) , 0);
  EXPECT_EQ(optApplyServerOption(nullptr, OPT_COMPRESSION, "yes", 0), 109);
}

TEST_F(SrvOpt, DomainNamesAreAddedToTheUsers) {
  ASSERT_EQ(user("DOMAIN c:"), 0);
  ASSERT_EQ(apply(OPT_DOMAIN, "d:"), 0);
  const std::vector<std::string> d = domains();
  // The server's name goes behind the user's. The two are stored in different forms, the user's c:
  // as a name holding c$ and the server's as D:, and the option's source ends up with both bits.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_NE(d[0].find("c$"), std::string::npos) << d[0];
  EXPECT_EQ(d[1], "D:");
  EXPECT_EQ(source(OPT_DOMAIN), OPT_SRC_FILE | OPT_SRC_SERVER);
}

TEST_F(SrvOpt, InclExclRecordsBecomeTheirStatements) {
  struct Case {
    const char* text;
    uint16_t id;
    const char* rest;
  } cases[] = {
      {"EXCLUDE c:\\temp\\*", OPT_EXCLUDE, "c:\\temp\\*"},
      {"  exclude.dir   c:\\x", OPT_EXCLUDE_DIR, "c:\\x"},
      {"INCLUDE.ENCRYPTION c:\\s\\* ", OPT_INCLUDE_ENCRYPTION, "c:\\s\\* "},
      {"NODENAME EVIL", 0, nullptr},
      {"DOMAIN c:", 0, nullptr},
      {"", 0, nullptr},
      {"EXCLUDEXX c:\\x", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The conversion rewrites its text in place, so each row needs a writable copy.
    char text[128];
    std::snprintf(text, sizeof text, "%s", c.text);
    // The first word is matched whole and without regard to case: exclude.dir is found, EXCLUDEXX
    // is not. Blanks before the word and between word and rest are dropped, while the trailing
    // blank of the INCLUDE.ENCRYPTION row stays.
    EXPECT_EQ(ConvertInclExcl(OPT_INCLEXCL, text), c.id);
    if (c.rest) {
      EXPECT_STREQ(text, c.rest);
    }
  }
  char other[] = "YES";
  EXPECT_EQ(ConvertInclExcl(OPT_COMPRESSION, other), OPT_COMPRESSION);
  EXPECT_STREQ(other, "YES");

  // Through the records: the statement is the server's; NODENAME is not
  // taken as an include/exclude statement.
  EXPECT_EQ(applyBlock(cat({record(OPT_INCLEXCL, "EXCLUDE c:\\temp\\*"), record(OPT_INCLEXCL, "NODENAME EVIL")})), 1);
  ASSERT_EQ(count(b_->fileInExList), 1);
  EXPECT_EQ(b_->fileInExList->source, OPT_SRC_SERVER);
  EXPECT_STREQ(b_->fileInExList->rawForm, "C:\\TEMP\\*");
  EXPECT_STRNE(b_->machineName, "EVIL");
}

// The next session's query replaces the server's statements instead of
// adding to them; the user's stay.
TEST_F(SrvOpt, AServerExcludeIsReplacedByTheNextQuery) {
  ASSERT_EQ(user("EXCLUDE c:\\mine\\*"), 0);
  srv_.blocks = {cat({record(OPT_INCLEXCL, "EXCLUDE c:\\temp\\*"), record(OPT_COMPRESSION, "yes")})};
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE(session);
    // Removal goes by source: the mask names both server bits so that forced statements go too,
    // while the user's line from the file stays. In the first pass there is nothing to remove, and
    // that must also return 0.
    ASSERT_EQ(obj_->optRemoveInclExclBySource(obj_, OPT_SRC_SERVER | OPT_SRC_SRVFRCE), 0);
    EXPECT_EQ(optSendQuery(nullptr), 0);
    // Two in both passes, with the server's statement ahead of the user's; a third would mean that
    // the first session's statement was still there.
    ASSERT_EQ(count(b_->fileInExList), 2);
    EXPECT_STREQ(b_->fileInExList->rawForm, "C:\\TEMP\\*");
    EXPECT_STREQ(b_->fileInExList->next->rawForm, "C:\\MINE\\*");
  }
  EXPECT_EQ(srv_.queries, 2);
}

TEST_F(SrvOpt, QueryResults) {
  srv_.codePage = SRV_CP_EBCDIC;
  // Two blocks instead of one, so the query has to keep asking for answers after the first.
  srv_.blocks = {record(OPT_INCLEXCL, "EXCLUDE c:\\temp\\#"), record(OPT_COMPRESSION, "yes")};
  EXPECT_EQ(optSendQuery(nullptr), 0);
  EXPECT_EQ(srv_.next, 2u) << "every block read";
  ASSERT_EQ(count(b_->fileInExList), 1);
  EXPECT_STREQ(b_->fileInExList->rawForm, "C:\\TEMP\\*") << "converted from the server's code page";
  EXPECT_EQ(b_->compression, 1);

  // reads is the number of blocks taken. The end code arrives only after both, so those rows
  // expect 2; when the send fails with -50, no answer may be asked for and it stays 0.
  struct Case {
    const char* what;
    int queryRc, endRc, rc, reads;
  } cases[] = {
      {"no option set", 0, 2, 2, 2},
      {"another reason", 0, 9, 9, 2},
      {"out of sequence", 0, 136, 136, 2},
      {"query not sent", -50, 0, -50, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    srv_.queryRc = c.queryRc;
    srv_.endRc = c.endRc;
    srv_.next = 0;
    EXPECT_EQ(optSendQuery(nullptr), c.rc);
    EXPECT_EQ(srv_.next, (size_t)c.reads);
  }
}

// Record lengths come from the server: one that is too short or reaches
// past its block ends that block; a text too long for its buffer is
// skipped and the next record read.
TEST_F(SrvOpt, RecordsThatDoNotFit) {
  // A bad length ends the block, because it is the only way to the next record: in the first two
  // rows the good COMPRESSION record behind it is never reached. Text that is too long or holds a
  // NUL has a usable length, so only that record is lost. The NUL row passes its size, 6, because
  // the string would otherwise end at the NUL.
  struct Case {
    const char* what;
    Bytes block;
    int applied;
    int compression;
  } cases[] = {
      {"length 0", cat({Bytes{0, 0, 0, 0x95, 0}, record(OPT_COMPRESSION, "yes")}), 0, 0},
      {"length below the header", cat({Bytes{0, 4, 0, 0x95, 0}, record(OPT_COMPRESSION, "yes")}), 0, 0},
      {"past the block", cat({record(OPT_COMPRESSION, "yes"), Bytes{0, 40, 0, 0x95, 0, 'n', 'o'}}), 1, 1},
      {"a header cut short", cat({record(OPT_COMPRESSION, "yes"), Bytes{0, 9, 0}}), 1, 1},
      {"text too long", cat({record(OPT_SUBFILECACHEPATH, std::string(1024, 'p')), record(OPT_COMPRESSION, "yes")}), 1,
       1},
      {"a NUL in the text", cat({record(OPT_DOMAIN, std::string("c:\0 d:", 6)), record(OPT_COMPRESSION, "yes")}), 1, 1},
      {"longest text that fits",
       cat({record(OPT_SUBFILECACHEPATH, "c:\\" + std::string(1020, 'p')), record(OPT_COMPRESSION, "yes")}), 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    optSetDefaults(obj_, 0);
    EXPECT_EQ(applyBlock(c.block), c.applied);
    EXPECT_EQ(b_->compression, c.compression);
    // Holds for "longest text that fits" too: 3 + 1020 characters and the terminator fill the
    // 1024-byte text buffer exactly, but with the option name in front the value no longer fits
    // the 1024-byte line. Only COMPRESSION is counted.
    EXPECT_STREQ(b_->subfileCachePath, "");
  }
}

TEST_F(SrvOpt, SecretsStayOutOfTheTrace) {
  ASSERT_EQ(traceInit(), 0);
  std::string path = hostLinuxPath("C:\\") + "/srvopt.trc";
  ASSERT_EQ(traceOpenFile("C:\\srvopt.trc"), 0);
  traceFlags[TR_CONFIG] = 1;
  applyBlock(cat({record(OPT_PASSWORD, "SECRETPW"), record(OPT_COMPRESSION, "yes")}));
  // Closed before the file is read back, so that everything traced is in it.
  traceClose();
  traceTerm();
  const std::string out = orva::test::readFile(path);
  EXPECT_EQ(out.find("SECRETPW"), std::string::npos) << out;
  // These two checks show that the calls were traced at all; an empty file would pass the search
  // for the password. Only the password's value is masked, the harmless "yes" stays readable.
  EXPECT_NE(out.find("calling optApplyServerOption(): item(302) string(********) force(0)"), std::string::npos)
      << out;
  EXPECT_NE(out.find("apply server option: rc(0) item(149) string(yes) force(0)"), std::string::npos) << out;
}

}  // namespace
