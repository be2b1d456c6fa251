// Include/exclude statements: the option, the lists, the verdicts by object
// kind, the encryption test, the file-space and directory excludes and the
// front end's simple matcher.
#include "inclexcl.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "hostfixture.h"
#include "mxmatch.h"
#include "nlsstr.h"
#include "optblock.h"
#include "optvalues.h"
#include "orva/host.h"
#include "rc.h"

namespace {

// Runs the include/exclude functions against a real option object made afresh for each test. The
// helpers feed statements in through optParseInclExcl and ask for verdicts through
// psqMatchInclExclLists, and the tests also read the list heads in b_ directly. Statements pile up
// within a test, so the order of the calls is part of what is checked: the newest one comes first.
// The shared operation tables are saved before and restored after each test.
class InclExcl : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The tables are saved before the install overwrites them, and the install has to come before
    // the object is made, because the object gets its operations from them.
    savedOps_ = *optGetForeignOps();
    savedSeams_ = *optGetValueSeams();
    inclExclInstall();
    obj_ = new_OptionObject(ctCLBackup, nullptr);
    ASSERT_NE(obj_, nullptr);
    b_ = obj_->options;
  }
  void TearDown() override {
    // The object goes first, while the tables it was made with are still in place. The code page
    // is then reset, so that a test that switched to 932 does not affect the next one.
    delete_OptionObject(obj_);
    *optGetForeignOps() = savedOps_;
    *optGetValueSeams() = savedSeams_;
    hostSetCodePages(0, 0);
    psInitCodePage();
    HostTest::TearDown();
  }

  // One include/exclude option as the option processor hands it over.
  int option(const char* optName, uint32_t mode, uint32_t func, const char* value, int line = 7,
             int apply = 1, uint8_t source = OPT_SRC_FILE) {
    // The parser takes the option name as a writable char pointer, so the literal is copied. The
    // cursor is local, and how far the value was read is not checked.
    char name[1024];
    std::snprintf(name, sizeof name, "%s", optName);
    const char* cursor = value;
    return optParseInclExcl(obj_, &cursor, name, sizeof name, line, mode, func, apply, source);
  }
  int exclude(const char* value, uint8_t source = OPT_SRC_FILE) {
    return option("EXCLUDE", INCLEXCL_EXCLUDE, INCLEXCL_FUNC_ALL, value, 7, 1, source);
  }
  int include(const char* value, int line = 7) {
    return option("INCLUDE", INCLEXCL_INCLUDE, INCLEXCL_FUNC_ALL, value, line);
  }
  int verdict(const char* name, int kind = 0, void** cls = nullptr, int selector = 0) {
    void* out = nullptr;
    // Both lists are always handed in; the selector alone decides which one is searched. The class
    // goes to the caller only when it asked for one.
    int v = psqMatchInclExclLists(b_->fileInExList, b_->dfsFileInExList, &defaultClass_, name,
                                  &out, kind, selector);
    if (cls) *cls = out;
    return v;
  }
  static int count(const inclExclStmt* s) {
    int n = 0;
    for (; s; s = s->next) ++n;
    return n;
  }
  static int count(const excludeEntry* e) {
    int n = 0;
    for (; e; e = e->next) ++n;
    return n;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    // Keeps the list's order, so front() is the text added last.
    for (const optListNode* n = b_->inclExclStmtList; n; n = n->next) out.push_back(n->data);
    return out;
  }
  static void usePage932() {
    // In page 932 the byte 0x83 starts a double-byte character whose second byte may equal a
    // backslash or a letter. TearDown switches back.
    hostSetCodePages(932, 932);
    psInitCodePage();
  }
  void dfsMode() {
    // Both fields are needed for DFS mode. Only later calls are affected: statements already added
    // stay in the ordinary lists.
    obj_->priv->environment |= ENV_DFSACL;
    obj_->priv->validMode = VALID_DFSINCLEXCL;
  }

  optForeignOps savedOps_{};
  optValueSeams savedSeams_{};
  optionObject* obj_ = nullptr;
  optionBlock* b_ = nullptr;
  // Only its address matters: it is compared with the class a verdict hands out.
  int defaultClass_ = 0;  // stands for the policy set's default class
};

TEST_F(InclExcl, RelativePatternsMatchAtAnyDepthOfAnyDrive) {
  ASSERT_EQ(exclude("*.TMP"), 0);
  EXPECT_EQ(verdict("C:\\A\\B\\X.TMP"), INCLEXCL_EXCLUDED);
  EXPECT_EQ(verdict("\\\\SRV\\SH\\X.TMP"), INCLEXCL_EXCLUDED);
  // A pattern has to cover the whole name, so the extra L is enough to miss.
  EXPECT_EQ(verdict("C:\\A\\X.TMPL"), INCLEXCL_DEFAULT);
  // The name is upper-cased before matching.
  EXPECT_EQ(verdict("c:\\a\\x.tmp"), INCLEXCL_EXCLUDED);
}

TEST_F(InclExcl, StarNeverCrossesASeparatorButTheDotsDo) {
  ASSERT_EQ(exclude("C:\\DIR\\*"), 0);
  EXPECT_EQ(verdict("C:\\DIR\\FILE"), INCLEXCL_EXCLUDED);
  // Checked before the second statement is added, because that one does reach into the
  // subdirectory.
  EXPECT_EQ(verdict("C:\\DIR\\SUB\\FILE"), INCLEXCL_DEFAULT);
  ASSERT_EQ(exclude("C:\\DIR\\...\\*"), 0);
  EXPECT_EQ(verdict("C:\\DIR\\SUB\\FILE"), INCLEXCL_EXCLUDED);
  EXPECT_EQ(verdict("C:\\DIR\\FILE"), INCLEXCL_EXCLUDED);
  EXPECT_EQ(verdict("C:\\OTHER\\FILE"), INCLEXCL_DEFAULT);
}

// The cases fail at different stages: the unclosed quote and the empty values while the pattern is
// read, the others in the compiler. The lists are examined after all of them, so one leftover
// statement would show.
TEST_F(InclExcl, BadPatternsFailTheOptionAndAddNothing) {
  struct Case {
    const char* value;
    int rc;
  } cases[] = {
      {"C:\\DIR\\...X", 148},
      {"A...\\X", 149},
      {"[ABC", RC_INCLEXCL_OPEN},
      {"C:\\DIR\\...", RC_INCLEXCL_OPEN},
      {"\"C:\\A", RC_OPT_UNCLOSED_QUOTE},
      {"", RC_OPT_INVALID},
      {"\"\"", RC_OPT_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(exclude(c.value), c.rc);
  }
  // 70 classes compile to more than a statement's 2048 bytes.
  std::string classes = "C:\\";
  // The text is only 3 + 70 * 3 = 213 characters, well under the limit of 1024, so it is the
  // compiled size that makes it fail.
  for (int i = 0; i < 70; ++i) classes += "[A]";
  EXPECT_EQ(exclude(classes.c_str()), RC_INCLEXCL_TOO_LONG);
  // More than 1024 characters is refused before compiling.
  std::string longest = "C:\\" + std::string(1021, 'A');
  // The longest pattern has 3 + 1021 = 1024 characters and is accepted further down; one more
  // makes 1025 and is refused.
  std::string tooLong = longest + "A";
  EXPECT_EQ(exclude(tooLong.c_str()), RC_OPT_INVALID);
  EXPECT_EQ(b_->fileInExList, nullptr);
  EXPECT_TRUE(texts().empty());
  // The flag is still 0 after all the failures and turns 1 only with the first statement that is
  // really added.
  EXPECT_EQ(obj_->priv->hitInclExcl, 0);
  EXPECT_EQ(exclude(longest.c_str()), 0);
  EXPECT_EQ(obj_->priv->hitInclExcl, 1);

  usePage932();
  // The two bytes form one double-byte character in page 932, and such a character is not accepted
  // inside a class.
  EXPECT_EQ(exclude("C:\\[\x83\x5C]"), 176);
  // The class name of an include is checked before anything is added.
  EXPECT_EQ(include("C:\\X\\* \"MC"), RC_OPT_UNCLOSED_QUOTE);
  // The one statement is the 1024-character pattern from above.
  EXPECT_EQ(count(b_->fileInExList), 1);
}

TEST_F(InclExcl, CheckOnlyReadsThePattern) {
  // With apply 0 the option returns once the pattern has been read, so the open class goes
  // unnoticed. An unclosed quote is still found, because it is detected during that read.
  EXPECT_EQ(option("EXCLUDE", 2, 1, "[ABC", 1, 0), 0);  // not compiled
  EXPECT_EQ(option("EXCLUDE", 2, 1, "\"C:\\A", 1, 0), RC_OPT_UNCLOSED_QUOTE);
  EXPECT_EQ(option("INCLUDE", 1, 1, "C:\\A\\* MC", 1, 0), 0);
  EXPECT_EQ(option("EXCLUDE.DIR", 2, 6, "C:\\A", 1, 0), 0);
  EXPECT_EQ(b_->fileInExList, nullptr);
  EXPECT_EQ(b_->dirExList, nullptr);
  EXPECT_TRUE(texts().empty());
  // Called directly with apply 0, optAddInclExcl does compile, so the same pattern fails here.
  EXPECT_EQ(optAddInclExcl(obj_, 0, "[ABC", 2, 1, 1), RC_INCLEXCL_OPEN);
  EXPECT_EQ(optAddInclExcl(obj_, 0, "C:\\A", 2, 1, 1), 0);
  EXPECT_EQ(b_->fileInExList, nullptr);
}

TEST_F(InclExcl, EqualStatementsAreAddedOnce) {
  ASSERT_EQ(exclude("*.TMP"), 0);
  // The option upper-cases the pattern first, which makes it equal to the statement above.
  EXPECT_EQ(exclude("*.tmp"), 0);  // counts as processed
  EXPECT_EQ(count(b_->fileInExList), 1);
  // The duplicate leaves before its text is recorded, so the text list does not grow either.
  EXPECT_EQ(texts().size(), 1u);
  // The direct call shows the code that the option turns into 0.
  EXPECT_EQ(optAddInclExcl(obj_, 1, "*.TMP", 2, 1, OPT_SRC_SERVER), RC_DATA_PRESENT);
  // Another mode or function is another statement.
  EXPECT_EQ(optAddInclExcl(obj_, 1, "*.TMP", 1, 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(optAddInclExcl(obj_, 1, "*.TMP", 2, 3, OPT_SRC_FILE), 0);
  EXPECT_EQ(count(b_->fileInExList), 3);
  // A server-forced statement is added even then.
  EXPECT_EQ(exclude("*.TMP", OPT_SRC_SRVFRCE), 0);
  ASSERT_EQ(count(b_->fileInExList), 4);
  // The forced copy must be at the head, so that it is tested before its equal.
  EXPECT_EQ(b_->fileInExList->source, OPT_SRC_SRVFRCE);
}

TEST_F(InclExcl, DuplicateInDfsModeIsSilent) {
  dfsMode();
  ASSERT_EQ(exclude("C:\\A\\....", OPT_SRC_SRVFRCE), 0);
  // The source is server-forced on purpose: outside DFS mode that would add a second copy, but in
  // DFS mode the duplicate is dropped first.
  EXPECT_EQ(optAddInclExcl(obj_, 1, "C:\\A\\....", 2, 1, OPT_SRC_SRVFRCE), 0);
  EXPECT_EQ(count(b_->dfsFileInExList), 1);
  EXPECT_EQ(b_->fileInExList, nullptr);
  // Four dots are the directory wildcard in DFS mode.
  void* cls;
  EXPECT_EQ(verdict("C:\\A\\B\\C", 0, &cls, INCLEXCL_SELECTOR_DFS), INCLEXCL_EXCLUDED);
  // Selector 0 searches fileInExList, which is empty here, so the exclude in the DFS list is not
  // seen.
  EXPECT_EQ(verdict("C:\\A\\B\\C", 0, &cls, 0), INCLEXCL_DEFAULT);
}

TEST_F(InclExcl, TheLastMatchingLineWins) {
  ASSERT_EQ(exclude("C:\\DATA\\...\\*"), 0);
  ASSERT_EQ(include("C:\\DATA\\KEEP\\*"), 0);
  EXPECT_EQ(verdict("C:\\DATA\\KEEP\\X"), INCLEXCL_INCLUDED);
  // The include covers only KEEP, so the older exclude decides. It also shows that the three dots
  // can stand for no directory at all.
  EXPECT_EQ(verdict("C:\\DATA\\Y"), INCLEXCL_EXCLUDED);
  ASSERT_EQ(exclude("C:\\DATA\\KEEP\\*.BAK"), 0);
  // The newest exclude is tested before the include, which would match this name too.
  EXPECT_EQ(verdict("C:\\DATA\\KEEP\\X.BAK"), INCLEXCL_EXCLUDED);
  // The statement list and the text list are both newest first.
  ASSERT_EQ(count(b_->fileInExList), 3);
  EXPECT_STREQ(b_->fileInExList->rawForm, "C:\\DATA\\KEEP\\*.BAK");
  EXPECT_STREQ(b_->fileInExList->next->next->rawForm, "C:\\DATA\\...\\*");
  std::vector<std::string> t = texts();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], "EXCLUDE \"C:\\DATA\\KEEP\\*.BAK\"");
  // The first statement added is the last in the list.
  EXPECT_EQ(t[2], "EXCLUDE \"C:\\DATA\\...\\*\"");
}

TEST_F(InclExcl, IncludeNamesItsManagementClass) {
  // The quotes keep the blank inside the pattern. The raw form and the class name are stored
  // upper-cased, while the listing text keeps the case as written.
  ASSERT_EQ(option("INCLUDE", 1, 1, "\"c:\\my data\\*\" mclass1", 12), 0);
  const inclExclStmt* s = b_->fileInExList;
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->mcName, "MCLASS1");
  EXPECT_EQ(s->lineNumber, 12);
  EXPECT_EQ(s->mode, INCLEXCL_INCLUDE);
  EXPECT_EQ(s->func, INCLEXCL_FUNC_ALL);
  EXPECT_EQ(s->source, OPT_SRC_FILE);
  EXPECT_STREQ(s->rawForm, "C:\\MY DATA\\*");
  EXPECT_EQ(texts().front(), "INCLUDE \"c:\\my data\\*\" mclass1");
  EXPECT_EQ(obj_->priv->hitInclExcl, 1);

  ASSERT_EQ(include("C:\\OTHER\\*", 13), 0);
  EXPECT_STREQ(b_->fileInExList->mcName, "");
  // Without a class name the text still ends in the blank that separates pattern and class.
  EXPECT_EQ(texts().front(), "INCLUDE \"C:\\OTHER\\*\" ");

  // Once the policy set bound the class, a match hands it out; excluded and
  // undecided objects get the default class.
  int mclass1 = 0;
  // The binding is done by hand here. The statement is the second in the list because the one for
  // C:\OTHER was added after it.
  b_->fileInExList->next->mcP = &mclass1;
  ASSERT_EQ(exclude("\"C:\\MY DATA\\*.TMP\""), 0);
  void* cls = nullptr;
  EXPECT_EQ(verdict("C:\\MY DATA\\A.DOC", 0, &cls), INCLEXCL_INCLUDED);
  EXPECT_EQ(cls, &mclass1);
  EXPECT_EQ(verdict("C:\\MY DATA\\A.TMP", 0, &cls), INCLEXCL_EXCLUDED);
  // The include with a bound class matches this name as well, but the newer exclude decides first
  // and gives the default class.
  EXPECT_EQ(cls, &defaultClass_);
  EXPECT_EQ(verdict("C:\\ELSE\\A", 0, &cls), INCLEXCL_DEFAULT);
  EXPECT_EQ(cls, &defaultClass_);
  // An include whose class is not bound yet gives the default class.
  EXPECT_EQ(verdict("C:\\OTHER\\A", 0, &cls), INCLEXCL_INCLUDED);
  EXPECT_EQ(cls, &defaultClass_);
}

TEST_F(InclExcl, ThroughTheOptionProcessor) {
  ASSERT_NE(obj_->optProcessLine, nullptr);
  EXPECT_EQ(obj_->optProcessLine(obj_, "INCLUDE \"C:\\A B\\*\" MC2", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(obj_->optProcessLine(obj_, "EXCLUDE.BACKUP C:\\A B\\*.TMP", 1, OPT_SRC_FILE), 0);
  ASSERT_EQ(count(b_->fileInExList), 2);
  EXPECT_EQ(b_->fileInExList->func, INCLEXCL_FUNC_BACKUP);
  // The value is not quoted, so the pattern ends at the blank and the rest of the line takes no
  // part in it.
  EXPECT_STREQ(b_->fileInExList->rawForm, "C:\\A");
  EXPECT_STREQ(b_->fileInExList->next->mcName, "MC2");
  EXPECT_EQ(obj_->optProcessLine(obj_, "EXCLUDE [ABC", 1, OPT_SRC_FILE), RC_INCLEXCL_OPEN);
  // The object must carry the functions that SetUp installed, since the option processor works on
  // this object.
  EXPECT_EQ(obj_->optAddInclExcl, optAddInclExcl);
  EXPECT_EQ(obj_->optGetEncryptList, optGetEncryptList);
}

// The verdict table: which statement decides for which object kind.
TEST_F(InclExcl, VerdictsByObjectKind) {
  const int kinds[] = {0, 1, 3, 7, 10, 11};
  const int N = -1;  // passed over: the default verdict 2
  struct Row {
    uint32_t mode, func;
    // N cannot be mistaken for a verdict because those are 0 and above; the check below turns it
    // into the default verdict.
    int v[6];  // for the kinds above
  } rows[] = {
      {1, INCLEXCL_FUNC_ALL, {1, 1, 1, 1, N, N}},
      {1, INCLEXCL_FUNC_BACKUP, {1, 1, N, N, N, N}},
      {1, INCLEXCL_FUNC_FILE, {1, 1, N, N, N, N}},
      {1, INCLEXCL_FUNC_ARCHIVE, {N, N, 1, N, N, N}},
      {1, INCLEXCL_FUNC_IMAGE, {N, N, N, N, 1, 1}},
      {2, INCLEXCL_FUNC_ALL, {0, 0, N, 0, N, N}},
      {2, INCLEXCL_FUNC_BACKUP, {0, 0, N, N, N, N}},
      {2, INCLEXCL_FUNC_FILE_BACKUP, {0, 0, N, N, N, N}},
      {2, INCLEXCL_FUNC_ARCHIVE, {N, N, 0, N, N, N}},
      {2, INCLEXCL_FUNC_HSM, {N, N, N, 0, N, N}},
      {2, INCLEXCL_FUNC_FILE_SPACEMGMT, {N, N, N, 0, N, N}},
      {2, INCLEXCL_FUNC_IMAGE, {N, N, N, N, 0, 0}},
      {2, INCLEXCL_FUNC_HSM_IMPL, {N, N, N, 4, N, N}},
  };
  for (const Row& r : rows) {
    // The mask 0xFF takes out the previous row's statement, so each row is judged by its own
    // statement alone.
    optRemoveInclExclBySource(obj_, 0xFF);
    ASSERT_EQ(optAddInclExcl(obj_, 1, "C:\\X\\*", r.mode, r.func, OPT_SRC_FILE), 0);
    for (int k = 0; k < 6; ++k) {
      SCOPED_TRACE(testing::Message() << "mode " << r.mode << " func " << r.func << " kind " << kinds[k]);
      EXPECT_EQ(verdict("C:\\X\\F", kinds[k]), r.v[k] == N ? INCLEXCL_DEFAULT : r.v[k]);
      // A name outside the pattern must give the default for each kind, or a row could pass
      // without the pattern being matched at all.
      EXPECT_EQ(verdict("C:\\Y\\F", kinds[k]), INCLEXCL_DEFAULT);
    }
  }
  // A statement that does not apply to the kind is passed over, and an
  // older one decides.
  optRemoveInclExclBySource(obj_, 0xFF);
  ASSERT_EQ(optAddInclExcl(obj_, 1, "C:\\X\\*", 1, INCLEXCL_FUNC_ARCHIVE, 1), 0);
  ASSERT_EQ(optAddInclExcl(obj_, 1, "C:\\X\\*", 2, INCLEXCL_FUNC_BACKUP, 1), 0);
  // The backup exclude is at the head but does not apply to kind 3, so the archive include behind
  // it decides. For kind 0 the head itself decides.
  EXPECT_EQ(verdict("C:\\X\\F", 3), INCLEXCL_INCLUDED);
  EXPECT_EQ(verdict("C:\\X\\F", 0), INCLEXCL_EXCLUDED);
}

TEST_F(InclExcl, EncryptionStatements) {
  ASSERT_EQ(option("INCLUDE.ENCRYPTION", 1, 12, "C:\\SECRET\\*"), 0);
  ASSERT_EQ(option("EXCLUDE.ENCRYPTION", 2, 12, "C:\\SECRET\\PUB\\*"), 0);
  // Encryption statements must not land in the list that backup and archive verdicts are made
  // from.
  EXPECT_EQ(b_->fileInExList, nullptr);
  const inclExclStmt* list = optGetEncryptList(obj_, 1);
  ASSERT_EQ(list, b_->encryptInExList);
  EXPECT_EQ(count(list), 2);
  EXPECT_EQ(optGetEncryptList(obj_, 0), nullptr);
  // The exclude was added later and is tested first. The include would not match here anyway, as
  // its star stays within one directory; the SUB check below shows that.
  EXPECT_EQ(inclExclEncryptCheck(list, "C:\\SECRET\\PUB\\X"), 0);
  EXPECT_EQ(inclExclEncryptCheck(list, "c:\\secret\\y"), INCLEXCL_ENCRYPT);
  EXPECT_EQ(inclExclEncryptCheck(list, "C:\\SECRET\\SUB\\Y"), 0);
  EXPECT_EQ(inclExclEncryptCheck(list, "D:\\Y"), 0);
  EXPECT_EQ(inclExclEncryptCheck(nullptr, "C:\\SECRET\\Y"), 0);


  // Hand-made lists with the encryption include behind other statements.
  optRemoveInclExclBySource(obj_, 0xFF);
  ASSERT_EQ(optAddInclExcl(obj_, 1, "C:\\SECRET\\*", 1, INCLEXCL_FUNC_ENCRYPT, 1), 0);
  struct Ahead {
    uint32_t mode, func;
    int want;
  } ahead[] = {
      {2, INCLEXCL_FUNC_ALL, 0},         // decides: not encrypted
      {2, INCLEXCL_FUNC_ENCRYPT, 0},     // decides: not encrypted
      {2, INCLEXCL_FUNC_BACKUP, INCLEXCL_ENCRYPT},  // passed over
      {1, INCLEXCL_FUNC_ALL, 0},         // an include decides by its function
  };
  for (const Ahead& a : ahead) {
    SCOPED_TRACE(testing::Message() << a.mode << "/" << a.func);
    // Takes out only the statement of the previous round; the encryption include has another
    // source and stays.
    optRemoveInclExclBySource(obj_, OPT_SRC_SERVER);
    // Added under another function so that it lands in the file list.
    ASSERT_EQ(optAddInclExcl(obj_, 1, "C:\\SECRET\\*", a.mode, INCLEXCL_FUNC_BACKUP, OPT_SRC_SERVER), 0);
    inclExclStmt* first = b_->fileInExList;
    // Changing the function and the link by hand gives one list with the statement under test in
    // front of the encryption include, which the add function would keep in separate lists.
    first->func = a.func;
    first->next = b_->encryptInExList;
    EXPECT_EQ(inclExclEncryptCheck(first, "C:\\SECRET\\Y"), a.want);
    // The link is cut again so that each statement belongs to one list only. Otherwise a later
    // removal would reach the encryption include through both lists and free it twice.
    first->next = nullptr;
  }
  EXPECT_EQ(inclExclEncryptCheck(b_->encryptInExList, "C:\\SECRET\\Y"), INCLEXCL_ENCRYPT);
}

TEST_F(InclExcl, DirectoryExcludes) {
  ASSERT_EQ(option("EXCLUDE.DIR", 2, 6, "c:\\temp", 3, 1, OPT_SRC_SERVER), 0);
  ASSERT_EQ(option("EXCLUDE.DIR", 2, 6, "CACHE", 4), 0);
  EXPECT_EQ(b_->fileInExList, nullptr);
  ASSERT_EQ(count(b_->dirExList), 2);
  const excludeEntry* e = b_->dirExList;
  // The second option is at the head, so each entry must have got the source of its own option.
  EXPECT_EQ(e->source, OPT_SRC_FILE);
  EXPECT_EQ(e->next->source, OPT_SRC_SERVER);
  EXPECT_EQ(e->rawForm, nullptr);
  const specialChars* sc = &obj_->priv->specialChars;
  EXPECT_EQ(mxMatch(e->next->pattern, "C:\\TEMP", sc), 1);
  // The exclude matches the directory's own name and not what lies below it.
  EXPECT_EQ(mxMatch(e->next->pattern, "C:\\TEMP\\SUB", sc), 0);
  EXPECT_EQ(mxMatch(e->pattern, "D:\\USERS\\A\\CACHE", sc), 1);
  EXPECT_EQ(mxMatch(e->pattern, "D:\\CACHE", sc), 1);
  EXPECT_EQ(texts().front(), "EXCLUDE.DIR \"CACHE\"");
  // The text is as it was typed, although the pattern was compiled in upper case.
  EXPECT_EQ(texts().back(), "EXCLUDE.DIR \"c:\\temp\"");
  EXPECT_EQ(option("EXCLUDE.DIR", 2, 6, "[ABC"), RC_INCLEXCL_OPEN);
  EXPECT_EQ(option("EXCLUDE.DIR", 2, 6, "C:\\A...\\B"), 149);
  EXPECT_EQ(count(b_->dirExList), 2);
  // The direct call returns the compiler's code, while the option above reports the same failure
  // as RC_INCLEXCL_OPEN.
  EXPECT_EQ(optAddDirExclude(obj_, "[ABC"), RC_MX_OPEN);  // the compiler's own code

  dfsMode();
  ASSERT_EQ(option("EXCLUDE.DIR", 2, 6, "C:\\DFS\\...."), 0);
  // The entry added in DFS mode went to its own list, and the two earlier ones are still where
  // they were.
  EXPECT_EQ(count(b_->dirExList), 2);
  ASSERT_EQ(count(b_->dfsDirExList), 1);
  EXPECT_EQ(mxMatch(b_->dfsDirExList->pattern, "C:\\DFS\\A\\B", sc), 1);
}

TEST_F(InclExcl, FileSpaceExcludes) {
  // The option keeps its text and compiles the statement, with its source.
  ASSERT_EQ(option("EXCLUDE.FS", 2, 10, "C:", 1, 1, OPT_SRC_SERVER), 0);
  ASSERT_EQ(count(b_->fsExList), 1);
  EXPECT_EQ(b_->fsExList->source, OPT_SRC_SERVER);
  EXPECT_EQ(texts().front(), "EXCLUDE.FS \"C:\"");
  EXPECT_EQ(optCheckFsIncluded(obj_, "C:"), 0);
  EXPECT_EQ(optCheckFsIncluded(obj_, "D:"), INCLEXCL_FS_INCLUDED);
  // A bad pattern is refused and leaves neither a compiled entry nor text.
  const size_t texts0 = texts().size();
  // The compile fails before an entry is made or a text recorded, so both counts must stay as they
  // were.
  EXPECT_NE(option("EXCLUDE.FS", 2, 10, "[A"), 0);
  EXPECT_EQ(count(b_->fsExList), 1);
  EXPECT_EQ(texts().size(), texts0);
  // The server's statements go when the server's are removed.
  EXPECT_EQ(optRemoveInclExclBySource(obj_, OPT_SRC_SERVER), 0);
  EXPECT_EQ(b_->fsExList, nullptr);
  // The name tested before the removal is now included, so the verdict follows the list and is not
  // remembered.
  EXPECT_EQ(optCheckFsIncluded(obj_, "C:"), INCLEXCL_FS_INCLUDED);

  ASSERT_EQ(optAddFsExclude(obj_, "C:"), 0);
  ASSERT_EQ(optAddFsExclude(obj_, "\\\\SRV\\*"), 0);
  EXPECT_EQ(count(b_->fsExList), 2);
  EXPECT_EQ(optCheckFsIncluded(obj_, "C:"), 0);
  // Only the name differs in case here; it is upper-cased before it is matched.
  EXPECT_EQ(optCheckFsIncluded(obj_, "c:"), 0);
  EXPECT_EQ(optCheckFsIncluded(obj_, "D:"), INCLEXCL_FS_INCLUDED);
  EXPECT_EQ(optCheckFsIncluded(obj_, "\\\\srv\\share"), 0);
  // The star does not cross a separator, so it covers a share name but nothing below it.
  EXPECT_EQ(optCheckFsIncluded(obj_, "\\\\SRV\\SHARE\\DIR"), INCLEXCL_FS_INCLUDED);
  EXPECT_EQ(optCheckFsIncluded(obj_, "\\\\OTHER\\SHARE"), INCLEXCL_FS_INCLUDED);
  EXPECT_EQ(optAddFsExclude(obj_, "[A"), RC_MX_OPEN);
  EXPECT_EQ(count(b_->fsExList), 2);
}

TEST_F(InclExcl, RemoveBySource) {
  ASSERT_EQ(exclude("*.A", OPT_SRC_FILE), 0);
  ASSERT_EQ(exclude("*.B", OPT_SRC_SERVER), 0);
  ASSERT_EQ(exclude("*.C", OPT_SRC_SRVFRCE), 0);
  ASSERT_EQ(option("INCLUDE.ENCRYPTION", 1, 12, "C:\\E\\*", 1, 1, OPT_SRC_SERVER), 0);
  ASSERT_EQ(option("INCLUDE.ENCRYPTION", 1, 12, "C:\\F\\*", 1, 1, OPT_SRC_APPL), 0);
  ASSERT_EQ(option("EXCLUDE.DIR", 2, 6, "C:\\D1", 1, 1, OPT_SRC_SRVFRCE), 0);
  ASSERT_EQ(option("EXCLUDE.DIR", 2, 6, "C:\\D2", 1, 1, OPT_SRC_FILE), 0);
  ASSERT_EQ(optAddFsExclude(obj_, "X:"), 0);
  // optAddFsExclude leaves the source at 0, which no mask would select, so the test writes it into
  // the new head itself.
  b_->fsExList->source = OPT_SRC_SERVER;
  ASSERT_EQ(optAddFsExclude(obj_, "Y:"), 0);
  b_->fsExList->source = OPT_SRC_FILE;
  // Switched on this late so that the earlier statements are in the ordinary lists and only the
  // next two go to the DFS ones.
  dfsMode();
  ASSERT_EQ(exclude("C:\\G\\*", OPT_SRC_SERVER), 0);
  ASSERT_EQ(option("EXCLUDE.DIR", 2, 6, "C:\\D3", 1, 1, OPT_SRC_SERVER), 0);

  // Sharing one bit with the mask is enough to be removed. Entries from the file and application
  // sources share none and stay.
  EXPECT_EQ(optRemoveInclExclBySource(obj_, OPT_SRC_SERVER | OPT_SRC_SRVFRCE), 0);
  ASSERT_EQ(count(b_->fileInExList), 1);
  EXPECT_STREQ(b_->fileInExList->rawForm, "*.A");
  ASSERT_EQ(count(b_->encryptInExList), 1);
  EXPECT_STREQ(b_->encryptInExList->rawForm, "C:\\F\\*");
  ASSERT_EQ(count(b_->dirExList), 1);
  EXPECT_EQ(b_->dirExList->source, OPT_SRC_FILE);
  ASSERT_EQ(count(b_->fsExList), 1);
  EXPECT_EQ(optCheckFsIncluded(obj_, "Y:"), 0);
  EXPECT_EQ(optCheckFsIncluded(obj_, "X:"), INCLEXCL_FS_INCLUDED);
  EXPECT_EQ(b_->dfsFileInExList, nullptr);
  EXPECT_EQ(b_->dfsDirExList, nullptr);
  // The texts all go, even those of statements that were kept, because a text node has no source
  // to be judged by.
  EXPECT_EQ(b_->inclExclStmtList, nullptr);
}

TEST_F(InclExcl, DoubleByteStatements) {
  usePage932();
  const std::string so = "\x83\x5C";
  // The second byte of the character has the value of a backslash. Taken byte by byte it would
  // look like one more separator and shift the directory levels.
  std::string pattern = "C:\\" + so + "\\*";
  ASSERT_EQ(exclude(pattern.c_str()), 0);
  EXPECT_EQ(verdict(("C:\\" + so + "\\A").c_str()), INCLEXCL_EXCLUDED);
  EXPECT_EQ(verdict(("C:\\" + so + "\\A\\B").c_str()), INCLEXCL_DEFAULT);
  // Upper-casing steps over the double-byte characters: "\x83\x61" stays.
  ASSERT_EQ(exclude("c:\\\x83\x61x"), 0);
  EXPECT_STREQ(b_->fileInExList->rawForm, "C:\\\x83\x61X");
  EXPECT_EQ(verdict("C:\\\x83\x61X"), INCLEXCL_EXCLUDED);
}

TEST_F(InclExcl, MissingObjectOrName) {
  EXPECT_EQ(optAddInclExcl(nullptr, 1, "A", 2, 1, 1), RC_OPT_INVALID_ARG);
  EXPECT_EQ(optAddDirExclude(nullptr, "A"), RC_OPT_INVALID_ARG);
  EXPECT_EQ(optAddFsExclude(obj_, nullptr), RC_OPT_INVALID_ARG);
  // A missing object must not exclude anything, so the answer is the included value and not an
  // error code.
  EXPECT_EQ(optCheckFsIncluded(nullptr, "C:"), INCLEXCL_FS_INCLUDED);
  EXPECT_EQ(optRemoveInclExclBySource(nullptr, 6), RC_OPT_INVALID_ARG);
  EXPECT_EQ(optGetEncryptList(nullptr, 1), nullptr);
  void* cls = nullptr;
  EXPECT_EQ(psqMatchInclExclLists(nullptr, nullptr, &defaultClass_, nullptr, &cls, 0, 0), INCLEXCL_DEFAULT);
  // The default class is handed out even though there is no name to match.
  EXPECT_EQ(cls, &defaultClass_);
  const char* cursor = "A";
  EXPECT_EQ(optParseInclExcl(nullptr, &cursor, nullptr, 0, 0, 2, 1, 1, 1), RC_OPT_INVALID_ARG);
}

TEST_F(InclExcl, SimpleMatcher) {
  // The wildcards are the bytes 24 and 25, so a real asterisk in a pattern is an ordinary
  // character, as the last case shows.
  const char R = WILDCARD_ANY_RUN, O = WILDCARD_ANY_ONE;
  struct Case {
    std::string text, pattern;
    int match;
  } cases[] = {
      {"ABC", "ABC", 1},
      {"ABC", "ABD", 0},
      {"ABC", std::string("A") + R, 1},
      {"ABC", std::string(1, R), 1},
      {"", std::string(1, R), 1},
      {"", "", 1},
      {"A", "", 0},
      {"ABC", std::string("A") + O + "C", 1},
      {"AC", std::string("A") + O + "C", 0},
      {"ABCBD", std::string("A") + R + "B" + O, 1},
      {"AXXBYYC", std::string("A") + R + R + R + "B" + R + "C", 1},
      {"AXXBYY", std::string("A") + R + "B" + R + "C", 0},
      {"ABC", "abc", 0},  // compared by character code
      {"A*C", "A*C", 1},  // no other special characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wildcardMatch(c.text.data(), c.text.size(), c.pattern.data(), c.pattern.size()), c.match);
  }
  // Only the given lengths count.
  EXPECT_EQ(wildcardMatch("ABCDEF", 3, "ABCX", 3), 1);
  usePage932();
  const std::string so = "\x83\x5C";
  std::string t = "A" + so + "B";
  // The text has 4 bytes but 3 characters, so a single any-one wildcard covers both bytes in the
  // middle.
  EXPECT_EQ(wildcardMatch(t.data(), t.size(), (std::string("A") + O + "B").data(), 3), 1);
  std::string two = std::string("A") + O + O + "B";
  // Two any-one wildcards need two characters between A and B, and the double-byte one counts
  // once.
  EXPECT_EQ(wildcardMatch(t.data(), t.size(), two.data(), two.size()), 0);
  // The literal is split because B is a hexadecimal digit and would otherwise be read as part of
  // the escape.
  std::string trail = "A\x5C" "B";
  // A lone byte equal to the second half of the character must not match it: the text character is
  // 2 bytes long, the pattern character 1.
  EXPECT_EQ(wildcardMatch(t.data(), t.size(), trail.data(), trail.size()), 0);
}

TEST_F(InclExcl, PrintNames) {
  const char* want[] = {"unknown  ",   "All      ", "Archive  ",   "Backup   ",      "HSM      ",
                        "HSM Impl ",   "Dir      ", "File     ",   "File.Backup",    "File.Spacemgmt",
                        "FS       ",   "Image    ", "Encrypt    ", "unknown  "};
  // Runs from 0 to 13, one past the valid codes 1 to 12 at either end, so both bounds of the table
  // are tested.
  for (uint32_t f = 0; f <= 13; ++f) EXPECT_STREQ(inclExclFuncName(f), want[f]) << f;
  EXPECT_STREQ(inclExclModeName(1), "Incl");
  EXPECT_STREQ(inclExclModeName(2), "Excl");
  EXPECT_STREQ(inclExclModeName(3), "????");
}

}  // namespace
