// The tests' fixture: a fresh host, the engine heap and pools, the English
// catalogue, the error log captured, and a fake of the file-space verbs
// that plays a server's file-space store.
#pragma once
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>
#include "bxmem.h"
#include "errlog.h"
#include "fiosubsys.h"
#include "fsverbs.h"
#include "hostfixture.h"
#include "mempool.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "orva/host.h"
#include "osinfo.h"
#include "trace.h"

#ifndef ORVA_BIN_DIR
#error ORVA_BIN_DIR must name the directory of the compiled repository
#endif

namespace fiotest {

// A static inside an inline function gives one log for the whole test program, whichever source
// file asks. SetUp empties it for each test.
inline std::vector<std::string>& errorLog() {
  static std::vector<std::string> log;
  return log;
}
inline int logSink(const char* text) {
  errorLog().push_back(text ? text : "");
  return 0;
}
// True when the piece occurs anywhere in one logged message; text split over two messages is not
// found.
inline bool logged(const std::string& piece) {
  for (const std::string& l : errorLog())
    if (l.find(piece) != std::string::npos) return true;
  return false;
}

// One file space as the fake server holds it.
struct ServerFs {
  std::string name;
  uint32_t fsID;
  std::string type;
  std::vector<uint8_t> info;
  uint8_t delimiter;
  uint64_t capacity = 0, occupancy = 0;
  DateTime date1 = {}, date2 = {}, image = {};
};

// A fake server's file-space store behind the verb table.  Every verb is
// recorded in order ("FSQry <node> <pattern>", "FSAdd <name>", "FSUpd <id>
// <kind>", "FSQryResp").
struct FakeServer {
  std::vector<ServerFs> spaces;
  std::vector<std::string> calls;
  // Copies taken when the query opens, so a file space added or renamed while it is being read
  // does not show up in it.
  std::vector<ServerFs> answers;  // of the open query
  size_t next = 0;
  bool open = false, answered = false;
  int addResult = 0;              // what FSAdd answers (19: exists)
  bool addForgets = false;        // FSAdd succeeds but the file space is not stored
  int qryResult = 0;
  int respError = 0;              // an answer code instead of the next answer
  uint32_t nextId = 100;
  struct Upd {
    uint32_t fsID;
    uint16_t kind;
    std::string text1;
    uint64_t capacity, occupancy;
    bool hasStats;
    std::vector<uint8_t> info;
  };
  std::vector<Upd> updates;

  // The verbs are plain functions with no context argument, so they find their fake through this
  // pointer. It is null until install() runs, and the verbs use it unchecked.
  static FakeServer*& current() {
    static FakeServer* s = nullptr;
    return s;
  }
  // Only a lone "*" is a wildcard. Any other pattern is compared as a whole name, so "a*" does not
  // find "abc".
  static bool match(const std::string& pattern, const std::string& name) {
    if (pattern == "*") return true;
    return nlGetStrTable()->strICmp(pattern.c_str(), name.c_str()) == 0;
  }
  static int qry(sess*, const char* node, const char* pattern) {
    FakeServer* f = current();
    f->calls.push_back(std::string("FSQry ") + (node ? node : "-") + " " + (pattern ? pattern : ""));
    // The call is recorded even when it is made to fail, and an earlier query's answers and
    // position stay untouched.
    if (f->qryResult) return f->qryResult;
    f->answers.clear();
    for (const ServerFs& s : f->spaces)
      if (match(pattern ? pattern : "", s.name)) f->answers.push_back(s);
    f->next = 0;
    f->open = true;
    f->answered = false;
    return 0;
  }
  // Hands out one answer for each call. Two matches give 0, 0, then 121 for the end, then 136
  // because the query is closed. No match gives 2 first, then 136.
  static int resp(sess*, char* name, size_t nameSize, uint32_t* fsID, char* type, size_t typeSize, uint8_t* info,
                  uint16_t* infoLength, uint8_t* delimiter, uint16_t* codePage, DateTime* d1, DateTime* d2,
                  DateTime* img) {
    FakeServer* f = current();
    f->calls.push_back("FSQryResp");
    // Uses up no answer and stays in force until the test sets it back to 0; the open query then
    // goes on where it stood.
    if (f->respError) return f->respError;
    if (!f->open) return 136;
    if (f->next >= f->answers.size()) {
      f->open = false;
      return f->answered ? 121 : 2;
    }
    const ServerFs& s = f->answers[f->next++];
    f->answered = true;
    if (name && nameSize) {
      std::strncpy(name, s.name.c_str(), nameSize - 1);
      name[nameSize - 1] = '\0';
    }
    if (fsID) *fsID = s.fsID;
    if (type && typeSize) {
      std::strncpy(type, s.type.c_str(), typeSize - 1);
      type[typeSize - 1] = '\0';
    }
    // At most 8 bytes are copied, while the length below reports the full size: 12 stored bytes
    // give 8 copied and a length of 12.
    if (info) std::memcpy(info, s.info.data(), s.info.size() < 8 ? s.info.size() : 8);
    if (infoLength) *infoLength = (uint16_t)s.info.size();
    if (delimiter) *delimiter = s.delimiter;
    if (codePage) *codePage = 1252;
    if (d1) *d1 = s.date1;
    if (d2) *d2 = s.date2;
    if (img) *img = s.image;
    return 0;
  }
  static int add(sess*, const char* name, const char* type, const uint8_t* info, uint16_t infoLength,
                 uint8_t delimiter, uint16_t, uint32_t capLo, uint32_t capHi, uint32_t occLo, uint32_t occHi) {
    FakeServer* f = current();
    f->calls.push_back(std::string("FSAdd ") + name);
    // 19 does not return here: the file space is still stored and 19 is answered at the end, so a
    // following query finds it. With addForgets set as well, 19 is answered and nothing is stored.
    if (f->addResult && f->addResult != 19) return f->addResult;
    if (!f->addForgets) {
      ServerFs s;
      s.name = name;
      // The first file space added gets 100, the next 101. An add that stores nothing uses up no
      // number.
      s.fsID = f->nextId++;
      s.type = type;
      s.info.assign(info, info + infoLength);
      s.delimiter = delimiter;
      // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. High 1
      // and low 0 give 4294967296.
      s.capacity = (uint64_t)capHi << 32 | capLo;
      s.occupancy = (uint64_t)occHi << 32 | occLo;
      f->spaces.push_back(s);
    }
    return f->addResult;
  }
  // Every update is recorded and answered with 0, even for an unknown fsID. Only kind 1 with a
  // text changes the store, by renaming the file space; for the others a test looks in updates.
  static int upd(sess*, uint32_t fsID, uint16_t kind, const char* text1, const char*, const uint8_t* info,
                 uint16_t infoLength, const uint64_t* cap, const uint64_t* occ, const uint8_t*) {
    FakeServer* f = current();
    f->calls.push_back("FSUpd " + std::to_string(fsID) + " " + std::to_string(kind));
    // The values follow the member order of Upd. hasStats needs both figures; a single missing one
    // is recorded as 0.
    Upd u{fsID, kind, text1 ? text1 : "", cap ? *cap : 0, occ ? *occ : 0, cap && occ, {}};
    if (info) u.info.assign(info, info + infoLength);
    f->updates.push_back(u);
    for (ServerFs& s : f->spaces)
      if (s.fsID == fsID && kind == 1 && text1) s.name = text1;
    return 0;
  }
  // The fake must outlive every verb call made after this, since only its address is kept.
  // Installing a second fake sends all later calls to that one.
  void install() {
    current() = this;
    static const fsVerbOps ops = {qry, resp, add, upd};
    fsVerbsInstall(&ops);
  }
  // Matches by prefix, so "FSQry" also counts the "FSQryResp" calls; "FSQry " with the blank
  // counts the queries alone.
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& c : calls)
      if (c.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
  }
};

class FioTest : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    setenv("ORVA_COMPUTERNAME", "HOST", 1);
    ASSERT_EQ(bxmemInit(), 0);
    mpInit();
    std::memset(traceFlags, 0, sizeof traceFlags);
    ASSERT_NE(nlGlobalInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    ASSERT_EQ(NLInit(orva::test::hostCopyRepository(ORVA_BIN_DIR).c_str(), 10, nullptr), 0);
    nlStrTableFill();
    errorLog().clear();
    logMsgSetSink(logSink);
    psOsInfoReset();
    // Leaves the subsystem uninitialised: a test that needs the libraries calls fioSubSysInit
    // itself, after choosing its system with windows().
    std::memset(fioGetSubSysGlobal(), 0, sizeof(fioGlobalRec));
    fioInstallSeams();
  }
  void TearDown() override {
    // Comes before the record is zeroed, which would wipe the library handles and the entry-point
    // pointer before the shutdown could use them.
    fioSubSysFreeLibs();
    std::memset(fioGetSubSysGlobal(), 0, sizeof(fioGlobalRec));
    // The verb table goes before the pointer to the fake, so the fake's verbs are not left
    // installed with no server behind them.
    fsVerbsInstall(nullptr);
    FakeServer::current() = nullptr;
    logMsgSetSink(nullptr);
    hostFaultClear();
    nlGlobalTerm();
    mpTerm();
    psOsInfoReset();
    HostTest::TearDown();
  }
  // The simulated Windows, with the record's libraries loaded for it.
  static void windows(const char* os, const char* product) {
    hostSetOs(os, product);
    // Done after the switch, so that system information gathered for the former system is not used
    // for the new one.
    psOsInfoReset();
  }
};

}  // namespace fiotest
