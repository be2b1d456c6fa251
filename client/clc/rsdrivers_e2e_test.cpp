// The restore drivers through the whole client against the test backup
// server: a backed-up tree restored into a fresh folder byte for byte (the
// no-query path and the query path), and the refusals each driver makes
// before anything is restored.
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "anchor.h"
#include "bxmem.h"
#include "osinfo.h"
#include "orva/host.h"
#include "bxcmain.h"
#include "bxmservfixture.h"
#include "clchost.h"
#include "clcprog.h"
#include "clctest.h"
#include "engstart.h"
#include "orvawin.h"
#include "thrdmgr.h"

namespace {


class RestoreE2E : public clctest::ClientHostTest {
 protected:
  void TearDown() override {
    if (server_.running()) {
      EXPECT_EQ(server_.stop(), 0) << server_.log();
    }
    ClientHostTest::TearDown();
  }
  void startServer(const char* caps = nullptr) {
    ASSERT_EQ(0, server_.set("authentication", "off"));
    if (caps) {
      ASSERT_EQ(0, server_.set("capabilities", caps));
    }
    ASSERT_EQ(0, server_.registerNode("NODE1", "secret"));
    std::string error;
    ASSERT_EQ(clctest::startInRange(server_, &error), 0) << error;
    writeFile("C:\\work\\bxm.opt", "COMMMETHOD TCPIP\nTCPSERVERADDRESS 127.0.0.1\nTCPPORT " +
                                       std::to_string(server_.port()) + "\nNODENAME NODE1\nREPLACE ALL\n");
  }
  // Further lines of the options file.
  void addOptions(const char* text) {
    FILE* f = _fsopen("C:\\work\\bxm.opt", "ab", _SH_DENYNO);
    ASSERT_NE(f, nullptr);
    fputs(text, f);
    fclose(f);
  }
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "bxc");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    int rc;
    try {
      rc = bxcmain((int)args.size(), argv.data());
    } catch (const clctest::ExitCalled& e) {
      rc = 1000 + e.code;
    }
    fflush(stdout);
    out_ = testing::internal::GetCapturedStdout();
    if (engIsInitialised() || anchorGetProcessAnchor()) engStop();
    return rc;
  }
  // The client program with the arguments, its output in out_; bounded by
  // a deadline.
  int program(const std::vector<std::string>& args) {
    out_.clear();
    return clctest::program(args, "", &out_, 120);
  }
  // A small tree under C:\data, backed up.
  void backUpTree() {
    ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
    ASSERT_TRUE(CreateDirectoryA("C:\\data\\sub", nullptr));
    std::string big;
    for (uint32_t i = 0; i < 300000; ++i) big += (char)((i * 7919u) >> 3);
    files_ = {{"a.txt", "alpha\n"}, {"empty.dat", ""}, {"sub\\big.bin", big}, {"sub\\b.txt", "bravo\r\n"}};
    for (auto& [name, bytes] : files_) writeFile("C:\\data\\" + name, bytes);
    // The backup by the client program itself: this test program's backup
    // engine is the front-end tests' stand-in.
    ASSERT_EQ(program({"incremental", "C:\\data\\*", "-subdir=yes"}), 0) << out_ << server_.log();
  }
  // The name on disk of the last component of path.
  std::string diskName(const std::string& path, DWORD* attrs) {
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(path.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    FindClose(h);
    *attrs = fd.dwFileAttributes;
    return fd.cFileName;
  }
  void expectRestoredUnder(const std::string& root) {
    DWORD attrs = 0;
    for (const char* dir : {"data", "data\\sub"}) {
      const std::string path = root.substr(0, root.size() - 5) + dir;  // root ends in "data\\"
      const std::string name = std::string(dir).substr(std::string(dir).rfind('\\') + 1);
      attrs = 0;
      EXPECT_EQ(diskName(path, &attrs), name) << path << "\n" << out_;
      EXPECT_TRUE(attrs & FILE_ATTRIBUTE_DIRECTORY) << path << " is not a directory\n" << out_;
    }
    for (auto& [name, bytes] : files_) {
      attrs = 0;
      EXPECT_EQ(diskName(root + name, &attrs), name.substr(name.rfind('\\') + 1)) << out_;
      const std::string got = readFile(root + name);
      EXPECT_EQ(got.size(), bytes.size()) << name << "\n" << out_;
      EXPECT_TRUE(got == bytes) << name << " differs\n" << out_;
    }
  }

  // C:\\sf\\doc.bin backed up whole, then as a subfile delta, and a plain
  // C:\\sf\\zz.txt; *doc gets the file's last bytes.
  void backUpSubfilePair(std::string* out) {
    std::string& doc = *out;
    doc.clear();
    addOptions("SUBFILEBACKUP YES\nSUBFILECACHEPATH C:\\sfcache\nSUBFILECACHESIZE 10\n");
    ASSERT_TRUE(CreateDirectoryA("C:\\sf", nullptr));
    uint32_t x = 12345;
    for (int i = 0; i < 200000; ++i) doc += (char)((x = x * 1103515245u + 12345u) >> 24);
    writeFile("C:\\sf\\doc.bin", doc);
    ASSERT_EQ(program({"incremental", "C:\\sf\\*"}), 0) << out_;
    // A later second, so that the change is seen; a small change and a tail.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    doc.replace(9000, 10, "ZZZZZZZZZZ");
    doc += "more";
    writeFile("C:\\sf\\doc.bin", doc);
    writeFile("C:\\sf\\zz.txt", "plain\n");  // restored after the pair
    ASSERT_EQ(program({"incremental", "C:\\sf\\*"}), 0) << out_;
    std::string list;
    ASSERT_EQ(server_.admin({"object", "list"}, "", &list), 0);
    bool delta = false;
    for (size_t at = 0, end; at < list.size(); at = end + 1) {
      end = list.find('\n', at);
      if (end == std::string::npos) end = list.size();
      const std::string line = list.substr(at, end - at);
      if (line.find("\\SF\\DOC.BIN") == std::string::npos || line.find(" active ") == std::string::npos) continue;
      std::istringstream in(line);
      std::string node, id, fsid, type, kind;
      uint64_t size = 0;
      in >> node >> id >> fsid >> type >> kind >> size;
      delta = size < 4096;
    }
    ASSERT_TRUE(delta) << "the second backup stored a delta\n" << list;
  }

  orva::test::BxmServ server_;
  std::map<std::string, std::string> files_;
  std::string out_;
};

// The directories come back as directories (their files inside them), and
// every name in the case it had.
TEST_F(RestoreE2E, ABackedUpTreeComesBackByteForByteInAFreshFolder) {
  startServer();
  backUpTree();
  ASSERT_EQ(run({"restore", "C:\\data\\*", "C:\\out\\", "-subdir=yes"}), 0) << out_ << server_.log();
  // The default PRESERVEPATH keeps the source's own directory.
  expectRestoredUnder("C:\\out\\data\\");
  EXPECT_NE(out_.find("VQS1160I Restore processing finished."), std::string::npos) << out_;
}

TEST_F(RestoreE2E, TheQueryPathRestoresTheSameBytes) {
  startServer();
  backUpTree();
  // LATEST rules the no-query restore out.
  ASSERT_EQ(run({"restore", "C:\\data\\*", "C:\\q\\", "-subdir=yes", "-latest"}), 0) << out_ << server_.log();
  expectRestoredUnder("C:\\q\\data\\");
}

// With two versions kept, LATEST brings back the newer one.
TEST_F(RestoreE2E, LatestRestoresTheNewestVersion) {
  startServer();
  backUpTree();
  // A later second, so that the versions' insertion dates differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  writeFile("C:\\data\\a.txt", "alpha, second version\n");
  ASSERT_EQ(program({"incremental", "C:\\data\\*", "-subdir=yes"}), 0) << out_ << server_.log();
  ASSERT_EQ(run({"restore", "C:\\data\\a.txt", "C:\\q\\", "-latest"}), 0) << out_ << server_.log();
  EXPECT_EQ(readFile("C:\\q\\a.txt"), "alpha, second version\n") << out_;
}

TEST_F(RestoreE2E, RefusalsBeforeAnythingIsRestored) {
  startServer();
  backUpTree();
  const struct {
    std::vector<std::string> args;
    const char* text;  // of the refusal's message
  } cases[] = {
      {{"restore", "C:\\da*a\\a.txt"}, "The file specification C:\\da*a\\a.txt is not valid"},
      {{"restore", "C:\\data\\*", "C:\\out\\x.txt"}, "The destination C:\\out\\x.txt is not valid"},
      {{"restart", "restore"}, "No restartable restores were found"},
      {{"restore", "C:\\nosuch\\*"}, "No objects were found that match the request"},
      {{"restore", "D:\\x\\*"}, "No backed-up file space matches D:\\x\\*"},
  };
  for (const auto& c : cases) {
    const int rc = run(c.args);
    EXPECT_NE(rc, 0) << c.args[0] << " " << c.args[1] << "\n" << out_;
    EXPECT_NE(out_.find(c.text), std::string::npos) << c.args[0] << " " << c.args[1] << "\n" << out_;
  }
  EXPECT_EQ(GetFileAttributesA("C:\\out"), INVALID_FILE_ATTRIBUTES) << "nothing was restored";
  // An archive of a file space the server does not hold (1083).
  EXPECT_NE(run({"retrieve", "D:\\x\\*"}), 0);
  EXPECT_NE(out_.find("No archived file space matches D:\\x\\*"), std::string::npos) << out_;
  EXPECT_NE(run({"delete", "archive", "D:\\x\\*", "-noprompt"}), 0);
  EXPECT_NE(out_.find("No archived file space matches D:\\x\\*"), std::string::npos) << out_;
  // RETRIEVE that finds nothing says so and is not a failure.
  EXPECT_EQ(run({"retrieve", "C:\\data\\*"}), 0) << out_;
  EXPECT_NE(out_.find("No objects were found that match the request"), std::string::npos) << out_;
}

TEST_F(RestoreE2E, PointInTimeNeedsTheServersCapability) {
  startServer("0,1,5");
  backUpTree();
  EXPECT_NE(run({"restore", "C:\\data\\*", "C:\\out\\", "-pitdate=01/01/2030"}), 0);
  EXPECT_NE(out_.find("The server does not support point-in-time queries"), std::string::npos) << out_;
}

TEST_F(RestoreE2E, DeleteArchiveIsRefusedToANodeThatMayNot) {
  startServer();
  backUpTree();
  ASSERT_EQ(program({"archive", "C:\\data\\a.txt"}), 0) << out_ << server_.log();
  ASSERT_EQ(0, server_.admin({"node", "permit", "NODE1", "--archdelete", "no"})) << server_.log();
  EXPECT_NE(run({"delete", "archive", "C:\\data\\a.txt", "-noprompt"}), 0);
  EXPECT_NE(out_.find("The server does not let this node delete archive copies"), std::string::npos) << out_;
}

// DELETE ARCHIVE of archived files: each copy is named and deleted, the
// archive query then finds none of them, and the files on disk stay.
TEST_F(RestoreE2E, DeleteArchiveRemovesTheArchivedCopies) {
  startServer();
  backUpTree();
  ASSERT_EQ(program({"archive", "C:\\data\\*", "-subdir=yes"}), 0) << out_ << server_.log();
  ASSERT_EQ(run({"query", "archive", "C:\\data\\*", "-subdir=yes"}), 0) << out_;
  for (const char* name : {"a.txt", "empty.dat", "big.bin", "b.txt"})
    EXPECT_NE(out_.find(name), std::string::npos) << name << " archived\n" << out_;
  ASSERT_EQ(run({"delete", "archive", "C:\\data\\*", "-subdir=yes", "-noprompt"}), 0) << out_ << server_.log();
  for (const char* name : {"a.txt", "empty.dat", "big.bin", "b.txt"})
    EXPECT_NE(out_.find(name), std::string::npos) << name << " named as deleted\n" << out_;
  // The program itself: the query says on standard error that it found none.
  program({"query", "archive", "C:\\data\\*", "-subdir=yes"});
  EXPECT_NE(out_.find("No objects were found that match the request"), std::string::npos) << out_;
  for (const char* name : {"a.txt", "empty.dat", "big.bin", "b.txt"})
    EXPECT_EQ(out_.find(name), std::string::npos) << name << " still archived\n" << out_;
  EXPECT_EQ(readFile("C:\\data\\a.txt"), "alpha\n") << "the file itself stays";
}


// RETRIEVE of an archived tree into a fresh folder: every file byte for
// byte, although no DESCRIPTION was given (it matches every description).
TEST_F(RestoreE2E, RetrieveBringsBackTheArchivedTree) {
  startServer();
  backUpTree();
  ASSERT_EQ(program({"archive", "C:\\data\\*", "-subdir=yes", "-description=first"}), 0) << out_ << server_.log();
  ASSERT_EQ(run({"retrieve", "C:\\data\\*", "C:\\r\\", "-subdir=yes"}), 0) << out_ << server_.log();
  expectRestoredUnder("C:\\r\\data\\");
  // A description that no archive has finds nothing, and that is no failure.
  EXPECT_EQ(run({"retrieve", "C:\\data\\*", "C:\\r2\\", "-subdir=yes", "-description=other"}), 0) << out_;
  EXPECT_NE(out_.find("No objects were found that match the request"), std::string::npos) << out_;
  EXPECT_EQ(GetFileAttributesA("C:\\r2\\data\\a.txt"), INVALID_FILE_ATTRIBUTES);
}

// DELETE ARCHIVE without NOPROMPT asks first: no keeps the copies (1074,
// result 0), yes deletes them.
TEST_F(RestoreE2E, DeleteArchiveAsksBeforeDeleting) {
  startServer();
  backUpTree();
  ASSERT_EQ(program({"archive", "C:\\data\\a.txt"}), 0) << out_ << server_.log();
  {
    clctest::StdinFeed feed;
    feed.feed("\nn\n");  // the user id asked at sign-on, then the answer
    EXPECT_EQ(run({"delete", "archive", "C:\\data\\a.txt"}), 0) << out_;
  }
  EXPECT_NE(out_.find("The selected archive copies will be deleted from the server."), std::string::npos) << out_;
  EXPECT_NE(out_.find("The operation was cancelled."), std::string::npos) << out_;
  ASSERT_EQ(run({"query", "archive", "C:\\data\\a.txt"}), 0) << out_;
  EXPECT_NE(out_.find("a.txt"), std::string::npos) << "kept after no\n" << out_;
  {
    clctest::StdinFeed feed;
    feed.feed("\ny\n");
    EXPECT_EQ(run({"delete", "archive", "C:\\data\\a.txt"}), 0) << out_;
  }
  program({"query", "archive", "C:\\data\\a.txt"});
  EXPECT_NE(out_.find("No objects were found that match the request"), std::string::npos) << "deleted after yes\n"
                                                                                          << out_;
}

// The restore's own texts for each file kept in place, on both paths:
// REPLACE NO names every existing file it skips, and "skip all" asked once
// names the later ones without asking again.
TEST_F(RestoreE2E, SkippedExistingFilesAreNamedOnBothPaths) {
  startServer();
  addOptions("PASSWORDACCESS GENERATE\n");
  backUpTree();
  writeFile("C:\\data\\a.txt", "kept\n");
  auto occurrences = [&](const char* text) {
    size_t n = 0;
    for (size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) ++n;
    return n;
  };
  for (const char* path : {"", "-latest"}) {
    std::vector<std::string> args = {"restore", "C:\\data\\*", "-subdir=yes", "-replace=no"};
    if (*path) args.push_back(path);
    ASSERT_EQ(program(args), 0) << out_;
    for (const char* name : {"a.txt", "empty.dat", "sub\\big.bin", "sub\\b.txt"})
      EXPECT_NE(out_.find(std::string("\\data\\") + name + " is not written over and is skipped."),
                std::string::npos)
          << path << " " << name << "\n" << out_;
    EXPECT_EQ(readFile("C:\\data\\a.txt"), "kept\n");
    EXPECT_EQ(out_.find("already exists"), std::string::npos) << "REPLACE NO asks nothing\n" << out_;

    // Skip all (4) at the first question: one question, then a line for
    // each further file, none of them written over.
    args[3] = "-replace=prompt";
    out_.clear();
    ASSERT_EQ(clctest::program(args, "4\n", &out_, 120), 0) << out_;
    EXPECT_EQ(occurrences("Choose one of the following"), 1u) << path << "\n" << out_;
    EXPECT_EQ(occurrences("is not written over and is skipped."), files_.size() - 1) << path << "\n" << out_;
    EXPECT_EQ(readFile("C:\\data\\a.txt"), "kept\n");
  }
}

// A file backed up as a subfile delta through the server comes back byte
// for byte on both restore paths, whichever component the server sends
// first, and leaves no reconstruction folder behind.
TEST_F(RestoreE2E, ASubfileDeltaComesBackInEitherOrderOnBothPaths) {
  startServer();
  ASSERT_EQ(0, server_.set("deltamode", "2"));
  std::string doc;
  backUpSubfilePair(&doc);
  if (HasFatalFailure()) return;

  const struct {
    const char* order;
    bool latest;  // the query path
  } cases[] = {{"base", false}, {"delta", false}, {"base", true}, {"delta", true}};
  int n = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(0, server_.set("subfileorder", c.order));
    const std::string to = "C:\\r" + std::to_string(++n) + "\\";
    std::vector<std::string> args = {"restore", "C:\\sf\\*", to};
    if (c.latest) args.push_back("-latest");
    EXPECT_EQ(program(args), 0) << c.order << (c.latest ? " query\n" : " no-query\n") << out_;
    EXPECT_NE(out_.find("Total number of objects failed:    0"), std::string::npos) << out_;
    const std::string got = readFile(to + "sf\\doc.bin");
    EXPECT_EQ(got.size(), doc.size()) << c.order << (c.latest ? " query" : " no-query");
    EXPECT_TRUE(got == doc) << c.order << (c.latest ? " query" : " no-query") << " differs";
    EXPECT_EQ(readFile(to + "sf\\zz.txt"), "plain\n");
    // Each component's line names it; the plain file's names none.
    EXPECT_NE(out_.find("[subfile delta]"), std::string::npos) << out_;
    EXPECT_NE(out_.find("[subfile base]"), std::string::npos) << out_;
    const size_t zz = out_.find("\\sf\\zz.txt");
    ASSERT_NE(zz, std::string::npos) << out_;
    EXPECT_EQ(out_.substr(zz, out_.find('\n', zz) - zz).find("[subfile"), std::string::npos) << out_;
    EXPECT_EQ(GetFileAttributesA("C:\\~qvttemp"), INVALID_FILE_ATTRIBUTES)
        << c.order << (c.latest ? " query" : " no-query") << ": the reconstruction folder stayed";
  }
}

// RESTART RESTORE of a no-query restore whose connection broke: the
// server goes on from what the client had acknowledged, the texts are the
// restore's, every file comes back and the restore is no longer listed.
TEST_F(RestoreE2E, RestartRestoreGoesOnWhereTheBrokenRestoreStopped) {
  startServer();
  backUpTree();
  addOptions("COMMRESTARTDURATION 0\nPASSWORDACCESS GENERATE\n");
  ASSERT_EQ(0, server_.set("restoregroup", "2"));
  ASSERT_EQ(0, server_.admin({"fault", "cut", "--verb", "NoQueryRestore", "--objects", "5", "--times", "1"}));
  EXPECT_NE(program({"restore", "C:\\data\\*", "C:\\rs\\", "-subdir=yes"}), 0) << out_;
  ASSERT_EQ(program({"query", "restore"}), 0) << out_;
  ASSERT_NE(out_.find("Restartable restore 1:"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("Restartable restore 2:"), std::string::npos) << out_;

  out_.clear();
  ASSERT_EQ(clctest::program({"restart", "restore"}, "1\n", &out_, 120), 0) << out_ << server_.log();
  EXPECT_EQ(out_.find("cannot restart this restore"), std::string::npos) << out_;
  EXPECT_NE(server_.log().find("restarted after"), std::string::npos) << server_.log();
  EXPECT_EQ(server_.log().find("restarted after 0 objects"), std::string::npos) << server_.log();
  EXPECT_NE(out_.find("Restoring "), std::string::npos) << out_;
  EXPECT_EQ(out_.find("Retrieving "), std::string::npos) << out_;
  EXPECT_NE(out_.find("Restore processing finished."), std::string::npos) << out_;
  EXPECT_NE(out_.find("Total number of objects restored:"), std::string::npos) << out_;
  expectRestoredUnder("C:\\rs\\data\\");
  program({"query", "restore"});
  EXPECT_NE(out_.find("No restartable restores were found"), std::string::npos) << out_;
}

// Everything a file carries, backed up by the client program through the
// server and restored by it into another folder on either path, compared
// field by field: data with a hole, named streams, a reparse point, the
// security descriptor, attributes and times; a hard-linked pair, an empty
// file, a hidden empty folder, a non-ASCII and a long name.
struct MetaCopy {
  DWORD attrs = 0;
  FILETIME created = {}, written = {};
  std::string data;
  std::vector<std::pair<long long, long long>> ranges;
  std::map<std::string, std::string> streams;
  std::string reparse;
  std::string sd;
};

bool metaControl(const std::string& name, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* got,
                 DWORD access) {
  HANDLE h = CreateFileA(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD dummy = 0;
  BOOL ok = DeviceIoControl(h, code, in, inSize, out, outSize, got ? got : &dummy, nullptr);
  CloseHandle(h);
  return ok;
}

bool metaWrite(const std::string& name, const std::string& data, LONGLONG at, DWORD disp) {
  HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, disp, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER p;
  p.QuadPart = at;
  DWORD n = 0;
  bool ok = SetFilePointerEx(h, p, nullptr, FILE_BEGIN) &&
            (data.empty() || (WriteFile(h, data.data(), (DWORD)data.size(), &n, nullptr) && n == data.size()));
  CloseHandle(h);
  return ok;
}

std::string metaRead(const std::string& name) {
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  std::string out;
  std::vector<char> buf(65536);
  DWORD n = 0;
  while (ReadFile(h, buf.data(), (DWORD)buf.size(), &n, nullptr) && n) out.append(buf.data(), n);
  CloseHandle(h);
  return out;
}

MetaCopy metaOf(const std::string& name, bool directory) {
  MetaCopy m;
  WIN32_FILE_ATTRIBUTE_DATA fa = {};
  EXPECT_TRUE(GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &fa)) << name;
  m.attrs = fa.dwFileAttributes;
  m.created = fa.ftCreationTime;
  m.written = fa.ftLastWriteTime;
  DWORD got = 0;
  if (!directory) {
    m.data = metaRead(name);
    FILE_ALLOCATED_RANGE_BUFFER q{}, r[16];
    q.Length.QuadPart = 1LL << 40;
    if (metaControl(name, FSCTL_QUERY_ALLOCATED_RANGES, &q, sizeof q, r, sizeof r, &got, GENERIC_READ))
      for (DWORD i = 0; i < got / sizeof *r; ++i) m.ranges.emplace_back(r[i].FileOffset.QuadPart, r[i].Length.QuadPart);
    for (const char* st : {"a", "empty"}) m.streams[st] = metaRead(name + ":" + st);
    std::vector<char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    if (metaControl(name, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), (DWORD)buf.size(), &got, GENERIC_READ))
      m.reparse.assign(buf.data(), got);
  }
  DWORD need = 0;
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  GetFileSecurityA(name.c_str(), what, nullptr, 0, &need);
  m.sd.resize(need);
  if (need) {
    EXPECT_TRUE(GetFileSecurityA(name.c_str(), what, m.sd.data(), need, &need)) << name;
  }
  return m;
}

TEST_F(RestoreE2E, EveryKindOfMetadataComesBackThroughTheServer) {
  ASSERT_TRUE(hostSetOs("2000", "workstation"));
  startServer();
  ASSERT_TRUE(CreateDirectoryA("C:\\meta", nullptr));
  ASSERT_TRUE(CreateDirectoryA("C:\\meta\\emptydir", nullptr));
  const std::string rich = "C:\\meta\\rich";
  ASSERT_TRUE(metaWrite(rich, std::string(100, 'A'), 0, CREATE_ALWAYS));
  ASSERT_TRUE(metaControl(rich, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, nullptr, GENERIC_WRITE));
  ASSERT_TRUE(metaWrite(rich, std::string(100, 'B'), 1 << 20, OPEN_EXISTING));
  ASSERT_TRUE(metaWrite(rich + ":a", "xyz", 0, CREATE_ALWAYS));
  ASSERT_TRUE(metaWrite(rich + ":empty", "", 0, CREATE_ALWAYS));
  std::string rp = {0x42, 0, 0, 0, 12, 0, 0, 0};  // tag, length, then the GUID and the data
  for (int i = 0; i < 16; ++i) rp += (char)(0x30 + i);
  rp += "reparse-data";
  ASSERT_TRUE(metaControl(rich, FSCTL_SET_REPARSE_POINT, rp.data(), (DWORD)rp.size(), nullptr, 0, nullptr,
                          GENERIC_WRITE));
  // Owner Administrators, group SYSTEM, a DACL letting Everyone read.
  std::vector<uint8_t> sd = {1, 0, 0x04, 0x80, 20, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0, 48, 0, 0, 0};
  const std::vector<uint8_t> admins = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 0x02, 0, 0};
  const std::vector<uint8_t> system = {1, 1, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0};
  const std::vector<uint8_t> acl = {2, 0, 28, 0, 1, 0, 0, 0, 0, 0, 20, 0, 0x89, 0, 0x12, 0,
                                    1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  sd.insert(sd.end(), admins.begin(), admins.end());
  sd.insert(sd.end(), system.begin(), system.end());
  sd.insert(sd.end(), acl.begin(), acl.end());
  ASSERT_TRUE(SetFileSecurityA(rich.c_str(),
                               OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                               sd.data()));
  const std::string longName(180, 'L');
  const std::vector<std::string> files = {"rich", "empty.dat", "plain.txt", "link.txt", "caf\xe9 na\xefve.txt",
                                          longName + ".txt", "ro.txt"};
  writeFile("C:\\meta\\empty.dat", "");
  writeFile("C:\\meta\\plain.txt", "the same bytes under two names\n");
  ASSERT_TRUE(CreateHardLinkA("C:\\meta\\link.txt", "C:\\meta\\plain.txt", nullptr));
  writeFile("C:\\meta\\caf\xe9 na\xefve.txt", "non-ASCII\n");
  writeFile("C:\\meta\\" + longName + ".txt", "long\n");
  writeFile("C:\\meta\\ro.txt", "read only\n");
  FILETIME t = {0x2468ACE0u, 0x01C10000u};
  for (const std::string& f : files) {
    HANDLE h = CreateFileA(("C:\\meta\\" + f).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << f;
    ASSERT_TRUE(SetFileTime(h, &t, &t, &t));
    CloseHandle(h);
  }
  {
    HANDLE h = CreateFileA("C:\\meta\\emptydir", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(h, &t, &t, &t));
    CloseHandle(h);
  }
  ASSERT_TRUE(SetFileAttributesA(rich.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  ASSERT_TRUE(SetFileAttributesA("C:\\meta\\ro.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
  ASSERT_TRUE(SetFileAttributesA("C:\\meta\\emptydir", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY));
  std::map<std::string, MetaCopy> before;
  for (const std::string& f : files) before[f] = metaOf("C:\\meta\\" + f, false);
  before["emptydir"] = metaOf("C:\\meta\\emptydir", true);
  ASSERT_EQ(before["rich"].reparse.size(), rp.size());
  ASSERT_FALSE(before["rich"].streams["a"].empty());
  ASSERT_EQ(before["rich"].ranges.size(), 2u) << "the hole";
  ASSERT_FALSE(before["rich"].sd.empty());
  ASSERT_TRUE(before["emptydir"].attrs & FILE_ATTRIBUTE_HIDDEN);
  ASSERT_TRUE(before["ro.txt"].attrs & FILE_ATTRIBUTE_READONLY);

  ASSERT_EQ(program({"incremental", "C:\\meta\\*", "-subdir=yes"}), 0) << out_ << server_.log();
  ASSERT_NE(out_.find("Total number of objects failed:    0"), std::string::npos) << out_;
  for (const char* path : {"no-query", "query"}) {
    const std::string to = std::string("C:\\") + path + "\\";
    std::vector<std::string> args = {"restore", "C:\\meta\\*", to, "-subdir=yes"};
    if (std::string(path) == "query") args.push_back("-latest");
    ASSERT_EQ(program(args), 0) << out_ << server_.log();
    EXPECT_NE(out_.find("Total number of objects failed:    0"), std::string::npos) << out_;
    for (auto& [name, b] : before) {
      const MetaCopy a = metaOf(to + "meta\\" + name, name == "emptydir");
      const std::string what = std::string(path) + ": " + name.substr(0, 20);
      EXPECT_TRUE(a.data == b.data) << what << " data";
      EXPECT_EQ(a.ranges, b.ranges) << what;
      EXPECT_EQ(a.streams, b.streams) << what;
      EXPECT_EQ(a.reparse, b.reparse) << what;
      EXPECT_EQ(a.sd, b.sd) << what;
      EXPECT_EQ(a.attrs, b.attrs) << what;
      EXPECT_EQ(a.written.dwLowDateTime, b.written.dwLowDateTime) << what;
      EXPECT_EQ(a.written.dwHighDateTime, b.written.dwHighDateTime) << what;
      EXPECT_EQ(a.created.dwLowDateTime, b.created.dwLowDateTime) << what;
      EXPECT_EQ(a.created.dwHighDateTime, b.created.dwHighDateTime) << what;
    }
  }
}

// A destination held open by another process, with REPLACE ALL: written
// under a temporary name and put in place at the next restart, without a
// question; nothing else of the folder is touched.
TEST_F(RestoreE2E, ALockedFileWithReplaceAllIsReplacedAtTheNextRestart) {
  startServer();
  addOptions("PASSWORDACCESS GENERATE\n");
  backUpTree();
  writeFile("C:\\data\\a.txt", "local\n");
  HANDLE h = CreateFileA("C:\\data\\a.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  {
    clctest::StdinFeed feed;
    feed.feed("");
    EXPECT_EQ(run({"restore", "C:\\data\\a.txt", "-replace=all"}), 0) << out_;
  }
  CloseHandle(h);
  EXPECT_EQ(out_.find("(Yes/No)"), std::string::npos) << "nothing is asked\n" << out_;
  EXPECT_EQ(out_.find("Please answer"), std::string::npos) << out_;
  EXPECT_NE(out_.find("Total number of objects restored:  1"), std::string::npos) << out_;
  EXPECT_EQ(readFile("C:\\data\\a.txt"), "local\n") << "in place only at the restart";
  EXPECT_GE(hostReboot(), 1);
  EXPECT_EQ(readFile("C:\\data\\a.txt"), "alpha\n");
  WIN32_FIND_DATAA fd;
  HANDLE find = FindFirstFileA("C:\\data\\*", &fd);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  std::vector<std::string> names;
  do names.push_back(fd.cFileName);
  while (FindNextFileA(find, &fd));
  FindClose(find);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a.txt", "empty.dat", "sub"})) << "no temporary file stays";
}

// Objects the server cannot give on the no-query path: data it skipped
// (40) fails that object alone and the rest follows; data it cannot reach
// (14) ends the restore, named by the request's source, never as success.
TEST_F(RestoreE2E, ObjectsTheServerCannotGiveAreNamedAndCounted) {
  startServer();
  addOptions("PASSWORDACCESS GENERATE\n");
  backUpTree();
  const struct {
    const char* status;
    const char* text;  // of the message that names it
    bool ends;
  } cases[] = {{"40", "The server skipped the data of \\\\node1\\c$\\s40\\data\\", false},
               {"14", "The data of \\\\node1\\c$\\DATA\\* is not available on the server.", true}};
  for (const auto& c : cases) {
    ASSERT_EQ(0, server_.admin({"fault", "clear"}));
    ASSERT_EQ(0, server_.admin({"fault", "status", "--verb", "NoQueryRestore", "--status", c.status, "--object", "3",
                                "--times", "1"}));
    const int rc = program({"restore", "C:\\data\\*", std::string("C:\\s") + c.status + "\\", "-subdir=yes"});
    EXPECT_EQ(rc != 0, c.ends) << c.status << "\n" << out_;
    EXPECT_NE(out_.find(c.text), std::string::npos) << c.status << "\n" << out_;
    EXPECT_NE(out_.find("Total number of objects failed:    1"), std::string::npos) << c.status << "\n" << out_;
    EXPECT_NE(out_.find(c.ends ? "Restore processing stopped with errors." : "Restore processing finished."),
              std::string::npos)
        << c.status << "\n" << out_;
  }
}

// A folder of the tree that cannot be made at the destination (a file of
// that name is in the way): its files are not restored, and the restore
// does not end as a success on either path.
TEST_F(RestoreE2E, AFolderThatCannotBeMadeIsNoSuccess) {
  startServer();
  addOptions("PASSWORDACCESS GENERATE\n");
  backUpTree();
  for (const char* extra : {"", "-latest"}) {
    const std::string dest = std::string("C:\\x") + (*extra ? "l" : "n");
    ASSERT_TRUE(CreateDirectoryA(dest.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA((dest + "\\data").c_str(), nullptr));
    writeFile(dest + "\\data\\sub", "in the way");
    std::vector<std::string> args = {"restore", "C:\\data\\*", dest + "\\", "-subdir=yes"};
    if (*extra) args.push_back(extra);
    const int rc = program(args);
    EXPECT_NE(rc, 0) << extra << "\n" << out_;
    EXPECT_EQ(readFile(dest + "\\data\\sub"), "in the way") << extra;
    EXPECT_EQ(out_.find("Restore processing finished."), std::string::npos) << extra << "\n" << out_;
  }
}

// The registry restore asks the server for the staged hives (none were
// backed up here); the event-log restore finds that the server has no file
// space of the staged logs and says so.
TEST_F(RestoreE2E, RegistryRestoreAsksForTheStagedHivesAndEventLogsNameTheMissingFileSpace) {
  startServer();
  addOptions("PASSWORDACCESS GENERATE\n");
  EXPECT_NE(program({"restore", "registry"}), 0) << out_;
  EXPECT_NE(out_.find("No objects on the server match the request."), std::string::npos) << out_;
  EXPECT_EQ(out_.find("The system object type is not valid here"), std::string::npos) << out_;
  out_.clear();
  EXPECT_NE(program({"restore", "eventlog"}), 0) << out_;
  EXPECT_NE(out_.find("Restoring Event logs."), std::string::npos) << out_;
  EXPECT_NE(out_.find("VQS4001E The file space is not known to the server: \\\\node1\\c$"), std::string::npos)
      << out_;
  EXPECT_EQ(out_.find("memory"), std::string::npos) << out_;
}

// BACKUP EVENTLOG stages and sends the three logs; RESTORE EVENTLOG brings
// them back into the restore directory (all of them, or the one named), and
// never into the live logs.
TEST_F(RestoreE2E, EventLogsBackedUpComeBackIntoTheRestoreDirectory) {
  startServer();
  addOptions("PASSWORDACCESS GENERATE\n");
  const struct {
    const char *log, *file, *bytes;
  } logs[] = {{"Application", "APPLICATION.evt", "app log bytes"},
              {"Security", "SECURITY.evt", "security log"},
              {"System", "SYSTEM.evt", "system log bytes"}};
  for (const auto& l : logs) ASSERT_TRUE(hostSetEventLogBytes(l.log, l.bytes));
  ASSERT_EQ(program({"backup", "eventlog"}), 0) << out_;
  for (const auto& l : logs)
    EXPECT_NE(out_.find(std::string("\\orva.sys\\EventLog\\") + l.file + " [Sent]"), std::string::npos)
        << l.file << "\n" << out_;
  for (const auto& l : logs) ASSERT_TRUE(DeleteFileA((std::string("C:\\orva.sys\\EventLog\\") + l.file).c_str()));
  for (const auto& l : logs) ASSERT_TRUE(hostSetEventLogBytes(l.log, "changed since"));
  out_.clear();
  EXPECT_EQ(program({"restore", "eventlog", "system"}), 0) << out_;
  EXPECT_EQ(readFile("C:\\orva.sys\\EventLog.Res\\SYSTEM.evt"), "system log bytes") << out_;
  EXPECT_EQ(GetFileAttributesA("C:\\orva.sys\\EventLog.Res\\SECURITY.evt"), INVALID_FILE_ATTRIBUTES) << out_;
  out_.clear();
  EXPECT_EQ(program({"restore", "eventlog"}), 0) << out_;
  for (const auto& l : logs)
    EXPECT_EQ(readFile(std::string("C:\\orva.sys\\EventLog.Res\\") + l.file), l.bytes) << l.file << "\n" << out_;
  EXPECT_EQ(GetFileAttributesA("C:\\orva.sys\\EventLog\\SYSTEM.evt"), INVALID_FILE_ATTRIBUTES)
      << "the staging directory is not the destination";
}

// BACKUP REGISTRY of one key stages its hive file and sends it from the
// staging tree; RESTORE REGISTRY of that key finds it there on the server.
TEST_F(RestoreE2E, ARegistryKeyIsStagedSentAndFoundForItsRestore) {
  startServer();
  addOptions("PASSWORDACCESS GENERATE\n");
  std::string machine = hostComputerName();
  std::string lower = machine;
  for (char& ch : lower) ch = (char)tolower((unsigned char)ch);
  const std::string staged = "C:\\orva.sys\\Registry\\" + machine + "\\Machine\\Software";
  EXPECT_EQ(program({"backup", "registry", "machine", "software"}), 0) << out_;
  EXPECT_NE(out_.find("\\\\" + lower + "\\c$" + staged.substr(2) + " [Sent]"), std::string::npos) << out_;
  const std::string hive = readFile(staged);
  EXPECT_EQ(hive.substr(0, 8), "ORVAHIVE");
  // A restore makes the current user's directory: the user needs a profile.
  char* sid = nullptr;
  ASSERT_EQ(getCurrentUserSid(&sid), 0);
  ASSERT_TRUE(hostAddUserProfile(sid, "C:\\Profiles\\me"));
  BXM_FREE(sid);
  out_.clear();
  program({"restore", "registry", "machine", "software"});
  EXPECT_NE(out_.find("Restoring " + std::to_string(hive.size()) + " \\\\" + machine + "\\C$" + staged.substr(2)), std::string::npos) << out_;
}

// RESTART RESTORE, in a new process, of a no-query restore broken off
// after a subfile pair: the rest comes back and the working folder that the
// broken attempt kept for the pair is gone at the end.
TEST_F(RestoreE2E, RestartRestoreAfterASubfilePairLeavesNoWorkingFolder) {
  startServer();
  ASSERT_EQ(0, server_.set("deltamode", "2"));
  std::string doc;
  backUpSubfilePair(&doc);
  if (HasFatalFailure()) return;
  addOptions("COMMRESTARTDURATION 0\nPASSWORDACCESS GENERATE\n");
  ASSERT_EQ(0, server_.set("restoregroup", "1"));
  ASSERT_EQ(0, server_.admin({"fault", "cut", "--verb", "NoQueryRestore", "--objects", "1", "--times", "1"}));
  // REPLACE NO: the restart keeps the pair written before the break, so no
  // component of it arrives again.
  EXPECT_NE(program({"restore", "C:\\sf\\*", "C:\\rr\\", "-replace=no"}), 0) << out_;
  EXPECT_NE(GetFileAttributesA("C:\\~qvttemp"), INVALID_FILE_ATTRIBUTES) << "kept for the restart";
  out_.clear();
  ASSERT_EQ(clctest::program({"restart", "restore"}, "1\n", &out_, 120), 0) << out_ << server_.log();
  EXPECT_EQ(out_.find("cannot restart this restore"), std::string::npos) << out_;
  const std::string got = readFile("C:\\rr\\sf\\doc.bin");
  EXPECT_TRUE(got == doc) << "doc.bin differs (" << got.size() << " bytes)";
  EXPECT_EQ(readFile("C:\\rr\\sf\\zz.txt"), "plain\n");
  EXPECT_EQ(GetFileAttributesA("C:\\~qvttemp"), INVALID_FILE_ATTRIBUTES) << "the working folder stayed";
}

// Files backed up encrypted with ENCRYPTKEY SAVE come back on both paths
// with the key saved at the backup, without asking for it.
TEST_F(RestoreE2E, EncryptedFilesComeBackWithTheSavedKey) {
  startServer();
  addOptions("PASSWORDACCESS GENERATE\nENCRYPTKEY SAVE\nINCLUDE.ENCRYPTION C:\\enc\\*\n");
  ASSERT_TRUE(CreateDirectoryA("C:\\enc", nullptr));
  std::string secret;
  for (uint32_t i = 0, x = 7; i < 50000; ++i) secret += (char)((x = x * 69069u + 1u) >> 24);
  writeFile("C:\\enc\\secret.bin", secret);
  out_.clear();
  ASSERT_EQ(clctest::program({"incremental", "C:\\enc\\*"}, "key-of-mine\nkey-of-mine\n", &out_, 120), 0) << out_;
  ASSERT_NE(out_.find("A new encryption key is needed."), std::string::npos) << "the backup encrypted\n" << out_;
  for (const char* path : {"", "-latest"}) {
    const std::string to = std::string("C:\\e") + (*path ? "q" : "n") + "\\";
    std::vector<std::string> args = {"restore", "C:\\enc\\*", to};
    if (*path) args.push_back(path);
    EXPECT_EQ(program(args), 0) << path << "\n" << out_;
    EXPECT_EQ(out_.find("encryption key"), std::string::npos) << path << ": asked for the key\n" << out_;
    EXPECT_TRUE(readFile(to + "enc\\secret.bin") == secret) << path << " differs\n" << out_;
  }
}

}  // namespace

// The registry and event-log commands of the client program: REGBACK sends
// the one staged hive; EVENTBACK sends the command's log files and
// EVENTREST brings one back into the directory named, REGREST the hive into
// the staging tree.
TEST_F(RestoreE2E, RegistryAndEventLogCommandsStageSendAndRestore) {
  startServer();
  addOptions("PASSWORDACCESS GENERATE\n");
  const std::string machine = hostComputerName();
  std::string lower = machine;
  for (char& ch : lower) ch = (char)tolower((unsigned char)ch);
  const std::string sam = "C:\\orva.sys\\Registry\\" + machine + "\\Machine\\Sam";
  ASSERT_EQ(program({"regback", "machine", "sam"}), 0) << out_;
  EXPECT_NE(out_.find("\\\\" + lower + "\\c$" + sam.substr(2) + " [Sent]"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("Machine\\Software"), std::string::npos) << out_;
  EXPECT_NE(out_.find("Registry backup completed successfully."), std::string::npos) << out_;

  ASSERT_TRUE(hostSetEventLogBytes("System", "the system log"));
  ASSERT_EQ(program({"eventback", "entire"}), 0) << out_;
  for (const char* f : {"Application.Evt", "Security.Evt", "System.Evt"})
    EXPECT_NE(out_.find(std::string("\\orva.sys\\EventLog\\") + f + " [Sent]"), std::string::npos) << f << out_;
  EXPECT_NE(out_.find("Event-log backup completed successfully."), std::string::npos) << out_;
  ASSERT_TRUE(CreateDirectoryA("C:\\x", nullptr));
  ASSERT_EQ(program({"eventrest", "log", "system", "C:\\x"}), 0) << out_;
  EXPECT_EQ(readFile("C:\\x\\System.Evt"), "the system log") << out_;
  EXPECT_EQ(GetFileAttributesA("C:\\x\\Application.Evt"), INVALID_FILE_ATTRIBUTES) << out_;
  EXPECT_NE(out_.find("Event-log restore completed successfully."), std::string::npos) << out_;

  char* sid = nullptr;
  ASSERT_EQ(getCurrentUserSid(&sid), 0);
  ASSERT_TRUE(hostAddUserProfile(sid, "C:\\Profiles\\me"));
  BXM_FREE(sid);
  const std::string hive = readFile(sam);
  ASSERT_TRUE(DeleteFileA(sam.c_str()));
  ASSERT_EQ(program({"regrest", "machine", "sam"}), 0) << out_;
  EXPECT_EQ(readFile(sam), hive) << out_;
  EXPECT_NE(out_.find("Registry restore completed successfully."), std::string::npos) << out_;

  EXPECT_EQ(program({"regback", "machine"}), 4) << out_;
  EXPECT_NE(out_.find("MACHINE: a required operand is missing."), std::string::npos) << out_;
}

namespace {

// A backup set of the server restored through the command line: the set's
// objects below the source come back under the destination.
TEST_F(RestoreE2E, ABackupSetOfTheServerComesBack) {
  startServer();
  backUpTree();
  ASSERT_EQ(0, server_.admin({"backupset", "define", "NODE1", "weekly.1"}));
  ASSERT_EQ(run({"restore", "backupset", "weekly.1", "C:\\data\\*", "C:\\bs\\", "-subdir=yes"}), 0)
      << out_ << server_.log();
  expectRestoredUnder("C:\\bs\\data\\");
}

// The whole set ("*"): the request has no file space and no low-level
// name, and everything of the set comes back, subdirectories included.
TEST_F(RestoreE2E, TheWholeBackupSetOfTheServerComesBack) {
  startServer();
  backUpTree();
  ASSERT_EQ(0, server_.admin({"backupset", "define", "NODE1", "weekly.1"}));
  ASSERT_EQ(run({"restore", "backupset", "weekly.1", "*", "C:\\bs\\"}), 0) << out_ << server_.log();
  expectRestoredUnder("C:\\bs\\data\\");
}

}  // namespace
