// The option manager: creation by client type, the kept options-file name,
// reading the client options file with the reporter and the after-read
// hook, the catalogue start, and the views the catalogue and the
// operating-system layer take of the process option object.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>
#include "engseams.h"
#include "hostfixture.h"
#include "orva/host.h"
#include "nlcat.h"
#include "nloptview.h"
#include "nlsstr.h"
#include "optblock.h"
#include "optfile.h"
#include "optmgr.h"
#include "orvawin.h"
#include "osinfo.h"

#ifndef ORVA_BIN_DIR
#error ORVA_BIN_DIR must name the directory of the compiled repository
#endif

namespace {

// Drives the manager against real options files in a work folder and checks what reaches the
// option block, the reporter and the after-read hook. The reporter and the hook append to two
// global lists, which SetUp empties. The fixture owns the manager that makeManager creates, and
// TearDown frees its option object first and then the manager. A test that frees them itself must
// set mgr_ to null.
struct Reported {
  std::string word, line, path;
  int lineNumber;
  int rc;
};
std::vector<Reported> gReports;
std::vector<optionObject*> gAfterRead;

void reporter(optErrObj* err) {
  // The texts are copied into strings because the manager frees the record as soon as the reporter
  // returns.
  gReports.push_back({err->optionWord, err->lineText, err->filePath, err->lineNumber, err->resultCode});
}
void afterRead(optionObject* obj) { gAfterRead.push_back(obj); }

class OptMgr : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // Values from the surrounding environment could lead the file search away from the work
    // folder.
    for (const char* v : {"BXM_DIR", "BXM_CONFIG", "BXM_LOG"}) SetEnvironmentVariableA(v, nullptr);
    setenv("ORVA_COMPUTERNAME", "NODE1", 1);
    // A copy of the operations themselves, which TearDown writes back for the tests that follow.
    savedOps_ = *optGetForeignOps();
    engSeamsReset();
    gReports.clear();
    gAfterRead.clear();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The current directory belongs to the whole process, so it is remembered here and restored in
    // TearDown.
    oldCwd_ = cwd;
    ASSERT_TRUE(CreateDirectoryA(work_.c_str(), nullptr));
    workDir_ = hostLinuxPath(work_);
    ASSERT_TRUE(SetCurrentDirectoryA(work_.c_str()));
  }
  void TearDown() override {
    if (mgr_) {
      // The option object goes first, because its pointer is read from data inside the manager's
      // own allocation.
      optMgrFreeOptions(mgr_->data->options);
      delete_OptMgrObj(mgr_);
    }
    // Freeing the object must also withdraw it as the process option object, otherwise the next
    // test would start with a dangling one.
    EXPECT_EQ(optGetProcessOptionObject(), nullptr);
    EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
    for (const char* v : {"BXM_DIR", "BXM_CONFIG", "BXM_LOG"}) SetEnvironmentVariableA(v, nullptr);
    unsetenv("ORVA_COMPUTERNAME");
    *optGetForeignOps() = savedOps_;
    HostTest::TearDown();
  }
  // Writes a file in the work folder; its Windows name.
  std::string write(const std::string& name, const std::string& text) {
    // The file is written under its Linux path, while the caller gets the Windows name that the
    // options code uses.
    std::string p = workDir_ + "/" + name;
    FILE* f = std::fopen(p.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
      std::fputs(text.c_str(), f);
      std::fclose(f);
    }
    return work_ + "\\" + name;
  }
  void makeManager(int type = ctCLBackup) {
    mgr_ = new_OptMgrObj(type, afterRead, reporter);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_NE(mgr_, nullptr);
    obj_ = mgr_->data->options;
  }

  optMgr* mgr_ = nullptr;
  optionObject* obj_ = nullptr;
  std::string work_ = "C:\\work";  // Windows name; the current directory
  std::string workDir_;             // its Linux path
  std::string oldCwd_;
  optForeignOps savedOps_{};
};

TEST_F(OptMgr, ErrorRecord) {
  optErrObj* err = new_OptErrObj();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->new_OptErrObj, &new_OptErrObj);
  EXPECT_EQ(err->optErrFree, &optErrFree);
  EXPECT_EQ(err->optErrReset, &optErrReset);
  EXPECT_EQ(err->optErrNoOp, &optErrNoOp);
  EXPECT_STREQ(err->optionWord, "");
  EXPECT_EQ(err->lineNumber, 0);
  std::strcpy(err->optionWord, "WORD");
  std::strcpy(err->lineText, "WORD value");
  std::strcpy(err->filePath, "c:\\x.opt");
  err->lineNumber = 7;
  err->resultCode = 400;
  err->optErrNoOp(err);
  EXPECT_EQ(err->lineNumber, 7);
  err->optErrReset(err);
  EXPECT_STREQ(err->optionWord, "");
  EXPECT_STREQ(err->lineText, "");
  EXPECT_STREQ(err->filePath, "");
  EXPECT_EQ(err->lineNumber, 0);
  EXPECT_EQ(err->resultCode, 0);
  // The reset clears the pointers and fills them again, which the call through the slot on the
  // next line relies on.
  EXPECT_EQ(err->optErrFree, &optErrFree);
  err->optErrFree(err);
}

TEST_F(OptMgr, CreatedForClientTypesZeroToEight) {
  // -1 and 9 lie just outside the accepted range of 0 to 8.
  for (int bad : {-1, 9, 1000}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(new_OptMgrObj(bad, afterRead, reporter), nullptr);
    EXPECT_EQ(optGetProcessOptionObject(), nullptr) << "nothing published";
  }
  for (int type = 0; type <= 8; ++type) {
    SCOPED_TRACE(type);
    // A null after-read hook is allowed; the manager tests for it before calling.
    optMgr* m = new_OptMgrObj(type, nullptr, reporter);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->optMgrGetClientType(m), type);
    optionObject* o = m->data->options;
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(optGetProcessOptionObject(), o);
    int ct = -1;
    ASSERT_EQ(o->optGetClientType(o, &ct), 0);
    EXPECT_EQ(ct, type);
    EXPECT_NE(o->optReadOptionFile, nullptr) << "the readers are in the object's slots";
    EXPECT_STREQ(o->options->language, "bxcameng.txt") << "files located";
    // The data starts at the first byte behind the manager, within the same allocation.
    EXPECT_EQ(m->data, reinterpret_cast<optMgrData*>(m + 1));
    // The manager goes; its option object stays until the shut-down frees it.
    delete_OptMgrObj(m);
    EXPECT_EQ(optGetProcessOptionObject(), o);
    EXPECT_EQ(o->options->tcpPortNum, 1500);
    optMgrFreeOptions(o);
    EXPECT_EQ(optGetProcessOptionObject(), nullptr);
  }
}

TEST_F(OptMgr, KeptOptionsFileName) {
  makeManager();
  EXPECT_EQ(mgr_->optMgrGetOptFileName(mgr_), nullptr);
  char name[32] = "c:\\one.opt";
  mgr_->optMgrSetOptFileName(mgr_, name);
  // Overwriting the caller's buffer shows whether the manager kept a copy or only the pointer.
  std::strcpy(name, "changed");
  EXPECT_STREQ(mgr_->optMgrGetOptFileName(mgr_), "c:\\one.opt") << "a copy is kept";
  mgr_->optMgrSetOptFileName(mgr_, "c:\\two.opt");
  EXPECT_STREQ(mgr_->optMgrGetOptFileName(mgr_), "c:\\two.opt");
  for (const char* blank : {"", "   ", " \t "}) {
    // A real name is set first in each pass, so the null afterwards can only come from the blank
    // one.
    mgr_->optMgrSetOptFileName(mgr_, "x");
    mgr_->optMgrSetOptFileName(mgr_, blank);
    EXPECT_EQ(mgr_->optMgrGetOptFileName(mgr_), nullptr);
  }
  mgr_->optMgrSetOptFileName(mgr_, nullptr);
  EXPECT_EQ(mgr_->optMgrGetOptFileName(mgr_), nullptr);
}

TEST_F(OptMgr, MissingFileIsLeftToTheCaller) {
  makeManager();
  EXPECT_EQ(mgr_->optMgrReadUserFile(mgr_, obj_), RC_OPTFILE_NOT_FOUND);
  // A missing file is the one failure that is not reported, yet the hook still runs once.
  EXPECT_TRUE(gReports.empty());
  ASSERT_EQ(gAfterRead.size(), 1u);
  EXPECT_EQ(gAfterRead[0], obj_);
  EXPECT_STREQ(mgr_->optMgrGetOptFileName(mgr_), "bxm.opt") << "the default path that was tried";
}

TEST_F(OptMgr, InvalidLineGoesToTheReporter) {
  // The empty second line counts, so the invalid line is number 3.
  std::string p = write("bad.opt", "TCPPORT 1600\n\ncompression maybe\n");
  SetEnvironmentVariableA("BXM_CONFIG", p.c_str());
  makeManager();
  EXPECT_EQ(mgr_->optMgrReadUserFile(mgr_, obj_), 400);
  ASSERT_EQ(gReports.size(), 1u);
  EXPECT_EQ(gReports[0].lineNumber, 3);
  EXPECT_EQ(gReports[0].line, "compression maybe");
  EXPECT_EQ(gReports[0].word, "COMPRESSION");
  EXPECT_EQ(gReports[0].path, p);
  EXPECT_EQ(gReports[0].rc, 400);
  EXPECT_EQ(gAfterRead.size(), 1u);
  EXPECT_EQ(obj_->options->tcpPortNum, 1600);
  EXPECT_EQ(std::string(mgr_->optMgrGetOptFileName(mgr_)), p);
}

TEST_F(OptMgr, KeptNameIsTheFileRead) {
  // Each file sets a different port, so the port shows which one was read: 1600 for the
  // environment's, 1700 for the kept name, 1800 for the system file.
  std::string env = write("env.opt", "TCPPORT 1600\n");
  std::string kept = write("kept.opt", "TCPPORT 1700\n");
  SetEnvironmentVariableA("BXM_CONFIG", env.c_str());
  makeManager();
  mgr_->optMgrSetOptFileName(mgr_, kept.c_str());
  ASSERT_EQ(mgr_->optMgrReadUserFile(mgr_, obj_), 0);
  EXPECT_EQ(obj_->options->tcpPortNum, 1700);
  EXPECT_TRUE(gReports.empty());
  // The system file never takes the kept name, nor replaces it.
  write("bxm.sys", "SERVERNAME BXMSERV\nTCPPORT 1800\n");
  // For the system kind the path stays empty, so the reader finds bxm.sys in the work folder by
  // its own search.
  ASSERT_EQ(optMgrReadFile(mgr_, obj_, OPT_FILE_SYSTEM), 0);
  EXPECT_EQ(obj_->options->tcpPortNum, 1800);
  EXPECT_EQ(std::string(mgr_->optMgrGetOptFileName(mgr_)), kept);
  EXPECT_EQ(mgr_->optMgrReadSystemFile(mgr_, obj_), 0);
  EXPECT_EQ(obj_->options->tcpPortNum, 1800) << "the start-up step reads nothing";
}

TEST_F(OptMgr, CatalogueStartTakesTheRepositoryDefaults) {
  ASSERT_NE(nlGlobalInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
  struct Term {
    // Runs on every way out of the test, a failed ASSERT included. The string table is filled
    // again after the catalogue has ended, for the tests that follow.
    ~Term() {
      nlGlobalTerm();
      nlStrTableFill();
    }
  } term;
  // The programs' folder, where the compiled repository is, as a drive.
  ASSERT_TRUE(hostMapDrive('Y', ORVA_BIN_DIR));
  // Set before the manager is made, because its creation locates the files, the repository among
  // them.
  SetEnvironmentVariableA("BXM_DIR", "Y:\\");
  SetEnvironmentVariableA("BXM_LOG", work_.c_str());
  makeManager();
  optionBlock* b = obj_->options;
  // Starting from 0 shows that the 1s below were brought in by the catalogue start.
  EXPECT_EQ(b->date_format, 0);
  ASSERT_EQ(mgr_->optMgrStartNls(mgr_), 0);
  EXPECT_EQ(b->date_format, 1);
  EXPECT_EQ(b->time_format, 1);
  EXPECT_EQ(b->number_format, 1);
  // A repository that is not there.
  std::strcpy(b->language, "c:\\nowhere\\bxcameng.txt");
  // The language path is read from the block at each start, so the changed text takes effect
  // without a new manager.
  EXPECT_EQ(mgr_->optMgrStartNls(mgr_), NL_RC_OPEN_REPOS);
}

TEST_F(OptMgr, ViewsOfTheProcessOptionObject) {
  // Without a process option object processView returns null, so a provider left registered by an
  // earlier test makes no difference.
  EXPECT_EQ(nlGetOptView(), nullptr) << "no process option object yet";
  makeManager(ctGUISched);
  optionBlock* b = obj_->options;
  std::strcpy(b->schedLogName, "c:\\sched.log");
  b->errorLogRetDays = 7;
  nlOptView* v = nlGetOptView();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->clitype, ctGUISched);
  EXPECT_STREQ(v->schedLogName, "c:\\sched.log");
  EXPECT_STREQ(v->error_log, b->error_log);
  EXPECT_EQ(v->errorLogRetDays, 7);
  // What the catalogue writes into the view reaches the block.
  v->time_format = 4;
  // The write-back happens on this second call: 4 differs from the value handed out, so it is
  // copied to the block.
  nlGetOptView();
  EXPECT_EQ(b->time_format, 4);
  // And a block value set since wins over an untouched view.
  b->time_format = 2;
  // The view still holds the 4 it was handed, so nothing is written back and the block's 2 is read
  // into it.
  EXPECT_EQ(nlGetOptView()->time_format, 2);

  osOptView os;
  ASSERT_EQ(psGetOsOptView(&os), 1);
  // Addresses are compared, not values: the view must point at the block's own field.
  EXPECT_EQ(os.replace, &b->replace);
  EXPECT_EQ(*os.clitype, ctGUISched);
  *os.bRunAsService = 1;
  EXPECT_EQ(b->bRunAsService, 1);

  // Freed while the manager still exists: the providers stay registered and must now answer null
  // and 0.
  optMgrFreeOptions(obj_);
  EXPECT_EQ(nlGetOptView(), nullptr);
  EXPECT_EQ(psGetOsOptView(&os), 0);
  delete_OptMgrObj(mgr_);
  // Keeps TearDown from freeing both a second time.
  mgr_ = nullptr;
}

}  // namespace
