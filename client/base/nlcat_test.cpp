/*
 * Builds repository images byte by byte, opens them with NLInit and compares what the catalogue
 * then prints, returns and logs. Message bytes come from piece, pf and enc; Repo places them and
 * their index entries, and the fixture writes the image to the C: folder of the test host. Output
 * comes back through severity callbacks that append to gOut, through caller buffers read by fmt,
 * or through log files. Catalogue, string table, options view and flags are process-wide, so SetUp
 * saves and resets them and TearDown terminates the catalogue before it restores them. Later tests
 * repeat the round trip with compiled message sources.
 */
#include "nlcat.h"
#include <unistd.h>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>
#include "bxmem.h"
#include "errlog.h"
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"
#include "msgcomp.h"
#include "nloptview.h"
#include "nlseam.h"
#include "nlsstr.h"
#include "trace.h"

namespace {

// ---- repository bytes as the layout gives them ----

// Control record, then an index sized for maxNum; messages are appended on
// 64-byte record boundaries.
struct Repo {
  // The file image: an index into b is the byte offset in the repository, so tests patch b
  // directly to damage control record, index or messages.
  std::vector<uint8_t> b;
  // The index takes two bytes per number and is rounded up to a full record. For maxNum 33 it ends
  // at 64 + 66 = 130, so b has 192 bytes and the first message starts at byte 192. Entries start
  // as zero, which means no message.
  explicit Repo(unsigned maxNum, uint8_t date = 1, uint8_t time = 1, uint8_t number = 1) {
    size_t idxEnd = 64 + 2 * (size_t)maxNum;
    b.assign((idxEnd + 63) / 64 * 64, 0);
    // NL_REPOS_MAGIC, low byte first.
    b[0] = 0x26;
    b[1] = 0x41;
    b[2] = 0x55;
    b[3] = 0x63;
    // Defaults for date, time and number format; NLInit applies them unless the options gave their
    // own.
    b[20] = date;
    b[21] = time;
    b[22] = number;
  }
  // Writes the 16-bit record number low byte first. Numbers start at 1 and must not exceed maxNum:
  // entry 33 lies at 64 + 2 * 32 = 128.
  void setIndex(unsigned n, unsigned rec) {
    b[64 + 2 * (n - 1)] = (uint8_t)(rec & 0xFF);
    b[65 + 2 * (n - 1)] = (uint8_t)(rec >> 8);
  }
  // Pads before the message and not after it, so the image ends with the last byte of the last
  // message. The cut-off cases depend on that: a header or text that is too short really meets the
  // end of the file.
  unsigned add(unsigned n, const std::vector<uint8_t>& bytes) {
    b.resize((b.size() + 63) / 64 * 64, 0);
    // Record numbers count from 1: a message at byte 192 gets 192 / 64 + 1 = 4. That leaves 0 free
    // for an empty index entry.
    unsigned rec = (unsigned)(b.size() / 64 + 1);
    b.insert(b.end(), bytes.begin(), bytes.end());
    setIndex(n, rec);
    return rec;
  }
};

// A piece: header bits 0-7 text length, 8-10 response length, 11-14
// severity, 15 another piece follows; then response and text.
std::vector<uint8_t> piece(int sev, const std::string& text, const std::string& resp = "", bool more = false) {
  // Nothing is masked, so text may have at most 255 bytes and resp at most 7, or they spill into
  // the next field. A six-byte text of severity I (4) gives 0x2006, stored as 06 20. Severity has
  // four bits, so invalid values such as 9 and 15 can be built too.
  unsigned h = (unsigned)text.size() | (unsigned)resp.size() << 8 | (unsigned)sev << 11 | (more ? 0x8000u : 0u);
  std::vector<uint8_t> v{(uint8_t)(h & 0xFF), (uint8_t)(h >> 8)};
  v.insert(v.end(), resp.begin(), resp.end());
  v.insert(v.end(), text.begin(), text.end());
  return v;
}

// Joins the pieces of one message without padding. Continuation pieces follow directly; adding
// them one by one with Repo::add would move each to its own record.
std::vector<uint8_t> cat(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> v;
  for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// Form byte 1 marks a printf-style body; enc writes form byte 0 instead.
std::string pf(const std::string& fmt) { return "\x01" + fmt; }

// One insert of an encoded body: extra is the number of "*" arguments before the value, kind tells
// how the value is taken from the arguments, and conv is its single printf conversion.
struct D {
  uint8_t extra, kind;
  std::string conv;
};
// Layout: form byte 0, insert count, order bytes, descriptors, text pieces. order[k] is the
// descriptor that argument k fills, so {1, 0} sends the first argument to the second insert. A
// good body has one piece more than inserts, because text may stand before, between and after
// them.
std::string enc(const std::vector<uint8_t>& order, const std::vector<D>& descs, const std::vector<std::string>& pieces) {
  // Built by count, since a literal "\0" would convert to an empty string and lose the form byte.
  std::string s(1, '\0');
  s += (char)order.size();
  for (uint8_t o : order) s += (char)o;
  for (const D& d : descs) {
    s += (char)d.extra;
    s += (char)d.kind;
    s += d.conv;
    s += '\0';
  }
  for (const std::string& p : pieces) {
    s += p;
    s += '\0';
  }
  return s;
}

// ---- outputs ----

std::vector<std::string> gOut[NL_SEV_COUNT];
// A callback receives the text without its severity, so there is one instance per severity and the
// slot in gOut shows which one was called. The text is copied, so later prints cannot change what
// was recorded.
template <int S>
void outCb(const char* t) {
  gOut[S].push_back(t);
}

// Options record that tests edit and NLInit may write to. The catalogue sees it only after
// nlSetOptViewProvider(viewFn); SetUp starts each test without a provider.
nlOptView gView;
nlOptView* viewFn() { return &gView; }

// Gives each test a fresh catalogue on a fresh set of flags, plus helpers that go from an image or
// a source text to an open repository.
class NlCatTest : public orva::test::HostTest {
 protected:
  nlsStrTable savedTable_;
  unsigned char savedTrace_[TR_FLAG_COUNT];
  TestFlag savedTest_[TF_FLAG_COUNT];
  // The string table and flags are copied before the memsets and nlGlobalInit touch them. The
  // callbacks are passed in severity order, so outCb<6> receives the E texts.
  void SetUp() override {
    HostTest::SetUp();
    dir_ = hostLinuxPath("C:\\");
    ASSERT_FALSE(dir_.empty());
    savedTable_ = *nlGetStrTable();
    memcpy(savedTrace_, traceFlags, sizeof traceFlags);
    memcpy(savedTest_, testFlags, sizeof testFlags);
    ASSERT_EQ(bxmemInit(), 0);
    psInitCodePage();
    memset(traceFlags, 0, sizeof traceFlags);
    memset(testFlags, 0, sizeof testFlags);
    for (auto& v : gOut) v.clear();
    memset(&gView, 0, sizeof gView);
    gView.errorLogRetDays = ERRLOG_NO_PRUNING;
    gView.errorLogDisposition = 'D';
    // ScheduleModeStampsEachLineOnce reads this same file back through lin().
    snprintf(gView.schedLogName, sizeof gView.schedLogName, "C:\\bxmsched.log");
    nlSetOptViewProvider(nullptr);
    ASSERT_NE(nlGlobalInit(outCb<0>, outCb<1>, outCb<2>, outCb<3>, outCb<4>, outCb<5>, outCb<6>, outCb<7>, outCb<8>),
              nullptr);
  }
  void TearDown() override {
    // Must come before the string table is restored: nlGlobalTerm clears that table and would wipe
    // the restored values.
    nlGlobalTerm();
    nlSetOptViewProvider(nullptr);
    // The string table and the flags are the process's: leave them as found.
    *nlGetStrTable() = savedTable_;
    memcpy(traceFlags, savedTrace_, sizeof traceFlags);
    memcpy(testFlags, savedTest_, sizeof testFlags);
    HostTest::TearDown();
  }
  // A file's Windows name on C:, and its Linux path.
  std::string path(const std::string& name) { return "C:\\" + name; }
  std::string lin(const std::string& name) { return dir_ + "/" + name; }
  // Writes the file and returns its Windows name.
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    // Truncates, so a shorter image leaves no tail of the previous one behind under the same name.
    std::ofstream f(lin(name), std::ios::binary | std::ios::trunc);
    f.write((const char*)bytes.data(), (std::streamsize)bytes.size());
    return path(name);
  }
  std::string dir_;  // C:'s Linux folder
  // Each call rewrites the same repo.txt and opens it without an error log. Reopening also empties
  // the cache, so a changed image is really read.
  int open(const Repo& r, int cache = 10) { return NLInit(write("repo.txt", r.b).c_str(), cache, nullptr); }
  // A compile error is reported with its line but does not stop the test; the result is that of
  // NLInit.
  int openSource(const std::string& src) {
    std::vector<uint8_t> bytes;
    msgCompileError err;
    EXPECT_EQ(msgCompile(src, &bytes, &err), 0) << err.line << ": " << err.text;
    return NLInit(write("src.txt", bytes).c_str(), 10, nullptr);
  }
  // nlVSPrintMsg into a buffer of exactly NL_OUTBUF_SIZE bytes.
  std::string fmt(unsigned n, ...) {
    // The fill makes a missing terminator visible, and the exact size lets a memory checker catch
    // a write of one byte too many.
    std::vector<char> buf(NL_OUTBUF_SIZE, 'Z');
    va_list ap;
    va_start(ap, n);
    int len = nlVSPrintMsg(buf.data(), n, ap);
    va_end(ap);
    std::string s(buf.data());
    // nlVSPrintMsg counts the prefix in its result, whereas nlPrintMsg returns the length without
    // it.
    EXPECT_EQ(len, (int)s.size());
    return s;
  }
  // Everything sent to the E callback since the last clear, joined. It holds the catalogue's own
  // failure reports as well as E messages of the repository under test.
  std::string errors() {
    std::string s;
    for (auto& t : gOut[NL_SEV_E]) s += t;
    return s;
  }
};

// Fixes the index position: number 1 at byte 64, number 33 at 64 + 2 * 32 = 128.
TEST_F(NlCatTest, IndexAtByte64And128FindsMessages1And33) {
  Repo r(33);
  r.add(1, piece(NL_SEV_I, pf("first")));
  r.add(33, piece(NL_SEV_I, pf("thirty-third")));
  // The index entries sit where the layout says; nothing else points there.
  ASSERT_EQ(open(r), 0);
  EXPECT_EQ(fmt(1), "VQS0001I first");
  EXPECT_EQ(fmt(33), "VQS0033I thirty-third");
  // Swapping the entries at bytes 64 and 128 swaps the messages.
  std::swap(r.b[64], r.b[128]);
  // An entry is two bytes wide, so both must change places or the record numbers would be mixed.
  std::swap(r.b[65], r.b[129]);
  // Reopened because both messages are cached by now and would be served with their old texts.
  ASSERT_EQ(open(r), 0);
  EXPECT_EQ(fmt(1), "VQS0001I thirty-third");
  EXPECT_EQ(fmt(33), "VQS0033I first");
}

// One message per severity, numbered 100 + severity, checks three things: which letters carry a
// prefix, which callback gets the text, and which severities reach the error log (W, E, S and L).
TEST_F(NlCatTest, PrefixAndRoutingBySeverity) {
  nlSetOptViewProvider(viewFn);
  std::string log = path("bxmerror.log"), logFile = lin("bxmerror.log");
  Repo r(12345);
  for (int s = 0; s < NL_SEV_COUNT; ++s) r.add(100 + s, piece(s, pf("text %d")));
  r.add(12345, piece(NL_SEV_E, pf("big")));
  ASSERT_EQ(NLInit(write("repo.txt", r.b).c_str(), 10, log.c_str()), 0);
  struct Case {
    int sev;
    const char* prefix;
    bool logged;
  } cases[] = {
      {NL_SEV_Z, "", false},          {NL_SEV_T, "", false},          {NL_SEV_R, "", false},
      {NL_SEV_K, "VQS0103K ", false}, {NL_SEV_I, "VQS0104I ", false}, {NL_SEV_W, "VQS0105W ", true},
      {NL_SEV_E, "VQS0106E ", true},  {NL_SEV_S, "VQS0107S ", true},  {NL_SEV_L, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sev);
    for (auto& v : gOut) v.clear();
    // Starts each severity with no log, so a line left by the case before cannot count for this
    // one.
    remove(logFile.c_str());
    int len = nlPrintMsg(100 + c.sev, 7);
    std::string text = std::string(c.prefix) + "text 7";
    // "text 7" has 6 characters; the nine of the prefix are not counted, even where one is
    // printed.
    EXPECT_EQ(len, 6);  // without the prefix
    for (int s = 0; s < NL_SEV_COUNT; ++s) EXPECT_EQ(gOut[s], s == c.sev ? std::vector<std::string>{text} : std::vector<std::string>{});
    std::string logged = orva::test::readFile(logFile);
    if (c.logged) {
      ASSERT_GE(logged.size(), text.size() + 1);
      // Only the tail is compared, because the log puts the date and time in front. The line feed
      // is added by the log: the message has none.
      EXPECT_EQ(logged.substr(logged.size() - text.size() - 1), text + "\n");
    } else {
      EXPECT_EQ(logged, "");
    }
  }
  // The number goes in modulo 10000.
  for (auto& v : gOut) v.clear();
  nlPrintMsg(12345);
  EXPECT_EQ(gOut[NL_SEV_E], std::vector<std::string>{"VQS2345E big"});
}

TEST_F(NlCatTest, MissingCallbackWritesToStandardOutput) {
  // Changes the live record; SetUp of the next test installs the callbacks again.
  nlGetGlobal()->outputFn[NL_SEV_I] = nullptr;
  Repo r(5);
  r.add(5, piece(NL_SEV_I, pf("to stdout %s\n")));
  ASSERT_EQ(open(r), 0);
  testing::internal::CaptureStdout();
  nlPrintMsg(5, "x");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "VQS0005I to stdout x\n");
}

// Checks how arguments are matched to inserts through the order bytes, including 64-bit values,
// "*" arguments and empty pieces.
TEST_F(NlCatTest, EncodedBodyFillsInsertsInDescriptorOrder) {
  Repo r(4);
  // Order bytes 1, 0: the first argument fills the second insert.
  r.add(1, piece(NL_SEV_I, enc({1, 0}, {{0, 0, "%s"}, {0, 1, "%d"}}, {"A", "B", "C"})));
  // A 64-bit value between 32-bit ones keeps the arguments in step.
  r.add(2, piece(NL_SEV_I, enc({0, 1, 2}, {{0, 1, "%d"}, {0, 3, "%llu"}, {0, 2, "%x"}}, {"", " ", " ", "."})));
  // "*" width and precision arguments come before their value.
  r.add(3, piece(NL_SEV_I, enc({1, 0}, {{2, 0, "%*.*s"}, {1, 1, "%-*d"}}, {"[", "][", "]"})));
  // An insert without surrounding text, and an empty template.
  r.add(4, piece(NL_SEV_Z, enc({0}, {{0, 0, "%s"}}, {"", ""})));
  ASSERT_EQ(open(r), 0);
  // 42 follows order byte 1 to "%d" and "x" follows order byte 0 to "%s", so the result reads A,
  // x, B, 42, C.
  EXPECT_EQ(fmt(1, 42, "x"), "VQS0001I AxB42C");
  // If the middle value were taken as 32 bits, both its own text and the 255 after it would come
  // out wrong.
  EXPECT_EQ(fmt(2, -5, 0x123456789ABCULL, 255u), "VQS0002I -5 20015998343868 ff.");
  // Order byte 1 comes first: "%-*d" takes width 4 and value 9, giving "9   ". Then "%*.*s" takes
  // width 6, precision 3 and the text, giving "   abc".
  EXPECT_EQ(fmt(3, 4, 9, 6, 3, "abcdef"), "VQS0003I [   abc][9   ]");
  EXPECT_EQ(fmt(4, "alone"), "alone");
}

// Kinds 0, 1 and 2 all take one 32-bit argument, a text's address or a
// number; kind 3 takes one 64-bit argument, also under a plain conversion.
TEST_F(NlCatTest, ValueKindsTellTheArgumentsSize) {
  Repo r(2);
  r.add(1, piece(NL_SEV_I, enc({1, 0, 2}, {{0, 0, "%d"}, {0, 1, "%s"}, {0, 2, "%c"}}, {"<", "|", "|", ">"})));
  r.add(2, piece(NL_SEV_I, enc({0, 1, 2}, {{0, 3, "%u"}, {0, 3, "%d"}, {0, 0, "%x"}}, {"", " ", " ", ""})));
  ASSERT_EQ(open(r), 0);
  // The kinds are deliberately crossed with the conversions ("%d" under 0, "%s" under 1): for the
  // printed text it is the conversion that decides how a 32-bit kind is shown.
  EXPECT_EQ(fmt(1, "two", -7, 'c'), "VQS0001I <-7|two|c>");
  // 0x123456789 is 4886718345 and needs more than 32 bits, so plain "%u" and "%d" must be widened
  // for kind 3.
  EXPECT_EQ(fmt(2, 0x123456789ULL, -5000000000LL, 0xabu), "VQS0002I 4886718345 -5000000000 ab");
  EXPECT_EQ(errors(), "");

  // The event-log items follow the kind: 0 a text, the number's own text
  // when the conversion is a number.
  std::vector<char> buf(256, 0);
  char* cur = buf.data();
  nlLogCtl ctl{1, 0, 0, 0, NL_LOG_ITEMS};
  int n = nlLogPrintf(&ctl, &cur, (int)buf.size(), "two", -7, 'c');
  // Items come in descriptor order. "%d" under kind 0 gives the text "-7" (length 4 + 2 = 6); "%s"
  // under kind 1 gives a 32-bit item of value 0; 'c' gives 0x63.
  std::string items = std::string("\x00\x06\x00\x05-7", 6) + std::string("\x00\x08\x00\x03\x00\x00\x00\x00", 8) +
                      std::string("\x00\x08\x00\x03\x00\x00\x00\x63", 8);
  EXPECT_EQ(std::string(buf.data(), (size_t)n), items + "VQS0001I <-7|two|c>");
  EXPECT_EQ(ctl.itemCount, 3u);
}

TEST_F(NlCatTest, PrintfBodyConversions) {
  Repo r(3);
  r.add(1, piece(NL_SEV_T, pf("%5.2f|%-4s|%c|%lld|%I64u|%%|%03d|%hu")));
  // %n is never carried out: it takes its argument and writes nothing.
  r.add(2, piece(NL_SEV_T, pf("a%nb%s")));
  r.add(3, piece(NL_SEV_T, pf("%s and %y%")));
  ASSERT_EQ(open(r), 0);
  // "%hu" keeps 16 bits: 70000 - 65536 = 4464. "%I64u" and "%lld" each take a 64-bit argument, so
  // the 7 after them still lands in "%03d".
  EXPECT_EQ(fmt(1, 3.14159, "ab", 'q', -9000000000LL, 18000000000ULL, 7, 70000), " 3.14|ab  |q|-9000000000|18000000000|%|007|4464");
  int sink = 12345;
  // "c" arrives at "%s" only if "%n" has used up its pointer argument.
  EXPECT_EQ(fmt(2, &sink, "c"), "abc");
  EXPECT_EQ(sink, 12345);
  // A null text prints as "(null)". The unknown "%y" and the lone "%" at the end are copied as
  // they stand.
  EXPECT_EQ(fmt(3, (const char*)nullptr), "(null) and %y%");
}

// A body longer than 255 bytes is spread over several pieces and must come back joined without a
// gap.
TEST_F(NlCatTest, MessageInSeveralPiecesLastResponseWins) {
  // The form byte counts as text: it and 254 letters fill the first piece of 255, the b's fill the
  // second, and "c%s" is left for the third.
  std::string body = pf(std::string(254, 'a') + std::string(255, 'b') + "c%s");
  Repo r(9);
  r.add(9, cat({piece(NL_SEV_W, body.substr(0, 255), "AB", true), piece(NL_SEV_W, body.substr(255, 255), "", true),
                piece(NL_SEV_W, body.substr(510), "YNC", false)}));
  ASSERT_EQ(open(r), 0);
  EXPECT_EQ(fmt(9, "!"), "VQS0009W " + std::string(254, 'a') + std::string(255, 'b') + "c!");
  char resp[NL_RESP_MAX + 1];
  EXPECT_EQ(nlGetMsgResponse(9, resp), 0);
  // The first piece carries "AB" and the last one "YNC"; the later response replaces the earlier.
  EXPECT_STREQ(resp, "YNC");
  EXPECT_EQ(nlGetMsgResponse(8, resp), -1);
  // A missing message also empties the buffer, so the previous "YNC" does not remain.
  EXPECT_STREQ(resp, "");
}

TEST_F(NlCatTest, RawTextAndMissingMessages) {
  Repo r(3);
  r.add(1, piece(NL_SEV_E, enc({1, 0}, {{0, 0, "%s"}, {0, 1, "%d"}}, {"File ", " rc ", "."})));
  r.add(2, piece(NL_SEV_R, pf("raw %s")));
  ASSERT_EQ(open(r), 0);
  std::vector<char> buf(NL_OUTBUF_SIZE);
  EXPECT_EQ(nlGetMsgText(buf.data(), 1), 0);
  // The raw text of an encoded body is its pieces with the conversions put back between them in
  // descriptor order; order bytes do not show.
  EXPECT_STREQ(buf.data(), "VQS0001E File %s rc %d.");
  EXPECT_EQ(nlGetMsgText(buf.data(), 2), 0);
  EXPECT_STREQ(buf.data(), "raw %s");
  EXPECT_EQ(nlGetMsgText(buf.data(), 3), -1);
  EXPECT_STREQ(buf.data(), "");
  EXPECT_EQ(nlPrintMsg(3), 0);
  EXPECT_EQ(fmt(3), "");
  // One report for each of the three calls: a missing number is not remembered. The wording and
  // the number 0106 do not come from the repository, which holds no such message.
  EXPECT_EQ(errors(), "VQS0106E ReadIndex: Message index not found for message 3.\n"
                      "VQS0106E ReadIndex: Message index not found for message 3.\n"
                      "VQS0106E ReadIndex: Message index not found for message 3.\n");
}

// Number 0 has no index entry: the two bytes before the index belong to the
// control record, whatever they hold.
TEST_F(NlCatTest, MessageZeroIsNeverLookedUp) {
  Repo r(1);
  unsigned rec = r.add(1, piece(NL_SEV_I, pf("one")));
  // By the index formula, number 0 would have its entry at 64 - 2 = 62. A valid record number is
  // planted there, so a lookup would wrongly return "one".
  r.b[62] = (uint8_t)(rec & 0xFF);
  r.b[63] = (uint8_t)(rec >> 8);
  ASSERT_EQ(open(r), 0);
  std::vector<char> buf(NL_OUTBUF_SIZE);
  EXPECT_EQ(nlGetMsgText(buf.data(), 0), -1);
  EXPECT_EQ(nlPrintMsg(0), 0);
  EXPECT_EQ(errors(), "VQS0106E ReadIndex: Message index not found for message 0.\n"
                      "VQS0106E ReadIndex: Message index not found for message 0.\n");
  EXPECT_EQ(nlGetMsgText(buf.data(), 1), 0);
  EXPECT_STREQ(buf.data(), "VQS0001I one");
}

TEST_F(NlCatTest, CacheKeepsTenAndEvictsLeastRecentlyUsed) {
  Repo r(11);
  for (unsigned n = 1; n <= 11; ++n) {
    r.b.resize(r.b.size() + 8192, 0);  // apart, so that no read buffer holds two of them
    r.add(n, piece(NL_SEV_Z, pf("m" + std::to_string(n))));
  }
  ASSERT_EQ(open(r, 10), 0);
  unsigned list[16];
  for (unsigned n = 1; n <= 11; ++n) fmt(n);
  // The eleventh read evicts message 1, the least recently used, from a cache of ten.
  ASSERT_EQ(nlCacheList(list, 16), 10);
  EXPECT_EQ(std::vector<unsigned>(list, list + 10), (std::vector<unsigned>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2}));

  // Used again in between, the first one stays and the second goes.
  ASSERT_EQ(open(r, 10), 0);
  EXPECT_EQ(nlCacheList(list, 16), 0);  // reopening empties the cache
  for (unsigned n = 1; n <= 10; ++n) fmt(n);
  // Moves message 1 to the front, which leaves 2 as the oldest; 11 then evicts 2.
  fmt(1);
  fmt(11);
  ASSERT_EQ(nlCacheList(list, 16), 10);
  EXPECT_EQ(std::vector<unsigned>(list, list + 10), (std::vector<unsigned>{11, 1, 10, 9, 8, 7, 6, 5, 4, 3}));

  // A cached message is served from memory: overwrite its text on disk.
  auto damaged = r;
  // Starts behind the control record and the index (64 + 22 bytes, rounded up to 128), so no index
  // entry that happens to hold this byte value is altered.
  for (size_t i = 64 * 2; i < damaged.b.size(); ++i)
    if (damaged.b[i] == 'm') damaged.b[i] = 'M';
  write("repo.txt", damaged.b);
  // Message 3 must be asked for first: it is the oldest entry, and reading 2 from the file would
  // evict it.
  EXPECT_EQ(fmt(3), "m3");
  EXPECT_EQ(fmt(2), "M2");  // evicted, read again from the file
}

// The quiet flag silences the buffer and stream calls, while nlPrintMsg and the error log go on.
TEST_F(NlCatTest, QuietRules) {
  nlSetOptViewProvider(viewFn);
  std::string log = path("bxmerror.log"), logFile = lin("bxmerror.log");
  Repo r(2);
  r.add(1, piece(NL_SEV_I, pf("info")));
  r.add(2, piece(NL_SEV_E, pf("error %d")));
  ASSERT_EQ(NLInit(write("repo.txt", r.b).c_str(), 10, log.c_str()), 0);
  nlGetGlobal()->quiet = 1;
  // Filled beforehand, so an empty result proves that the call cleared the buffer.
  char buf[NL_OUTBUF_SIZE] = "junk";
  EXPECT_STREQ(nlGetMsg(1, buf), "");
  EXPECT_EQ(nlSPrintMsg(buf, 1), 0);
  EXPECT_STREQ(buf, "");
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(nlFPrintMsg(f, 1), 0);
  EXPECT_EQ(ftell(f), 0);
  EXPECT_TRUE(gOut[NL_SEV_I].empty());
  // nlPrintMsg still prints.
  EXPECT_EQ(nlPrintMsg(1), 4);
  EXPECT_EQ(gOut[NL_SEV_I], std::vector<std::string>{"VQS0001I info"});
  // A quiet error still reaches the error log.
  EXPECT_EQ(nlSPrintMsg(buf, 2, 5), 0);
  // The call returned 0 and gave no text, yet the full message with its insert was formatted for
  // the log.
  std::string logged = orva::test::readFile(logFile);
  EXPECT_NE(logged.find("VQS0002E error 5\n"), std::string::npos) << logged;
  // Not quiet: the stream gets the text.
  nlGetGlobal()->quiet = 0;
  EXPECT_EQ(nlFPrintMsg(f, 1), 4);
  // Nine bytes of prefix and four of "info"; the call itself returned 4.
  EXPECT_EQ(ftell(f), 13);
  fclose(f);
}

TEST_F(NlCatTest, ApiClientPrintsNothingToTheConsole) {
  nlSetOptViewProvider(viewFn);
  // Client type 5 suppresses console output only: the length is still returned, and a stream other
  // than stdout still gets its text.
  gView.clitype = 5;
  Repo r(1);
  r.add(1, piece(NL_SEV_I, pf("api")));
  ASSERT_EQ(open(r), 0);
  EXPECT_EQ(nlPrintMsg(1), 3);
  EXPECT_TRUE(gOut[NL_SEV_I].empty());
  testing::internal::CaptureStdout();
  EXPECT_EQ(nlFPrintMsg(stdout, 1), 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  FILE* f = tmpfile();
  nlFPrintMsg(f, 1);
  // Nine bytes of prefix and three of "api".
  EXPECT_EQ(ftell(f), 12);
  fclose(f);
}

// In schedule mode a date and time are written at the start of a log line, not for each message. A
// piece without a line feed leaves the line open and the next message continues it.
TEST_F(NlCatTest, ScheduleModeStampsEachLineOnce) {
  nlSetOptViewProvider(viewFn);
  Repo r(11025);
  r.add(1, piece(NL_SEV_I, pf("first half ")));
  r.add(2, piece(NL_SEV_T, pf("second half\n")));
  r.add(11025, piece(NL_SEV_I, pf("never in the schedule log\n")));
  ASSERT_EQ(open(r), 0);
  // Set directly in the record and read at each print; the repository needs no reopening.
  nlGetGlobal()->schedMode = 1;
  nlPrintMsg(1);
  nlPrintMsg(11025);
  nlPrintMsg(2);
  nlPrintMsg(2);
  std::string s = orva::test::readFile(lin("bxmsched.log"));
  std::vector<std::string> lines;
  for (size_t p = 0, q; (q = s.find('\n', p)) != std::string::npos; p = q + 1) lines.push_back(s.substr(p, q - p));
  // Three messages are logged but make two lines: message 1 and the first 2 share one, the second
  // 2 starts another. Number 11025 is left out.
  ASSERT_EQ(lines.size(), 2u) << s;
  // "<date> <time> " then the pieces.
  for (const std::string& l : lines) EXPECT_EQ(l.find(' ', 11) , 10u + 1 + 8) << l;
  // The stamp takes 20 characters: ten for the date, a space, eight for the time and a space.
  EXPECT_EQ(lines[0].substr(20), "VQS0001I first half second half");
  EXPECT_EQ(lines[1].substr(20), "second half");
  // Switched off, nothing more is written.
  nlSetErrorLogEnabled(0);
  nlPrintMsg(2);
  EXPECT_EQ(orva::test::readFile(lin("bxmsched.log")), s);
}

// Each way NLInit can fail has its own return code and must give exactly one report on the E
// callback.
TEST_F(NlCatTest, NLInitFailures) {
  Repo good(1);
  good.add(1, piece(NL_SEV_I, pf("x")));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool create;
    int rc;
    std::string msg;  // %s is the path
  };
  // Number formats 1 to 6 are valid; 0 and 7 are the values just outside that range.
  Repo seven(1, 1, 1, 7), zero(1, 1, 1, 0), badMagic(1);
  // Byte 3 is the high byte of the magic value, so this image differs from a good one in a single
  // byte.
  badMagic.b[3] = 0x64;
  // One byte short of a whole control record.
  std::vector<uint8_t> shortFile(good.b.begin(), good.b.begin() + 63);
  Case cases[] = {
      {"missing", {}, false, 610, "VQS0101E NLInit: Unable to open message repository '%s'.\n"},
      {"short", shortFile, true, 611, "VQS0103E NLInit: Error trying to read header record from message repository '%s'.\n"},
      {"magic", badMagic.b, true, 612, "VQS0113E NLInit: Message repository '%s' has an invalid control record.\n"},
      {"number7", seven.b, true, 615, "VQS0112E NLInit: Invalid default number format.\n"},
      {"number0", zero.b, true, 615, "VQS0112E NLInit: Invalid default number format.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gOut[NL_SEV_E].clear();
    std::string p = path(c.name);
    if (c.create) write(c.name, c.bytes);
    EXPECT_EQ(NLInit(p.c_str(), 10, nullptr), c.rc);
    std::string want = c.msg;
    size_t at = want.find("%s");
    if (at != std::string::npos) want.replace(at, 2, p);
    // The whole collected text is compared, so a second report would fail the case as well.
    EXPECT_EQ(errors(), want);
  }
  // Without its E callback the text goes to the standard error stream.
  nlGetGlobal()->outputFn[NL_SEV_E] = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(NLInit(path("missing").c_str(), 10, nullptr), 610);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "VQS0101E NLInit: Unable to open message repository '" + path("missing") + "'.\n");
}

// The repository and the error log named on the command line or in the
// options: by drive letter, by UNC name and relative to the current
// directory; never found in the Linux working directory.
TEST_F(NlCatTest, RepositoryAndLogByWindowsName) {
  nlSetOptViewProvider(viewFn);
  Repo r(2);
  r.add(1, piece(NL_SEV_I, pf("one")));
  r.add(2, piece(NL_SEV_E, pf("two")));
  write("bxcameng.txt", r.b);
  // Puts a copy of the repository behind a share, so the UNC case has a file of its own and writes
  // its log beside it.
  std::filesystem::create_directories(host_ + "/share/orva");
  std::filesystem::copy_file(lin("bxcameng.txt"), host_ + "/share/orva/bxcameng.txt");
  ASSERT_TRUE(hostMapShare("INSTSRV", "pkgs", host_ + "/share"));
  // The c$ share of this computer names drive C: itself, so repository and log are the same files
  // as in the drive-letter cases.
  std::string admin = "\\\\" + hostComputerName() + "\\c$\\bxcameng.txt";
  // Base of the two relative cases; ".." at the root stays at the root.
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\"));
  struct Case {
    std::string repos, log, logFile;
  } cases[] = {
      {"C:\\bxcameng.txt", "C:\\bxmerror.log", lin("bxmerror.log")},
      {"c:/BXCAMENG.TXT", "c:/bxmerror.log", lin("bxmerror.log")},
      {"\\\\instsrv\\PKGS\\orva\\bxcameng.txt", "\\\\instsrv\\pkgs\\orva\\bxmerror.log",
       host_ + "/share/orva/bxmerror.log"},
      {admin, "\\\\" + hostComputerName() + "\\c$\\bxmerror.log", lin("bxmerror.log")},
      {"bxcameng.txt", "bxmerror.log", lin("bxmerror.log")},
      {"..\\.\\bxcameng.txt", ".\\bxmerror.log", lin("bxmerror.log")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repos);
    // Most cases log to the same file, so it is removed to keep a line of an earlier case from
    // passing for this one.
    remove(c.logFile.c_str());
    gOut[NL_SEV_E].clear();
    ASSERT_EQ(NLInit(c.repos.c_str(), 10, c.log.c_str()), 0) << errors();
    EXPECT_EQ(fmt(1), "VQS0001I one");
    nlPrintMsg(2);
    std::string logged = orva::test::readFile(c.logFile);
    // Skips the 20 characters of date and time in front of the text.
    EXPECT_EQ(logged.size() > 20 ? logged.substr(20) : logged, "VQS0002E two\n");
    nlCloseRepository();
  }
  // The text of a Windows name as a Linux path, in the working directory:
  // not the repository.
  std::string wd = orva::test::makeTempDir("orva-wd");
  // A folder literally named "D:" in the Linux working directory would satisfy an open of the
  // untranslated name. Both spellings must instead fail with 610.
  ASSERT_EQ(chdir(wd.c_str()), 0);
  std::filesystem::create_directories(wd + "/D:");
  std::filesystem::copy_file(lin("bxcameng.txt"), wd + "/D:/bxcameng.txt");
  EXPECT_EQ(NLInit("D:\\bxcameng.txt", 10, nullptr), NL_RC_OPEN_REPOS);
  EXPECT_EQ(NLInit("D:/bxcameng.txt", 10, nullptr), NL_RC_OPEN_REPOS);
  orva::test::removeTree(wd);
}

TEST_F(NlCatTest, NLInitAppliesTheRepositoryDefaults) {
  nlSetOptViewProvider(viewFn);
  struct Case {
    uint8_t number;
    char thousands, decimal;
  } cases[] = {{1, ',', '.'}, {2, ',', ','}, {3, ' ', ','}, {4, ' ', '.'}, {5, '.', ','}, {6, '\'', ','}};
  nlsStrTable* st = nlGetGlobal()->strTable;
  // The catalogue holds a pointer to the process's string table, not a copy, so the checks below
  // see what NLInit stored.
  ASSERT_EQ(st, nlGetStrTable());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    Repo r(1, 3, 4, c.number);
    ASSERT_EQ(open(r), 0);
    EXPECT_EQ(st->thousandsSep, c.thousands);
    EXPECT_EQ(st->decimalSep, c.decimal);
    EXPECT_EQ(st->decimalSep2, c.decimal);
    // The chosen format is also written back to the options view.
    EXPECT_EQ(gView.number_format, c.number);
  }
  EXPECT_STREQ(st->dateFormat, "%Y-%m-%d");
  EXPECT_STREQ(st->timeFormat, "%I:%M:%S%p");
  EXPECT_EQ(gView.date_format, 3);
  EXPECT_EQ(gView.time_format, 4);
  // Formats given by the options are kept.
  nlGetGlobal()->dateFmtGiven = nlGetGlobal()->timeFmtGiven = nlGetGlobal()->numFmtGiven = 1;
  Repo other(1, 2, 1, 7);  // an invalid number format does not matter then
  ASSERT_EQ(open(other), 0);
  EXPECT_STREQ(st->dateFormat, "%Y-%m-%d");
  EXPECT_STREQ(st->timeFormat, "%I:%M:%S%p");
  // Still the separator of format 6, the last case of the loop: the given flags keep NLInit from
  // touching any of the three formats.
  EXPECT_EQ(st->thousandsSep, '\'');
  // Stays 3, although the repository now opened asks for 2.
  EXPECT_EQ(gView.date_format, 3);
}

// Repository texts and responses are converted when convertRepos is set: OEM 0x82 becomes ANSI
// 0xE9 and 0x81 becomes 0xFC.
TEST_F(NlCatTest, RepositoryTextsConvertFromOemToAnsi) {
  Repo r(2);
  r.add(1, piece(NL_SEV_I, pf("caf\x82 %s")));
  r.add(2, piece(NL_SEV_I, enc({0}, {{0, 0, "%s"}}, {"\x82", "\x81"}), "\x82"));
  ASSERT_EQ(open(r), 0);
  EXPECT_EQ(fmt(1, "\x82"), "VQS0001I caf\xE9 \x82");  // inserts are not repository texts
  EXPECT_EQ(fmt(2, "-"), "VQS0002I \xE9-\xFC");
  char resp[8];
  nlGetMsgResponse(2, resp);
  EXPECT_STREQ(resp, "\xE9");
  // ANSINLSREPOS: the texts stay as they are.
  testFlags[TF_ANSINLSREPOS].on = 1;
  // The flag takes effect through NLInit, and reopening also drops the texts already converted in
  // the cache.
  ASSERT_EQ(open(r), 0);
  EXPECT_EQ(fmt(1, ""), "VQS0001I caf\x82 ");
}

// Each case damages one thing and expects the matching report, an empty result and no cache entry.
TEST_F(NlCatTest, DamagedRepositoryGivesItsErrorAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    unsigned num;
    const char* err;
  };
  // Image holding the given bytes as message 1, unpadded at the end, so short input runs into the
  // end of the file.
  auto one = [](std::vector<uint8_t> bytes) {
    Repo r(1);
    r.add(1, bytes);
    return r.b;
  };
  Repo idxCut(40);  // the index runs past the end of the file
  // Leaves the entries of messages 1 to 3 (bytes 64 to 69); that of message 30 would lie at byte
  // 122.
  idxCut.b.resize(70);
  Repo zero(2);
  // Long on purpose: the entry of number 200 would lie at byte 462, which is inside this file but
  // in the middle of message text. The number must be refused because the index has ended, not
  // because the file has.
  zero.add(1, cat({piece(NL_SEV_I, pf(std::string(254, 'x')), "", true), piece(NL_SEV_I, std::string(255, 'y'), "", true),
                   piece(NL_SEV_I, std::string(100, 'z'))}));
  Repo recPast(1);
  // Record 500 would start at byte 499 * 64 = 31936, far behind the end of the image.
  recPast.setIndex(1, 500);
  // Two of the raw headers, worked out: 0x2502 promises two text bytes and a response of five with
  // one present; 0x20C8 promises 200 text bytes with three present. The err texts are compared as
  // prefixes, so a bare number is enough where the wording does not matter.
  std::vector<Case> cases = {
      {"index past end", idxCut.b, 30, "VQS0105E ReadIndex: Error trying to read index for message 30 from repository"},
      {"index entry 0", zero.b, 2, "VQS0106E ReadIndex: Message index not found for message 2."},
      {"number beyond the index", zero.b, 200, "VQS0106E ReadIndex: Message index not found for message 200."},
      {"record past end", recPast.b, 1, "VQS0107E ReadMsg: Error trying to read header for message 1 from"},
      {"header cut", one({0x05}), 1, "VQS0107E ReadMsg: Error trying to read header for message 1 from"},
      {"severity 9", one(piece(9, pf("x"))), 1, "VQS0107E ReadMsg: Error trying to read header for message 1 from"},
      {"severity 15", one(piece(15, pf("x"))), 1, "VQS0107E ReadMsg: Error trying to read header for message 1 from"},
      {"response cut", one({0x02, 0x25, 'Y'}), 1, "VQS0119E ReadMsg: Error trying to read response string for message 1"},
      {"text cut", one({200, 0x20, 1, 'a', 'b'}), 1, "VQS0108E ReadMsg: Error trying to read text for message 1 from"},
      {"more pieces promised", one(piece(NL_SEV_I, pf("x"), "", true)), 1, "VQS0107E ReadMsg: Error trying to read header"},
      {"empty body", one(piece(NL_SEV_I, "")), 1, "VQS0108E ReadMsg: Error trying to read text for message 1"},
      {"encoded without count", one(piece(NL_SEV_I, std::string(1, '\0'))), 1, "VQS0108E"},
      {"order byte out of range", one(piece(NL_SEV_I, enc({1}, {{0, 0, "%s"}}, {"a", "b"}))), 1, "VQS0108E"},
      {"order byte twice", one(piece(NL_SEV_I, enc({0, 0}, {{0, 0, "%s"}, {0, 0, "%s"}}, {"a", "b", "c"}))), 1, "VQS0108E"},
      {"two conversions", one(piece(NL_SEV_I, enc({0}, {{0, 0, "%s%s"}}, {"a", "b"}))), 1, "VQS0108E"},
      {"text around conversion", one(piece(NL_SEV_I, enc({0}, {{0, 0, "x%s"}}, {"a", "b"}))), 1, "VQS0108E"},
      {"64-bit conversion in a 32-bit kind", one(piece(NL_SEV_I, enc({0}, {{0, 1, "%lld"}}, {"a", "b"}))), 1, "VQS0108E"},
      {"text in the 64-bit kind", one(piece(NL_SEV_I, enc({0}, {{0, 3, "%s"}}, {"a", "b"}))), 1, "VQS0108E"},
      {"floating point in a 32-bit kind", one(piece(NL_SEV_I, enc({0}, {{0, 2, "%f"}}, {"a", "b"}))), 1, "VQS0108E"},
      {"stars do not match", one(piece(NL_SEV_I, enc({0}, {{0, 0, "%*s"}}, {"a", "b"}))), 1, "VQS0108E"},
      {"extra above 2", one(piece(NL_SEV_I, enc({0}, {{3, 0, "%s"}}, {"a", "b"}))), 1, "VQS0108E"},
      {"kind above 3", one(piece(NL_SEV_I, enc({0}, {{0, 4, "%s"}}, {"a", "b"}))), 1, "VQS0108E"},
      {"%n descriptor", one(piece(NL_SEV_I, enc({0}, {{0, 0, "%n"}}, {"a", "b"}))), 1, "VQS0108E"},
      {"piece unterminated", one(piece(NL_SEV_I, enc({0}, {{0, 0, "%s"}}, {"a"}) + "b")), 1, "VQS0108E"},
      {"conversion unterminated", one(piece(NL_SEV_I, std::string("\0\1\0\0\0%s", 7))), 1, "VQS0108E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gOut[NL_SEV_E].clear();
    // Opening succeeds, since message damage shows only when the message is read.
    ASSERT_EQ(NLInit(write("bad.txt", c.bytes).c_str(), 10, nullptr), 0);
    EXPECT_EQ(fmt(c.num, "s", "s"), "");
    EXPECT_EQ(nlPrintMsg(c.num, "s", "s"), 0);
    std::string e = errors();
    EXPECT_EQ(e.rfind(c.err, 0), 0u) << e;
    EXPECT_TRUE(gOut[NL_SEV_I].empty());
    unsigned list[4];
    // A message that failed its checks must not enter the cache, or a later print would be served
    // from it.
    EXPECT_EQ(nlCacheList(list, 4), 0);
  }
}

// Every truncation of a good repository reads either a whole message or
// reports; the sanitizers watch that nothing is read out of bounds.
TEST_F(NlCatTest, TruncatedRepositoriesNeverReadPastTheirEnd) {
  Repo r(40);
  r.add(1, piece(NL_SEV_I, pf("one %s")));
  std::string longBody = pf(std::string(300, 'L') + "%s");
  // Message 17 starts at byte 256: header, two response bytes and 255 text bytes put its second
  // header at 256 + 4 + 255 = 515. It ends at 565, so message 40 starts at 576.
  r.add(17, cat({piece(NL_SEV_E, longBody.substr(0, 255), "YN", true), piece(NL_SEV_E, longBody.substr(255))}));
  r.add(40, piece(NL_SEV_W, enc({1, 0}, {{0, 0, "%s"}, {1, 0, "%*s"}}, {"<", "|", ">"})));
  const char* s = "s";
  std::string full1 = "VQS0001I one s", full17 = "VQS0017E " + std::string(300, 'L') + "s",
              full40 = "VQS0040W <s|    s>";
  // Runs up to and including the full length, where all three messages must come back whole.
  for (size_t len = 0; len <= r.b.size(); ++len) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> cut(r.b.begin(), r.b.begin() + (long)len);
    int rc = NLInit(write("cut.txt", cut).c_str(), 10, nullptr);
    // Without a complete control record the open itself fails; from 64 bytes on it succeeds, even
    // with the index cut.
    if (len < 64) {
      EXPECT_EQ(rc, 611);
      continue;
    }
    ASSERT_EQ(rc, 0);
    // In message 40 the first argument pair goes to "%*s": 5 is its width and s its value, giving
    // four spaces and "s". The last s fills the insert in front.
    std::string a = fmt(1, s), b = fmt(17, s), c = fmt(40, 5, s, s);
    EXPECT_TRUE(a.empty() || a == full1) << a;
    EXPECT_TRUE(b.empty() || b == full17) << b;
    EXPECT_TRUE(c.empty() || c == full40) << c;
    if (len == r.b.size()) {
      EXPECT_EQ(a, full1);
      EXPECT_EQ(b, full17);
      EXPECT_EQ(c, full40);
    }
  }
  // Header bytes flipped one bit at a time: never more than a report.
  for (size_t at : {192, 193, 256, 257, 256 + 4 + 255, 256 + 5 + 255, 576, 577}) {
    // The offsets are the two header bytes of message 1, of both pieces of message 17 and of
    // message 40.
    for (int bit = 0; bit < 8; ++bit) {
      auto bad = r.b;
      bad[at] ^= (uint8_t)(1 << bit);
      // The control record is untouched, so the open must still succeed.
      ASSERT_EQ(NLInit(write("flip.txt", bad).c_str(), 10, nullptr), 0);
      // Only text arguments: any conversion a damaged text may hold reads them safely.
      fmt(1, s, s, s, s);
      fmt(17, s, s, s, s);
      fmt(40, s, s, s, s);
    }
  }
}

TEST_F(NlCatTest, LongMessagesAreCutAtTheOutputBuffer) {
  Repo r(4);
  r.add(1, piece(NL_SEV_E, pf("%s")));
  r.add(2, piece(NL_SEV_I, enc({1, 0}, {{0, 0, "%s"}, {0, 0, "%s"}}, {"a", "b", "c"})));
  r.add(3, piece(NL_SEV_T, pf("%*d")));
  std::string big(5000, 'x');
  std::string longBody = pf(std::string(4000, 'y'));
  std::vector<std::vector<uint8_t>> pieces;
  // Cuts the body of 4001 bytes into 16 pieces; each but the last says that another follows.
  for (size_t at = 0; at < longBody.size(); at += 255)
    pieces.push_back(piece(NL_SEV_T, longBody.substr(at, 255), "", at + 255 < longBody.size()));
  r.add(4, cat(pieces));
  ASSERT_EQ(open(r), 0);
  std::string s = fmt(1, big.c_str());
  EXPECT_EQ(s.size(), (size_t)NL_OUTBUF_SIZE - 1);
  // 9 bytes of prefix and 3590 of text make 3599, which leaves one byte for the terminator.
  EXPECT_EQ(s, "VQS0001E " + big.substr(0, NL_OUTBUF_SIZE - 10));
  s = fmt(2, big.c_str(), big.c_str());
  EXPECT_EQ(s.size(), (size_t)NL_OUTBUF_SIZE - 1);
  EXPECT_EQ(s.substr(0, 10), "VQS0002I a");
  s = fmt(3, 1000000000, 5);  // the width is bounded by the buffer too
  EXPECT_EQ(s, std::string(NL_OUTBUF_SIZE - 1, ' '));
  s = fmt(4);
  EXPECT_EQ(s, std::string(NL_OUTBUF_SIZE - 1, 'y'));
  // The seam bounds by the caller's size.
  char small[8];
  // Seven characters and the terminator fill the buffer, so even the prefix is cut.
  EXPECT_EQ(nlSeamFormat(small, sizeof small, 1, "abc"), 7);
  EXPECT_STREQ(small, "VQS0001");
}

// A callback that prints another message sees its own text unchanged.
std::string gNestedSeen;
// Prints message 2 while its own text t is still in use and checks that t has not changed. Message
// 2 has severity E and goes to another callback, so this one is not entered again.
void nestingCb(const char* t) {
  std::string before = t;
  nlPrintMsg(2, "inner");
  gNestedSeen = before == t ? std::string(t) : "changed to " + std::string(t);
}

TEST_F(NlCatTest, PrintFromInsideACallback) {
  nlGetGlobal()->outputFn[NL_SEV_I] = nestingCb;
  Repo r(2);
  r.add(1, piece(NL_SEV_I, pf("outer %s")));
  r.add(2, piece(NL_SEV_E, enc({0}, {{0, 0, "%s"}}, {"nested ", ""})));
  ASSERT_EQ(open(r, 1), 0);  // the inner print evicts the outer message too
  nlPrintMsg(1, "x");
  EXPECT_EQ(gNestedSeen, "VQS0001I outer x");
  EXPECT_EQ(gOut[NL_SEV_E], std::vector<std::string>{"VQS0002E nested inner"});
}

TEST_F(NlCatTest, PrintTextUsesTheFirstCharacterAsFormByte) {
  // nlPrintText takes a va_list, so this wrapper collects the arguments.
  auto text = [](const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    int n = nlPrintText(stdout, f, ap);
    va_end(ap);
    return n;
  };
  EXPECT_EQ(text("#count %d\n", 5), 8);
  EXPECT_EQ(gOut[NL_SEV_T], std::vector<std::string>{"count 5\n"});
  // Neither format has anything behind its first character. Of the two calls one reaches the
  // callback, with an empty text, which makes two entries in all.
  EXPECT_EQ(text(""), 0);
  EXPECT_EQ(text("x"), 0);
  EXPECT_EQ(gOut[NL_SEV_T].size(), 2u);
  EXPECT_EQ(gOut[NL_SEV_T][1], "");
  nlGlobalTerm();
  EXPECT_EQ(text("#late"), 0);
  // Started again because TearDown terminates the catalogue once more.
  ASSERT_NE(nlGlobalInit(outCb<0>, outCb<1>, outCb<2>, outCb<3>, outCb<4>, outCb<5>, outCb<6>, outCb<7>, outCb<8>),
            nullptr);
}

// The seam follows the life of the catalogue: it formats and prints while the catalogue is up and
// returns 0 after nlGlobalTerm.
TEST_F(NlCatTest, SeamReachesTheCatalogueUntilTermination) {
  Repo r(7);
  r.add(7, piece(NL_SEV_W, pf("seam %d")));
  ASSERT_EQ(open(r), 0);
  char buf[64];
  // Counts the prefix, 9 + 6 = 15, while nlSeamPrint returns 6 for a text of the same length.
  EXPECT_EQ(nlSeamFormat(buf, sizeof buf, 7, 3), 15);
  EXPECT_STREQ(buf, "VQS0007W seam 3");
  EXPECT_EQ(nlSeamPrint(7, 4), 6);
  EXPECT_EQ(gOut[NL_SEV_W], std::vector<std::string>{"VQS0007W seam 4"});
  nlGlobalTerm();
  EXPECT_EQ(nlSeamFormat(buf, sizeof buf, 7, 3), 0);
  EXPECT_EQ(nlSeamPrint(7, 4), 0);
  EXPECT_EQ(nlPrintMsg(7, 4), 0);  // a print without the catalogue does nothing
  ASSERT_NE(nlGlobalInit(outCb<0>, outCb<1>, outCb<2>, outCb<3>, outCb<4>, outCb<5>, outCb<6>, outCb<7>, outCb<8>),
            nullptr);
}

TEST_F(NlCatTest, CloseRepositoryKeepsCachedMessagesOnly) {
  Repo r(2);
  r.add(1, piece(NL_SEV_I, pf("one")));
  r.add(2, piece(NL_SEV_I, pf("two")));
  ASSERT_EQ(NLInit(write("repo.txt", r.b).c_str(), 10, path("e.log").c_str()), 0);
  EXPECT_EQ(fmt(1), "VQS0001I one");
  nlCloseRepository();
  EXPECT_EQ(nlGetGlobal()->priv->cacheSize, 0);
  EXPECT_EQ(nlGetGlobal()->priv->errLogName, nullptr);
  // Served from the cache, which closing does not empty, although the cache size is now 0.
  EXPECT_EQ(fmt(1), "VQS0001I one");
  // Never read before the close, so it needs the file and fails at the index.
  EXPECT_EQ(fmt(2), "");
  EXPECT_EQ(errors().rfind("VQS0105E ReadIndex: Error trying to read index for message 2 from repository", 0), 0u);
}

TEST_F(NlCatTest, GlobalRecordWords) {
  nlsGlobal* g = nlGetGlobal();
  // Views the record as an array of words, so a field that is moved or inserted fails here even if
  // its name still works.
  auto* w = reinterpret_cast<intptr_t*>(g);
  // Word 11 schedule mode, 12 quiet, 16-24 callbacks, 25 the string table, 29 private data.
  g->schedMode = 1;
  g->quiet = 1;
  EXPECT_EQ(w[11], 1);
  EXPECT_EQ(w[12], 1);
  // Eleven unused words, two modes and three format flags come before the callbacks, so severity n
  // is at word 16 + n.
  EXPECT_EQ(w[16], (intptr_t)&outCb<0>);
  EXPECT_EQ(w[22], (intptr_t)&outCb<6>);
  EXPECT_EQ(w[24], (intptr_t)&outCb<8>);
  EXPECT_EQ(w[25], (intptr_t)nlGetStrTable());
  EXPECT_EQ(w[29], (intptr_t)g->priv);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(w[i], 0);
  EXPECT_EQ(g->priv->errLogEnabled, 1);
  EXPECT_EQ(g->priv->schedLineDone, 1);
  // Display in OEM: client types 0 and 1 unless ANSIDISPLAY; OEMDISPLAY always.
  nlSetOptViewProvider(viewFn);
  Repo r(1);
  struct Case {
    int clitype;
    bool oemDisplay, ansiDisplay;
    intptr_t want;
  } cases[] = {{0, false, false, 1}, {1, false, false, 1}, {2, false, false, 0},
               {0, false, true, 0},  {2, true, false, 1},  {1, true, true, 1}};
  for (const Case& c : cases) {
    gView.clitype = c.clitype;
    testFlags[TF_OEMDISPLAY].on = c.oemDisplay;
    testFlags[TF_ANSIDISPLAY].on = c.ansiDisplay;
    // displayInOem is worked out by NLInit from the client type and flags, so each case has to
    // reopen.
    ASSERT_EQ(open(r), 0);
    EXPECT_EQ(g->displayInOem, c.want) << c.clitype << c.oemDisplay << c.ansiDisplay;
    EXPECT_EQ(g->convertRepos, 1);
  }
  testFlags[TF_OEMLOGMSGS].on = 1;
  ASSERT_EQ(open(r), 0);
  EXPECT_EQ(g->logInOem, 1);
}

// Prints from several threads, with a cache smaller than the messages in
// use: the output callbacks run one at a time and every text is whole.
TEST_F(NlCatTest, ConcurrentPrintsKeepTheirTexts) {
  Repo r(8);
  for (unsigned n = 1; n <= 8; ++n)
    r.add(n, piece(NL_SEV_I, enc({1, 0}, {{0, 1, "%d"}, {0, 0, "%s"}}, {"m" + std::to_string(n) + " ", " ", ""})));
  // Three cached messages for eight in use keep entries being evicted and read again while other
  // threads print.
  ASSERT_EQ(open(r, 3), 0);
  constexpr int kThreads = 4, kRounds = 300;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &bad] {
      std::vector<char> buf(NL_OUTBUF_SIZE);
      std::string name = "t" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        // Threads start at different numbers and wrap from 8 to 1, so at any one round they ask
        // for different messages.
        unsigned n = (unsigned)((t + i) % 8 + 1);
        char want[64];
        snprintf(want, sizeof want, "VQS%04uI m%u %d %s", n, n, i, name.c_str());
        // The name comes first: order {1, 0} sends it to "%s" and i to "%d". Each thread has its
        // own buffer, so a mixed text would have to come from the catalogue.
        nlSPrintMsg(buf.data(), n, name.c_str(), i);
        if (strcmp(buf.data(), want) != 0) ++bad;
        nlPrintMsg(n, name.c_str(), i);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // The callback appends to gOut without a lock, so an exact count depends on the catalogue
  // running callbacks one at a time.
  ASSERT_EQ(gOut[NL_SEV_I].size(), (size_t)kThreads * kRounds);
  for (const std::string& t : gOut[NL_SEV_I]) EXPECT_EQ(t.rfind("VQS000", 0), 0u) << t;
}

// ---- event-log messages ----

std::string bytesAt(const char* p, size_t n) { return std::string(p, n); }

// The output is the items followed by the text. An item is a 16-bit length that includes its four
// header bytes, a 16-bit kind and the value, high byte first.
TEST_F(NlCatTest, LogPrintfBuildsInsertItemsAndText) {
  Repo r(12);
  r.add(10, piece(NL_SEV_E, pf("%c %u %d %s %x %p %f")));
  r.add(11, piece(NL_SEV_S, enc({1, 2, 0}, {{0, 0, "%s"}, {0, 1, "%d"}, {0, 2, "%u"}}, {"", ",", ",", ""})));
  r.add(12, piece(NL_SEV_I, pf("plain")));
  ASSERT_EQ(open(r), 0);
  std::vector<char> buf(512, 0);
  char* cur = buf.data();
  nlLogCtl ctl{10, 0, 0, 0, NL_LOG_ITEMS};
  // In a printf body the conversion picks the item: 0x12345 under "%u" keeps only its low 16 bits,
  // 0x2345, while the text shows the full 74565.
  int n = nlLogPrintf(&ctl, &cur, (int)buf.size(), 'A', 0x12345u, -2, "hi", 0xBEEFu, (void*)nullptr, 1.5);
  std::string text = "VQS0010E A 74565 -2 hi beef (nil) 1.500000";
  std::string items = std::string("\x00\x05\x00\x01" "A", 5) +
                      std::string("\x00\x06\x00\x02\x23\x45", 6) +  // %u: 16 bits
                      std::string("\x00\x08\x00\x03\xFF\xFF\xFF\xFE", 8) +
                      std::string("\x00\x06\x00\x05hi", 6) +
                      std::string("\x00\x08\x00\x03\x00\x00\xBE\xEF", 8) +
                      std::string("\x00\x09\x00\x05(nil)", 9);  // %p: its text; %f: no item
  EXPECT_EQ(n, (int)(items.size() + text.size()));
  EXPECT_EQ(cur, buf.data() + n);
  EXPECT_EQ(bytesAt(buf.data(), (size_t)n), items + text);
  EXPECT_EQ(ctl.textLen, text.size());
  // Seven inserts but six items, as "%f" gives none.
  EXPECT_EQ(ctl.itemCount, 6u);
  EXPECT_EQ(ctl.severity, 4u);

  // An encoded body gives its items in descriptor order; with a line feed.
  std::fill(buf.begin(), buf.end(), 0);
  cur = buf.data();
  ctl = {11, 0, 0, 0, NL_LOG_ITEMS | NL_LOG_NEWLINE};
  // The arguments 7, 9 and "name" go to descriptors 1, 2 and 0, while the items follow the
  // descriptors, name first. Here "%u" gives a 32-bit item, because in an encoded body the kind
  // decides.
  n = nlLogPrintf(&ctl, &cur, (int)buf.size(), 7, 9u, "name");
  text = "VQS0011S name,7,9\n";
  items = std::string("\x00\x08\x00\x05name", 8) + std::string("\x00\x08\x00\x03\x00\x00\x00\x07", 8) +
          std::string("\x00\x08\x00\x03\x00\x00\x00\x09", 8);
  EXPECT_EQ(bytesAt(buf.data(), (size_t)n), items + text);
  EXPECT_EQ(ctl.severity, 5u);
  EXPECT_EQ(ctl.itemCount, 3u);

  // Without flag 8 only the text; severities by letter.
  cur = buf.data();
  ctl = {12, 0, 0, 0, 0};
  // Nine bytes of prefix and five of "plain".
  EXPECT_EQ(nlLogPrintf(&ctl, &cur, 100), 14);
  EXPECT_EQ(bytesAt(buf.data(), 14), "VQS0012I plain");
  EXPECT_EQ(ctl.severity, 2u);
  EXPECT_EQ(ctl.itemCount, 0u);

  // A missing message is "?????".
  cur = buf.data();
  ctl = {99, 0, 0, 0, NL_LOG_ITEMS};
  // No items are built for a missing message, even with NL_LOG_ITEMS set.
  EXPECT_EQ(nlLogPrintf(&ctl, &cur, 100), 5);
  EXPECT_EQ(bytesAt(buf.data(), 5), "?????");
  EXPECT_EQ(ctl.severity, 0u);
}

TEST_F(NlCatTest, LogPrintfNeverWritesPastItsSpace) {
  Repo r(1);
  r.add(1, piece(NL_SEV_W, pf("%s and %d")));
  ASSERT_EQ(open(r), 0);
  traceFlags[TR_ERROR] = 0;
  std::string text = "VQS0001W abc and 5";
  // A text item of 4 + 3 bytes and a 32-bit item of 8 make 15; with the 18 bytes of text the
  // message needs 33.
  size_t items = 4 + 3 + 8;
  // Tries each size from nothing up to the exact fit, which must succeed.
  for (int space = 0; space <= (int)(items + text.size()); ++space) {
    SCOPED_TRACE(space);
    std::vector<char> buf((size_t)space + 1, 0x55);  // one guard byte
    char* cur = buf.data();
    nlLogCtl ctl{1, 0, 0, 0, NL_LOG_ITEMS};
    int n = nlLogPrintf(&ctl, &cur, space, "abc", 5);
    if (space < (int)(items + text.size())) {
      // All or nothing: when the whole does not fit, the cursor stays where it was.
      EXPECT_EQ(n, 0);
      EXPECT_EQ(cur, buf.data());
    } else {
      EXPECT_EQ(n, space);
    }
    EXPECT_EQ(buf[(size_t)space], 0x55);
  }
}

TEST_F(NlCatTest, LogPrintfSendsTheTextWhereItsFlagsSay) {
  nlSetOptViewProvider(viewFn);
  std::string log = path("bxmerror.log"), logFile = lin("bxmerror.log");
  Repo r(1);
  r.add(1, piece(NL_SEV_I, pf("event %d")));
  ASSERT_EQ(NLInit(write("repo.txt", r.b).c_str(), 10, log.c_str()), 0);
  std::vector<char> buf(256);
  char* cur = buf.data();
  // The print flag writes to standard output and the callback flag goes to outCb, so the same text
  // is expected in both places.
  nlLogCtl ctl{1, 0, 0, 0, NL_LOG_PRINT | NL_LOG_ERRLOG | NL_LOG_CALLBACK};
  testing::internal::CaptureStdout();
  nlLogPrintf(&ctl, &cur, 256, 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "VQS0001I event 3");
  EXPECT_EQ(gOut[NL_SEV_I], std::vector<std::string>{"VQS0001I event 3"});
  std::string logged = orva::test::readFile(logFile);
  // The last 17 bytes are the 16 of the message and the line feed added by the log.
  EXPECT_EQ(logged.substr(logged.size() - 17), "VQS0001I event 3\n");
  // Nothing but the cursor without those flags.
  gOut[NL_SEV_I].clear();
  remove(logFile.c_str());
  cur = buf.data();
  ctl.flags = 0;
  testing::internal::CaptureStdout();
  nlLogPrintf(&ctl, &cur, 256, 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(gOut[NL_SEV_I].empty());
  EXPECT_EQ(orva::test::readFile(logFile), "");
}

TEST_F(NlCatTest, InsertItemBytes) {
  char buf[32];
  // Expected bytes worked out: 0x1FF under the byte kind keeps only 0xFF, an empty text is just
  // the header with length 4, and the unknown kinds 4 and 9 also give a bare header that keeps the
  // kind number.
  struct Case {
    int kind;
    uintptr_t value;
    std::string bytes;
  } cases[] = {
      {NL_ITEM_BYTE, 0x1FF, std::string("\x00\x05\x00\x01\xFF", 5)},
      {NL_ITEM_U16, 0xABCD, std::string("\x00\x06\x00\x02\xAB\xCD", 6)},
      {NL_ITEM_U32, 0x01020304, std::string("\x00\x08\x00\x03\x01\x02\x03\x04", 8)},
      {NL_ITEM_TEXT, (uintptr_t) "xyz", std::string("\x00\x07\x00\x05xyz", 7)},
      {NL_ITEM_TEXT, (uintptr_t) "", std::string("\x00\x04\x00\x05", 4)},
      {4, 77, std::string("\x00\x04\x00\x04", 4)},
      {9, 77, std::string("\x00\x04\x00\x09", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    char* cur = buf;
    // Size and write must agree, since a caller uses the size to make room before it writes.
    EXPECT_EQ(nlInsertItemSize(c.kind, c.value), (int)c.bytes.size());
    EXPECT_EQ(nlInsertItem(&cur, c.kind, c.value), (int)c.bytes.size());
    EXPECT_EQ(cur - buf, (long)c.bytes.size());
    EXPECT_EQ(std::string(buf, c.bytes.size()), c.bytes);
  }
}

// ---- with the compiler ----

TEST_F(NlCatTest, CompiledRepositoryReadsBack) {
  // Covers numbered inserts, a response in braces, a line-feed escape, a UTF-8 letter, and a text
  // of over 700 bytes that cannot fit in one piece.
  std::string src =
      "#!defaults date=1 time=1 number=1\n"
      "12345 E Trace flag '%1$s' is not a valid trace flag.\n"
      "11099 W {YN} Replace '%2$s' with '%1$s'? (Yes/No) \n"
      "3 L Line %d of %s: caf\xC3\xA9\\n\n"
      "4 T " + std::string(700, 'p') + "%s\n";
  ASSERT_EQ(openSource(src), 0);
  EXPECT_EQ(fmt(12345, "XYZ"), "VQS2345E Trace flag 'XYZ' is not a valid trace flag.");
  // "%2$s" stands first in the text but takes the second argument, so "new" and "old" change
  // places.
  EXPECT_EQ(fmt(11099, "new", "old"), "VQS1099W Replace 'old' with 'new'? (Yes/No) ");
  // The two UTF-8 bytes of the source letter come back as the single ANSI byte 0xE9.
  EXPECT_EQ(fmt(3, 12, "f"), "Line 12 of f: caf\xE9\n");
  EXPECT_EQ(fmt(4, "!"), std::string(700, 'p') + "!");
  char resp[8];
  EXPECT_EQ(nlGetMsgResponse(11099, resp), 0);
  EXPECT_STREQ(resp, "YN");
}

// The system's own message source: every message compiles, reads back and
// passes the reader's checks.
TEST_F(NlCatTest, SystemMessageSourceReadsBack) {
  std::string dir = __FILE__;
  dir = dir.substr(0, dir.find_last_of('/') + 1);
  std::ifstream in(dir + "messages/bxcameng.msg", std::ios::binary);
  if (!in) GTEST_SKIP() << "no message source";
  std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(openSource(src), 0);
  std::vector<char> buf(NL_OUTBUF_SIZE);
  size_t count = 0;
  // Reads the source a second time with its own simple rule, independent of the compiler: a line
  // that starts with a digit is a message.
  for (size_t p = 0; p < src.size();) {
    size_t q = src.find('\n', p);
    if (q == std::string::npos) q = src.size();
    std::string line = src.substr(p, q - p);
    p = q + 1;
    if (line.empty() || line[0] < '0' || line[0] > '9') continue;
    // Conversion stops at the first character that is not a digit; the next line then takes the
    // first character after digits and blanks as the severity letter.
    unsigned n = (unsigned)std::stoul(line);
    char sev = line[line.find_first_not_of("0123456789 ")];
    SCOPED_TRACE(line);
    ASSERT_EQ(nlGetMsgText(buf.data(), n), 0);
    char prefix[16];
    snprintf(prefix, sizeof prefix, "VQS%04u%c ", n % 10000, sev);
    // Z, T, R and L texts have no prefix.
    bool hasPrefix = strchr("KIWES", sev) != nullptr;
    EXPECT_EQ(strncmp(buf.data(), prefix, 9) == 0, hasPrefix) << buf.data();
    ++count;
  }
  // Guards against a loop that matched no lines and so checked nothing.
  EXPECT_GT(count, 100u);
  EXPECT_EQ(errors(), "");
  // The catalogue's own failures read as the catalogue writes them.
  EXPECT_EQ(fmt(101, "x.txt"), "VQS0101E NLInit: Unable to open message repository 'x.txt'.\n");
}


// The flag lists of the trace facility print under the heading of their
// selection, as the shipped catalogue words them.
TEST_F(NlCatTest, TraceFlagListHeadingsNameTheirSelection) {
  std::string dir = __FILE__;
  dir = dir.substr(0, dir.find_last_of('/') + 1);
  std::ifstream in(dir + "messages/bxcameng.msg", std::ios::binary);
  if (!in) GTEST_SKIP() << "no message source";
  std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(openSource(src), 0);
  // The one flag switched on, so the enabled list must be its heading and a single line.
  traceFlags[TR_GENERAL] = 1;
  struct Case {
    char which;
    const char* heading;
  } cases[] = {
      {'g', "VQS1230I All trace flags:\n"},
      {'e', "VQS1231I Enabled trace flags:\n"},
      {'f', "VQS1232I Disabled trace flags:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which);
    gOut[NL_SEV_I].clear();
    EXPECT_EQ(traceListFlags(c.which), 0);
    ASSERT_FALSE(gOut[NL_SEV_I].empty());
    // The heading comes first, before any flag line.
    EXPECT_EQ(gOut[NL_SEV_I][0], c.heading);
    if (c.which == 'e') {
      ASSERT_EQ(gOut[NL_SEV_I].size(), 2u);
      EXPECT_EQ(gOut[NL_SEV_I][1], "VQS1233I    GENERAL\n");
    }
  }
}

}  // namespace
