// Options files: the locations found through the environment, the search
// for the options file, the client, user, plain and system readers, the
// include/exclude file, and hostile file contents.
//
// The files live on the test host's C: drive and are named by their Windows
// names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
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

namespace {

// The environment belongs to the whole process, so SetUp, TearDown and the table tests clear these
// variables; one left set would decide a search that a test expects to find nothing.
const char* const kVars[] = {"BXM_DIR", "BXM_CONFIG", "BXM_LOG", "BXMI_DIR", "BXMI_CONFIG", "BXMI_LOG"};

// Takes the length from the array type, less the closing terminator, so a text with a NUL byte
// inside keeps what follows it. The usual conversion from const char* would stop at that byte.
template <size_t N>
std::string bin(const char (&s)[N]) {
  return std::string(s, N - 1);
}

// An ASSERT only leaves the function it stands in: a failure here is recorded, but the calling
// test goes on.
void setVar(const char* name, const char* value) { ASSERT_TRUE(SetEnvironmentVariableA(name, value)); }

// The cluster record the tests pretend to have.
bool gClusterUp = false;
// Returns 0 and leaves name untouched while the cluster is down. The name is given in lower case
// so that the reader's upper-casing shows in NodeNameAndCluster.
int fakeClusterInfo(char* name, size_t size) {
  if (!gClusterUp) return 0;
  std::snprintf(name, size, "%s", "bigcluster");
  return 1;
}

std::vector<std::string> gLocalFs;
// Hands each listed file system to add and stops at the first code other than 0. With an empty
// list nothing is added and the result is 0, so no test depends on the drives of the machine it
// runs on.
int fakeLocalFs(optionObject* obj, int (*add)(optionObject*, const char*)) {
  for (const std::string& fs : gLocalFs)
    if (int rc = add(obj, fs.c_str())) return rc;
  return 0;
}

// Each test gets an empty work folder that is also the current directory, one backup client object
// and one error record. Tests write files with write, then read them through read or readFile,
// which go through optReadOptionFile and leave the details in err_ and the path tried in path_.
// SetUp changes process-wide state (environment, current directory, slots, seams), and TearDown
// puts it back.
class OptFile : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // A null value removes the variable, which is not the same as setting it to an empty text.
    for (const char* v : kVars) SetEnvironmentVariableA(v, nullptr);
    // The computer name is the default node name, so it is fixed here for the tests that compare
    // against NODE1.
    setenv("ORVA_COMPUTERNAME", "NODE1", 1);
    // Copied before the installs below write to the slots, so that TearDown can put back what was
    // there.
    savedOps_ = *optGetForeignOps();
    optValueSeamsReset();
    engSeamsReset();
    optFileInstall();
    inclExclInstall();
    gClusterUp = false;
    gLocalFs.clear();
    // The fakes go in after both seam resets; a reset placed later would take them out again.
    engGetSeams()->fioClusterInfo = fakeClusterInfo;
    optGetValueSeams()->forEachLocalFs = fakeLocalFs;
    char cwd[4096];
    // Kept as a Linux path because TearDown returns with chdir, whatever directory a test has
    // moved to.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    ASSERT_TRUE(CreateDirectoryA(work_.c_str(), nullptr));
    workDir_ = hostLinuxPath(work_);
    // Names without a directory, such as "bxm.opt" in the default search or "r.ie" in an INCLEXCL
    // line, are looked up here.
    ASSERT_TRUE(SetCurrentDirectoryA(work_.c_str()));
    // The object is made last, when slots, seams, variables and computer name are in place; the
    // installer has to run before the first object exists.
    obj_ = make(ctCLBackup);
    b_ = obj_->options;
    err_ = new_OptErrObj();
    ASSERT_NE(err_, nullptr);
  }
  void TearDown() override {
    optErrFree(err_);
    // The objects go while the slots and seams they were made with are still installed; these are
    // put back further down.
    for (optionObject* o : objects_) delete_OptionObject(o);
    EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
    for (const char* v : kVars) SetEnvironmentVariableA(v, nullptr);
    unsetenv("ORVA_COMPUTERNAME");
    *optGetForeignOps() = savedOps_;
    optValueSeamsReset();
    engSeamsReset();
    HostTest::TearDown();
  }
  // The object is remembered and deleted in TearDown, so a test must not delete it. EXPECT is used
  // because an ASSERT cannot stand in a function that returns a value.
  optionObject* make(int type) {
    optionObject* o = new_OptionObject(type, nullptr);
    EXPECT_NE(o, nullptr);
    if (o) objects_.push_back(o);
    return o;
  }
  // Writes a file under the work folder and returns its Windows name.
  std::string write(const std::string& name, const std::string& text) {
    std::string p = workDir_ + "/" + name;
    // Binary mode writes the bytes as given, which the tests with NUL, CR LF and Ctrl-Z rely on.
    // An existing file of the same name is replaced.
    FILE* f = std::fopen(p.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    // Only the joint gets a backslash: a name with a folder, such as "my dir/incl list.txt", keeps
    // its forward slash in the returned name.
    return work_ + "\\" + name;
  }
  // The reader may write the path it tried into its argument, so the text is copied to path_,
  // which has the required OPT_PATH_SIZE bytes. The record is reset first; otherwise a test could
  // see the line or word of an earlier failure.
  int read(optionObject* o, int kind, const std::string& path, uint8_t source = OPT_SRC_FILE) {
    std::snprintf(path_, sizeof path_, "%s", path.c_str());
    optErrReset(err_);
    return optReadOptionFile(o, kind, path_, source, err_);
  }
  // Every call rewrites the same "test.opt" and reads it into the same obj_, so calls in one test
  // also show what a later read does to the values of an earlier one.
  int readFile(const std::string& text, int kind = OPT_FILE_CLIENT) {
    return read(obj_, kind, write("test.opt", text));
  }

  optionObject* obj_ = nullptr;
  // Points into obj_ and is not freed on its own; it is valid as long as obj_ is.
  optionBlock* b_ = nullptr;
  optErrObj* err_ = nullptr;
  // After read it holds the path that was tried, also when an empty one was passed in.
  char path_[OPT_PATH_SIZE];
  std::string work_ = "C:\\work";  // the work folder: Windows name, current directory
  std::string workDir_;             // and its Linux path
  std::string oldCwd_;
  // Owns every object from make, including obj_.
  std::vector<optionObject*> objects_;
  optForeignOps savedOps_{};
};

// ---- locations ----

TEST_F(OptFile, LocationsFromTheEnvironment) {
  struct Case {
    const char* what;
    int type;
    std::vector<std::pair<const char*, const char*>> vars;
    const char* dsDir;
    const char* language;
    const char* dsLog;
    const char* errorLog;
  };
  // Exactly one trailing backslash is dropped from a directory. "C:\ORVA\\" therefore becomes
  // "C:\ORVA\", and joining a file name adds another, which gives "C:\ORVA\\bxcameng.txt". Without
  // a log variable the log directory is the program directory, and the interface client differs
  // from the others in both its variables and its error log name.
  const Case cases[] = {
      {"nothing set", ctCLBackup, {}, "", "bxcameng.txt", "", "bxmerror.log"},
      {"BXM_DIR with its trailing backslash", ctCLBackup, {{"BXM_DIR", "C:\\ORVA\\"}}, "C:\\ORVA",
       "C:\\ORVA\\bxcameng.txt", "C:\\ORVA", "C:\\ORVA\\bxmerror.log"},
      {"only one backslash goes", ctCLAdmin, {{"BXM_DIR", "C:\\ORVA\\\\"}}, "C:\\ORVA\\",
       "C:\\ORVA\\\\bxcameng.txt", "C:\\ORVA\\", "C:\\ORVA\\\\bxmerror.log"},
      {"BXM_LOG for the logs", ctCLBackup, {{"BXM_DIR", "C:\\ORVA"}, {"BXM_LOG", "D:\\Logs\\"}},
       "C:\\ORVA", "C:\\ORVA\\bxcameng.txt", "D:\\Logs", "D:\\Logs\\bxmerror.log"},
      {"the interface's variables are not ours", ctGUISched, {{"BXMI_DIR", "C:\\API"}, {"BXMI_LOG", "D:\\L"}},
       "", "bxcameng.txt", "", "bxmerror.log"},
      {"the interface takes BXMI_*", ctCLAPI,
       {{"BXM_DIR", "C:\\ORVA"}, {"BXMI_DIR", "C:\\API\\"}, {"BXMI_LOG", "E:\\ApiLog"}}, "C:\\API",
       "C:\\API\\bxcameng.txt", "E:\\ApiLog", "E:\\ApiLog\\bxierror.log"},
      {"the interface without a log directory", ctCLAPI, {{"BXMI_DIR", "C:\\API"}}, "C:\\API",
       "C:\\API\\bxcameng.txt", "C:\\API", "C:\\API\\bxierror.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The variables of the previous row would otherwise still be set; the first row's expectations
    // hold only with none of them.
    for (const char* v : kVars) SetEnvironmentVariableA(v, nullptr);
    for (auto& [n, v] : c.vars) setVar(n, v);
    optionObject* o = make(c.type);
    ASSERT_EQ(optLocateFilesDefault(o), 0);
    EXPECT_STREQ(o->options->ds_dir, c.dsDir);
    EXPECT_STREQ(o->options->language, c.language);
    EXPECT_STREQ(o->options->ds_log, c.dsLog);
    EXPECT_STREQ(o->options->error_log, c.errorLog);
  }
}

// For the interface client the environment fills only the fields that are still empty: ds_dir
// keeps "C:\SET" against both BXMI_DIR and the start path, while the empty ds_config takes
// BXMI_CONFIG. The log directory then follows ds_dir, which is where the error log ends up.
TEST_F(OptFile, InterfaceLocationsKeepWhatIsSet) {
  setVar("BXMI_DIR", "C:\\FROMENV");
  setVar("BXMI_CONFIG", "C:\\FROMENV\\api.opt");
  optionObject* o = make(ctCLAPI);
  std::strcpy(o->options->ds_dir, "C:\\SET");
  std::strcpy(o->options->error_log, "My.LOG");
  // Called through the object's slot rather than by name, so the test also covers what
  // optFileInstall put there.
  ASSERT_EQ(o->optLocateFilesFrom(o, "C:\\START"), 0);
  EXPECT_STREQ(o->options->ds_dir, "C:\\SET");
  EXPECT_STREQ(o->options->ds_config, "C:\\FROMENV\\api.opt");
  EXPECT_STREQ(o->options->error_log, "C:\\SET\\my.log") << "its own name, lower case, in the log directory";

  // A name that already has its directory is not given a second one.
  optionObject* p = make(ctCLAPI);
  // Only the file part is put in lower case: "Api.Log" becomes "api.log" while "Else" keeps its
  // capital.
  std::strcpy(p->options->error_log, "D:\\Else\\Api.Log");
  ASSERT_EQ(optLocateFilesDefault(p), 0);
  EXPECT_STREQ(p->options->error_log, "D:\\Else\\api.log");
}

// BXMI_DIR is unset here, so the directory comes from the registry value "Path", and its trailing
// backslash is dropped just as it is for a variable.
TEST_F(OptFile, InterfaceDirectoryFromTheRegistry) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmar\\ORVA\\CurrentVersion\\Api", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char dir[] = "C:\\Program Files\\ORVA\\api\\";
  // sizeof counts the closing NUL, which belongs to the data of a REG_SZ value.
  ASSERT_EQ(RegSetValueExA(key, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir), sizeof dir), ERROR_SUCCESS);
  RegCloseKey(key);
  optionObject* o = make(ctCLAPI);
  ASSERT_EQ(optLocateFilesDefault(o), 0);
  EXPECT_STREQ(o->options->ds_dir, "C:\\Program Files\\ORVA\\api");
  EXPECT_STREQ(o->options->language, "C:\\Program Files\\ORVA\\api\\bxcameng.txt");
  // The backup client never asks the registry.
  optionObject* p = make(ctCLBackup);
  // The registry value is still there, so the empty ds_dir shows that this client type did not
  // take it.
  ASSERT_EQ(optLocateFilesDefault(p), 0);
  EXPECT_STREQ(p->options->ds_dir, "");
}

TEST_F(OptFile, TrailingByteThatLooksLikeABackslashStays) {
  // The destructor puts the code pages back even when an ASSERT leaves the test early.
  // psInitCodePage follows each change, in both directions, so the program's code page state goes
  // with the host's.
  struct CodePages {
    CodePages() {
      hostSetCodePages(932, 932);
      psInitCodePage();
    }
    ~CodePages() {
      hostSetCodePages(0, 0);
      psInitCodePage();
    }
  } pages;
  // 0x81 0x5C is one double-byte character: its trail byte is no separator.
  setVar("BXM_DIR", "C:\\DIR\x81\x5c");
  optionObject* o = make(ctCLBackup);
  ASSERT_EQ(optLocateFilesDefault(o), 0);
  EXPECT_STREQ(o->options->ds_dir, "C:\\DIR\x81\x5c");
  // Now a real separator follows the double-byte character: of the bytes 81 5C 5C only the last
  // one goes.
  setVar("BXM_DIR", "C:\\DIR\x81\x5c\\");
  ASSERT_EQ(optLocateFilesDefault(o), 0);
  EXPECT_STREQ(o->options->ds_dir, "C:\\DIR\x81\x5c");
}

TEST_F(OptFile, JoinPath) {
  char out[32];
  optJoinPath(out, sizeof out, "C:\\A", "x.log");
  EXPECT_STREQ(out, "C:\\A\\x.log");
  optJoinPath(out, sizeof out, "", "x.log");
  EXPECT_STREQ(out, "x.log");
  // The full result would be "C:\LONGER\name.txt"; 8 bytes hold its first 7 characters, "C:\LONG",
  // and the terminator.
  optJoinPath(out, 8, "C:\\LONGER", "name.txt");
  EXPECT_STREQ(out, "C:\\LONG") << "cut to the buffer, terminated";
}

// ---- the search for the options file ----

TEST_F(OptFile, SearchOrder) {
  // Each file holds one comment of its own, so the first line read back tells which file the
  // search opened.
  std::string fromVar = write("fromvar.opt", "* from BXM_CONFIG\n");
  std::string fromApi = write("fromapi.opt", "* from BXMI_CONFIG\n");
  std::string given = write("given.opt", "* given\n");
  std::string preset = write("preset.opt", "* ds_config\n");
  write("bxm.opt", "* current directory\n");
  std::string winVar = work_ + "\\fromvar.opt";
  std::string noneFile = work_ + "\\none.opt";
  struct Case {
    const char* what;
    int type;
    const char* path;  // given in the buffer
    const char* bxmConfig;
    const char* bxmiConfig;
    const char* dsConfig;
    uint32_t extraEnv;
    const char* firstLine;  // of the file opened, null: none opened
    std::string pathAfter;
  };
  // A given path comes before everything. Otherwise the variable of the client's own kind decides,
  // and "bxm.opt" in the current directory is tried only when that variable is not set. The
  // interface client looks at ds_config before its variable. A variable that names a missing file
  // ends the search with null, and the path tried is still handed back.
  const Case cases[] = {
      {"a given path", ctCLBackup, given.c_str(), fromVar.c_str(), nullptr, nullptr, 0, "* given", given},
      {"BXM_CONFIG", ctCLBackup, "", fromVar.c_str(), fromApi.c_str(), nullptr, 0, "* from BXM_CONFIG", fromVar},
      {"BXM_CONFIG with backslashes", ctCLBackup, "", winVar.c_str(), nullptr, nullptr, 0,
       "* from BXM_CONFIG", winVar},
      {"the current directory", ctCLBackup, "", nullptr, fromApi.c_str(), nullptr, 0, "* current directory",
       "bxm.opt"},
      {"BXM_CONFIG naming no file does not fall back", ctCLBackup, "", noneFile.c_str(), nullptr, nullptr, 0,
       nullptr, noneFile},
      {"the interface: ds_config first", ctCLAPI, "", fromVar.c_str(), fromApi.c_str(), preset.c_str(), 0,
       "* ds_config", preset},
      {"the interface: then BXMI_CONFIG", ctCLAPI, "", fromVar.c_str(), fromApi.c_str(), nullptr, 0,
       "* from BXMI_CONFIG", fromApi},
      {"the interface: never BXM_CONFIG", ctCLAPI, "", fromVar.c_str(), nullptr, nullptr, 0,
       "* current directory", "bxm.opt"},
      // No Windows file has the DD name: it is tried, then the search goes on.
      {"DD name in its environment", ctCLBackup, "", nullptr, nullptr, nullptr, ENV_0X100, "* current directory",
       "bxm.opt"},
      {"DD name not elsewhere", ctCLBackup, "", nullptr, nullptr, nullptr, 0, "* current directory", "bxm.opt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* v : kVars) SetEnvironmentVariableA(v, nullptr);
    if (c.bxmConfig) setVar("BXM_CONFIG", c.bxmConfig);
    if (c.bxmiConfig) setVar("BXMI_CONFIG", c.bxmiConfig);
    optionObject* o = make(c.type);
    if (c.dsConfig) std::strcpy(o->options->ds_config, c.dsConfig);
    // Adds the bit to the environment the object already has, which is what makes the search try
    // the DD name.
    o->priv->environment |= c.extraEnv;
    char path[OPT_PATH_SIZE];
    std::snprintf(path, sizeof path, "%s", c.path);
    FILE* f = o->optOpenUserOptionFile(o, path, "r");
    EXPECT_EQ(std::string(path), c.pathAfter);
    // The path tried is also stored in ds_config, cut to what that field holds, and this happens
    // even when nothing could be opened.
    EXPECT_EQ(std::string(o->options->ds_config), c.pathAfter.substr(0, OPT_DIR_SIZE - 1));
    if (!c.firstLine) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    char line[64] = "";
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    // fgets keeps the new-line character, so it is added to the expected text.
    EXPECT_EQ(std::string(line), std::string(c.firstLine) + "\n");
  }
}

// On Linux fopen can open a directory for reading, and only the reads fail. The opener has to
// refuse it, or the directory would pass for an options file without lines.
TEST_F(OptFile, DirectoryIsNoOptionsFile) {
  setVar("BXM_CONFIG", work_.c_str());
  EXPECT_EQ(read(obj_, OPT_FILE_CLIENT, ""), RC_OPTFILE_NOT_FOUND);
  EXPECT_STREQ(err_->filePath, work_.c_str());
}

TEST_F(OptFile, MissingFileByKind) {
  // No variable and no bxm.opt in the current directory.
  EXPECT_EQ(read(obj_, OPT_FILE_CLIENT, ""), RC_OPTFILE_NOT_FOUND);
  EXPECT_STREQ(err_->filePath, "bxm.opt");
  EXPECT_EQ(err_->resultCode, RC_OPTFILE_NOT_FOUND);
  // With an empty path and no variable, only the user kind treats a missing file as nothing to do;
  // the client and plain kinds give 406.
  EXPECT_EQ(read(obj_, OPT_FILE_USER, ""), 0) << "no user file was named";
  EXPECT_EQ(read(obj_, OPT_FILE_PLAIN, ""), RC_OPTFILE_NOT_FOUND);
  // Named through BXM_CONFIG, a missing file is an error for every kind.
  std::string missing = work_ + "\\missing.opt";
  setVar("BXM_CONFIG", missing.c_str());
  EXPECT_EQ(read(obj_, OPT_FILE_CLIENT, ""), RC_OPTFILE_NOT_FOUND);
  EXPECT_EQ(std::string(err_->filePath), missing);
  // The same call that gave 0 above now fails, because BXM_CONFIG names a file and that file has
  // to exist.
  EXPECT_EQ(read(obj_, OPT_FILE_USER, ""), RC_OPTFILE_NOT_FOUND);
  // The kinds run from 0 to 3; 4 and -1 lie just outside on either side.
  EXPECT_EQ(read(obj_, 4, ""), 109);
  EXPECT_EQ(read(obj_, -1, ""), 109);
}

// ---- the client options file ----

TEST_F(OptFile, CommentsAndBlankLinesChangeNothing) {
  // In "*TCPPORT 1600" the star is part of the first word, so the line is a comment and the port
  // stays at its default of 1500.
  ASSERT_EQ(readFile("* a comment\n\n   \t\n\t  *indented comment\n*\n*TCPPORT 1600\n"), 0);
  // Goes through the source flag of every option, so an option applied by mistake is found
  // whichever one it is.
  for (int id = 0; id < OPT_MAX_ID; ++id) {
    ASSERT_EQ(obj_->priv->sourceFlags[id], 0) << "option " << id << " was applied";
  }
  EXPECT_EQ(b_->tcpPortNum, 1500);
  EXPECT_STREQ(b_->machineName, "NODE1") << "the computer name is the default node name";
}

TEST_F(OptFile, LowerCaseNamesAndValues) {
  ASSERT_EQ(readFile("nodename mynode\n  tcpport 1600\n"), 0);
  EXPECT_STREQ(b_->machineName, "MYNODE");
  EXPECT_EQ(b_->tcpPortNum, 1600);
  uint8_t src = 0;
  ASSERT_EQ(optGetSourceFlags(obj_, OPT_NODENAME, &src), 1);
  EXPECT_EQ(src, OPT_SRC_FILE);
}

TEST_F(OptFile, LongLineGoesOnAsTheNextLine) {
  // Line 2 is 1022 characters of comment and "TCPPORT 1700": the read cuts
  // it after 1023 characters, and the rest is line 3.
  std::string longComment = "*" + std::string(1022, 'x');
  ASSERT_EQ(longComment.size(), (size_t)OPT_LINE_PIECE);
  std::string text = "TCPPORT 1600\n" + longComment + "TCPPORT 1700\nBOGUSOPTION 1\n";
  EXPECT_EQ(readFile(text), 109);
  EXPECT_EQ(b_->tcpPortNum, 1700);
  // The pieces are TCPPORT 1600, the 1023 characters of comment, TCPPORT 1700 and BOGUSOPTION 1:
  // the count goes by pieces read, so the bad one is 4 although the file has only three lines.
  EXPECT_EQ(err_->lineNumber, 4);
  EXPECT_STREQ(err_->optionWord, "BOGUSOPTION");
  EXPECT_STREQ(err_->lineText, "BOGUSOPTION 1");

  // A line of exactly 1023 characters leaves an empty piece: still counted.
  EXPECT_EQ(readFile(longComment + "\nBOGUS\n"), 109);
  // Piece 1 is the comment, piece 2 the new-line character left over from it, piece 3 "BOGUS".
  EXPECT_EQ(err_->lineNumber, 3);
}

TEST_F(OptFile, ErrorRecordNamesTheLine) {
  std::string p = write("bad.opt", "TCPPORT 1600\n\n  tcpport 99\n");
  EXPECT_EQ(read(obj_, OPT_FILE_CLIENT, p), 400);
  EXPECT_EQ(err_->resultCode, 400);
  // The blank second line counts too. The record keeps the line with its indentation and case, but
  // holds the option word in upper case.
  EXPECT_EQ(err_->lineNumber, 3);
  EXPECT_STREQ(err_->optionWord, "TCPPORT");
  EXPECT_STREQ(err_->lineText, "  tcpport 99");
  EXPECT_EQ(std::string(err_->filePath), p);
  EXPECT_EQ(b_->tcpPortNum, 1600) << "values before the failing line stay";

  // Found by the default search, the record still names the file.
  write("bxm.opt", "COMPRESSION maybe\n");
  EXPECT_EQ(read(obj_, OPT_FILE_CLIENT, ""), 400);
  EXPECT_STREQ(err_->filePath, "bxm.opt");
  // The path buffer went in empty and comes back with the name the search found, exactly as tried,
  // without the current directory in front.
  EXPECT_STREQ(path_, "bxm.opt");
  EXPECT_STREQ(b_->ds_config, "bxm.opt");
}

// A client read first puts the block back to its defaults and then applies the file. Port 1600 and
// node FIRST are therefore gone after a file that holds only a comment.
TEST_F(OptFile, SecondReadReplacesTheFirst) {
  ASSERT_EQ(readFile("TCPPORT 1600\nNODENAME FIRST\nDOMAIN c:\n"), 0);
  EXPECT_STREQ(b_->machineName, "FIRST");
  ASSERT_EQ(readFile("* nothing\n"), 0);
  EXPECT_EQ(b_->tcpPortNum, 1500);
  EXPECT_STREQ(b_->machineName, "NODE1") << "the earlier file's node name is gone";
  // A node name from the command line survives any read.
  char name[1024] = "NODENAME";
  ASSERT_EQ(optProcessCmdLineOption(obj_, "cmdnode", name, 0, 1, OPT_SRC_APPL), 0);
  // This call has to come between the option and the next read: it takes the node name over as the
  // command line's, so that neither the reset nor the file's own NODENAME line replaces it.
  obj_->optSetNodeFromCmdLine(obj_);
  ASSERT_EQ(readFile("NODENAME FILENODE\n"), 0);
  EXPECT_STREQ(b_->machineName, "CMDNODE");
}

// The reset at the start of a client read has to leave alone what optLocateFilesDefault found. The
// error log shows both sides: the first file's ERRORLOGNAME replaces the located name, and the
// second read brings back the located name, not the first file's.
TEST_F(OptFile, LocationsSurviveTheDefaults) {
  setVar("BXM_DIR", "C:\\ORVA\\");
  setVar("BXM_LOG", "D:\\LOGS");
  optionObject* o = make(ctCLBackup);
  ASSERT_EQ(optLocateFilesDefault(o), 0);
  ASSERT_EQ(read(o, OPT_FILE_CLIENT, write("a.opt", "ERRORLOGNAME c:\\x\\err.log\n")), 0);
  EXPECT_STRNE(o->options->error_log, "D:\\LOGS\\bxmerror.log");
  ASSERT_EQ(read(o, OPT_FILE_CLIENT, write("b.opt", "TCPPORT 1600\n")), 0);
  EXPECT_STREQ(o->options->ds_dir, "C:\\ORVA");
  EXPECT_STREQ(o->options->ds_log, "D:\\LOGS");
  EXPECT_STREQ(o->options->error_log, "D:\\LOGS\\bxmerror.log");
  EXPECT_STREQ(o->options->language, "C:\\ORVA\\bxcameng.txt");
  EXPECT_STREQ(o->options->schedLogName, "bxmsched.log");
}

TEST_F(OptFile, ReadSetsTheFixedValues) {
  // Other values are planted first, so the checks below can only pass if the read itself sets
  // these fields.
  b_->MatchAllChar = 'A';
  b_->MatchOneChar = 'B';
  std::strcpy(b_->netbiosName, "OTHER");
  ASSERT_EQ(readFile("TCPPORT 1600\n"), 0);
  EXPECT_EQ(b_->MatchAllChar, '*');
  EXPECT_EQ(b_->MatchOneChar, '?');
  EXPECT_STREQ(b_->netbiosName, "QVT");
  EXPECT_EQ(obj_->priv->gotSpecChars, 1);
  EXPECT_EQ(obj_->priv->specialChars.anychars, '*');
}

TEST_F(OptFile, SourceAndValidModeLastOneRead) {
  // TCPPORT is not valid in the user mode, yet the client read below accepts it: the reader sets
  // its own mode for the file and puts the caller's back at the end.
  obj_->priv->validMode = VALID_USER;
  std::string p = write("s.opt", "TCPPORT 1600\n");
  // The given source is recorded with the value, and the object's current source is cleared once
  // the read is over.
  ASSERT_EQ(read(obj_, OPT_FILE_CLIENT, p, OPT_SRC_SERVER), 0);
  uint8_t src = 0;
  optGetSourceFlags(obj_, OPT_TCPPORT, &src);
  EXPECT_EQ(src, OPT_SRC_SERVER);
  EXPECT_EQ(obj_->priv->source, OPT_SRC_NONE_GIVEN);
  EXPECT_EQ(obj_->priv->validMode, VALID_USER);
  // The user file is read in the user mode: TCPPORT is not valid there.
  obj_->priv->validMode = VALID_COMBINED;
  // The file just accepted as a client file fails with 400 as a user file, and the caller's mode
  // comes back after this failure as well.
  EXPECT_EQ(read(obj_, OPT_FILE_USER, p), 400);
  EXPECT_EQ(obj_->priv->validMode, VALID_COMBINED);
  ASSERT_EQ(read(obj_, OPT_FILE_USER, write("u.opt", "QUIET\n")), 0);
  EXPECT_EQ(b_->msgMode, 0);
}

// A plain read applies the file's lines on top of the block as it is, with no return to the
// defaults and no work after the last line.
TEST_F(OptFile, PlainReadKeepsTheOtherValues) {
  // With a local drive on offer, resolving an empty domain would leave a list; the null pointer
  // below shows that it did not happen.
  gLocalFs = {"C:"};
  b_->tcpPortNum = 1234;
  std::strcpy(b_->machineName, "KEEP");
  ASSERT_EQ(read(obj_, OPT_FILE_PLAIN, write("p.opt", "COMPRESSION yes\n")), 0);
  EXPECT_EQ(b_->compression, 1);
  EXPECT_EQ(b_->tcpPortNum, 1234);
  EXPECT_STREQ(b_->machineName, "KEEP");
  EXPECT_EQ(b_->domainList, nullptr) << "no domain resolution";
}

TEST_F(OptFile, NodeNameAndCluster) {
  struct Case {
    const char* what;
    bool clusterUp;
    const char* text;
    int rc;
    const char* node;
  };
  // The cluster rules are applied after the last line, so an error in a line wins with its own
  // code. The 421 comparison is made against the computer name with the node name in upper case:
  // "node1" equals NODE1. It counts only together with CLUSTERNODE yes; without that option the
  // same node name is accepted.
  const Case cases[] = {
      {"computer name", false, "TCPPORT 1600\n", 0, "NODE1"},
      {"cluster name upper-cased", true, "CLUSTERNODE yes\n", 0, "BIGCLUSTER"},
      {"no cluster: 422 after the whole file", false, "CLUSTERNODE yes\nTCPPORT 1700\n", 422, "NODE1"},
      {"a node name on a cluster node", true, "CLUSTERNODE yes\nNODENAME other\n", 0, "OTHER"},
      {"the computer's own name on a cluster node", true, "CLUSTERNODE yes\nNODENAME node1\n", 421, "NODE1"},
      {"the computer's name without the cluster option", true, "NODENAME node1\n", 0, "NODE1"},
      {"a bad line keeps its own code", false, "CLUSTERNODE yes\nTCPPORT 7\n", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gClusterUp = c.clusterUp;
    // A new object for each row, so nothing set by one row is there in the next.
    optionObject* o = make(ctCLBackup);
    EXPECT_EQ(read(o, OPT_FILE_CLIENT, write("c.opt", c.text)), c.rc);
    EXPECT_EQ(err_->resultCode, c.rc);
    if (c.rc == 422) {
      // TCPPORT 1700 stands after the CLUSTERNODE line, so its value shows that the reader went on
      // to the end before giving 422.
      EXPECT_EQ(o->options->tcpPortNum, 1700);
    }
    // An empty name in the table means that the node name is not checked.
    if (c.node[0]) {
      EXPECT_STREQ(o->options->machineName, c.node);
    }
  }
}

TEST_F(OptFile, EmptyDomainMeansAllLocal) {
  // Without a DOMAIN line the reader asks for the local file systems after the file and puts them
  // in the list in this order.
  gLocalFs = {"C:", "D:"};
  ASSERT_EQ(readFile("TCPPORT 1600\n"), 0);
  ASSERT_NE(b_->domainList, nullptr);
  EXPECT_STREQ(b_->domainList->data, "C:");
  ASSERT_NE(b_->domainList->next, nullptr);
  EXPECT_STREQ(b_->domainList->next->data, "D:");
  EXPECT_EQ(obj_->priv->domainExpanded, 1);
  // A domain given keeps it; the administrative client has none.
  ASSERT_EQ(readFile("DOMAIN e:\n"), 0);
  ASSERT_NE(b_->domainList, nullptr);
  EXPECT_EQ(b_->domainList->next, nullptr);
  // The same two drives are on offer, yet this client type ends without a list.
  optionObject* admin = make(ctCLAdmin);
  ASSERT_EQ(read(admin, OPT_FILE_CLIENT, write("a.opt", "* admin\n")), 0);
  EXPECT_EQ(admin->options->domainList, nullptr);
}

// ---- the include/exclude file ----

TEST_F(OptFile, InclExclFileIsReadAtOnce) {
  std::string ie = write("incl.txt", "* statements\nEXCLUDE c:\\temp\\*\ninclude c:\\data\\...\\*\n");
  ASSERT_EQ(readFile("INCLEXCL " + ie + "\nTCPPORT 1600\n"), 0);
  int n = 0;
  for (inclExclStmt* s = b_->fileInExList; s; s = s->next) ++n;
  // The comment line makes no statement, so three lines give two.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(b_->tcpPortNum, 1600);
  EXPECT_EQ(obj_->priv->validMode, VALID_COMBINED) << "the include/exclude mode ends with its file";

  // Its failing line is reported with its own file, and the options file's
  // lines after INCLEXCL are not read.
  std::string bad = write("bad.txt", "EXCLUDE c:\\a\\*\nTCPPORT 1700\n");
  EXPECT_EQ(readFile("INCLEXCL " + bad + "\nTCPPORT 1800\n"), 400);
  EXPECT_EQ(std::string(err_->filePath), bad);
  EXPECT_EQ(err_->lineNumber, 2);
  EXPECT_STREQ(err_->optionWord, "TCPPORT");
  // Neither 1700 nor 1800 was applied, and the 1600 of the first read is gone too: the block is
  // back at its default.
  EXPECT_EQ(b_->tcpPortNum, 1500);
}

// Unicode file names go with the language of the file read, also when that
// file is not the one the default search finds.
TEST_F(OptFile, UnicodeNamesFollowTheLanguageOfTheFileRead) {
  // The two middle rows with a German "bxm.opt" are the telling ones: the file is named outright,
  // so the default file's language must not count, even when the named file gives no language at
  // all.
  struct Case {
    const char* defaultFile;  // "bxm.opt" of the current directory, or null
    const char* named;
    int unicode;
  } cases[] = {
      {nullptr, "LANGUAGE german\n", 0},
      {nullptr, "TCPPORT 1600\n", 1},
      {"LANGUAGE german\n", "LANGUAGE ameng\n", 1},
      {"LANGUAGE german\n", "TCPPORT 1600\n", 1},
      {"TCPPORT 1600\n", "language French\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    // A default file written by an earlier row would otherwise still be in the current directory.
    std::remove((workDir_ + "/bxm.opt").c_str());
    if (c.defaultFile) write("bxm.opt", c.defaultFile);
    ASSERT_EQ(read(obj_, OPT_FILE_CLIENT, write("named.opt", c.named)), 0);
    EXPECT_EQ(b_->useUnicodeFileNames, c.unicode);
  }
  // The default search itself reads the file it finds.
  write("bxm.opt", "LANGUAGE german\n");
  ASSERT_EQ(read(obj_, OPT_FILE_CLIENT, ""), 0);
  EXPECT_STREQ(b_->languageCode, "deu");
  EXPECT_EQ(b_->useUnicodeFileNames, 0);

  // The interface client's search has its own variable, which the other
  // clients' variable does not stand in for.
  optionObject* api = make(ctCLAPI);
  // The two variables name files with opposite results: going by BXM_CONFIG would give 0 here. The
  // second half swaps the contents, so a reader that always gave the same answer would fail one of
  // the two.
  setVar("BXM_CONFIG", write("other.opt", "LANGUAGE german\n").c_str());
  setVar("BXMI_CONFIG", write("api.opt", "TCPPORT 1600\n").c_str());
  ASSERT_EQ(read(api, OPT_FILE_CLIENT, ""), 0);
  EXPECT_EQ(api->options->tcpPortNum, 1600);
  EXPECT_EQ(api->options->useUnicodeFileNames, 1);
  optionObject* api2 = make(ctCLAPI);
  setVar("BXM_CONFIG", write("other.opt", "TCPPORT 1700\n").c_str());
  setVar("BXMI_CONFIG", write("api.opt", "LANGUAGE french\n").c_str());
  ASSERT_EQ(read(api2, OPT_FILE_CLIENT, ""), 0);
  EXPECT_STREQ(api2->options->languageCode, "fra");
  EXPECT_EQ(api2->options->useUnicodeFileNames, 0);
}

// A path with blanks, quoted as the file's writer puts it, names the file
// without its quotes; the value itself stays as written.
TEST_F(OptFile, QuotedInclExclPathWithBlanks) {
  ASSERT_EQ(CreateDirectoryA((work_ + "\\my dir").c_str(), nullptr), TRUE);
  std::string ie = write("my dir/incl list.txt", "EXCLUDE c:\\temp\\*\n");
  // Either kind of quote is accepted as a pair around the path.
  for (const char* q : {"\"", "'"}) {
    SCOPED_TRACE(q);
    std::string value = std::string(q) + ie + q;
    ASSERT_EQ(readFile("INCLEXCL " + value + "\n"), 0);
    ASSERT_NE(b_->fileInExList, nullptr);
    EXPECT_EQ(b_->fileInExList->next, nullptr);
    EXPECT_STREQ(b_->fileInExList->rawForm, "C:\\TEMP\\*");
    // The quotes are taken off only for opening the file; the option keeps them as written.
    EXPECT_EQ(std::string(b_->inclExcl), value);
  }
  // A missing quoted file names the path without the quotes.
  std::string missing = work_ + "\\my dir\\none.txt";
  EXPECT_EQ(readFile("INCLEXCL \"" + missing + "\"\n"), RC_OPTFILE_INCLEXCL);
  EXPECT_EQ(std::string(err_->filePath), missing);
  // A lone quote is no pair: the name is used as it is, and not found.
  EXPECT_EQ(readFile("INCLEXCL \"" + ie + "\n"), RC_OPTFILE_INCLEXCL);
}

// The options file and the include/exclude file it names: by drive letter,
// by UNC name and relative to the current directory; never a file of the
// name's text in the Linux working directory.
TEST_F(OptFile, FilesByWindowsName) {
  std::filesystem::create_directories(host_ + "/share/cfg");
  ASSERT_TRUE(hostMapShare("CFGSRV", "orva", host_ + "/share"));
  std::string unc = host_ + "/share/cfg/";
  // Each options file has a port of its own and names an include/exclude file with a pattern of
  // its own, so the port tells which options file was opened and the pattern which second file
  // was.
  std::ofstream(unc + "u.opt") << "TCPPORT 1601\nINCLEXCL \\\\cfgsrv\\ORVA\\cfg\\u.ie\n";
  std::ofstream(unc + "u.ie") << "EXCLUDE c:\\u\\*\n";
  write("d.opt", "TCPPORT 1602\nINCLEXCL C:\\work\\d.ie\n");
  write("d.ie", "EXCLUDE c:\\d\\*\n");
  write("r.opt", "TCPPORT 1603\nINCLEXCL r.ie\n");
  write("r.ie", "EXCLUDE c:\\r\\*\n");
  struct Case {
    std::string name;
    int port;
    const char* excluded;
  } cases[] = {
      {"C:\\work\\d.opt", 1602, "c:\\d\\*"},
      {"c:/WORK/D.OPT", 1602, "c:\\d\\*"},
      {"\\\\CFGSRV\\orva\\cfg\\u.opt", 1601, "c:\\u\\*"},
      {"r.opt", 1603, "c:\\r\\*"},
      {"..\\work\\.\\r.opt", 1603, "c:\\r\\*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    optionObject* o = make(ctCLBackup);
    ASSERT_EQ(read(o, OPT_FILE_CLIENT, c.name), 0) << err_->filePath;
    EXPECT_EQ(o->options->tcpPortNum, c.port);
    ASSERT_NE(o->options->fileInExList, nullptr);
    // The pattern is compared without regard to case and without its drive: substr(2) drops the
    // "c:" in front.
    std::string raw = o->options->fileInExList->rawForm, want = c.excluded;
    for (auto* t : {&raw, &want})
      for (char& ch : *t) ch = (char)std::toupper((unsigned char)ch);
    EXPECT_NE(raw.find(want.substr(2)), std::string::npos) << raw;
  }
  // The text of a Windows name as a Linux path, in the working directory.
  std::string wd = orva::test::makeTempDir("orva-wd");
  // Uses chdir, not the Windows call, to stand in a directory where "D:/x.opt" exists as a Linux
  // path. Handing the name straight to the file system would open it, so 406 shows that the name
  // went through the drive mapping.
  ASSERT_EQ(chdir(wd.c_str()), 0);
  std::filesystem::create_directories(wd + "/D:");
  std::ofstream(wd + "/D:/x.opt") << "TCPPORT 1604\n";
  EXPECT_EQ(read(obj_, OPT_FILE_CLIENT, "D:\\x.opt"), RC_OPTFILE_NOT_FOUND);
  EXPECT_EQ(read(obj_, OPT_FILE_CLIENT, "D:/x.opt"), RC_OPTFILE_NOT_FOUND);
  // The directory removed is still the current one; TearDown leaves it through an absolute path.
  orva::test::removeTree(wd);
}

TEST_F(OptFile, MissingInclExclFile) {
  std::string missing = work_ + "\\nosuch.txt";
  EXPECT_EQ(readFile("INCLEXCL " + missing + "\n"), RC_OPTFILE_INCLEXCL);
  EXPECT_EQ(std::string(err_->filePath), missing);
  // The administrative client does not read it.
  optionObject* admin = make(ctCLAdmin);
  // The same missing file that gave 420 above goes unnoticed here, and the read ends with 0.
  EXPECT_EQ(read(admin, OPT_FILE_CLIENT, write("a.opt", "INCLEXCL " + missing + "\n")), 0);
}

TEST_F(OptFile, EncryptionStatementsInTheFileDoNotReadItAgain) {
  std::string ie = write("enc.txt", "INCLUDE.ENCRYPTION c:\\secret\\*\nEXCLUDE.ENCRYPTION c:\\secret\\pub\\*\n");
  ASSERT_EQ(readFile("INCLEXCL " + ie + "\nINCLUDE.ENCRYPTION d:\\x\\*\n"), 0);
  int n = 0;
  for (inclExclStmt* s = b_->encryptInExList; s; s = s->next) ++n;
  // Reading the file again for its own encryption statements would add its two once more and give
  // 5.
  EXPECT_EQ(n, 3) << "the file's two statements once each, and the options file's one";
}

// ---- hostile contents ----

TEST_F(OptFile, BadInputGivesANumberedError) {
  struct Case {
    const char* what;
    std::string text;
    int rc;
    int line;
    const char* word;  // null: not checked
  };
  // 1023 characters fill one piece exactly, so the record's option word must have room for a word
  // as long as a whole piece.
  const std::string longWord(1023, 'Q');
  // The literal in the NUL row is split because "\000" in one piece would be a single octal
  // escape. That line's text ends at "TCPPORT 16", and 16 is refused as a port. The 2000-character
  // node name runs over several pieces, but its first piece already fails, so the line is 1.
  const Case cases[] = {
      {"unknown option", "TCPPORT 1600\nNOSUCHOPTION yes\n", 109, 2, "NOSUCHOPTION"},
      {"binary bytes", bin("TCPPORT 1600\n\x01\x02\xff\xfe\x80 x\n"), 109, 2, nullptr},
      {"unterminated quote", "ERRORLOGNAME \"c:\\my logs\\x.log\n", 402, 1, "ERRORLOGNAME"},
      {"a word filling the whole piece", longWord + "\n", 109, 1, longWord.c_str()},
      {"a NUL byte ends the line's text", bin("TCPPORT 16\0" "00\n"), 400, 1, "TCPPORT"},
      {"a value too long", "NODENAME " + std::string(2000, 'n') + "\n", 400, 1, "NODENAME"},
      {"an options file naming another", "OPTFILE other.opt\n", 292, 1, "OPTFILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string p = write("hostile.opt", c.text);
    EXPECT_EQ(read(obj_, OPT_FILE_CLIENT, p), c.rc);
    EXPECT_EQ(err_->lineNumber, c.line);
    EXPECT_EQ(std::string(err_->filePath), p);
    if (c.word) {
      EXPECT_STREQ(err_->optionWord, c.word);
    }
    EXPECT_LT(std::strlen(err_->lineText), sizeof err_->lineText);
  }
}

TEST_F(OptFile, TextModeLines) {
  // CR LF ends a line as LF does; Ctrl-Z ends the file.
  ASSERT_EQ(readFile("TCPPORT 1600\r\nNODENAME crlf\r\n\x1aTCPPORT 99\n"), 0);
  EXPECT_EQ(b_->tcpPortNum, 1600);
  EXPECT_STREQ(b_->machineName, "CRLF");
}

TEST_F(OptFile, PasswordIsNeverShown) {
  // 86 characters with two recognisable parts, so that a leak of either the beginning or the tail
  // of the value is found below.
  const std::string secret = "SeCrEt" + std::string(80, 'z');
  struct Case {
    const char* what;
    std::string text;
    int line;
    const char* shown;
    const char* word;
  };
  // With "=" there is no blank, so the whole text is the first word and the option word has to be
  // masked as well. In the last row "PASSWORD short" is 14 characters and the 1009 blanks fill the
  // piece to 1023: the rest of the value starts piece 2, where no option name marks it as secret,
  // so that piece is masked whole.
  const Case cases[] = {
      {"too long", "PASSWORD " + secret + "\n", 1, "PASSWORD ********", "PASSWORD"},
      {"abbreviated, indented", "  passw " + secret + "\n", 1, "  passw ********", "PASSW"},
      {"written with =", "PASSWORD=" + secret + "\n", 1, "PASSWORD=********", "PASSWORD=********"},
      // The value's remainder beyond the first piece is a line of its own.
      {"spilling over the piece", "PASSWORD short" + std::string(1009, ' ') + secret + "\n", 2, "********",
       "********"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Which error it is does not matter here; the read only has to fail, because a failing line is
    // what fills the record.
    EXPECT_NE(readFile(c.text), 0);
    EXPECT_EQ(err_->lineNumber, c.line);
    EXPECT_STREQ(err_->lineText, c.shown);
    EXPECT_STREQ(err_->optionWord, c.word);
    EXPECT_EQ(std::strstr(err_->lineText, "SeCrEt"), nullptr);
    EXPECT_EQ(std::strstr(err_->lineText, "zzzz"), nullptr);
  }
}

TEST_F(OptFile, MaskLine) {
  struct Case {
    const char* line;
    int continues;
    const char* shown;
    int masked;
  };
  // A secret option without a value has nothing to hide, so the line stays as it is and the result
  // is 0; the same goes for an empty continuing piece. Where a value is masked, the blanks before
  // it shrink to one. PASSWORDACCESS begins like PASSWORD but is an option of its own and is shown
  // in full.
  const Case cases[] = {
      {"PASSWORD abc", 0, "PASSWORD ********", 1},
      {"\tpassword   abc def", 0, "\tpassword ********", 1},
      {"PASSWORD", 0, "PASSWORD", 0},
      {"PASSWORD   ", 0, "PASSWORD   ", 0},
      {"PASSWORDACCESS generate", 0, "PASSWORDACCESS generate", 0},
      {"NWUSER srv:user:pw", 0, "NWUSER ********", 1},
      {"TCPPORT 1500", 0, "TCPPORT 1500", 0},
      {"* PASSWORD abc", 0, "* PASSWORD abc", 0},
      {"pass=abc", 0, "pass=********", 1},
      {"TCPPORT=1500", 0, "TCPPORT=1500", 0},
      {"anything", 1, "********", 1},
      {"", 1, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    char out[64];
    EXPECT_EQ(optMaskLine(c.line, c.continues, out, sizeof out), c.masked);
    EXPECT_STREQ(out, c.shown);
  }
  // Four bytes hold three characters and the terminator; a result that does not fit is cut, not
  // dropped.
  char small[4];
  optMaskLine("PASSWORD abc", 0, small, sizeof small);
  EXPECT_STREQ(small, "PAS");
}

// ---- the system options file ----

TEST_F(OptFile, SystemFileStanzas) {
  const std::string text =
      "* before the stanzas\n"
      "DEFAULTSERVER srva\n"
      "CHECKTHRESHOLDS 7\n"
      "SERVERNAME srva\n"
      "TCPPORT 1600\n"
      "SERVERNAME SRVB\n"
      "  TCPPORT 1700\n"
      "  TCPSERVERADDRESS host.b\n"
      "SERVERNAME srvc\n"
      "TCPPORT 1800\n";
  std::string p = write("bxm.sys", text);
  // Selects the second stanza: only its lines count, so the port is 1700 and neither 1600 nor
  // 1800. The lines before the first stanza apply whichever server is in use, as CHECKTHRESHOLDS
  // shows.
  std::strcpy(b_->serverName, "SRVB");
  ASSERT_EQ(read(obj_, OPT_FILE_SYSTEM, p), 0);
  EXPECT_EQ(b_->tcpPortNum, 1700);
  EXPECT_STREQ(b_->tcpServerAddr, "HOST.B");
  EXPECT_EQ(b_->checkThresholds, 7);
  EXPECT_STREQ(b_->migrateServerName, "SRVA") << "the default server";
  // After a successful system read the object is left in the user mode, unlike after a client
  // read, which puts the earlier mode back.
  EXPECT_EQ(obj_->priv->validMode, VALID_USER);

  // Without a server name: the first stanza, whose name it takes.
  optionObject* o = make(ctCLBackup);
  o->options->serverName[0] = '\0';
  ASSERT_EQ(read(o, OPT_FILE_SYSTEM, p), 0);
  EXPECT_STREQ(o->options->serverName, "SRVA");
  EXPECT_EQ(o->options->tcpPortNum, 1600);

  // No stanza for the server in use.
  optionObject* q = make(ctCLBackup);
  std::strcpy(q->options->serverName, "ELSEWHERE");
  EXPECT_EQ(read(q, OPT_FILE_SYSTEM, p), RC_OPTFILE_NO_STANZA);
  // No line of the file is at fault, so the record's option word carries the server name that was
  // looked for.
  EXPECT_STREQ(err_->optionWord, "ELSEWHERE");
}

TEST_F(OptFile, SystemFileRules) {
  struct Case {
    const char* what;
    const char* text;
    int rc;
  };
  // Before the first stanza a refused option gives 410, while an allowed one with a bad value
  // gives the ordinary 400. A file without any stanza is read to its end and then gives 409.
  const Case cases[] = {
      {"an option not allowed before the stanzas", "TCPPORT 1600\nSERVERNAME BXMSERV\n", RC_OPTFILE_BEFORE_STANZA},
      {"an allowed one with a bad value", "CHECKTHRESHOLDS none\nSERVERNAME BXMSERV\n", 400},
      {"a bad line in the stanza", "SERVERNAME BXMSERV\nTCPPORT 5\n", 400},
      {"a stanza name too long for the migration server",
       "SERVERNAME X2345678901234567890123456789012345678901234567890123456789012345\n", 400},
      {"no stanza at all", "CHECKTHRESHOLDS 5\n", RC_OPTFILE_NO_STANZA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    optionObject* o = make(ctCLBackup);
    EXPECT_EQ(read(o, OPT_FILE_SYSTEM, write("r.sys", c.text)), c.rc);
    // Only a successful read moves on to the user mode; each of these failures leaves the object
    // in the combined one.
    EXPECT_EQ(o->priv->validMode, VALID_COMBINED) << "the mode comes back after a failure";
  }
}

TEST_F(OptFile, SystemFileServersBeforeTheStanzas) {
  optionObject* o = make(ctCLBackup);
  o->options->serverName[0] = '\0';
  // BACKUPSERVER stands before the stanzas and supplies the missing server name, so the reader
  // passes over ZZ, the first stanza, and takes BK with its port 1650.
  ASSERT_EQ(read(o, OPT_FILE_SYSTEM, write("s.sys", "BACKUPSERVER bk\nSERVERNAME ZZ\nSERVERNAME BK\nTCPPORT 1650\n")),
            0);
  EXPECT_STREQ(o->options->serverName, "BK");
  EXPECT_EQ(o->options->tcpPortNum, 1650);
  optionObject* hsm = make(ctCLSpaceMGT);
  hsm->options->serverName[0] = '\0';
  // The same lines as above, but here the BACKUPSERVER name is not used and the first stanza is
  // taken.
  ASSERT_EQ(read(hsm, OPT_FILE_SYSTEM, write("h.sys", "BACKUPSERVER bk\nSERVERNAME ZZ\nSERVERNAME BK\n")), 0);
  EXPECT_STREQ(hsm->options->serverName, "ZZ") << "the space-management client takes no backup server";
  optionObject* ar = make(ctCLBackup);
  ar->options->serverName[0] = '\0';
  ASSERT_EQ(read(ar, OPT_FILE_SYSTEM, write("a.sys", "ARCHIVESERVER ar\nSERVERNAME AR\n")), 0);
  EXPECT_STREQ(ar->options->serverName, "AR");
}

TEST_F(OptFile, SystemFileDefaultNameAndUnixAddress) {
  setVar("BXM_DIR", work_.c_str());
  optionObject* o = make(ctCLBackup);
  // Has to run before the reads below: with an empty path the system file is looked for in ds_dir,
  // which this call fills from BXM_DIR.
  ASSERT_EQ(optLocateFilesDefault(o), 0);
  EXPECT_EQ(read(o, OPT_FILE_SYSTEM, ""), RC_OPTFILE_NOT_FOUND);
  EXPECT_EQ(std::string(err_->filePath), work_ + "\\bxm.sys");
  write("bxm.sys", "SERVERNAME BXMSERV\nCOMPRESSION yes\n");
  ASSERT_EQ(read(o, OPT_FILE_SYSTEM, ""), 0);
  EXPECT_EQ(o->options->compression, 1);
  // Where servers need an address, a stanza without one is refused.
  optionObject* u = make(ctCLBackup);
  // Replaces the whole environment value. The file is the one just accepted; its stanza has no
  // TCPSERVERADDRESS, which only now leads to 405.
  u->priv->environment = ENV_UNIX;
  EXPECT_EQ(read(u, OPT_FILE_SYSTEM, work_ + "\\bxm.sys"), RC_OPTFILE_NO_TCPSERVER);
}

// A node name from the command line survives a re-initialisation and the
// read that follows it: the computer name does not replace it.
TEST_F(OptFile, ReinitKeepsTheCommandLineNodeThroughTheNextRead) {
  ASSERT_EQ(optProcessCmdLineOption(obj_, "cmdnode", const_cast<char*>("NODENAME"), 0, 1, OPT_SRC_APPL), 0);
  ASSERT_EQ(optSetNodeFromCmdLine(obj_), 0);
  // Comes after the node name was taken over from the command line: both the re-initialisation and
  // the reset at the start of the next read must leave it in place.
  ASSERT_EQ(optReinit(obj_), 0);
  ASSERT_EQ(readFile("TCPPORT 1600\n"), 0);
  EXPECT_STREQ(b_->machineName, "CMDNODE");
}

// A line of exactly one piece leaves its new-line character to the next
// read: an empty piece of its own, so the line after it is number 3.
TEST_F(OptFile, LineFillingAPieceIsFollowedByAnEmptyOne) {
  std::string full = "*" + std::string(1022, 'c');
  ASSERT_EQ(readFile(full + "\nNOSUCH x\n"), 109);
  EXPECT_EQ(err_->lineNumber, 3);
}

}  // namespace
