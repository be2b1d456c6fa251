#include <gtest/gtest.h>
#include <string>
#include "ctobj.h"
#include "fiotest.h"
#include "fsinfo.h"

namespace {

using fiotest::FakeServer;
using fiotest::ServerFs;

ServerFs fs(const std::string& name, uint32_t id, uint8_t drive, uint8_t delimiter = '\\') {
  ServerFs s;
  s.name = name;
  s.fsID = id;
  s.type = "NTFS";
  s.info = {0, 0, 0, 0, 0, 0, 0, drive};
  s.delimiter = delimiter;
  s.date1 = {{0x07, 0xD0}, 1, 2, 3, 4, 5};
  return s;
}

class ServerTable : public fiotest::FioTest {
 protected:
  void SetUp() override {
    FioTest::SetUp();
    server_.install();
    t_ = ctSrvCreate("NODE1");
    ASSERT_NE(t_, nullptr);
  }
  void TearDown() override {
    ctSrvDestroy(t_);
    FioTest::TearDown();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (serverFsEntry* e = t_->srv->ctSrvNext(t_, nullptr); e; e = t_->srv->ctSrvNext(t_, e)) out.push_back(e->name);
    return out;
  }
  FakeServer server_;
  ctObject* t_ = nullptr;
};

TEST_F(ServerTable, LoadKeepsServerOrderAndSkipsOtherPlatforms) {
  server_.spaces = {fs("\\\\host\\c$", 1, 3), fs("/home", 2, 0, '/'), fs("DATA", 3, 4), fs("SYSTEM OBJECT", 4, 0),
                    fs("\\\\srv\\pub", 5, 0, 0)};
  ASSERT_EQ(t_->srv->ctSrvLoad(nullptr, t_), 0);
  EXPECT_EQ(server_.calls.front(), "FSQry NODE1 *");
  EXPECT_EQ(names(), (std::vector<std::string>{"\\\\host\\c$", "DATA", "SYSTEM OBJECT", "\\\\srv\\pub"}));
  EXPECT_EQ(t_->srv->ctSrvCount(t_), 4);
  struct Case {
    const char* name;
    const char* local;
    const char* drive;
  } cases[] = {{"\\\\host\\c$", "\\\\host\\c$", "C:"}, {"DATA", "D:", "D:"}, {"SYSTEM OBJECT", "SYSTEM OBJECT", "@:"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serverFsEntry* e = t_->srv->ctSrvFind(t_, 0, c.name);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(t_->srv->ctSrvGetLocalName(t_, e), c.local);
    char drive[4];
    EXPECT_STREQ(t_->srv->ctSrvGetDrive(t_, e, drive), c.drive);
  }
  serverFsEntry* d = t_->srv->ctSrvFind(t_, 3, nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(t_->srv->ctSrvGetName(t_, d), "DATA");
  EXPECT_STREQ(t_->srv->ctSrvGetFsType(t_, d), "NTFS");
  DateTime date = {};
  t_->srv->ctSrvGetDate1(&date, t_, d);
  EXPECT_EQ(date.mon, 1);
  EXPECT_EQ(date.sec, 5);
  EXPECT_EQ(t_->srv->ctSrvGetFsID(t_, nullptr), 0u);
}

TEST_F(ServerTable, FindIgnoresCaseSortIsBytewise) {
  server_.spaces = {fs("b", 1, 0), fs("C", 2, 0), fs("a", 3, 0), fs("\\\\h\\X$", 4, 0)};
  ASSERT_EQ(t_->srv->ctSrvLoad(nullptr, t_), 0);
  serverFsEntry* e = t_->srv->ctSrvFind(t_, 0, "\\\\H\\x$");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->fsID, 4u);
  EXPECT_EQ(t_->srv->ctSrvFind(t_, 0, nullptr), nullptr);
  EXPECT_TRUE(fiotest::logged("neither an fsID nor a name"));
  serverFsEntry** sorted = t_->srv->ctSrvSortedEntries(t_);
  ASSERT_NE(sorted, nullptr);
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) order.push_back(sorted[i]->name);
  BXM_FREE(sorted);
  EXPECT_EQ(order, (std::vector<std::string>{"C", "\\\\h\\X$", "a", "b"}));
}

TEST_F(ServerTable, EmptyNodeAndLongNames) {
  ASSERT_EQ(t_->srv->ctSrvLoad(nullptr, t_), 0);
  EXPECT_EQ(t_->srv->ctSrvCount(t_), 0);
  EXPECT_EQ(t_->srv->ctSrvSortedEntries(t_), nullptr);
  EXPECT_EQ(t_->srv->ctSrvFind(t_, 1, nullptr), nullptr);
  server_.spaces = {fs("\\\\" + std::string(1028, 'n'), 9, 0)};
  ASSERT_EQ(t_->srv->ctSrvLoad(nullptr, t_), 0);
  serverFsEntry* e = t_->srv->ctSrvNext(t_, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::strlen(e->name), (size_t)CT_NAME_MAX);
}

// A failed load leaves nothing behind and says why.
TEST_F(ServerTable, FailedLoadClearsTheTable) {
  server_.spaces = {fs("A", 1, 1), fs("B", 2, 2)};
  ASSERT_EQ(t_->srv->ctSrvLoad(nullptr, t_), 0);
  ASSERT_EQ(t_->srv->ctSrvCount(t_), 2);
  server_.respError = 136;
  EXPECT_EQ(t_->srv->ctSrvLoad(nullptr, t_), 136);
  EXPECT_EQ(t_->srv->ctSrvCount(t_), 0);
  EXPECT_TRUE(fiotest::logged("rc = 136"));
  server_.respError = 0;
  server_.qryResult = 58;
  EXPECT_EQ(t_->srv->ctSrvLoad(nullptr, t_), 58);
  EXPECT_TRUE(fiotest::logged("could not be sent"));
}

TEST_F(ServerTable, ClearRenewsThePoolAndNodeNameChanges) {
  server_.spaces = {fs("A", 1, 1)};
  ASSERT_EQ(t_->srv->ctSrvLoad(nullptr, t_), 0);
  ASSERT_EQ(t_->srv->ctSrvClear(t_), 0);
  EXPECT_EQ(t_->srv->ctSrvCount(t_), 0);
  ASSERT_EQ(ctSrvSetNodeName(t_, "OTHER"), 0);
  ASSERT_EQ(t_->srv->ctSrvLoad(nullptr, t_), 0);
  EXPECT_EQ(server_.calls[server_.count("") - 3], "FSQry OTHER *");
  EXPECT_EQ(t_->srv->ctSrvCount(t_), 1);
}

}  // namespace
