/*
 * Exercises file specifications, which hold a name in parts (file space, hl, ll) along with
 * delimiters, flags and two cached path texts. Most tests build a specification, change it through
 * setters and then read either the built path or the raw fields. Building a path fills its cache
 * and marks it valid, and many setters clear that mark, so the order of calls matters throughout.
 * Other tests cover copying within and between memory pools, the delimiter helpers, the parse
 * record, the trace dump and the process exit when no pool can be had.
 */
#include "fspec.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include "fiotest.h"

namespace {

using fiotest::FioTest;

class FileSpec : public FioTest {
 protected:
  void TearDown() override {
    // The copier is registered by record type and not on a specification, so one left behind by a
    // test would still be in force for the next.
    fmSetSysObjCopier(FM_SYSOBJ_NTDS, nullptr);
    FioTest::TearDown();
  }
};

// Null texts are stored as empty strings, so readers of fs, hl and ll need no null check.
TEST_F(FileSpec, DefaultsAndNullTexts) {
  fileSpec* s = fmNewFileSpec(nullptr, "\\d", nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->fs, "");
  EXPECT_STREQ(s->hl, "\\d");
  EXPECT_STREQ(s->ll, "");
  EXPECT_EQ(s->tsaType, FM_TSA_ORDINARY);
  EXPECT_EQ(s->delimiter, '\\');
  EXPECT_STREQ(s->delimiterText, "\\");
  EXPECT_STREQ(s->serverDelimiterText, "\\");
  EXPECT_STREQ(s->driveDelimiter, ":");
  EXPECT_EQ(s->parseFlag, 1);
  EXPECT_EQ(s->fsID, 0u);
  EXPECT_EQ(s->escapeChar, 0);
  fmDeleteFileSpec(s);
  fmDeleteFileSpec(nullptr);
}

// The path forms: which of fs, volume and drive letter starts the path,
// and the server and "DIRECTORY:" forms of the directory path.
TEST_F(FileSpec, PathForms) {
  // The first eight columns are input. full and dir are the expected paths, and rootAfterFull is
  // the isRoot value expected right after the full path is built. The mount row shows a derived
  // drive: volume "d$\mnt" starts the path as "d:\mnt". In the last row hl and ll join to ".a.b.c"
  // and the full path comes out reversed as ".c.b.a", while the directory path keeps the stored
  // order ".a.b".
  struct Case {
    const char* fs;
    const char* hl;
    const char* ll;
    int isLocal;
    char drive;
    int volMount;
    const char* volume;
    uint16_t tsa;
    const char* server;
    int nameType;
    const char* full;
    const char* dir;
    int rootAfterFull;
  } cases[] = {
      {"C:", "\\dir", "\\file.txt", 1, 'C', 0, "", 9, "", 0, "C:\\dir\\file.txt", "C:\\dir", 0},
      {"\\\\host\\c$", "\\dir", "\\f", 1, 'C', 0, "", 9, "", 0, "C:\\dir\\f", "C:\\dir", 0},
      {"\\\\host\\c$", "\\dir", "\\f", 0, 'C', 0, "", 9, "", 0, "\\\\host\\c$\\dir\\f", "\\\\host\\c$\\dir", 0},
      {"\\", "\\usr", "\\x", 0, 0, 0, "", 9, "", 0, "\\usr\\x", "\\usr", 0},
      {"\\", "", "x", 0, 0, 0, "", 9, "", 0, "x", "\\", 1},
      {"\\\\h\\d$\\mnt", "\\a", "\\b", 1, 'D', 1, "d$\\mnt", 9, "", 0, "d:\\mnt\\a\\b", "d:\\mnt\\a", 0},
      {"\\", "\\", "", 0, 0, 0, "", 9, "", 0, "\\", "\\", 1},
      {"VOL", "\\a", "\\b", 0, 0, 0, "", 0, "SRV", 0, "VOL\\a\\b", "SRV\\VOL\\a", 0},
      {"VOL", "\\a", "\\b", 0, 0, 0, "", 6, "SRV", 0, "VOL\\a\\b", "SRV\\DIRECTORY:\\a", 0},
      {"\\", "\\a", "", 0, 0, 0, "", 0, "SRV", 0, "\\a", "SRV\\\\a", 0},
      {"", ".a.b", ".c", 0, 0, 0, "", 9, "", 8, ".c.b.a", ".a.b", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fs) + "|" + c.hl + "|" + c.ll + " tsa " + std::to_string(c.tsa));
    fileSpec* s = fmNewFileSpec(c.fs, c.hl, c.ll);
    ASSERT_NE(s, nullptr);
    fmSetIsLocal(s, c.isLocal);
    fmSetDriveLetter(s, c.drive);
    fmSetVolMountFlag(s, c.volMount);
    fmSetVolume(s, c.volume);
    fmSetTsaType(s, c.tsa);
    fmSetServerName(s, c.server);
    fmSetNameType(s, c.nameType);
    EXPECT_STREQ(fmGetFullPath(s), c.full);
    // Checked between the two path calls because building the directory path sets isRoot as well.
    EXPECT_EQ(s->isRoot, c.rootAfterFull);
    EXPECT_STREQ(fmGetDirPath(s), c.dir);
    fmDeleteFileSpec(s);
  }
}

// isRoot is a by-product of path building: changing hl does not settle it until a path is built
// again.
TEST_F(FileSpec, IsRootByPathBuilder) {
  fileSpec* s = fmNewFileSpec("C:", "\\", "");
  fmGetFullPath(s);
  EXPECT_EQ(s->isRoot, 1);
  fmSetHl(s, "\\a");
  fmGetFullPath(s);
  EXPECT_EQ(s->isRoot, 0);
  fmSetLl(s, "\\long");
  fmGetDirPath(s);
  EXPECT_EQ(s->isRoot, 0);
  // ll still holds "\long" here, so a result of 1 shows that it plays no part in the directory
  // path's answer.
  fmSetHl(s, "\\");
  fmGetDirPath(s);  // the directory path looks at hl only
  EXPECT_EQ(s->isRoot, 1);
  fmDeleteFileSpec(s);
}

// Which setters make the cached paths be built again.
TEST_F(FileSpec, InvalidationTable) {
  // FullOnly fits changes to ll, which is part of the full path but not of the directory path.
  // There is no value for losing the directory path alone, since what it is built from also goes
  // into the full path.
  enum { None, FullOnly, Both };
  struct Case {
    const char* what;
    void (*set)(fileSpec*);
    int drops;
  } cases[] = {
      {"fs", [](fileSpec* s) { fmSetFs(s, "D:"); }, Both},
      {"hl", [](fileSpec* s) { fmSetHl(s, "\\x"); }, Both},
      {"binary hl", [](fileSpec* s) { fmSetBinaryHl(s, "\\xy", 2); }, Both},
      {"ll", [](fileSpec* s) { fmSetLl(s, "\\y"); }, FullOnly},
      {"binary ll", [](fileSpec* s) { fmSetBinaryLl(s, "\\yz", 2); }, FullOnly},
      {"delimiter", [](fileSpec* s) { fmSetDelimiter(s, '/'); }, Both},
      {"server delimiter", [](fileSpec* s) { fmSetServerDelimiter(s, '/'); }, Both},
      {"drive delimiter", [](fileSpec* s) { fmSetDriveDelimiter(s, "::"); }, Both},
      {"volume", [](fileSpec* s) { fmSetVolume(s, "Q:"); }, None},
      {"server name", [](fileSpec* s) { fmSetServerName(s, "S"); }, None},
      {"alt hl", [](fileSpec* s) { fmSetAltHl(s, "\\A"); }, None},
      {"append ll", [](fileSpec* s) { fmAppendName(s, "z", FM_COMP_LL); }, FullOnly},
      {"append altLl", [](fileSpec* s) { fmAppendName(s, "z", FM_COMP_ALTLL); }, FullOnly},
      {"append unknown", [](fileSpec* s) { fmAppendName(s, "z", 3); }, FullOnly},
      {"append hl", [](fileSpec* s) { fmAppendName(s, "z", FM_COMP_HL); }, Both},
      {"append altHl", [](fileSpec* s) { fmAppendName(s, "z", FM_COMP_ALTHL); }, Both},
      {"drive letter", [](fileSpec* s) { fmSetDriveLetter(s, 'e'); }, None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new specification, so a cache dropped by one setter cannot hide what
    // the next one does.
    fileSpec* s = fmNewFileSpec("C:", "\\dir", "\\f");
    fmGetFullPath(s);
    fmGetDirPath(s);
    // Both caches must be valid beforehand, or a cleared flag after the setter would prove
    // nothing.
    ASSERT_TRUE(s->fullPathValid && s->dirPathValid);
    c.set(s);
    // None leaves the flags at 1 and 1, FullOnly gives 0 and 1, Both gives 0 and 0.
    EXPECT_EQ(s->fullPathValid, c.drops == None);
    EXPECT_EQ(s->dirPathValid, c.drops != Both);
    fmDeleteFileSpec(s);
  }
}

TEST_F(FileSpec, VolumeDropsOneColon) {
  fileSpec* s = fmNewFileSpec("", "", "");
  // The first element names std::pair so that the list's type can be deduced; bare inner braces
  // give the compiler nothing to deduce from. "D::" shows that one colon is removed, not the whole
  // run.
  for (auto [in, out] : {std::pair{"D:", "D"}, {"D", "D"}, {"D::", "D:"}, {"", ""}}) {
    fmSetVolume(s, in);
    EXPECT_STREQ(s->volume, out) << in;
  }
  fmDeleteFileSpec(s);
}

TEST_F(FileSpec, WordSettersAndAltPath) {
  fileSpec* s = fmNewFileSpec("", "", "");
  // A null text and a null specification are both refused with 109.
  EXPECT_EQ(fmSetAltPath(s, nullptr), 109);
  EXPECT_EQ(fmSetAltPath(nullptr, "x"), 109);
  EXPECT_EQ(fmSetAltPath(s, "C:\\delta"), 0);
  EXPECT_STREQ(s->deltaBasePath, "C:\\delta");
  fmSetDriveLetter(s, 'q');
  EXPECT_EQ(s->driveLetter, 'Q');
  fmDeleteFileSpec(s);
}

// fmCopyFileSpec places the copy in the source's own pool, while fmDupFileSpec opens a new one.
// That decides lifetime: a copy ends with its source, a duplicate has to be deleted separately.
TEST_F(FileSpec, CopiesKeepFieldsAndCaches) {
  fileSpec* s = fmNewFileSpec("C:", "\\dir", "\\f");
  fmSetIsLocal(s, 1);
  fmSetDriveLetter(s, 'c');
  fmSetFsID(s, 42);
  fmSetTargetService(s, "svc");
  fmSetObjectFlags(s, 7);
  // Only the full path is built before copying, so the copy should show one valid cache and one
  // invalid one.
  fmGetFullPath(s);
  s->deltaFileType = 0;
  fmSetAltPath(s, "C:\\delta");

  fileSpec* c = fmCopyFileSpec(s);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->poolHandle, s->poolHandle);
  EXPECT_STREQ(c->fs, "C:");
  EXPECT_NE(c->hl, s->hl);  // own copies of the texts
  EXPECT_EQ(c->fsID, 42u);
  EXPECT_EQ(c->objectFlags, 7);
  EXPECT_EQ(c->fullPathValid, 1);
  EXPECT_STREQ(c->fullPath, "C:\\dir\\f");
  EXPECT_EQ(c->dirPathValid, 0);
  EXPECT_STREQ(c->deltaBasePath, "");  // only with a delta file type
  // The same source is copied again with a nonzero delta file type, and now the base path comes
  // along.
  s->deltaFileType = 1;
  fileSpec* c2 = fmCopyFileSpec(s);
  EXPECT_STREQ(c2->deltaBasePath, "C:\\delta");

  fileSpec* d = fmDupFileSpec(s);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d->poolHandle, s->poolHandle);
  fmDeleteFileSpec(s);  // copies in its pool go with it; the duplicate stays
  // The source's pool is gone by now, so these reads hold only if the duplicate owns its texts.
  EXPECT_STREQ(d->fs, "C:");
  EXPECT_STREQ(d->targetService, "svc");
  EXPECT_STREQ(fmGetFullPath(d), "C:\\dir\\f");
  EXPECT_EQ(d->fsID, 42u);
  fmDeleteFileSpec(d);
}

// The attached system-object record lives in the specification's pool; a
// duplicate in a new pool gets its own copy, so it outlives the source.
TEST_F(FileSpec, DuplicateCopiesTheSystemObjectRecord) {
  fmSetSysObjCopier(FM_SYSOBJ_NTDS, [](int pool, const void* record) -> void* {
    return mpStrdup(pool, static_cast<const char*>(record));
  });
  fileSpec* s = fmNewFileSpec("SYSTEM OBJECT", "\\h", "\\NTDS");
  // The type has to be set before the record is requested, because psGetNtdsDBFileNames attaches
  // nothing for a type it does not handle.
  fmSetSysObjType(s, FM_SYSOBJ_NTDS);
  psGetNtdsDBFileNames(s, "C:\\WINNT\\NTDS\\ntds.dit");
  ASSERT_NE(s->systemObjectSpec, nullptr);
  fileSpec* d = fmDupFileSpec(s);
  // This copy goes into the duplicate's pool, so it survives the deletion of s and is released
  // together with d.
  fileSpec* p = fmCopyFileSpecToPool(d->poolHandle, s);
  ASSERT_NE(d->systemObjectSpec, nullptr);
  EXPECT_NE(d->systemObjectSpec, s->systemObjectSpec);
  EXPECT_NE(p->systemObjectSpec, s->systemObjectSpec);
  fmDeleteFileSpec(s);
  EXPECT_STREQ(static_cast<const char*>(d->systemObjectSpec), "C:\\WINNT\\NTDS\\ntds.dit");
  EXPECT_STREQ(static_cast<const char*>(p->systemObjectSpec), "C:\\WINNT\\NTDS\\ntds.dit");
  fmDeleteFileSpec(d);
  EXPECT_EQ(fmCopyFileSpecToPool(-1, d), nullptr);
  EXPECT_EQ(fmCopyFileSpec(nullptr), nullptr);
}

// A type without a record is not an error: the call returns 0 and the pointer stays null.
TEST_F(FileSpec, OtherSysObjTypesAttachNothing) {
  fileSpec* s = fmNewFileSpec("SYSTEM OBJECT", "", "");
  fmSetSysObjType(s, 0x100);
  EXPECT_EQ(psGetNtdsDBFileNames(s, "x"), 0);
  EXPECT_EQ(s->systemObjectSpec, nullptr);
  fmDeleteFileSpec(s);
}

// A delimiter counts unless the escape stands right before it; an escaped
// escape, or an escape at the very start, does not hide it.
TEST_F(FileSpec, DelimiterEscapes) {
  // at is the index of the character being judged. In a\\.b, with two backslashes, the dot at 3
  // counts because the first backslash escapes the second.
  struct Case {
    const char* text;
    size_t at;
    int counts;
  } cases[] = {
      {".a", 0, 1},   {"a.b", 1, 1},   {"a\\.b", 2, 0}, {"a\\\\.b", 3, 1},
      {"\\.b", 1, 1}, {"ab", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fmIsDelimAt(c.text, c.text + c.at, '.', '\\'), c.counts);
  }
  // The result is a count, not a position: in a.b\.c.d the dots at 1 and 6 count and the one at 4
  // is escaped, giving 2. An escape of 0 means no escaping, so all three backslashes count in the
  // next line.
  EXPECT_EQ(fmFindDelim("a.b\\.c.d", '.', '\\'), 2);
  EXPECT_EQ(fmFindDelim("\\a\\b\\c", '\\', 0), 3);
  const char* t = "x.a\\.b.c";
  // Numbering starts at 1, with 0 also giving the first delimiter. The dot at 4 is escaped, so the
  // second one is at 6 and a third does not exist.
  EXPECT_EQ(fmFindNthDelim(t, 0, '.', '\\'), t + 1);
  EXPECT_EQ(fmFindNthDelim(t, 2, '.', '\\'), t + 6);
  EXPECT_EQ(fmFindNthDelim(t, 3, '.', '\\'), nullptr);
  char r[] = "a:b:c";
  // The length limits the change to the first three characters, so the colon at index 3 stays.
  fmReplaceChar(r, 3, ':', '/');
  EXPECT_STREQ(r, "a/b:c");
}

// Components change places, each keeping its leading delimiter. Text before the first delimiter is
// dropped, so "x.a.b" gives ".b.a" and "abc" gives an empty string. An escaped dot stays inside
// its component.
TEST_F(FileSpec, ReverseDottedName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {".a.b.c", ".c.b.a"}, {"x.a.b", ".b.a"}, {".a", ".a"}, {"", ""}, {".a\\.b.c", ".c.a\\.b"}, {"abc", ""},
  };
  for (const Case& c : cases) {
    char* r = fmReverseDottedName(c.in);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, c.out) << c.in;
    // The reversed name is a separate allocation that the caller has to free.
    BXM_FREE(r);
  }
}

TEST_F(FileSpec, SplitHlLl) {
  fileSpec* s = fmNewFileSpec("C:", "\\a\\b\\c", "");
  // Fills the directory cache first, so that the check below can see the split drop it.
  fmGetDirPath(s);
  EXPECT_EQ(fmSplitHlLl(s), 0);
  EXPECT_STREQ(s->hl, "\\a\\b");
  EXPECT_STREQ(s->ll, "\\c");
  EXPECT_EQ(s->dirPathValid, 0);
  // With no delimiter in hl there is nothing to move, and the existing ll must not be overwritten.
  fmSetHl(s, "nodelim");
  fmSetLl(s, "\\keep");
  fmSplitHlLl(s);
  EXPECT_STREQ(s->hl, "nodelim");
  EXPECT_STREQ(s->ll, "\\keep");
  // Dotted names are stored reversed: the name's last component is hl's first.
  fmSetNameType(s, FM_NAME_DOTTED);
  // fmSetPlatformDelims leaves a specification of type 9 alone, so the type is changed first;
  // otherwise the split would still look for backslashes.
  fmSetTsaType(s, 0);
  fmSetPlatformDelims(s, FM_NAME_DOTTED);
  fmSetHl(s, ".a.b.c");
  fmSplitHlLl(s);
  EXPECT_STREQ(s->ll, ".a");
  EXPECT_STREQ(s->hl, ".b.c");
  fmDeleteFileSpec(s);
}

// The platform delimiters depend on tsaType and on the name type passed in. The dotted form also
// turns on dottedNames and sets an escape character.
TEST_F(FileSpec, PlatformDelimiters) {
  fileSpec* s = fmNewFileSpec("V", "\\a:b", ":\\c");
  fmSetPlatformDelims(s, 1);  // tsaType 9: nothing
  EXPECT_EQ(s->delimiter, '\\');
  fmSetTsaType(s, 0);
  fmSetPlatformDelims(s, 1);
  EXPECT_EQ(s->delimiter, ':');
  EXPECT_STREQ(s->driveDelimiter, "::");
  fmSetPlatformDelims(s, FM_NAME_DOTTED);
  EXPECT_EQ(s->delimiter, '.');
  EXPECT_STREQ(s->driveDelimiter, ".");
  EXPECT_EQ(s->dottedNames, 1);
  EXPECT_EQ(s->escapeChar, '\\');
  fmSetNameType(s, FM_NAME_COLON);
  fmSetPlatformDelims(s, 2);
  EXPECT_EQ(s->delimiter, '/');
  EXPECT_EQ(s->dottedNames, 0);
  // The stored names follow the new delimiter: "\a:b" has become "/a/b", and the two leading
  // characters of ":\c" have ended up as a single slash.
  EXPECT_STREQ(s->hl, "/a/b");
  EXPECT_STREQ(s->ll, "/c");
  fmDeleteFileSpec(s);
}

TEST_F(FileSpec, AlternateNamesAndUpperCase) {
  fileSpec* s = fmNewFileSpec("c:", "\\Dir", "\\File");
  fmSetAltHl(s, "\\Alt");
  fmSetAltLl(s, "\\Name");
  // Both pairs are exchanged, so the former hl and ll are kept in the alternate fields.
  fmSwapAltNames(s);
  EXPECT_STREQ(s->hl, "\\Alt");
  EXPECT_STREQ(s->altLl, "\\File");
  EXPECT_EQ(s->altNamesActive, 1);
  fmUpperCaseNames(s);
  EXPECT_STREQ(s->fs, "C:");
  EXPECT_STREQ(s->hl, "\\ALT");
  EXPECT_STREQ(s->ll, "\\NAME");
  // Upper-casing covers the active names only; the swapped-out "\Dir" keeps its case.
  EXPECT_STREQ(s->altHl, "\\Dir");
  fmDeleteFileSpec(s);
}

// The ordinary type 9 answers 1 without a name type being set; with type 0 the name type 2 gives
// 0.
TEST_F(FileSpec, DirTypeName) {
  fileSpec* s = fmNewFileSpec("", "", "");
  EXPECT_EQ(fmIsDirTypeName(s), 1);
  fmSetTsaType(s, 0);
  fmSetNameType(s, 2);
  EXPECT_EQ(fmIsDirTypeName(s), 0);
  fmDeleteFileSpec(s);
}

TEST_F(FileSpec, ParseRecordDefaults) {
  nameParseRecord* r = fmNewParseRecord("C:\\x");
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->text, "C:\\x");
  EXPECT_EQ(r->delimiter, '\\');
  EXPECT_STREQ(r->driveDelimiter, ":");
  EXPECT_STREQ(r->delimiterText, "\\");
  EXPECT_EQ(r->tsaType, FM_TSA_ORDINARY);
  EXPECT_EQ(r->parseFlag, 1);
  fmParseSetDriveLetter(r, 'd');
  EXPECT_EQ(r->driveLetter, 'D');
  fmDeleteParseRecord(r);
}

TEST_F(FileSpec, DumpWritesTheTraceLines) {
  // The trace is opened under its drive-letter name but read back through the host path of the
  // same directory.
  std::string path = hostLinuxPath("C:\\") + "/dump.trc";
  ASSERT_EQ(traceInit(), 0);
  ASSERT_EQ(traceOpenFile("C:\\dump.trc"), 0);
  fileSpec* s = fmNewFileSpec("C:", "\\d", "\\f");
  fmSetFsID(s, 9);
  fmDumpFileSpec(s);
  fmDeleteFileSpec(s);
  // The trace is closed before the file is read, so that its text is complete.
  traceClose();
  traceTerm();
  std::string text = orva::test::readFile(path);
  for (const char* line : {"FileSpec\n", "fsID          9\n", "fs            C:\n", "hl            \\d\n",
                           "ll            \\f\n", "tsaType       9\n", "deltaFileType 0\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

}  // namespace

namespace {

using FileSpecDeathTest = FileSpec;

// Exit code -1.  Under the address sanitizer the leak check at exit (the
// process ends with its files open) turns any code into its own, 1.
bool endsWithMinusOne(int status) {
#if defined(__SANITIZE_ADDRESS__)
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) return true;
#endif
  // An exit status keeps the low eight bits, so -1 arrives as 255.
  return WIFEXITED(status) && WEXITSTATUS(status) == 255;
}

// Without a pool nothing can go on: message 1075 and exit code -1, for a
// new specification, a duplicate and a parse record alike.
TEST_F(FileSpecDeathTest, NoPoolEndsTheProcessWithMessage1075) {
  // In this style the child runs the test binary again up to the death statement, so it creates
  // its own spec before using up the pools.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fileSpec* spec = fmNewFileSpec("C:", "\\d", "\\f");
  ASSERT_NE(spec, nullptr);
  // Takes pools until mpCreate refuses, with the table size as an upper bound. It runs inside the
  // death statements only, so the parent process keeps its pools.
  auto exhaust = [] {
    for (int i = 0; i < MEMPOOL_ENTRIES && mpCreate(4) != MEMPOOL_INVALID; ++i) {
    }
  };
  // If the call returned, the child would exit with 0 and the predicate would reject it.
  EXPECT_EXIT(
      {
        exhaust();
        fmNewFileSpec("C:", "\\d", "\\f");
        std::exit(0);
      },
      endsWithMinusOne, "Not enough memory to complete the operation");
  // The source already has its pool; it is the new pool for the duplicate that cannot be had.
  EXPECT_EXIT(
      {
        exhaust();
        fmDupFileSpec(spec);
        std::exit(0);
      },
      endsWithMinusOne, "Not enough memory to complete the operation");
  EXPECT_EXIT(
      {
        exhaust();
        fmNewParseRecord("C:\\x");
        std::exit(0);
      },
      endsWithMinusOne, "Not enough memory to complete the operation");
  fmDeleteFileSpec(spec);
}

}  // namespace
