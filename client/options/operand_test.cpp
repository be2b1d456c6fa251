// The operand parsers against a stand-in for the file-specification layer:
// it records what the parsers hand it and splits paths in the simplest way
// (a drive letter gives \\host\<letter>$, \\srv\share gives itself).
#include <gtest/gtest.h>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "fspecseam.h"
#include "hostfixture.h"
#include "nlsstr.h"
#include "parse.h"
#include "trace.h"

namespace {

struct FakeSpec {
  std::string fs, hl, ll;
  char delim = '\\';
  char escape = 0;
  int form = 0;
  uint32_t fsId = 0;
  int dest = 0;
  int restoreFlags = 0;
  bool tookRecord = false;
};
struct FakeRec {
  std::string text;
  char delim = '\\';
  int form = 0;
  bool typed = false;
};


struct World {
  std::string cwd = "C:\\Work";
  bool cwdFails = false;
  bool specFails = false;
  bool storeFails = false;
  char recDelim = '\\';
  char specEscape = 0;
  int recForm = 0;
  bool recTyped = false;
  std::vector<std::string> parsed;  // every path given to the split
  std::string restOperand;          // what the restore split got
  std::map<std::string, uint32_t> serverFs;
  int liveSpecs = 0, liveRecs = 0, dumps = 0;
};
World* W = nullptr;

FakeSpec* fs(fileSpec* s) { return reinterpret_cast<FakeSpec*>(s); }
const FakeSpec* fs(const fileSpec* s) { return reinterpret_cast<const FakeSpec*>(s); }
FakeRec* fr(nameParseRecord* r) { return reinterpret_cast<FakeRec*>(r); }
const FakeRec* fr(const nameParseRecord* r) { return reinterpret_cast<const FakeRec*>(r); }

void put(char* out, size_t size, const std::string& v) {
  if (!out || !size) return;
  size_t n = v.size() < size - 1 ? v.size() : size - 1;
  std::memcpy(out, v.data(), n);
  out[n] = '\0';
}

int getCwd(char* buf, size_t size) {
  if (W->cwdFails || W->cwd.size() + 1 > size) return 1;
  put(buf, size, W->cwd);
  return 0;
}
nameParseRecord* newRec(const char* text) {
  auto* r = new FakeRec;
  r->text = text;
  r->delim = W->recDelim;
  ++W->liveRecs;
  return reinterpret_cast<nameParseRecord*>(r);
}
void delRec(nameParseRecord* r) {
  if (!r) return;
  --W->liveRecs;
  delete fr(r);
}
// C:rest -> \\host\c$ + rest; \\srv\share\rest -> \\srv\share + \rest.
void split(const std::string& p, std::string& f, std::string& rest) {
  if (p.size() >= 2 && p[1] == ':') {
    f = std::string("\\\\host\\") + (char)tolower((unsigned char)p[0]) + "$";
    rest = p.substr(2);
  } else if (p.rfind("\\\\", 0) == 0) {
    size_t a = p.find('\\', 2);
    size_t b = a == std::string::npos ? a : p.find('\\', a + 1);
    f = p.substr(0, b);
    rest = b == std::string::npos ? "" : p.substr(b);
  } else {
    f = "";
    rest = p;
  }
}
int parseFs(const char* path, char* fsOut, size_t fsSize, char* restOut, size_t restSize,
            nameParseRecord* rec) {
  W->parsed.push_back(path);
  std::string f, rest;
  split(path, f, rest);
  put(fsOut, fsSize, f);
  put(restOut, restSize, rest);
  fr(rec)->form = W->recForm;
  fr(rec)->typed = W->recTyped;
  return 0;
}
// {NAME}[:]rest names the file space; other paths split as above.
int parseRest(nameParseRecord* rec, sess*, ctObject*, const char* node, const char* operand, char* fsOut,
              size_t fsSize, char* localOut, size_t localSize, char* restOut, size_t restSize) {
  W->restOperand = operand;
  std::string p = operand, f, rest;
  if (!p.empty() && p[0] == '{') {
    size_t close = p.find('}');
    if (close == std::string::npos) return -1;
    f = p.substr(1, close - 1);
    rest = p.substr(close + 1);
    if (!rest.empty() && rest[0] == ':') rest.erase(0, 1);
    if (!W->serverFs.count(f)) return -1;
  } else {
    split(p, f, rest);
  }
  put(fsOut, fsSize, f);
  put(localOut, localSize, f);
  put(restOut, restSize, rest);
  return 0;
}
char recDelim(const nameParseRecord* r) { return fr(r)->delim; }
int recForm(const nameParseRecord* r) { return fr(r)->form; }
int recTyped(const nameParseRecord* r) { return fr(r)->typed ? 1 : 0; }
fileSpec* newSpec(const char* a, const char* b, const char* c) {
  if (W->specFails) return nullptr;
  auto* s = new FakeSpec;
  s->fs = a;
  s->hl = b;
  s->ll = c;
  s->escape = W->specEscape;
  ++W->liveSpecs;
  return reinterpret_cast<fileSpec*>(s);
}
void delSpec(fileSpec* s) {
  if (!s) return;
  --W->liveSpecs;
  delete fs(s);
}
int takeRecord(fileSpec* s, const nameParseRecord* r) {
  fs(s)->delim = fr(r)->delim;
  fs(s)->form = fr(r)->form;
  fs(s)->tookRecord = true;
  return 0;
}
int storeNames(fileSpec* s, const char* a, const char* b, const char* c, const nameParseRecord*) {
  if (W->storeFails) return 102;
  fs(s)->fs = a;
  fs(s)->hl = b;
  fs(s)->ll = c;
  return 0;
}
char specDelim(const fileSpec* s) { return fs(s)->delim; }
char specEsc(const fileSpec* s) { return fs(s)->escape; }
int specForm(const fileSpec* s) { return fs(s)->form; }
int takeForm(fileSpec* d, const fileSpec* s) {
  fs(d)->delim = fs(s)->delim;
  fs(d)->form = fs(s)->form;
  return 0;
}
int markDest(fileSpec* d, const fileSpec* s) {
  fs(d)->restoreFlags = fs(s)->restoreFlags;
  fs(d)->dest = 1;
  return 0;
}
void setFsId(fileSpec* s, uint32_t id) { fs(s)->fsId = id; }
void dumpSpec(const fileSpec*) { ++W->dumps; }
uint32_t srvFsId(ctObject*, const char* name) {
  auto it = W->serverFs.find(name);
  return it == W->serverFs.end() ? 0 : it->second;
}

const fspecSeamOps kFake = {getCwd,  newRec,     delRec,    parseFs,   parseRest, recDelim, recForm,
                            recTyped, newSpec,   delSpec,   takeRecord, storeNames, specDelim, specEsc,
                            specForm, takeForm,  markDest,  setFsId,   dumpSpec,  srvFsId};

class Operand : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    nlStrTableFill();
    W = &world_;
    fspecSeamInstall(&kFake);
  }
  void TearDown() override {
    EXPECT_EQ(world_.liveRecs, 0);  // nothing the parser made is left over
    fspecSeamInstall(nullptr);
    traceFlags[TR_GENERAL] = 0;
    W = nullptr;
    HostTest::TearDown();
  }
  // The names, or "null" when there is no specification.
  std::string back(const char* operand) { return take(ParseBackOperand(operand)); }
  std::string take(fileSpec* s) {
    if (!s) return "null";
    const FakeSpec* f = fs(s);
    std::string r = f->fs + "|" + f->hl + "|" + f->ll;
    delSpec(s);
    return r;
  }
  World world_;
};

TEST_F(Operand, BackupOperands) {
  struct Case {
    const char* operand;
    const char* parsedPath;  // what the split got
    const char* names;       // fs|hl|ll
  } cases[] = {
      {"*.*", "C:\\WORK\\*.*", "\\\\host\\c$|\\WORK|\\*"},
      {"c:\\dir\\file.txt", "C:\\DIR\\FILE.TXT", "\\\\host\\c$|\\DIR|\\FILE.TXT"},
      {"C:\\dir\\", "C:\\DIR\\", "\\\\host\\c$|\\DIR|\\*"},
      {"C:\\", "C:\\", "\\\\host\\c$||\\*"},
      {"C:", "C:", "\\\\host\\c$||"},
      {"sub\\f", "C:\\WORK\\SUB\\F", "\\\\host\\c$|\\WORK\\SUB|\\F"},
      {"..\\up\\f", "C:\\UP\\F", "\\\\host\\c$|\\UP|\\F"},
      {"C:\\a\\.\\b\\..\\c", "C:\\A\\C", "\\\\host\\c$|\\A|\\C"},
      {"\\\\srv\\share\\x\\y", "\\\\SRV\\SHARE\\X\\Y", "\\\\SRV\\SHARE|\\X|\\Y"},
      {"\\\\srv\\share", "\\\\SRV\\SHARE", "\\\\SRV\\SHARE||"},
      {"C:\\a\\b*.*", "C:\\A\\B*.*", "\\\\host\\c$|\\A|\\B*"},
      {"C:\\a\\*.***", "C:\\A\\*.***", "\\\\host\\c$|\\A|\\*"},
      {"C:\\a\\*.*x", "C:\\A\\*.*X", "\\\\host\\c$|\\A|\\*.*X"},
      {"C:\\a\\x*.*.*", "C:\\A\\X*.*.*", "\\\\host\\c$|\\A|\\X*.*"},
      {"C:\\Bob's\\f", "C:\\BOB'S\\F", "\\\\host\\c$|\\BOB'S|\\F"},
      {"C:\\a\\\"b\\c\"", "C:\\A\\\"B\\C\"", "\\\\host\\c$|\\A|\\\"B\\C\""},
      {"C:\\W*K\\FILE", "C:\\W*K\\FILE", "null"},
      {"C:\\W?K\\FILE", "C:\\W?K\\FILE", "null"},
      {"\\\\srv\\sh*re\\x", "\\\\SRV\\SH*RE\\X", "null"},
      {"", "C:\\WORK\\", "\\\\host\\c$|\\WORK|\\*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operand);
    world_.parsed.clear();
    EXPECT_EQ(back(c.operand), c.names);
    ASSERT_EQ(world_.parsed.size(), 1u);
    EXPECT_EQ(world_.parsed[0], c.parsedPath);
    EXPECT_EQ(world_.liveSpecs, 0);
  }
  EXPECT_EQ(back(nullptr), "null");
}

TEST_F(Operand, NamePartLimit) {
  std::string ok = "C:\\d\\" + std::string(255, 'n');   // 256 with its separator
  std::string over = "C:\\d\\" + std::string(256, 'n');
  EXPECT_NE(back(ok.c_str()), "null");
  EXPECT_EQ(back(over.c_str()), "null");
  EXPECT_EQ(world_.liveSpecs, 0);
}

TEST_F(Operand, EscapedSeparatorDoesNotSplit) {
  world_.recDelim = '/';
  world_.specEscape = '\\';
  // Rest "/a/b\/c" with "/" as the separator and "\" as the escape.
  EXPECT_EQ(back("C:/a/b\\/c"), "\\\\host\\c$|/A|/B\\/C");
  // An escaped escape does not protect the separator.
  EXPECT_EQ(back("C:/a/b\\\\/c"), "\\\\host\\c$|/A/B\\\\|/C");
}

TEST_F(Operand, OtherPlatformFormsAndTypedCase) {
  world_.recForm = 7;
  EXPECT_EQ(back("C:\\x\\y"), "\\\\host\\c$|/BINDERY|\\Y");
  world_.recForm = 8;
  world_.recTyped = true;
  world_.parsed.clear();
  EXPECT_EQ(back("C:\\Mixed\\Name"), "\\\\host\\c$|/Server Specific Info|\\Name");
  ASSERT_EQ(world_.parsed.size(), 2u);
  EXPECT_EQ(world_.parsed[0], "C:\\MIXED\\NAME");
  EXPECT_EQ(world_.parsed[1], "C:\\Mixed\\Name");  // parsed again as typed
  world_.recForm = 0;
  world_.parsed.clear();
  EXPECT_EQ(back("rel"), "\\\\host\\c$|\\Work|\\rel");
  EXPECT_EQ(world_.parsed[1], "C:\\Work\\rel");
  // At the root the current directory already ends with the separator.
  world_.recTyped = false;
  world_.cwd = "C:\\";
  world_.parsed.clear();
  EXPECT_EQ(back("x"), "\\\\host\\c$||\\X");
  EXPECT_EQ(world_.parsed[0], "C:\\X");
}

TEST_F(Operand, FailuresLeaveNothingBehind) {
  world_.cwdFails = true;
  EXPECT_EQ(back("C:\\x"), "null");
  world_.cwdFails = false;
  world_.storeFails = true;
  EXPECT_EQ(back("C:\\x"), "null");
  world_.storeFails = false;
  world_.specFails = true;
  EXPECT_EQ(back("C:\\x"), "null");
  EXPECT_EQ(world_.liveSpecs, 0);
  // Without an installed layer nothing can be parsed.
  fspecSeamInstall(nullptr);
  EXPECT_EQ(back("C:\\x"), "null");
  EXPECT_EQ(parseRestOperand("C:\\x", "NODE", nullptr, nullptr, nullptr), nullptr);
}

TEST_F(Operand, PsParseOperandIsTheBackupParser) {
  EXPECT_EQ(take(psParseOperand("C:\\dir\\f")), "\\\\host\\c$|\\DIR|\\F");
}

TEST_F(Operand, DumpUnderGeneral) {
  EXPECT_EQ(back("C:\\x"), "\\\\host\\c$||\\X");
  EXPECT_EQ(world_.dumps, 0);
  traceFlags[TR_GENERAL] = 1;
  EXPECT_EQ(back("C:\\x"), "\\\\host\\c$||\\X");
  EXPECT_EQ(world_.dumps, 1);
}

TEST_F(Operand, RestoreSourcesById) {
  world_.serverFs = {{"DATA", 7}, {"My Data", 9}, {"\\\\host\\c$", 3}};
  struct Case {
    const char* operand;
    const char* names;
    uint32_t id;
    const char* serverName;
  } cases[] = {
      {"{DATA}:\\dir\\f", "DATA|\\dir|\\f", 7, "DATA"},
      {"{My Data}\\x", "My Data||\\x", 9, "My Data"},
      {"c:\\dir\\*", "\\\\host\\c$|\\DIR|\\*", 3, "\\\\host\\c$"},
      {"{OTHER}\\x", "null", 0, ""},
      {"\\\\srv\\pub\\x", "null", 0, "\\\\SRV\\PUB"},  // the server does not hold it
      {"{DATA}\\d*r\\f", "null", 0, "DATA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operand);
    char name[PARSE_PATH_MAX + 1] = "";
    fileSpec* s = parseRestOperand(c.operand, "NODE", name, nullptr, nullptr);
    uint32_t id = s ? fs(s)->fsId : 0;
    EXPECT_EQ(take(s), c.names);
    EXPECT_EQ(id, c.id);
    EXPECT_STREQ(name, c.serverName);
  }
  EXPECT_EQ(world_.liveSpecs, 0);
}

TEST_F(Operand, Destinations) {
  FakeSpec src;
  src.restoreFlags = 5;
  const fileSpec* source = reinterpret_cast<const fileSpec*>(&src);
  struct Case {
    const char* operand;
    const char* parsedPath;
    const char* names;
  } cases[] = {
      {"D:\\Restore\\", "D:\\Restore\\", "\\\\host\\d$|\\Restore|"},
      {"D:\\Restore\\x.txt", "D:\\Restore\\x.txt", "\\\\host\\d$|\\Restore|\\x.txt"},
      {"back\\here", "C:\\Work\\back\\here", "\\\\host\\c$|\\Work\\back|\\here"},
      {"\\top\\a\\..\\b", "\\top\\b", "\\\\host\\c$|\\top|\\b"},  // file space of the current directory
      {"D:\\x*", "", "null"},
      {"D:\\x?", "", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operand);
    world_.parsed.clear();
    fileSpec* d = parseDestOperand(source, c.operand);
    if (d) {
      EXPECT_EQ(fs(d)->dest, 1);
      EXPECT_EQ(fs(d)->restoreFlags, 5);
    }
    EXPECT_EQ(take(d), c.names);
    if (*c.parsedPath) {
      ASSERT_FALSE(world_.parsed.empty());
      EXPECT_EQ(world_.parsed[0], c.parsedPath);
    }
  }
  EXPECT_EQ(parseDestOperand(nullptr, "D:\\x"), nullptr);
  EXPECT_EQ(world_.liveSpecs, 0);
}

TEST_F(Operand, DestinationLimitsAndForm) {
  FakeSpec src;
  const fileSpec* source = reinterpret_cast<const fileSpec*>(&src);
  std::string comp256 = "D:\\" + std::string(255, 'c') + "\\f";
  std::string comp257 = "D:\\" + std::string(256, 'c') + "\\f";
  EXPECT_NE(take(parseDestOperand(source, comp256.c_str())), "null");
  EXPECT_EQ(take(parseDestOperand(source, comp257.c_str())), "null");
  std::string path1024 = "D:";
  while (path1024.size() < PARSE_PATH_MAX) path1024 += "\\" + std::string(100, 'p');
  path1024.resize(PARSE_PATH_MAX);
  EXPECT_NE(take(parseDestOperand(source, path1024.c_str())), "null");
  EXPECT_EQ(take(parseDestOperand(source, (path1024 + "q").c_str())), "null");
  // Form 8 keeps a relative operand as it is; the separator is the source's.
  src.form = 8;
  src.delim = '.';
  world_.parsed.clear();
  EXPECT_EQ(take(parseDestOperand(source, "a.b.c")), "\\\\host\\c$|.a.b|.c");
  EXPECT_EQ(world_.parsed[0], "a.b.c");
  EXPECT_EQ(world_.liveSpecs, 0);
}

}  // namespace
