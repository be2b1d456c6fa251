// The options-file document: real options files in, exact file bytes out.
#include "optclass.h"
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>
#include "bxmem.h"
#include "engseams.h"
#include "hostfixture.h"
#include "inclexcl.h"
#include "nlsstr.h"
#include "optblock.h"
#include "optfile.h"
#include "optmgr.h"
#include "optnames.h"
#include "optvalues.h"
#include "orva/host.h"
#include "orvawin.h"
#include "srvopt.h"

namespace {

// SetUp and TearDown both clear these, so a value from the surrounding process or from one test
// does not reach the next. The system-file test sets BXM_DIR itself and relies on TearDown to undo
// it.
const char* const kVars[] = {"BXM_DIR", "BXM_CONFIG", "BXM_LOG"};

// Tests work at one of two levels. lines() hands out a DcgUserOptionFile for direct line edits,
// while load() builds a DcgOptionDocument whose settings record is edited and then saved by
// write(). Both levels use C:\work\bxm.opt, and got() reads the result back through the host file
// system, so the comparison does not depend on the code under test.
class OptDocTest : public orva::test::HostTest {
 protected:
  // Order matters here: memory is set up before objects are created, and the foreign operations
  // are saved before the install calls. TearDown undoes this roughly in reverse.
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(bxmemInit(), 0);
    nlStrTableFill();
    for (const char* v : kVars) SetEnvironmentVariableA(v, nullptr);
    setenv("ORVA_COMPUTERNAME", "HOSTPC", 1);
    // A copy by value, not the pointer, because TearDown writes it back through the same pointer
    // to restore the state from before the three installs.
    savedOps_ = *optGetForeignOps();
    optValueSeamsReset();
    engSeamsReset();
    optFileInstall();
    inclExclInstall();
    srvOptInstall();
    ASSERT_TRUE(CreateDirectoryA("C:\\work", nullptr));
    // put() and got() use plain host file calls, so they need the host path behind C:\work, while
    // the code under test is given the Windows form.
    workDir_ = hostLinuxPath("C:\\work");
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\work"));
    // A backup client's options: every option of the walk applies to it.
    given_ = new_OptionObject(ctCLBackup, nullptr);
    ASSERT_NE(given_, nullptr);
    err_ = new_OptErrObj();
    ASSERT_NE(err_, nullptr);
  }
  // The line list goes before fileObj_ and the document before given_, because each was
  // constructed with that option object. All of them go before bxmemTerm(). Tests that never load
  // arrive here with doc_ and settings_ still null.
  void TearDown() override {
    file_.reset();
    delete_OptionObject(fileObj_);
    fileObj_ = nullptr;
    delete doc_;
    cgFreeSettings(settings_);
    optErrFree(err_);
    delete_OptionObject(given_);
    for (const char* v : kVars) SetEnvironmentVariableA(v, nullptr);
    unsetenv("ORVA_COMPUTERNAME");
    *optGetForeignOps() = savedOps_;
    optValueSeamsReset();
    engSeamsReset();
    hostFaultClear();
    bxmemTerm();
    HostTest::TearDown();
  }
  // Binary mode and an explicit size keep CR LF ends and embedded NUL bytes exactly as given. An
  // existing file is replaced, which lets a test change the file under a document that is already
  // open.
  void put(const std::string& text, const char* name = "bxm.opt") {
    FILE* f = std::fopen((workDir_ + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::string got(const char* name = "bxm.opt") { return orva::test::readFile(workDir_ + "/" + name); }
  // A document over C:\work\bxm.opt and its settings.
  void load(const std::string& text, int follow = 0) {
    // The file and its path in given_ must be in place before the document is created and read.
    // The fixture then holds doc_ and settings_. A second call overwrites both pointers, so a test
    // that loads again has to free them first.
    put(text);
    std::strcpy(given_->options->ds_config, "C:\\work\\bxm.opt");
    doc_ = new_DcgOptionDocument(0, given_, follow);
    ASSERT_NE(doc_, nullptr);
    settings_ = doc_->cgReadSettings(err_);
    // A failed ASSERT only returns from load(), not from the test, which is why callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_NE(settings_, nullptr) << "rc " << err_->resultCode << " line " << err_->lineText;
  }
  // A line list over the file, read for editing.
  DcgUserOptionFile* lines(const std::string& text) {
    put(text);
    // The option object is made on the first call and shared by later ones. The line list is new
    // each time, so a pointer returned by an earlier call is dead after the next.
    if (!fileObj_) fileObj_ = new_OptionObject(ctGUISched, nullptr);
    file_.reset(new DcgUserOptionFile(fileObj_));
    std::strcpy(file_->fileName, "C:\\work\\bxm.opt");
    // EXPECT is used because ASSERT macros need a function returning void. A test therefore
    // carries on with the list even when the read failed.
    EXPECT_EQ(file_->cgRead("r+"), 1);
    return file_.get();
  }
  // Saves the current settings_ through doc_ and returns 1 on success or 0 on failure. Both must
  // come from a load.
  int write() { return doc_->cgWriteSettings(settings_); }

  optForeignOps savedOps_{};
  std::string workDir_;
  optionObject* given_ = nullptr;
  optionObject* fileObj_ = nullptr;
  // Owned here and replaced by each lines() call; tests hold only the raw pointer.
  std::unique_ptr<DcgUserOptionFile> file_;
  optErrObj* err_ = nullptr;
  DcgOptionDocument* doc_ = nullptr;
  DcgOptionSettings* settings_ = nullptr;
};

// A user's file with comments, blank lines, odd spacing, a CR LF line, a
// line longer than any read buffer and no line feed at the end.
std::string userFile() {
  // Twelve lines, counting the blank one, the comments and the last one without a line feed.
  // NODENAME appears twice in different case, and the padded comment is 302 characters long.
  return "* the scheduler's options\n"
         "\n"
         "  SERVERNAME   main\t* production\n"
         "NODENAME first\n"
         "TCPSERVERADDRESS backup.example.com\r\n"
         "  TCPPORT 1500 * the usual port\n"
         "nodename second\n"
         "* " + std::string(300, 'x') + "\n"
         "PASSWORDACCESS GENERATE\n"
         "EXCLUDE \"c:\\temp\\*\"\n"
         "INCLUDE \"c:\\data\\...\\*\" KEEP\n"
         "SCHEDLOGRETENTION 7 S";
}

// ---- the line list ----

TEST_F(OptDocTest, ReadAndWriteGiveTheFileBackByteForByte) {
  const std::string text = userFile();
  DcgUserOptionFile* f = lines(text);
  // Blank lines, comments and the unterminated last line are each kept as a line of the list; that
  // is what makes an exact rewrite possible.
  EXPECT_EQ(f->count, 12);
  EXPECT_EQ(f->cursor, f->head);
  EXPECT_STREQ(f->lastOpenedPath, "C:\\work\\bxm.opt");
  EXPECT_NE(f->file, nullptr) << "the stream stays open until cleared";
  EXPECT_EQ(f->cgWrite(), 1);
  EXPECT_EQ(got(), text);
  // cgWrite closes the stream that cgRead left open, so the member is null again afterwards.
  EXPECT_EQ(f->file, nullptr);
  // A file ending in a line feed keeps exactly one.
  f = lines("QUIET\n\n");
  // Two line feeds give two lines, QUIET and an empty one. The end of the file does not add a
  // third.
  EXPECT_EQ(f->count, 2);
  EXPECT_EQ(f->cgWrite(), 1);
  EXPECT_EQ(got(), "QUIET\n\n");
  // Stray NUL bytes are the user's too.
  const std::string nul("* a\0b\nQUIET\n", 12);
  f = lines(nul);
  // Editing one option must leave the line holding the NUL untouched. QUIET also stays, since the
  // line list does not treat VERBOSE as its opposite; dropping the opposite line happens when a
  // document writes its settings.
  EXPECT_EQ(f->cgSetOption("VERBOSE"), 1);
  EXPECT_EQ(f->cgWrite(), 1);
  EXPECT_EQ(got(), nul + "VERBOSE\n");
}

// For a repeated option the later line is found, here TCPP 1600 rather than TCPPORT 1500, but for
// NODENAME the first. cgSetOption rewrites that same line.
TEST_F(OptDocTest, FindOptionTakesTheLastLineButTheFirstNodeName) {
  DcgUserOptionFile* f = lines("TCPPORT 1500\n* TCPPORT 1\nTCPP 1600\nNODENAME a\nNODEN b\nCOMMMETHOD TCPIP\n");
  int isOption = -1;
  DcgOptionLine* l = f->cgFindOption("tcpport", &isOption);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(isOption, 1);
  EXPECT_STREQ(l->text, "TCPP 1600") << "abbreviations count, comments do not";
  l = f->cgFindOption("NODENAME", &isOption);
  ASSERT_NE(l, nullptr);
  EXPECT_STREQ(l->text, "NODENAME a");
  // A null result has two meanings, told apart by isOption: 0 for a name that is no option, 1 for
  // a known option that has no line in the file.
  EXPECT_EQ(f->cgFindOption("NOSUCHOPTION", &isOption), nullptr);
  EXPECT_EQ(isOption, 0);
  EXPECT_EQ(f->cgFindOption("TCPWINDOWSIZE", &isOption), nullptr);
  EXPECT_EQ(isOption, 1) << "an option without a line";
}

TEST_F(OptDocTest, SetOptionRewritesKeepingIndentAndComment) {
  // rc is the result of cgSetOption alone. want is the whole file after a write, which must
  // succeed even when the edit was refused.
  struct Case {
    const char* name;
    const char* file;
    const char* set;
    int rc;
    const char* want;
  };
  // A name followed by a blank and no value asks for deletion and succeeds even if there is no
  // such line, whereas entirely empty text is refused. Values are checked before the line changes:
  // port 1501 is accepted, 99 is not and leaves 1500 in place. Text with a line feed is refused
  // because it would become two lines in the file.
  const Case cases[] = {
      {"indent and comment kept", "  TCPPORT 1500 * my port\n", "TCPPORT 1501", 1, "  TCPPORT 1501 * my port\n"},
      {"tab indent", "\tTCPPORT 1500\n", "TCPPORT 1501", 1, "\tTCPPORT 1501\n"},
      {"abbreviation rewritten in full", "TCPP 1500\n", "TCPPORT 1501", 1, "TCPPORT 1501\n"},
      {"a quoted star is no comment", "DOMAIN \"c: *\" * two\n", "DOMAIN d:", 1, "DOMAIN d: * two\n"},
      {"CR LF line keeps its end", "TCPPORT 1500\r\nQUIET\r\n", "TCPPORT 1501", 1, "TCPPORT 1501\r\nQUIET\r\n"},
      {"last of two rewritten", "TCPPORT 1500\nTCPPORT 1600\n", "TCPPORT 1700", 1, "TCPPORT 1500\nTCPPORT 1700\n"},
      {"first node name rewritten", "NODENAME a\nNODENAME b\n", "NODENAME c", 1, "NODENAME c\nNODENAME b\n"},
      {"appended when missing", "QUIET\n", "TCPPORT 1501", 1, "QUIET\nTCPPORT 1501\n"},
      {"deletion request", "QUIET\nNODENAME a\n", "NODENAME ", 1, "QUIET\n"},
      {"deletion of nothing", "QUIET\n", "NODENAME ", 1, "QUIET\n"},
      {"trace file deletion", "TRACEFILE c:\\t.txt\nQUIET\n", "TRACEFILE ", 1, "QUIET\n"},
      {"trace flags deletion", "TRACEFLAGS all\n", "TRACEFLAGS ", 1, ""},
      {"value refused by the processor", "TCPPORT 1500\n", "TCPPORT 99", 0, "TCPPORT 1500\n"},
      {"unknown option", "QUIET\n", "NOSUCH 1", 0, "QUIET\n"},
      {"comment text", "QUIET\n", "* TCPPORT 1", 0, "QUIET\n"},
      {"empty text", "QUIET\n", "", 0, "QUIET\n"},
      {"a line feed inside", "QUIET\n", "TCPSERVERADDRESS a\nPOSTSCHEDULECMD x", 0, "QUIET\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewrites the file and builds a new list, so no case sees the edits of the one before.
    DcgUserOptionFile* f = lines(c.file);
    EXPECT_EQ(f->cgSetOption(c.set), c.rc);
    EXPECT_EQ(f->cgWrite(), 1);
    EXPECT_EQ(got(), c.want);
  }
}

TEST_F(OptDocTest, RemoveAndAppend) {
  DcgUserOptionFile* f = lines("QUIET\nDOMAIN c:\n* DOMAIN x:\nDOM d:\nVERBOSE\nDOMAIN e:\n");
  // Removes every DOMAIN line, including the abbreviated DOM d:, but not the commented one, which
  // takes the list from six lines to three.
  f->cgRemoveOption("domain");
  EXPECT_EQ(f->count, 3);
  // The removed DOMAIN e: was the last line, so tail has to move back to VERBOSE; the append below
  // then lands after it.
  EXPECT_STREQ(f->tail->text, "VERBOSE");
  EXPECT_EQ(f->cgAppendLine("DOMAIN ALL-LOCAL"), 1);
  // Only option lines may be appended; a comment or empty text returns 0 and adds nothing.
  EXPECT_EQ(f->cgAppendLine("* comment"), 0);
  EXPECT_EQ(f->cgAppendLine(""), 0);
  EXPECT_EQ(f->cgWrite(), 1);
  EXPECT_EQ(got(), "QUIET\n* DOMAIN x:\nVERBOSE\nDOMAIN ALL-LOCAL\n");
}

TEST_F(OptDocTest, StanzasOfTheSystemFile) {
  DcgUserOptionFile* f = lines("SERVERNAME alpha\n  TCPPORT 1500\nSERVERNAME beta\nTCPPORT 1600\nCOMMMETHOD TCPIP\n");
  // The server name is matched without regard to case, so BETA finds beta.
  DcgOptionLine* s = f->cgFindStanza("BETA");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->text, "SERVERNAME beta");
  DcgOptionLine* o = f->cgFindStanzaOption("alpha", "TCPPORT");
  ASSERT_NE(o, nullptr);
  EXPECT_STREQ(o->text, "  TCPPORT 1500");
  EXPECT_EQ(f->cgFindStanzaOption("alpha", "COMMMETHOD"), nullptr) << "the next stanza's line is not alpha's";
  // An option already in the stanza is rewritten in place and keeps its two-space indent.
  EXPECT_EQ(f->cgSetStanzaOption("alpha", "TCPPORT 1501"), 1);
  // alpha has no COMMMETHOD of its own, so the line is inserted directly below its SERVERNAME
  // line, ahead of TCPPORT. Adding it at the end of the file would put it in beta's stanza.
  EXPECT_EQ(f->cgSetStanzaOption("alpha", "COMMMETHOD NAMEDPIPES"), 1);
  // An unknown server gets a new stanza at the end of the file: a lower-case servername line, an
  // empty line, then the option.
  EXPECT_EQ(f->cgSetStanzaOption("gamma", "TCPPORT 1700"), 1);
  EXPECT_EQ(f->cgAddStanzaLine("beta", "TCPWINDOWSIZE 32"), 1);
  // Port 5 is refused, so beta keeps 1600.
  EXPECT_EQ(f->cgSetStanzaOption("beta", "TCPPORT 5"), 0);
  EXPECT_EQ(f->cgWrite(), 1);
  EXPECT_EQ(got(),
            "SERVERNAME alpha\nCOMMMETHOD NAMEDPIPES\n  TCPPORT 1501\nSERVERNAME beta\nTCPWINDOWSIZE 32\n"
            "TCPPORT 1600\nCOMMMETHOD TCPIP\nservername gamma\n\nTCPPORT 1700\n");
}

TEST_F(OptDocTest, IncludeExcludeBlockIsReplacedWhereItStood) {
  // The test keeps ownership of this list. It is inserted into three different files and freed
  // once at the end, so inserting must not take over its nodes.
  optListNode* list = nullptr;
  ASSERT_EQ(cgListAppend(&list, "EXCLUDE \"x:\\*\""), 1);
  ASSERT_EQ(cgListAppend(&list, "INCLUDE \"y:\\*\""), 1);
  DcgUserOptionFile* f = lines("QUIET\nexclude c:\\a\nTCPPORT 1500\nINCLUDE c:\\b\nEXCLUDE.DIR c:\\d\n");
  // Takes out all three statements, whatever their case and including EXCLUDE.DIR, and returns a
  // position for cgInsertLines. The new block ends up where the first statement stood, between
  // QUIET and TCPPORT, although the old ones were scattered.
  DcgOptionLine* at = f->cgRemoveInclExcl();
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(f->cgInsertLines(at, list), 1);
  EXPECT_EQ(f->cgWrite(), 1);
  EXPECT_EQ(got(), "QUIET\nEXCLUDE \"x:\\*\"\nINCLUDE \"y:\\*\"\nTCPPORT 1500\n");
  // Without statements the lines go to the end; into an empty file too.
  f = lines("QUIET\n");
  // Null means there was nothing to remove, and cgInsertLines reads a null position as the end of
  // the file.
  EXPECT_EQ(f->cgRemoveInclExcl(), nullptr);
  EXPECT_EQ(f->cgInsertLines(nullptr, list), 1);
  EXPECT_EQ(f->cgWrite(), 1);
  EXPECT_EQ(got(), "QUIET\nEXCLUDE \"x:\\*\"\nINCLUDE \"y:\\*\"\n");
  f = lines("");
  EXPECT_EQ(f->count, 0);
  EXPECT_EQ(f->cgInsertLines(f->cgRemoveInclExcl(), list), 1);
  EXPECT_EQ(f->cgWrite(), 1);
  EXPECT_EQ(got(), "EXCLUDE \"x:\\*\"\nINCLUDE \"y:\\*\"\n");
  cgFreeList(list);
}

TEST_F(OptDocTest, AFailedWriteLeavesTheFileAsItWas) {
  DcgUserOptionFile* f = lines("TCPPORT 1500\n");
  ASSERT_EQ(f->cgSetOption("TCPPORT 1501"), 1);
  // The new content goes to a temporary file that is then moved over the real one. Failing the
  // move shows that the original survives and that the temporary file is cleaned up.
  hostFaultSet("MoveFileEx", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(f->cgWrite(), 0);
  EXPECT_EQ(got(), "TCPPORT 1500\n");
  EXPECT_EQ(access((workDir_ + "/bxm.opt.cgw").c_str(), F_OK), -1) << "no temporary file left";
  // This time opening a file fails, before there is anything to move.
  hostFaultSet("_fsopen", ERROR_DISK_FULL, 1);
  EXPECT_EQ(f->cgWrite(), 0);
  EXPECT_EQ(got(), "TCPPORT 1500\n");
  // With no fault pending the same list can be written again: the edit to 1501 was kept in memory
  // through both failures.
  EXPECT_EQ(f->cgWrite(), 1);
  EXPECT_EQ(got(), "TCPPORT 1501\n");
}

TEST_F(OptDocTest, ReadFailsWithoutFileOrMode) {
  DcgUserOptionFile f(given_);
  std::strcpy(f.fileName, "C:\\work\\missing.opt");
  EXPECT_EQ(f.cgRead("r"), 0);
  EXPECT_EQ(f.cgRead(""), 0);
  // Without an option object a read must fail cleanly instead of using the null pointer.
  DcgUserOptionFile none(nullptr);
  EXPECT_EQ(none.cgRead("r"), 0);
}

// ---- reading the settings ----

TEST_F(OptDocTest, SettingsComeFromTheFileWithTheirConversions) {
  // Option text and record values differ in form. Formats are numbered from 1 in the file and from
  // 0 in the record, so DATEFORMAT 3 is read as 2 and TIMEFORMAT 4 as 3. REPLACE ALL fills two
  // fields, and QUIET is read as verbose 0.
  ASSERT_NO_FATAL_FAILURE(load("SERVERNAME main\nNODENAME mynode\nTXNBYTELIMIT 2049\nERRORLOGRETENTION 30 S\n"
       "SCHEDLOGRETENTION N\nDATEFORMAT 3\nTIMEFORMAT 4\nLANGUAGE japanese\nTCPPORT 1600\n"
       "TCPBUFFSIZE 512\nREPLACE ALL\nSCHEDMODE PROMPTED\nCOMMMETHOD NAMEDPIPES\n"
       "POSTNSCHEDULECMD \"c:\\after.cmd\"\nEXCLUDE c:\\temp\\*\nINCLUDE c:\\data\\*\nQUIET\n"));
  DcgOptionSettings* s = settings_;
  EXPECT_STREQ(s->serverName.text, "MAIN");
  EXPECT_STREQ(s->nodeName.text, "MYNODE");
  EXPECT_EQ(s->txnByteLimit.value, 2049);
  EXPECT_EQ(s->txnByteLimit.min, 300);
  // A retention value splits into three parts: 30 S gives prune 1, days 30 and save 1, while N
  // only turns pruning off.
  EXPECT_EQ(s->errorLogRetention.prune, 1);
  EXPECT_EQ(s->errorLogRetention.days, 30);
  EXPECT_EQ(s->errorLogRetention.save, 1);
  EXPECT_EQ(s->schedLogRetention.prune, 0);
  EXPECT_EQ(s->dateFormat.value, 2);
  EXPECT_EQ(s->timeFormat.value, 3);
  EXPECT_EQ(s->numberFormat.value, 0) << "the default 0 is out of range: 0";
  EXPECT_EQ(s->language.value, 6);
  EXPECT_EQ(s->tcpPort.value, 1600);
  EXPECT_EQ(s->tcpBuffSize.value, 512) << "kilobytes, rounded up";
  EXPECT_EQ(s->replaceMode.value, 2);
  EXPECT_EQ(s->replaceAll, 1);
  EXPECT_EQ(s->schedMode.value, 1);
  EXPECT_STREQ(s->tcpClientAddress.text, "localhost");
  EXPECT_EQ(s->commMethod.value, 7);
  EXPECT_EQ(s->httpPort.min, 1000);
  EXPECT_EQ(s->httpsPort.max, 32767);
  EXPECT_STREQ(s->postSchedCmd.text, "c:\\after.cmd");
  // The N form of the command name is held as waitKind 0 and the plain form as 1, so a single
  // field decides which of the two names is written.
  EXPECT_EQ(s->postSchedCmd.waitKind, 0);
  EXPECT_EQ(s->verbose.value, 0);
  ASSERT_NE(s->inclExclRead.head, nullptr);
  EXPECT_STREQ(s->inclExclRead.head->data, "EXCLUDE \"c:\\temp\\*\"") << "in file order";
  ASSERT_NE(s->inclExclRead.head->next, nullptr);
  // The statements to write start out empty and are separate from those read; the caller fills
  // them in when it wants a change.
  EXPECT_EQ(s->inclExclWrite.head, nullptr);
  EXPECT_EQ(s->imageDomainChoices.head, nullptr);
  // Read from the file as the editor, writable into the user file.
  EXPECT_EQ(s->tcpPort.flags, OPT_SRC_EDITOR | CG_WRITE_USER);
  EXPECT_EQ(s->tcpWindowSize.flags, CG_WRITE_USER) << "a default";
  // The baseline is a copy with lists of its own.
  ASSERT_NE(doc_->baseline, nullptr);
  // Writing compares the settings with this baseline. If the two shared list nodes, freeing or
  // editing a list in the settings would damage the baseline too.
  EXPECT_NE(doc_->baseline, s);
  EXPECT_NE(doc_->baseline->inclExclRead.head, s->inclExclRead.head);
  EXPECT_TRUE(cgSameList(doc_->baseline->inclExclRead.head, s->inclExclRead.head));
}

TEST_F(OptDocTest, ReadSettingsFailures) {
  put("TCPPORT 1500\n");
  std::strcpy(given_->options->ds_config, "C:\\work\\bxm.opt");
  doc_ = new_DcgOptionDocument(0, given_, 0);
  ASSERT_NE(doc_, nullptr);
  // The error object is required; without it the read gives up even though the file is valid.
  EXPECT_EQ(doc_->cgReadSettings(nullptr), nullptr);
  // The same document reads the file afresh on each call, so it now meets the bad port. A refused
  // value gives 400 with its line number, a file that cannot be found gives 406.
  put("TCPPORT 5\n");
  EXPECT_EQ(doc_->cgReadSettings(err_), nullptr);
  EXPECT_EQ(err_->resultCode, 400);
  EXPECT_EQ(err_->lineNumber, 1);
  std::strcpy(doc_->userFile->fileName, "C:\\work\\none.opt");
  EXPECT_EQ(doc_->cgReadSettings(err_), nullptr);
  EXPECT_EQ(err_->resultCode, 406);
}

TEST_F(OptDocTest, ServerForcedAndReadOnlyOptionsAreNeverWritten) {
  // Must be set before load(), because the write bits in the settings are worked out while
  // reading.
  given_->priv->sourceFlags[OPT_TCPPORT] |= OPT_SRC_SRVFRCE;
  ASSERT_NO_FATAL_FAILURE(load("TCPPORT 1500\nQUIET\n"));
  EXPECT_EQ(settings_->tcpPort.flags & CG_WRITE_ANY, 0);
  EXPECT_NE(settings_->verbose.flags & CG_WRITE_USER, 0);
  settings_->tcpPort.value = 1501;
  // Skipping an option that may not be written counts as success; the edit to 1501 is simply not
  // saved.
  EXPECT_EQ(write(), 1);
  EXPECT_EQ(got(), "TCPPORT 1500\nQUIET\n");

  delete doc_;
  doc_ = nullptr;
  cgFreeSettings(settings_);
  settings_ = nullptr;
  ASSERT_NO_FATAL_FAILURE(load("TCPPORT 1500\nQUIET\n"));
  ASSERT_TRUE(SetFileAttributesA("C:\\work\\bxm.opt", FILE_ATTRIBUTE_READONLY));
  // The file became read-only after the first read, so the settings are read again to pick that
  // up. Each flag slot must then have lost its write bits.
  cgFreeSettings(settings_);
  settings_ = doc_->cgReadSettings(err_);
  ASSERT_NE(settings_, nullptr);
  for (int i = 0; i < cgFlagSlotCount; ++i)
    EXPECT_EQ(*cgFlagsAt(settings_, cgFlagSlots[i]) & CG_WRITE_ANY, 0) << cgFlagSlots[i].optId;
  settings_->verbose.value = 1;
  EXPECT_EQ(write(), 1);
  ASSERT_TRUE(SetFileAttributesA("C:\\work\\bxm.opt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(got(), "TCPPORT 1500\nQUIET\n");
}

// ---- writing the settings ----

TEST_F(OptDocTest, UnchangedSettingsWriteTheFileBackUnchanged) {
  const std::string text = userFile();
  ASSERT_NO_FATAL_FAILURE(load(text));
  // Saving without an edit must not normalise anything: spacing, the CR LF line, the second node
  // name and the missing final line feed all stay.
  EXPECT_EQ(write(), 1);
  EXPECT_EQ(got(), text);
  // And the controller's way: the statements to write are those read.
  ASSERT_EQ(cgListAssign(&settings_->inclExclWrite.head, settings_->inclExclRead.head), 1);
  EXPECT_EQ(write(), 1);
  EXPECT_EQ(got(), text);
  // Or the very same list (freed once with the record).
  cgFreeList(settings_->inclExclWrite.head);
  settings_->inclExclWrite.head = settings_->inclExclRead.head;
  EXPECT_EQ(write(), 1);
  EXPECT_EQ(got(), text);
}

TEST_F(OptDocTest, EditsBecomeLinesOfTheirOwnForm) {
  struct Case {
    const char* name;
    const char* file;
    // The lambdas capture nothing, so they convert to plain function pointers.
    void (*edit)(DcgOptionSettings*);
    const char* want;
  };
  // Edits are made in the record's own values and checked as file text. dateFormat 4 is written as
  // 5, while 9 is out of range and falls back to 1; language 44 falls back to ameng. Clearing the
  // node name deletes its line, but clearing the server address leaves the old line alone.
  const Case cases[] = {
      {"node name cleared", "NODENAME abc\nQUIET\n", [](DcgOptionSettings* s) { s->nodeName.text[0] = 0; },
       "QUIET\n"},
      {"node name set", "QUIET\n", [](DcgOptionSettings* s) { std::strcpy(s->nodeName.text, "newnode"); },
       "QUIET\nNODENAME newnode\n"},
      {"comm method 0 is TCPIP", "COMMMETHOD NAMEDPIPES\n", [](DcgOptionSettings* s) { s->commMethod.value = 0; },
       "COMMMETHOD TCPIP\n"},
      {"comm method 6", "QUIET\n", [](DcgOptionSettings* s) { s->commMethod.value = 6; },
       "QUIET\nCOMMMETHOD NETBIOS\n"},
      {"retention without pruning", "ERRORLOGRETENTION 30\n",
       [](DcgOptionSettings* s) { s->errorLogRetention.prune = 0; }, "ERRORLOGRETENTION N\n"},
      {"retention 30 days saved", "QUIET\n",
       [](DcgOptionSettings* s) { s->errorLogRetention = cgRetention{1, 30, 1, s->errorLogRetention.flags}; },
       "QUIET\nERRORLOGRETENTION 30 S\n"},
      {"schedule log 14 days", "QUIET\n",
       [](DcgOptionSettings* s) { s->schedLogRetention = cgRetention{1, 14, 0, s->schedLogRetention.flags}; },
       "QUIET\nSCHEDLOGRETENTION 14\n"},
      {"quiet replaces verbose", "VERBOSE\nTCPPORT 1500\nverbose\n",
       [](DcgOptionSettings* s) { s->verbose.value = 0; }, "TCPPORT 1500\nQUIET\n"},
      {"verbose replaces quiet", "QUIET\nTCPPORT 1500\n", [](DcgOptionSettings* s) { s->verbose.value = 1; },
       "TCPPORT 1500\nVERBOSE\n"},
      {"yes and no", "TAPEPROMPT NO\n", [](DcgOptionSettings* s) { s->tapePrompt.value = 1; },
       "TAPEPROMPT YES\n"},
      {"kilobytes unsigned", "QUIET\n", [](DcgOptionSettings* s) { s->txnByteLimit.value = 25600; },
       "QUIET\nTXNBYTELIMIT 25600\n"},
      {"scroll pair", "QUIET\n", [](DcgOptionSettings* s) { s->scrollLines.value = 30; },
       "QUIET\nSCROLLPROMPT NO\nSCROLLLINES 30\n"},
      {"password access", "PASSWORDACCESS PROMPT\n", [](DcgOptionSettings* s) { s->passwordAccess.value = 1; },
       "PASSWORDACCESS GENERATE\n"},
      {"revoke remote access", "QUIET\n", [](DcgOptionSettings* s) { s->revokeRemoteAccess.value = 1; },
       "QUIET\nREVOKEREMOTEACCESS ACCESS\n"},
      {"encrypt key", "QUIET\n", [](DcgOptionSettings* s) { s->encryptKey.value = 0; },
       "QUIET\nENCRYPTKEY PROMPT\n"},
      {"quoted error log", "QUIET\n",
       [](DcgOptionSettings* s) { std::strcpy(s->errorLogName.text, "c:\\program files\\err.log"); },
       "QUIET\nERRORLOGNAME \"c:\\program files\\err.log\"\n"},
      {"language", "LANGUAGE ameng\n", [](DcgOptionSettings* s) { s->language.value = 2; }, "LANGUAGE french\n"},
      {"language out of range", "LANGUAGE german\n", [](DcgOptionSettings* s) { s->language.value = 44; },
       "LANGUAGE ameng\n"},
      {"date format", "QUIET\n", [](DcgOptionSettings* s) { s->dateFormat.value = 4; }, "QUIET\nDATEFORMAT 5\n"},
      {"date format out of range", "DATEFORMAT 3\n", [](DcgOptionSettings* s) { s->dateFormat.value = 9; },
       "DATEFORMAT 1\n"},
      {"number format", "QUIET\n", [](DcgOptionSettings* s) { s->numberFormat.value = 5; },
       "QUIET\nNUMBERFORMAT 6\n"},
      {"polling period", "SCHEDMODE PROMPTED\n",
       [](DcgOptionSettings* s) {
         // SCHEDMODE already has a line and is rewritten in place, while QUERYSCHEDPERIOD has none
         // and is appended.
         s->schedMode.value = 0;
         s->querySchedPeriod.value = 4;
       },
       "SCHEDMODE POLLING\nQUERYSCHEDPERIOD 4\n"},
      {"prompted with address and port", "QUIET\n",
       [](DcgOptionSettings* s) {
         // The lines come out in the writer's own order, not the order of these assignments: the
         // mode is set first here but written last.
         s->schedMode.value = 1;
         std::strcpy(s->tcpClientAddress.text, "client.example.com");
         s->tcpClientPort.value = 1502;
       },
       "QUIET\nTCPCLIENTADDRESS client.example.com\nTCPCLIENTPORT 1502\nSCHEDMODE PROMPTED\n"},
      {"post command with waiting", "POSTNSCHEDULECMD \"old.cmd\"\n",
       [](DcgOptionSettings* s) {
         // Changing the wait kind changes the option's name, so the old POSTNSCHEDULECMD line must
         // go; leaving it would give the file two post commands.
         std::strcpy(s->postSchedCmd.text, "c:\\new one.cmd");
         s->postSchedCmd.waitKind = 1;
       },
       "POSTSCHEDULECMD \"c:\\new one.cmd\"\n"},
      {"pre command without waiting", "PRESCHEDULECMD \"a.cmd\"\n",
       [](DcgOptionSettings* s) { s->preSchedCmd.waitKind = 0; }, "PRENSCHEDULECMD \"a.cmd\"\n"},
      {"explicitly empty post command", "POSTNSCHEDULECMD \"a.cmd\"\nQUIET\n",
       [](DcgOptionSettings* s) { s->postSchedCmd.empty = 1; }, "QUIET\nPOSTSCHEDULECMD\n"},
      {"server name always into the user file", "QUIET\n",
       [](DcgOptionSettings* s) { s->newServer = 1; std::strcpy(s->serverName.text, "other"); },
       "QUIET\nSERVERNAME other\n"},
      {"compress always needs compression", "QUIET\n",
       [](DcgOptionSettings* s) { s->compressAlways.value = 0; }, "QUIET\n"},
      {"compression and compress always", "QUIET\n",
       [](DcgOptionSettings* s) {
         // COMPRESSALWAYS is written only together with compression. The case before makes the
         // same edit without it and expects no new line.
         s->compression.value = 1;
         s->compressAlways.value = 0;
       },
       "QUIET\nCOMPRESSION YES\nCOMPRESSALWAYS NO\n"},
      {"empty texts that are only written when set", "TCPSERVERADDRESS a.b\n",
       [](DcgOptionSettings* s) { s->tcpServerAddress.text[0] = 0; }, "TCPSERVERADDRESS a.b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delete doc_;
    doc_ = nullptr;
    cgFreeSettings(settings_);
    settings_ = nullptr;
    ASSERT_NO_FATAL_FAILURE(load(c.file));
    // The edit comes after load(), so the baseline still holds the file's values and the edit is
    // the only difference to write.
    c.edit(settings_);
    EXPECT_EQ(write(), 1);
    EXPECT_EQ(got(), c.want);
    // Written once: the baseline took the values, a second write changes nothing.
    EXPECT_EQ(write(), 1);
    EXPECT_EQ(got(), c.want);
  }
}

TEST_F(OptDocTest, DomainListIsRewrittenWithItsFlags) {
  ASSERT_NO_FATAL_FAILURE(load("QUIET\nDOMAIN c:\nTCPPORT 1500\nDOMAIN ALL-NFS\n"));
  settings_->allNfs = 1;
  // The record owns its lists, so the old nodes are freed and the head cleared before new entries
  // are added.
  cgFreeList(settings_->domain.head);
  settings_->domain.head = nullptr;
  ASSERT_EQ(cgListAppend(&settings_->domain.head, "d:"), 1);
  ASSERT_EQ(cgListAppend(&settings_->domain.head, "e:"), 1);
  // Both old DOMAIN lines are removed and the new set goes to the end: list entries in quotes
  // first, then the flag as the bare word ALL-NFS.
  EXPECT_EQ(write(), 1);
  EXPECT_EQ(got(), "QUIET\nTCPPORT 1500\nDOMAIN \"d:\"\nDOMAIN \"e:\"\nDOMAIN ALL-NFS\n");
  cgFreeList(settings_->domain.head);
  settings_->domain.head = nullptr;
  settings_->allNfs = 0;
  // With no entries and no flags, a DOMAIN line without a value is written instead of the option
  // being dropped.
  EXPECT_EQ(write(), 1);
  EXPECT_EQ(got(), "QUIET\nTCPPORT 1500\nDOMAIN \n");
  settings_->allLocal = 1;
  EXPECT_EQ(write(), 1);
  EXPECT_EQ(got(), "QUIET\nTCPPORT 1500\nDOMAIN ALL-LOCAL\n");
}

TEST_F(OptDocTest, IncludeExcludeStatementsToWriteReplaceThoseRead) {
  ASSERT_NO_FATAL_FAILURE(load("QUIET\nEXCLUDE c:\\a\\*\nTCPPORT 1500\nINCLUDE c:\\b\\*\n"));
  optListNode* list = nullptr;
  ASSERT_EQ(cgListAppend(&list, "EXCLUDE \"d:\\*\""), 1);
  // The record takes over the list, which is why the test does not free it.
  settings_->inclExclWrite.head = list;
  EXPECT_EQ(write(), 1);
  EXPECT_EQ(got(), "QUIET\nEXCLUDE \"d:\\*\"\nTCPPORT 1500\n");
  // Unchanged since: nothing moves.
  EXPECT_EQ(write(), 1);
  EXPECT_EQ(got(), "QUIET\nEXCLUDE \"d:\\*\"\nTCPPORT 1500\n");
}

TEST_F(OptDocTest, PasswordIsNeverWrittenInClear) {
  ASSERT_NO_FATAL_FAILURE(load("PASSWORD secret\nQUIET\n"));
  // Changing the password removes the PASSWORD line already in the file and writes no replacement.
  std::strcpy(settings_->password.text, "NEWSECRET");
  EXPECT_EQ(write(), 1);
  EXPECT_EQ(got(), "QUIET\n");
  EXPECT_EQ(got().find("NEWSECRET"), std::string::npos);
}

TEST_F(OptDocTest, ARefusedLineStopsTheWalkAndWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(load("QUIET\nTCPPORT 1500\n"));
  // A valid edit beside the bad one. On failure neither may reach the file, so the file is
  // replaced only after every line has been accepted.
  settings_->verbose.value = 1;
  settings_->tcpPort.value = 5;  // refused by the option processor
  EXPECT_EQ(write(), 0);
  EXPECT_EQ(got(), "QUIET\nTCPPORT 1500\n");
  // The baseline did not take the options handled before the failure, so
  // a corrected retry writes them all.
  settings_->tcpPort.value = 1501;
  EXPECT_EQ(write(), 1);
  EXPECT_EQ(got(), "TCPPORT 1501\nVERBOSE\n");
}

TEST_F(OptDocTest, ValuesThatWouldBreakTheLineAreRefused) {
  ASSERT_NO_FATAL_FAILURE(load("QUIET\n"));
  // Unchecked, the line feed would turn one server address into two option lines, the second of
  // them a command.
  std::strcpy(settings_->tcpServerAddress.text, "a.b\nPOSTSCHEDULECMD evil");
  EXPECT_EQ(write(), 0);
  // Clears the first bad value, so that the next failure can only come from the log name, whose
  // quote would end the quoted text early.
  settings_->tcpServerAddress.text[0] = 0;
  std::strcpy(settings_->errorLogName.text, "c:\\a\" QUIET \"b");
  EXPECT_EQ(write(), 0);
  EXPECT_EQ(got(), "QUIET\n");
}

TEST_F(OptDocTest, FollowingObjectTakesTheFreshValues) {
  ASSERT_NO_FATAL_FAILURE(load("TCPPORT 1500\n", 1));
  // Kept to check that the new values are put into the existing block; other holders of this
  // pointer would be left dangling if the block were replaced.
  optionBlock* before = given_->options;
  settings_->tcpPort.value = 1777;
  EXPECT_EQ(write(), 1);
  EXPECT_EQ(got(), "TCPPORT 1777\n");
  EXPECT_EQ(given_->options, before) << "the caller's block stays where it is";
  EXPECT_EQ(given_->options->tcpPortNum, 1777);
  EXPECT_EQ(given_->options->ownerObject, before->ownerObject);
  // The port is checked again after this delete because values still belonging to the document
  // would be gone by then.
  delete doc_;
  doc_ = nullptr;
  EXPECT_EQ(given_->options->tcpPortNum, 1777) << "valid after the document is gone";
}

TEST_F(OptDocTest, WriteNeedsItsParts) {
  ASSERT_NO_FATAL_FAILURE(load("QUIET\n"));
  EXPECT_EQ(doc_->cgWriteSettings(nullptr), 0);
  // A second document that has not read anything. The settings passed in are valid, so the missing
  // baseline is the only reason to fail. It is freed here because doc_ holds the first one.
  DcgOptionDocument* fresh = new_DcgOptionDocument(0, given_, 0);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->cgWriteSettings(settings_), 0) << "nothing read yet: no baseline";
  delete fresh;
}

TEST_F(OptDocTest, WithTheSystemFileStanzaOptionsGoToTheServersStanza) {
  // Points the search for the system file at the work directory, where it is found as bxm.sys.
  ASSERT_TRUE(SetEnvironmentVariableA("BXM_DIR", "C:\\work"));
  put("SERVERNAME BXMSERV\n  TCPPORT 1500\n  TCPSERVERADDRESS main.example.com\n", "bxm.sys");
  put("SERVERNAME BXMSERV\nQUIET\n");
  std::strcpy(given_->options->ds_config, "C:\\work\\bxm.opt");
  // The first argument of 1 brings in the system file. load() passes 0, so its steps are spelled
  // out here.
  doc_ = new_DcgOptionDocument(1, given_, 0);
  ASSERT_NE(doc_, nullptr);
  settings_ = doc_->cgReadSettings(err_);
  ASSERT_NE(settings_, nullptr) << "rc " << err_->resultCode << " line " << err_->lineText;
  EXPECT_EQ(settings_->tcpPort.value, 1500);
  // Each option is writable to one file only: the connection option to the system file, VERBOSE to
  // the user file. One write() therefore changes both files.
  EXPECT_EQ(settings_->tcpPort.flags & CG_WRITE_ANY, CG_WRITE_SYSTEM);
  EXPECT_EQ(settings_->verbose.flags & CG_WRITE_ANY, CG_WRITE_USER);
  settings_->tcpPort.value = 1501;
  settings_->verbose.value = 1;
  EXPECT_EQ(write(), 1);
  EXPECT_EQ(got("bxm.sys"), "SERVERNAME BXMSERV\n  TCPPORT 1501\n  TCPSERVERADDRESS main.example.com\n");
  EXPECT_EQ(got(), "SERVERNAME BXMSERV\nVERBOSE\n");
  // A new server: its stanza is made with the local address.
  std::strcpy(settings_->serverName.text, "other");
  // With the new server name the port goes to a new stanza at the end of bxm.sys. BXMSERV's stanza
  // keeps 1501, and the user file only switches its SERVERNAME line.
  settings_->tcpPort.value = 1600;
  EXPECT_EQ(write(), 1);
  EXPECT_EQ(got(), "SERVERNAME other\nVERBOSE\n");
  EXPECT_EQ(got("bxm.sys"),
            "SERVERNAME BXMSERV\n  TCPPORT 1501\n  TCPSERVERADDRESS main.example.com\n"
            "servername other\n\nTCPPORT 1600\nTCPSERVERADDRESS 127.0.0.1\n");
}

TEST_F(OptDocTest, ListsAndFieldsOfTheirOwnForm) {
  ASSERT_NO_FATAL_FAILURE(load("QUIET\nDOMAIN c:\nDOMAIN.IMAGE e:\n"));
  // The text is split at blanks into one USERS line per word; leading, doubled and trailing blanks
  // yield no empty entries.
  std::strcpy(settings_->users.text, "  root  admin ");
  cgFreeList(settings_->imageDomain.head);
  settings_->imageDomain.head = nullptr;
  ASSERT_EQ(cgListAppend(&settings_->imageDomain.head, "f:"), 1);
  // Copies exactly 20 characters and no terminator; the line written must hold just these 20.
  std::memcpy(settings_->ipxServerAddress.text, "0000000100A0C9123456", 20);
  EXPECT_EQ(write(), 1);
  EXPECT_EQ(got(), "QUIET\nDOMAIN c:\nUSERS root\nUSERS admin\nDOMAIN.IMAGE f:\nIPXSERVERADDRESS 0000000100A0C9123456\n");
  // An emptied domain list leaves the image domains alone.
  cgFreeList(settings_->domain.head);
  settings_->domain.head = nullptr;
  settings_->allLocal = 0;
  cgFreeList(settings_->imageDomain.head);
  settings_->imageDomain.head = nullptr;
  // Emptying the two lists has different effects. DOMAIN is rewritten without a value, while the
  // DOMAIN.IMAGE line stays, so removing DOMAIN lines must not match the longer name.
  EXPECT_EQ(write(), 1);
  EXPECT_EQ(got(), "QUIET\nUSERS root\nUSERS admin\nDOMAIN.IMAGE f:\nIPXSERVERADDRESS 0000000100A0C9123456\nDOMAIN \n");
}

TEST_F(OptDocTest, WriterStepsHonourTheFlagsByte) {
  ASSERT_NO_FATAL_FAILURE(load("QUIET\nDOMAIN c:\nTCPPORT 1500\n"));
  // The writer steps edit the document's line list directly, so it has to be read first;
  // cgWriteSettings is not involved here.
  ASSERT_EQ(doc_->userFile->cgRead("r+"), 1);
  // The flags passed here contain only a source bit and no write bit, so the line stays at 1500.
  EXPECT_EQ(doc_->cgWriteLine(settings_, OPT_SRC_EDITOR, "TCPPORT 1600"), 1) << "not writable: success";
  EXPECT_EQ(doc_->cgAddLine(settings_, 0, "DOMAIN d:"), 1);
  // Without a write bit the deletion is skipped and all three lines remain. The last argument of 1
  // in the next call overrides that check.
  doc_->cgDeleteOption(0, "QUIET", 0);
  EXPECT_EQ(doc_->userFile->count, 3);
  doc_->cgDeleteOption(0, "DOMAIN", 1);
  EXPECT_EQ(doc_->userFile->count, 2) << "always deletes";
  EXPECT_EQ(doc_->cgWriteLine(settings_, CG_WRITE_USER, "TCPPORT 1600"), 1);
  EXPECT_EQ(doc_->cgWriteLine(settings_, CG_WRITE_USER, "TCPPORT 1"), 0);
  EXPECT_EQ(doc_->cgWriteWordList(settings_, "GROUPS", CG_WRITE_USER, "a b"), 1);
  char base[8] = "same";
  // The text equals the baseline, so nothing is written and the call still succeeds.
  EXPECT_EQ(doc_->cgWriteText(settings_, "TCPSERVERADDRESS", "same", base, CG_WRITE_USER, 8, 0), 1);
  // A changed text is written in full and in quotes, then copied to the baseline. With a size of 8
  // the copy is cut to 7 characters plus the terminator, while the file keeps the whole value.
  EXPECT_EQ(doc_->cgWriteText(settings_, "TCPSERVERADDRESS", "far.away.host", base, CG_WRITE_USER, 8, 1), 1);
  EXPECT_STREQ(base, "far.awa") << "the baseline keeps size - 1 bytes";
  EXPECT_EQ(doc_->userFile->cgWrite(), 1);
  EXPECT_EQ(got(), "QUIET\nTCPPORT 1600\nGROUPS a\nGROUPS b\nTCPSERVERADDRESS \"far.away.host\"\n");
}

}  // namespace
