// The object verbs end to end over loopback TCP/IP against the test backup
// server: file spaces, a backup transaction with data, the queries, the
// retrieve, the no-query restore with its restart list, the server's option
// and policy sets, a schedule and the event log.
#include <gtest/gtest.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include "bxmservfixture.h"
#include "commtest.h"
#include "des.h"
#include "desseam.h"
#include "fioattrib.h"
#include "nlcat.h"
#include "orva/host.h"
#include "inclexcl.h"
#include "optblock.h"
#include "psq.h"
#include "prompt.h"
#include "pswd.h"
#include "sess.h"
#include "sesstest.h"
#include "sessctl.h"
#include "verbs_archive.h"
#include "verbs_backup.h"
#include "verbs_fs.h"
#include "verbs_objdata.h"
#include "verbs_opt.h"
#include "verbs_query.h"
#include "verbs_restore.h"
#include "verbs_rtrv.h"
#include "verbs_sched.h"
#include "verbs_txn.h"
#include "verbtest.h"

namespace {

using namespace verbtest;

// A new-layout attribute record with case masks: hl "\ABC" comes back
// "\abc", ll "\XY" comes back "\Xy".
Bytes maskedRecord() {
  // The dep block is preceded by its length, taken from dep itself, while the mask bytes follow
  // with no length written here. The tests store their names in upper case and the masks decide
  // the case a query gives back, so a stored name can be told from a shown one.
  const Bytes dep{6}, masks{1, 2, 1, 0x01 | (1 << 3)};
  return cat({{6, 0x00, 19}, u16((unsigned)dep.size()), {22, 27, 1}, u32(0), u32(1234), u16(585), {0}, dep, masks});
}

class ObjectsE2E : public commtest::SignedOnSession {
 protected:
  void installFileSpecSeams() override { installSpecSeams(); }

  // Runs one administrator command on the test server and returns what it printed. It uses EXPECT
  // because gtest's ASSERT macros work only in functions returning void; a failing command is
  // reported with its error text and the test goes on.
  std::string admin(const std::vector<std::string>& args) {
    std::string out, err;
    EXPECT_EQ(server_.admin(args, "", &out, &err), 0) << err;
    return out;
  }

  // The dates start as zeros, and the tests take a year of zero as a date that was never set.
  struct Fs {
    std::string name, type;
    uint32_t id = 0;
    DateTime d1{}, d2{}, image{};
  };
  // Every file space FSQry answers for pattern.
  std::vector<Fs> queryFs(const char* pattern) {
    // Sends one query and reads answers until a nonzero code: 121 ends a list, 2 means nothing
    // matched. Reading to the end keeps the session in step, since an unread answer would be met
    // by the next request. The limit of 100 makes an endless list fail instead of hang.
    std::vector<Fs> out;
    EXPECT_EQ(cuFSQry(s_, nullptr, pattern), 0);
    for (int i = 0; i < 100; ++i) {
      Fs f;
      char name[256], type[64];
      uint8_t info[FS_INFO_SIZE], delim = 0;
      uint16_t infoLen = 0, cp = 0;
      int rc = cuFSQryResp(s_, name, sizeof name, &f.id, type, sizeof type, info, &infoLen, &delim, &cp, &f.d1, &f.d2,
                           &f.image);
      if (rc != 0) {
        EXPECT_TRUE(rc == 2 || rc == 121) << rc;
        return out;
      }
      f.name = name;
      f.type = type;
      out.push_back(f);
    }
    ADD_FAILURE() << "the file-space list did not end";
    return out;
  }
  // The add call hands back no id, so the new file space is looked up by querying for its name.
  // The exact comparison guards against a name that also matches others as a pattern. The result
  // is 0 when nothing is found, which the callers check for.
  uint32_t addFs(const char* name) {
    EXPECT_EQ(cuFSAdd(s_, name, "NTFS", nullptr, 0, '\\', 0, 1000, 0, 10, 0), 0) << server_.log();
    for (const Fs& f : queryFs(name))
      if (f.name == name) return f.id;
    ADD_FAILURE() << "no file space " << name;
    return 0;
  }

  // The ids of the node's active policy set: class STANDARD, its backup and
  // archive copy groups, from the policy items the server answers.
  void policyIds() {
    const std::string out = admin({"policy", "show", "STANDARD"});
    // Finds the first place of key in the output, then the next " id " after it, and converts the
    // digits that follow; + 4 steps over those four characters. A text such as class STANDARD id 7
    // would give 7. 0 means not found, and the ASSERTs below turn that into a fatal failure.
    auto idAfter = [&](const std::string& key) -> uint32_t {
      size_t at = out.find(key);
      if (at == std::string::npos) return 0;
      at = out.find(" id ", at);
      return at == std::string::npos ? 0 : (uint32_t)std::stoul(out.substr(at + 4));
    };
    cls_ = idAfter("class STANDARD");
    bcg_ = idAfter("backup ");
    acg_ = idAfter("archive ");
    ASSERT_NE(cls_, 0u) << out;
    ASSERT_NE(bcg_, 0u) << out;
    ASSERT_NE(acg_, 0u) << out;
  }

  // One backup version of hl/ll with bytes as its data; the transaction's
  // vote and reason.
  void backup(TestSpec* spec, const Bytes& data, uint8_t* vote, uint8_t* reason) {
    // One whole transaction: begin, insert, data verbs, end. The insert announces data.size(), so
    // the data sent after it must have that length. A fatal failure here returns from this helper
    // alone, so the callers check vote themselves.
    ASSERT_EQ(cuBeginTxn(s_), 0);
    const Bytes attr = maskedRecord();
    ASSERT_EQ(cuBackIns(s_, asSpec(spec), 1, cls_, bcg_, "", attr.data(), (uint32_t)attr.size(),
                        (uint32_t)data.size(), 0, 1),
              0);
    sendData(data);
    *vote = TXN_VOTE_COMMIT;
    *reason = 0;
    // vote goes in as the client's wish and comes back as the outcome. A server that refuses the
    // transaction still gives 0 here; the refusal shows only in vote and reason.
    ASSERT_EQ(cuEndTxn(s_, vote, reason), 0) << server_.log();
  }
  void sendData(const Bytes& data) {
    // Cuts the data into Data verbs of at most 32764 bytes: 65545 bytes go out as 32764, 32764 and
    // 17. Empty data sends nothing. The 16 spare bytes in buf leave room for the 4-byte header.
    for (size_t at = 0; at < data.size(); at += VB_DATA_MAX) {
      size_t n = std::min<size_t>(VB_DATA_MAX, data.size() - at);
      Bytes buf(n + 16);
      uint32_t len = 0;
      ASSERT_EQ(vbBuildData(buf.data(), (uint32_t)buf.size(), data.data() + at, (uint32_t)n, false, &len), 0);
      // Goes out on s_, whichever session that member holds at the time; one test below swaps it
      // for this reason.
      ASSERT_EQ(s_->sessSendVerb(s_, buf.data()), 0);
    }
  }

  // Starting values, replaced by policyIds, which the set-up of StoredObjectsE2E runs before its
  // tests insert anything.
  uint32_t cls_ = 1, bcg_ = 1, acg_ = 2;
};

// ---- file spaces ----

TEST_F(ObjectsE2E, FileSpacesAddedQueriedChangedDeleted) {
  const uint32_t id = addFs("\\\\host\\c$");
  ASSERT_NE(id, 0u);
  const uint32_t other = addFs("\\\\host\\d$");
  ASSERT_NE(other, 0u);
  EXPECT_NE(id, other);
  // A second FSAdd of the name is refused with 19.
  EXPECT_EQ(cuFSAdd(s_, "\\\\host\\c$", "NTFS", nullptr, 0, '\\', 0, 0, 0, 0, 0), 19);
  // The pattern selects.
  auto all = queryFs("*");
  EXPECT_EQ(all.size(), 2u);
  auto one = queryFs("*d$");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, other);
  // Nothing matched: 2 before any answer.
  EXPECT_EQ(cuFSQry(s_, nullptr, "\\\\nowhere\\*"), 0);
  EXPECT_EQ(cuFSQryResp(s_, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr),
            2);

  // Kind 8|16|... 224: the backup dates; a new type with kind 2.
  EXPECT_EQ(cuFSUpd(s_, id, 2, nullptr, "FAT32", nullptr, 0, nullptr, nullptr, nullptr), 0) << server_.log();
  // No dates are passed, yet both come back set below, so the caller need not supply them.
  EXPECT_EQ(cuFSUpd(s_, id, 8 | 16, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr), 0) << server_.log();
  auto changed = queryFs("\\\\host\\c$");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].type, "FAT32");
  // OR-ing the two year bytes gives nonzero if either is set, so this asks whether there is a date
  // without fixing its value.
  EXPECT_NE(changed[0].d1.year[0] | changed[0].d1.year[1], 0);
  EXPECT_NE(changed[0].d2.year[0] | changed[0].d2.year[1], 0);
  // A rename (kind 1).
  EXPECT_EQ(cuFSUpd(s_, other, 1, "\\\\host\\e$", nullptr, nullptr, 0, nullptr, nullptr, nullptr), 0);
  auto renamed = queryFs("\\\\host\\e$");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].id, other);

  // FSDel of an unknown id is refused (2); of a known one removes it.
  EXPECT_EQ(cuFSDel(s_, 999999, FSDEL_ALL), 2);
  EXPECT_EQ(cuFSDel(s_, id, FSDEL_ALL), 0) << server_.log();
  auto left = queryFs("*");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, other);
  EXPECT_EQ(sessIsConnected(s_), 1);
}

// ---- backup, queries, retrieve ----

class StoredObjectsE2E : public ObjectsE2E {
 protected:
  void SetUp() override {
    // An ASSERT that fails in a called function returns from that function alone. HasFatalFailure
    // is therefore asked after the base set-up and after policyIds, so that no test runs without a
    // session or with unread policy ids.
    ObjectsE2E::SetUp();
    if (HasFatalFailure()) return;
    policyIds();
    if (HasFatalFailure()) return;
    fs_ = addFs("C:");
    ASSERT_NE(fs_, 0u);
    spec_.fsID = fs_;
    spec_.hl = "\\ABC";
    spec_.ll = "\\XY";
  }
  struct Version {
    std::string hl, ll, desc;
    sAttr facts{};
  };
  std::vector<Version> backQuery(uint8_t selector) {
    // Asks for the versions of all names under spec_'s hl by putting a star into ll of a copy, so
    // spec_ itself stays usable for inserts. The answers are read up to the end code, as in
    // queryFs.
    std::vector<Version> out;
    TestSpec pattern = spec_;
    pattern.ll = "\\*";
    EXPECT_EQ(cuBackQry(s_, "NODE1", asSpec(&pattern), 1, 0, 0, nullptr, selector, 0, nullptr), 0);
    for (int i = 0; i < 100; ++i) {
      Version v;
      char hl[64], ll[64];
      uint32_t fsID = 0;
      fioAttrib attr{}, base{};
      int rc = cuBackQryResp(s_, &fsID, hl, sizeof hl, ll, sizeof ll, &attr, &base, &v.facts);
      if (rc != 0) {
        EXPECT_TRUE(rc == 121 || rc == 2) << rc;
        return out;
      }
      EXPECT_EQ(fsID, fs_);
      v.hl = hl;
      v.ll = ll;
      out.push_back(v);
    }
    ADD_FAILURE() << "the answer list did not end";
    return out;
  }
  // The bytes ObjRtrv brings for id, with the EndObjData status.
  Bytes retrieve(uint64_t id, uint8_t* status) {
    // Plays the receiving side by hand, verb by verb, until the server's EndTxn. The status starts
    // as 0xEE, which is none of the OBJDATA values, so a retrieve without an EndObjData cannot
    // pass for OBJDATA_OK.
    Bytes got;
    *status = 0xEE;
    // cuObjId takes the low half first, while vbObjDataId has the high half first: id
    // 0x0000000100000002 goes in as {2, 1}.
    cuObjId ids[1] = {{(uint32_t)id, (uint32_t)(id >> 32)}};
    EXPECT_EQ(cuBeginTxn(s_), 0);
    EXPECT_EQ(cuObjRtrv(s_, ids, 1, RTRV_BACKUP, 0), 0);
    for (int i = 0; i < 10000; ++i) {
      // Must hold the largest data verb, an ExtendedData of 12 + 1048564 = 1048576 bytes.
      Bytes buf(1100000);
      if (sessRecvVerbN(s_, buf.data(), (uint32_t)buf.size()) != 0) {
        ADD_FAILURE() << "receive failed";
        return got;
      }
      const uint32_t code = vbGetCode(buf.data());
      const size_t len = vbGetLength(buf.data());
      if (code == VB_BeginObjData) {
        vbObjDataId d{};
        EXPECT_EQ(vbReadBeginObjData(buf.data(), len, &d), 0);
        EXPECT_EQ(((uint64_t)d.idHigh << 32) | d.idLow, id);
      } else if (code == VB_Data || code == VB_ExtendedData) {
        vbText t{};
        EXPECT_EQ(vbReadData(buf.data(), len, &t), 0);
        // t points into buf, which ends with this round of the loop, so the bytes are copied out.
        // Several data verbs add up in the order they come.
        got.insert(got.end(), (const unsigned char*)t.ptr, (const unsigned char*)t.ptr + t.len);
      } else if (code == VB_EndObjData) {
        vbEndObjData e{};
        EXPECT_EQ(vbReadEndObjData(buf.data(), len, &e), 0);
        *status = e.status;
      } else if (code == VB_EndTxn) {
        // EndTxn closes the exchange and gets no reply here, unlike in the no-query restore below.
        vbEndTxn e{};
        EXPECT_EQ(vbReadEndTxn(buf.data(), len, &e), 0);
        EXPECT_EQ(e.vote, TXN_VOTE_COMMIT);
        return got;
      } else {
        ADD_FAILURE() << "verb " << code;
        return got;
      }
    }
    ADD_FAILURE() << "the retrieve did not end";
    return got;
  }
  uint32_t fs_ = 0;
  TestSpec spec_;
};

Bytes pattern(size_t n, unsigned seed) {
  Bytes b(n);
  // The seed tells one data set from another, and the i >> 8 term makes neighbouring blocks of 256
  // bytes differ, so a lost, doubled or swapped block shows. With seed 1, byte 0 is 1 and byte 256
  // is (7936 + 1) ^ 1 = 7936, stored as 0.
  for (size_t i = 0; i < n; ++i) b[i] = (unsigned char)((i * 31 + seed) ^ (i >> 8));
  return b;
}

TEST_F(StoredObjectsE2E, ABackupIsQueriedWithItsNamesAndRetrievedByteForByte) {
  // Two versions: the second makes the first inactive.  The second spans
  // several Data verbs.
  const Bytes first = pattern(100, 1), second = pattern(2 * VB_DATA_MAX + 17, 2);
  uint8_t vote = 0, reason = 0;
  backup(&spec_, first, &vote, &reason);
  ASSERT_EQ(vote, TXN_VOTE_COMMIT) << (int)reason << server_.log();
  backup(&spec_, second, &vote, &reason);
  ASSERT_EQ(vote, TXN_VOTE_COMMIT) << (int)reason << server_.log();

  auto active = backQuery(BACKQRY_ACTIVE);
  ASSERT_EQ(active.size(), 1u);
  // The names come back as the case masks say.
  EXPECT_EQ(active[0].hl, "\\abc");
  EXPECT_EQ(active[0].ll, "\\Xy");
  EXPECT_EQ(active[0].facts.versionState, 1);
  auto all = backQuery(BACKQRY_ANY);
  ASSERT_EQ(all.size(), 2u);
  const uint64_t activeId = active[0].facts.objId;
  uint64_t inactiveId = 0;
  // No order of the answers is assumed: the inactive version is the one whose id is not the active
  // one's.
  for (const Version& v : all)
    if (v.facts.objId != activeId) inactiveId = v.facts.objId;
  ASSERT_NE(inactiveId, 0u);

  uint8_t status = 0;
  EXPECT_EQ(retrieve(activeId, &status), second);
  EXPECT_EQ(status, OBJDATA_OK);
  EXPECT_EQ(retrieve(inactiveId, &status), first);
  EXPECT_EQ(status, OBJDATA_OK);
  // An unknown id: a status and no data.
  EXPECT_EQ(retrieve(activeId + 1000, &status), Bytes());
  EXPECT_EQ(status, OBJDATA_UNAVAILABLE);
  EXPECT_EQ(sessIsConnected(s_), 1);
}

TEST_F(StoredObjectsE2E, AnArchiveCopyIsQueriedWithItsNamesAndDescription) {
  // Takes the same path as backup(), but with cuArchIns, the archive copy group and a description,
  // so the steps are written out here.
  ASSERT_EQ(cuBeginTxn(s_), 0);
  const Bytes attr = maskedRecord(), data = pattern(300, 3);
  ASSERT_EQ(cuArchIns(s_, asSpec(&spec_), 1, cls_, acg_, "", "yearly copy", attr.data(), (uint32_t)attr.size(),
                      (uint32_t)data.size(), 0, 1),
            0);
  sendData(data);
  uint8_t vote = TXN_VOTE_COMMIT, reason = 0;
  ASSERT_EQ(cuEndTxn(s_, &vote, &reason), 0);
  ASSERT_EQ(vote, TXN_VOTE_COMMIT) << (int)reason << server_.log();

  TestSpec pat = spec_;
  pat.ll = "\\*";
  ASSERT_EQ(cuArchQry(s_, "NODE1", asSpec(&pat), 1, 0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, "*"), 0);
  char hl[64], ll[64], desc[64];
  uint32_t fsID = 0;
  fioAttrib a{};
  sAttr facts{};
  ASSERT_EQ(cuArchQryResp(s_, &fsID, hl, sizeof hl, ll, sizeof ll, &a, &facts, desc, sizeof desc), 0);
  EXPECT_STREQ(hl, "\\abc");
  EXPECT_STREQ(ll, "\\Xy");
  EXPECT_STREQ(desc, "yearly copy");
  EXPECT_EQ(fsID, fs_);
  EXPECT_EQ(cuArchQryResp(s_, &fsID, hl, sizeof hl, ll, sizeof ll, &a, &facts, desc, sizeof desc), 121);
  // The backup query does not see the archive copy.
  EXPECT_TRUE(backQuery(BACKQRY_ANY).empty());
}

// A queried version names its class in the session's policy set: the
// handle the attribute record keeps resolves to the class the insert used.
TEST_F(StoredObjectsE2E, AQueriedVersionCarriesItsClassFromThePolicySet) {
  // Both installs come before new_SessObj, because a session gets its policy-set object when it is
  // made.
  inclExclInstall();
  commInstallServerUnits();
  sess* t = new_SessObj(ob_);
  ASSERT_NE(t, nullptr);
  t->sessSetStr(t, SA_NODENAME, ob_->machineName);
  // Signs t on and fills its policy set from the server; the class handle looked up later is
  // resolved in that set.
  ASSERT_EQ(checkSession(t, 1), 0) << server_.log();
  auto* psq = static_cast<psqObj*>(t->sessGetPolicySet(t));
  ASSERT_NE(psq, nullptr);

  ASSERT_EQ(cuBeginTxn(t), 0);
  const Bytes attr = maskedRecord(), data = pattern(40, 6);
  ASSERT_EQ(cuBackIns(t, asSpec(&spec_), 1, cls_, bcg_, "", attr.data(), (uint32_t)attr.size(), (uint32_t)data.size(),
                      0, 1),
            0);
  // sendData sends on s_, so t stands in for it during the call. A failed ASSERT inside sendData
  // returns only from there, so the second swap still puts the fixture's session back.
  std::swap(s_, t);
  sendData(data);
  std::swap(s_, t);
  uint8_t vote = TXN_VOTE_COMMIT, reason = 0;
  ASSERT_EQ(cuEndTxn(t, &vote, &reason), 0);
  ASSERT_EQ(vote, TXN_VOTE_COMMIT) << (int)reason << server_.log();

  TestSpec pat = spec_;
  pat.ll = "\\*";
  ASSERT_EQ(cuBackQry(t, "NODE1", asSpec(&pat), 1, 0, 0, nullptr, BACKQRY_ANY, 0, nullptr), 0);
  char hl[64], ll[64];
  uint32_t fsID = 0;
  fioAttrib a{}, base{};
  sAttr facts{};
  ASSERT_EQ(cuBackQryResp(t, &fsID, hl, sizeof hl, ll, sizeof ll, &a, &base, &facts), 0);
  EXPECT_EQ((uint32_t)a.mgmtClassId, cls_);  // a packed field: compared by value
  EXPECT_EQ((uint32_t)a.copyGroupId, bcg_);
  // The record keeps a handle and not a pointer, so it is turned into a class through the
  // session's set.
  const mgmtClass* c = psqClassFromHandle(psq, a.mgmtClass);
  ASSERT_NE(c, nullptr) << "no class handle in the answer's attributes";
  EXPECT_EQ(c->id, cls_);
  EXPECT_EQ(cuBackQryResp(t, &fsID, hl, sizeof hl, ll, sizeof ll, &a, &base, &facts), 121);

  // A set without that class: the answer keeps the id and names no class,
  // so that the caller can rebind the object.
  auto item = [](uint16_t code, const Bytes& data) { return cat({u16(4 + (unsigned)data.size()), u16(code), data}); };
  const Bytes other = cat({item(PSI_DEFAULT_NAME, text("OTHER")), item(PSI_DEFAULT_ID, u32(cls_ + 500)),
                           item(PSI_CLASS, cat({item(PSI_CLASS_NAME, text("OTHER")), item(PSI_CLASS_ID, u32(cls_ + 500)),
                                                item(PSI_BACKUP_GROUP, cat({item(PSI_CG_NAME, text("G")),
                                                                            item(PSI_CG_ID, u32(bcg_ + 500))}))}))});
  // Replaces the contents of the session's own set in place. The ids in it are moved by 500, so
  // cls_ can no longer be found there, while the server still answers with it.
  ASSERT_EQ(psqSetObjectFromVerbPsDataBuf(psq, CP_ASCII, other.data(), (uint32_t)other.size()), 0);
  ASSERT_EQ(cuBackQry(t, "NODE1", asSpec(&pat), 1, 0, 0, nullptr, BACKQRY_ANY, 0, nullptr), 0);
  ASSERT_EQ(cuBackQryResp(t, &fsID, hl, sizeof hl, ll, sizeof ll, &a, &base, &facts), 0);
  EXPECT_EQ((uint32_t)a.mgmtClassId, cls_);  // a packed field: compared by value
  EXPECT_EQ((uint32_t)a.mgmtClass, 0u);
  EXPECT_EQ(cuBackQryResp(t, &fsID, hl, sizeof hl, ll, sizeof ll, &a, &base, &facts), 121);
  delete_SessObj(t);
  sessCtlInstallOps(nullptr);
  cuSetMgmtClassLookup(nullptr);
}

// The delete kinds over the wire: ARCHIVE takes the archive copies, BACKUP
// the backup versions, and both leave the file space; kind 256 dates the
// incremental image, which the enhanced answer carries back.
TEST_F(StoredObjectsE2E, FileSpaceDeleteKindsAndTheImageDate) {
  uint8_t vote = 0, reason = 0;
  // One backup version and one archive copy of the same name, so that each delete kind has
  // something to take and something to spare.
  backup(&spec_, pattern(50, 4), &vote, &reason);
  ASSERT_EQ(vote, TXN_VOTE_COMMIT) << (int)reason << server_.log();
  ASSERT_EQ(cuBeginTxn(s_), 0);
  const Bytes attr = maskedRecord(), data = pattern(60, 5);
  ASSERT_EQ(cuArchIns(s_, asSpec(&spec_), 1, cls_, acg_, "", "copy", attr.data(), (uint32_t)attr.size(),
                      (uint32_t)data.size(), 0, 1),
            0);
  sendData(data);
  vote = TXN_VOTE_COMMIT;
  ASSERT_EQ(cuEndTxn(s_, &vote, &reason), 0);
  ASSERT_EQ(vote, TXN_VOTE_COMMIT) << (int)reason << server_.log();

  auto archiveCopies = [&]() {
    TestSpec pat = spec_;
    pat.ll = "\\*";
    EXPECT_EQ(cuArchQry(s_, "NODE1", asSpec(&pat), 1, 0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, "*"), 0);
    char hl[64], ll[64], desc[64];
    uint32_t fsID = 0;
    fioAttrib a{};
    sAttr facts{};
    int n = 0, rc;
    // The limit ends the loop with rc still 0 when an eleventh answer comes, and the check below
    // then fails, so an endless list cannot hang the test.
    while ((rc = cuArchQryResp(s_, &fsID, hl, sizeof hl, ll, sizeof ll, &a, &facts, desc, sizeof desc)) == 0 && n < 10)
      ++n;
    EXPECT_TRUE(rc == 121 || rc == 2) << rc;
    return n;
  };
  ASSERT_EQ(archiveCopies(), 1);
  ASSERT_EQ(backQuery(BACKQRY_ANY).size(), 1u);

  EXPECT_EQ(cuFSDel(s_, fs_, FSDEL_ARCHIVE), 0) << server_.log();
  EXPECT_EQ(archiveCopies(), 0);
  EXPECT_EQ(backQuery(BACKQRY_ANY).size(), 1u) << "the backup version stays";
  EXPECT_EQ(cuFSDel(s_, fs_, FSDEL_BACKUP), 0) << server_.log();
  EXPECT_TRUE(backQuery(BACKQRY_ANY).empty());

  auto fs = queryFs("C:");
  ASSERT_EQ(fs.size(), 1u) << "the file space stays";
  EXPECT_EQ(fs[0].id, fs_);
  // Zero first, so the date seen after kind 256 must come from that update.
  EXPECT_EQ(fs[0].image.year[0] | fs[0].image.year[1], 0);
  EXPECT_EQ(cuFSUpd(s_, fs_, 256, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr), 0) << server_.log();
  fs = queryFs("C:");
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_NE(fs[0].image.year[0] | fs[0].image.year[1], 0);
  EXPECT_EQ(fs[0].d1.year[0] | fs[0].d1.year[1], 0) << "only the image date was set";
  EXPECT_EQ(sessIsConnected(s_), 1);
}

// The verbs that change stored versions, each in a transaction of its own.
TEST_F(StoredObjectsE2E, AVersionIsUpdatedRenamedReboundAndExpired) {
  uint8_t vote = 0, reason = 0;
  backup(&spec_, pattern(40, 6), &vote, &reason);
  ASSERT_EQ(vote, TXN_VOTE_COMMIT) << (int)reason << server_.log();
  // vote is both input and output, so it is set back to commit before each end. The result folds
  // vote and reason into one number: 0 for a commit, otherwise the server's reason, such as the 2
  // of the second expiry below.
  auto commit = [&]() {
    vote = TXN_VOTE_COMMIT;
    reason = 0;
    EXPECT_EQ(cuEndTxn(s_, &vote, &reason), 0);
    return vote == TXN_VOTE_COMMIT ? 0 : (int)reason;
  };

  // A new attribute block alone (selector 2): the names come back by its
  // case masks (hl all upper, ll all lower now).
  const Bytes dep{6}, masks{1, 1, 1, 2};
  // The same record as maskedRecord but for the number 77 and the masks, whose change turns \abc
  // and \Xy into \ABC and \xy.
  const Bytes attr = cat({{6, 0x00, 19}, u16(1), {22, 27, 1}, u32(0), u32(77), u16(585), {0}, dep, masks});
  ASSERT_EQ(cuBeginTxn(s_), 0);
  ASSERT_EQ(cuBackUpd(s_, asSpec(&spec_), 1, bcg_, nullptr, attr.data(), (uint32_t)attr.size(), 2), 0);
  ASSERT_EQ(commit(), 0) << server_.log();
  auto v = backQuery(BACKQRY_ACTIVE);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].hl, "\\ABC");
  EXPECT_EQ(v[0].ll, "\\xy");
  // Kept to show that renaming and expiring act on this same object and do not store a new one.
  const uint64_t id = v[0].facts.objId;

  // Renamed: the old name has no version left, the new one has it.
  ASSERT_EQ(cuBeginTxn(s_), 0);
  ASSERT_EQ(cuBackRename(s_, fs_, 1, "\\ABC", "\\XY", "\\ABC", "\\NEW"), 0);
  ASSERT_EQ(commit(), 0) << server_.log();
  // Asks with spec_ itself and not through backQuery, because that widens ll to a star and would
  // find the renamed version.
  ASSERT_EQ(cuBackQry(s_, "NODE1", asSpec(&spec_), 1, 0, 0, nullptr, BACKQRY_ANY, 0, nullptr), 0);
  char hl[64], ll[64];
  uint32_t fsID = 0;
  fioAttrib a{}, base{};
  sAttr facts{};
  EXPECT_EQ(cuBackQryResp(s_, &fsID, hl, sizeof hl, ll, sizeof ll, &a, &base, &facts), 2);
  v = backQuery(BACKQRY_ACTIVE);
  ASSERT_EQ(v.size(), 1u);
  // The masks stay with the object, so the new name is shown in lower case too.
  EXPECT_EQ(v[0].ll, "\\new");
  EXPECT_EQ(v[0].facts.objId, id);

  // Rebound to its own class; then expired: no active version, the
  // inactive one stays.
  TestSpec renamed = spec_;
  renamed.ll = "\\NEW";
  ASSERT_EQ(cuBeginTxn(s_), 0);
  ASSERT_EQ(cuBackRebind(s_, asSpec(&renamed), 1, bcg_, cls_), 0);
  ASSERT_EQ(commit(), 0) << server_.log();
  ASSERT_EQ(cuBeginTxn(s_), 0);
  ASSERT_EQ(cuBackDel(s_, asSpec(&renamed), 1, bcg_), 0);
  ASSERT_EQ(commit(), 0) << server_.log();
  EXPECT_TRUE(backQuery(BACKQRY_ACTIVE).empty());
  v = backQuery(BACKQRY_INACTIVE);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].facts.objId, id);
  EXPECT_EQ(v[0].facts.versionState, 2);
  // A second expiry has no active version to end.
  ASSERT_EQ(cuBeginTxn(s_), 0);
  // The delete call itself gives 0; that nothing matched is told only at the end of the
  // transaction.
  ASSERT_EQ(cuBackDel(s_, asSpec(&renamed), 1, bcg_), 0);
  EXPECT_EQ(commit(), 2) << server_.log();
  EXPECT_EQ(sessIsConnected(s_), 1);
}

// An archive copy deleted by its id; a second delete finds nothing.
TEST_F(StoredObjectsE2E, AnArchiveCopyIsDeletedByItsId) {
  ASSERT_EQ(cuBeginTxn(s_), 0);
  const Bytes attr = maskedRecord(), data = pattern(30, 7);
  ASSERT_EQ(cuArchIns(s_, asSpec(&spec_), 1, cls_, acg_, nullptr, nullptr, attr.data(), (uint32_t)attr.size(),
                      (uint32_t)data.size(), 0, 1),
            0);
  sendData(data);
  uint8_t vote = TXN_VOTE_COMMIT, reason = 0;
  ASSERT_EQ(cuEndTxn(s_, &vote, &reason), 0);
  ASSERT_EQ(vote, TXN_VOTE_COMMIT) << (int)reason << server_.log();
  TestSpec pat = spec_;
  pat.ll = "\\*";
  // Counts the copies and leaves the last one's id in *id; with no answer *id is untouched.
  auto query = [&](uint64_t* id) {
    EXPECT_EQ(cuArchQry(s_, "NODE1", asSpec(&pat), 1, 0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    char hl[64], ll[64];
    uint32_t fsID = 0;
    fioAttrib a{};
    sAttr facts{};
    int n = 0, rc;
    while ((rc = cuArchQryResp(s_, &fsID, hl, sizeof hl, ll, sizeof ll, &a, &facts, nullptr, 0)) == 0 && n < 10) {
      *id = facts.objId;
      ++n;
    }
    EXPECT_TRUE(rc == 121 || rc == 2) << rc;
    return n;
  };
  uint64_t id = 0;
  ASSERT_EQ(query(&id), 1);
  ASSERT_NE(id, 0u);
  // Round 0 deletes the copy and commits. Round 1 sends the same id again, and the wish to commit
  // comes back as an abort with RC_ABORT_NO_MATCH.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(cuBeginTxn(s_), 0);
    ASSERT_EQ(cuArchDel(s_, (uint32_t)id, (uint32_t)(id >> 32)), 0);
    vote = TXN_VOTE_COMMIT;
    ASSERT_EQ(cuEndTxn(s_, &vote, &reason), 0);
    if (round == 0) {
      EXPECT_EQ(vote, TXN_VOTE_COMMIT) << (int)reason << server_.log();
    } else {
      EXPECT_EQ(vote, TXN_VOTE_ABORT);
      EXPECT_EQ(reason, RC_ABORT_NO_MATCH);
    }
  }
  uint64_t none = 0;
  EXPECT_EQ(query(&none), 0);
}

// ---- no-query restore, restart list, cancel ----

TEST_F(StoredObjectsE2E, ANoQueryRestoreDrainedToItsEnd) {
  const Bytes data = pattern(5000, 4);
  uint8_t vote = 0, reason = 0;
  backup(&spec_, data, &vote, &reason);
  ASSERT_EQ(vote, TXN_VOTE_COMMIT) << server_.log();

  TestSpec pat = spec_;
  pat.hl = "\\ABC";
  pat.ll = "\\*";
  nqrOptions o{};
  o.objType = 255;
  o.mountPrompt = NQR_NO_MOUNT_PROMPT;
  // Bytes that travel with the request; the next test reads such a block back from the restart
  // list.
  const Bytes block{1, 2, 3, 4, 5};
  ASSERT_EQ(cuNoQueryRestore(s_, asSpec(&pat), "NODE1", "", &o, 0, block.data(), (uint16_t)block.size(), nullptr), 0);
  Bytes got;
  // -1 lies outside the range of a status byte, so the loop can run on it until an end verb has
  // really come, even one with status 0.
  int objects = 0, endStatus = -1;
  // Drives the client side of the restore by hand. Inserts, data and EndObjData get no reply,
  // whereas EndTxn and Confirm are answered before the next verb is read; EndNoQueryRestore ends
  // the stream. If 1000 verbs pass without it, endStatus is still -1 and the check after the loop
  // fails.
  for (int i = 0; i < 1000 && endStatus < 0; ++i) {
    Bytes buf(1100000);
    ASSERT_EQ(sessRecvVerbN(s_, buf.data(), (uint32_t)buf.size()), 0) << server_.log();
    const uint32_t code = vbGetCode(buf.data());
    const size_t len = vbGetLength(buf.data());
    if (code == VB_BackInsNorm || code == VB_BackInsNormEnhanced) {
      vbBackInsNorm n{};
      bool enh = false;
      ASSERT_EQ(vbReadBackInsNorm(buf.data(), len, &n, &enh), 0);
      // The insert carries the names as stored, in upper case; the case masks have not been
      // applied to them.
      EXPECT_EQ(str(n.ins.name.hl) + str(n.ins.name.ll), "\\ABC\\XY");
      ++objects;
    } else if (code == VB_Data || code == VB_ExtendedData) {
      vbText t{};
      ASSERT_EQ(vbReadData(buf.data(), len, &t), 0);
      got.insert(got.end(), (const unsigned char*)t.ptr, (const unsigned char*)t.ptr + t.len);
    } else if (code == VB_EndObjData) {
      vbEndObjData e{};
      ASSERT_EQ(vbReadEndObjData(buf.data(), len, &e), 0);
      EXPECT_EQ(e.status, OBJDATA_OK);
    } else if (code == VB_EndTxn) {
      ASSERT_EQ(cuEndTxnResp(s_, 1, 0), 0);
    } else if (code == VB_Confirm) {
      ASSERT_EQ(cuConfirmRespNum(s_, CONFIRM_YES, 0), 0);
    } else if (code == VB_EndNoQueryRestore) {
      uint8_t st = 0xEE;
      ASSERT_EQ(vbReadEndNoQueryRestore(buf.data(), len, &st), 0);
      endStatus = st;
    } else {
      FAIL() << "verb " << code;
    }
  }
  EXPECT_EQ(endStatus, NQR_END_OK);
  EXPECT_EQ(objects, 1);
  EXPECT_EQ(got, data);
  // A completed restore is not on the restart list (an empty list is the
  // server's abort with reason 2).
  ASSERT_EQ(cuRestoreQry(s_, "NODE1", "*"), 0);
  restartEntry e{};
  EXPECT_EQ(cuRestoreQryResp(s_, nullptr, 0, nullptr, 0, &e, nullptr, nullptr), RC_ABORT_NO_MATCH);
  EXPECT_EQ(sessIsConnected(s_), 1);
}

TEST_F(StoredObjectsE2E, ARefusedRestoreIsListedForRestartAndCancelled) {
  const Bytes data = pattern(64, 5);
  uint8_t vote = 0, reason = 0;
  backup(&spec_, data, &vote, &reason);
  ASSERT_EQ(vote, TXN_VOTE_COMMIT) << server_.log();
  TestSpec pat = spec_;
  pat.ll = "\\*";
  nqrOptions o{};
  o.objType = 255;
  o.mountPrompt = NQR_NO_MOUNT_PROMPT;
  // 4096 and 77 are looked for again below, as wordB and wordC of the restart entry.
  o.maxTxnByteLimit = 4096;
  o.comfirmFileSize = 77;
  const Bytes block{9, 8, 7, 6};
  ASSERT_EQ(cuNoQueryRestore(s_, asSpec(&pat), "NODE1", "", &o, 0, block.data(), (uint16_t)block.size(), nullptr), 0);
  // The drain refuses the group's EndTxn: the restore stops and stays
  // restartable.
  ASSERT_EQ(cuWaitEndNoQueryRestore(s_), 0) << server_.log();

  ASSERT_EQ(cuRestoreQry(s_, "NODE1", "*"), 0);
  char node[RESTART_TEXT_SIZE], owner[RESTART_TEXT_SIZE];
  restartEntry e{};
  const unsigned char* stored = nullptr;
  uint16_t storedLen = 0;
  ASSERT_EQ(cuRestoreQryResp(s_, node, sizeof node, owner, sizeof owner, &e, &stored, &storedLen), 0) << server_.log();
  EXPECT_STREQ(node, "NODE1");
  EXPECT_EQ(e.wordB, 4096u);
  EXPECT_EQ(e.wordC, 77u);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(Bytes(stored, stored + storedLen), block);
  // Copied now, because the next response call is given the same e.
  restartEntry kept = e;
  EXPECT_EQ(cuRestoreQryResp(s_, nullptr, 0, nullptr, 0, &e, nullptr, nullptr), 121);

  // A cancel naming another start date leaves it; the right one removes it.
  restartEntry wrong = kept;
  // One second off is enough to name another restore. Both date fields get the changed value, and
  // the other fields stay as the server listed them.
  wrong.cancelDate.sec = (uint8_t)(wrong.cancelDate.sec + 1);
  wrong.startDate = wrong.cancelDate;
  // The result is not checked; the query that follows shows whether the entry is still there.
  cuCancelRestore(s_, &wrong);
  ASSERT_EQ(cuRestoreQry(s_, "NODE1", "*"), 0);
  EXPECT_EQ(cuRestoreQryResp(s_, nullptr, 0, nullptr, 0, &e, nullptr, nullptr), 0);
  EXPECT_EQ(cuRestoreQryResp(s_, nullptr, 0, nullptr, 0, &e, nullptr, nullptr), 121);
  EXPECT_EQ(cuCancelRestore(s_, &kept), 0) << server_.log();
  ASSERT_EQ(cuRestoreQry(s_, "NODE1", "*"), 0);
  EXPECT_EQ(cuRestoreQryResp(s_, nullptr, 0, nullptr, 0, &e, nullptr, nullptr), RC_ABORT_NO_MATCH);
  EXPECT_EQ(sessIsConnected(s_), 1);
}

// ---- schedules ----

TEST_F(ObjectsE2E, AScheduleIsPolledStartedAndReported) {
  // Nothing associated: name length 0.
  schedRecord none{};
  // The poll succeeds though there is no schedule, so a caller must look at nameLen.
  ASSERT_EQ(GetSchedCmd(s_, &none, 1, nullptr, nullptr), 0) << server_.log();
  EXPECT_EQ(none.nameLen, 0);

  admin({"schedule", "define", "STANDARD", "NIGHTLY", "--action", "1", "--objects", "C:\\data", "--duration", "60",
         "--period", "1440"});
  admin({"schedule", "associate", "STANDARD", "NIGHTLY", "NODE1"});
  schedRecord rec{};
  ASSERT_EQ(GetSchedCmd(s_, &rec, 1, nullptr, nullptr), 0) << server_.log();
  EXPECT_STREQ(rec.name, "NIGHTLY");
  EXPECT_EQ(rec.value2, 60u);
  EXPECT_STREQ(rec.objects, "C:\\data");
  EXPECT_EQ(cuCSStartOp(s_, &rec), 0) << server_.log();
  // 12 is the result the client reports; it is looked for in the server's event list.
  EXPECT_EQ(cuCSResults(s_, &rec, 12), 0) << server_.log();
  const std::string events = admin({"schedule", "events", "--node", "NODE1"});
  EXPECT_NE(events.find("NIGHTLY"), std::string::npos) << events;
  EXPECT_NE(events.find("12"), std::string::npos) << events;

  // A schedule not associated with the node is refused.
  schedRecord other = rec;
  std::strcpy(other.name, "WEEKLY");
  other.nameLen = 6;
  EXPECT_EQ(cuCSStartOp(s_, &other), RC_SCHED_REFUSED);

  // The node's list.
  ASSERT_EQ(cuBeginTxn(s_), 0);
  ASSERT_EQ(cuCSQrySchedules(s_), 0);
  schedListRecord l{};
  ASSERT_EQ(cuCSQrySchedResp(s_, &l), 0) << server_.log();
  EXPECT_STREQ(l.name, "NIGHTLY");
  EXPECT_EQ(cuCSQrySchedResp(s_, &l), 121);
  EXPECT_EQ(sessIsConnected(s_), 1);
}

// ---- the event log ----

TEST_F(ObjectsE2E, EventLogSendsTheEnabledMessagesOnly) {
  // 14001 is left out, so it serves as the message that must not arrive.
  ASSERT_EQ(server_.set("eventvector", "14000,14002"), 0);
  // The setting applies to the sessions that start after it.
  ASSERT_EQ(s_->sessClose(s_), 0);
  ASSERT_EQ(sessEstablish(s_), 0) << server_.log();
  EXPECT_EQ(s_->sessIsMsgEnabled(s_, 14000), 1);
  EXPECT_EQ(s_->sessIsMsgEnabled(s_, 14001), 0);
  // The messages are formatted from the catalogue, opened by Windows name.
  ASSERT_NE(nlGlobalInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
  ASSERT_EQ(NLInit(orva::test::hostCopyRepository(ORVA_BIN_DIR).c_str(), 10, nullptr), 0);
  EXPECT_EQ(cuLogEvent(LOGEVENT_SERVER, s_, 14000, "\\\\node1\\c$"), 0);
  // Gives 0 for the disabled message too, so only the server's list shows that it was held back.
  EXPECT_EQ(cuLogEvent(LOGEVENT_SERVER, s_, 14001, "\\\\node1\\d$"), 0);
  EXPECT_EQ(cuLogEvent(LOGEVENT_SERVER, s_, 14002, "A:"), 0);
  // A round trip so that the server has read what came before.
  EXPECT_EQ(sessIsConnected(s_), 1);
  const std::string out = admin({"event", "list", "--node", "NODE1"});
  EXPECT_NE(out.find("14000"), std::string::npos) << out;
  EXPECT_EQ(out.find("14001"), std::string::npos) << out;
  EXPECT_NE(out.find("14002"), std::string::npos) << out;
  nlGlobalTerm();
}

// ---- the server's option set and policy set ----

TEST_F(ObjectsE2E, CheckSessionAppliesServerOptionsAndThePolicySet) {
  // The option, the class and its copy group must be on the server, and the set activated, before
  // checkSession fetches them.
  admin({"node", "option", "set", "NODE1", "EXCLUDE", "*:\\tmp\\*"});
  admin({"policy", "class", "define", "STANDARD", "STANDARD", "SECOND"});
  admin({"policy", "copygroup", "define", "STANDARD", "STANDARD", "SECOND", "backup", "--verexists", "3"});
  admin({"policy", "activate", "STANDARD", "STANDARD"});
  inclExclInstall();
  commInstallServerUnits();
  // A session made now carries its policy-set object.
  sess* t = new_SessObj(ob_);
  ASSERT_NE(t, nullptr);
  t->sessSetStr(t, SA_NODENAME, ob_->machineName);
  // Empty before the sign-on, so the single entry found after it can only be the server's.
  EXPECT_EQ(ob_->fileInExList, nullptr);
  ASSERT_EQ(checkSession(t, 1), 0) << server_.log();
  EXPECT_EQ(sessIsConnected(t), 1);
  // The server's EXCLUDE is now a statement of the option block.
  ASSERT_NE(ob_->fileInExList, nullptr);
  EXPECT_EQ(ob_->fileInExList->mode, 2u);
  EXPECT_EQ(ob_->fileInExList->next, nullptr);
  // The active set holds the class defined on the server.
  auto* psq = static_cast<psqObj*>(t->sessGetPolicySet(t));
  ASSERT_NE(psq, nullptr);
  EXPECT_NE(psqFindMC(psq, "SECOND", 0), nullptr);
  EXPECT_NE(psqFindMC(psq, "STANDARD", 0), nullptr);
  // A name defined nowhere in this test shows that the lookup does not accept just anything.
  EXPECT_EQ(psqFindMC(psq, "THIRD", 0), nullptr);
  delete_SessObj(t);
  sessCtlInstallOps(nullptr);
}

}  // namespace
