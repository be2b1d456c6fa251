// The tests' host: a removable-storage manager with one ready library
// offering one media type, and medikor initialised for the server
// "QVTServer", instance "SERVER1", top pool "QVTPools".
#pragma once
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "hostfixture.h"
#include "medikor.h"
#include "orva/host.h"
#include "orva/hostrsm.h"

namespace rsmtest {

// The 40 status bytes as the layout gives them: the text zero-padded to 32
// bytes (cut there), then the API result and the location, little-endian.
inline std::string statusBytes(const std::string& text, uint32_t api, uint32_t location) {
  // The block starts as 40 zero bytes, so text shorter than 32 characters is padded without a
  // further step, and text of 32 or more has no terminator.
  std::string b(40, '\0');
  memcpy(b.data(), text.data(), std::min<size_t>(text.size(), 32));
  // Each value is laid down low byte first: an API result of 1460 (0x5B4) gives 0xB4 at offset 32,
  // 0x05 at 33 and zero at 34 and 35.
  for (int i = 0; i < 4; ++i) {
    b[32 + i] = (char)((api >> (8 * i)) & 0xFF);
    b[36 + i] = (char)((location >> (8 * i)) & 0xFF);
  }
  return b;
}
inline std::string bytesOf(const rsmStatus& s) { return std::string(reinterpret_cast<const char*>(&s), sizeof s); }

inline std::string describe(const rsmStatus& s) {
  char b[96];
  // The precision stops the read at 32 characters, because a text that fills the field has no NUL.
  snprintf(b, sizeof b, "'%.32s' api=%u location=%u", s.text, s.apiResult, s.location);
  return b;
}

// Compares all 40 bytes, so stale bytes behind a short text fail the test even when the visible
// text and both numbers agree.
#define EXPECT_STATUS(st, text, api, loc) \
  EXPECT_EQ(rsmtest::bytesOf(st), rsmtest::statusBytes(text, api, loc)) << rsmtest::describe(st)

inline rsmInitRecord initRecord(const char* root = "QVTPools", const char* app = "QVTServer",
                                const char* instance = "SERVER1", rsmOperatorMessageFn cb = nullptr) {
  rsmInitRecord r;
  // Clears the bytes behind each name as well, so two records built from the same arguments are
  // identical byte for byte.
  memset(&r, 0, sizeof r);
  r.version = 1;
  snprintf(r.poolRoot, sizeof r.poolRoot, "%s", root);
  snprintf(r.applicationName, sizeof r.applicationName, "%s", app);
  snprintf(r.instanceName, sizeof r.instanceName, "%s", instance);
  r.operatorMessage = cb;
  return r;
}

inline std::string hexOf(const NTMS_GUID& g) {
  char b[40];
  // Each pass writes two digits and a NUL that the next pass overwrites; 16 bytes give 32
  // characters and one final NUL.
  for (int i = 0; i < 16; ++i) snprintf(b + 2 * i, 3, "%02x", g.id[i]);
  return b;
}
inline bool zeroId(const NTMS_GUID& g) { return g == NTMS_GUID{}; }

inline NTMS_OBJECTINFORMATIONA info(const NTMS_GUID& id) {
  NTMS_OBJECTINFORMATIONA i{};
  // A missing object marks the test as failed but does not stop it, so the caller still gets a
  // record back.
  EXPECT_TRUE(hostRsmObject(id, &i)) << hexOf(id);
  return i;
}

inline int countPrefix(const std::vector<std::string>& log, const std::string& prefix) {
  int n = 0;
  // Searching backwards from position 0 can match only at the start of the line, which makes this
  // a starts-with test that adds 0 or 1.
  for (const auto& l : log) n += l.rfind(prefix, 0) == 0;
  return n;
}

class RsmTest : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    hostRsmClearCallLog();
    mediaType_ = hostRsmAddMediaType("LTO Ultrium");
    // The media type has to exist first, since the library is created with its id; the drive and
    // slot then need the library's id.
    library_ = hostRsmAddLibrary("Lib1", NTMS_LIBRARYTYPE_ONLINE, NTMS_READY, {mediaType_});
    drive_ = hostRsmAddDrive(library_, "Drive 0", "\\\\.\\Tape0");
    slot_ = hostRsmAddSlot(library_, 7);
    rsmInitRecord r = initRecord();
    rsmStatus st;
    // medikor's state is process-wide, so each test records the default names again and does not
    // inherit those of an earlier test.
    ASSERT_EQ(rsmSysInitialize(&r, &st), 0);
  }
  void TearDown() override {
    // The session is closed while the simulated host still exists; the base class tears that down
    // afterwards.
    if (session_) rsmTerminate(session_);
    HostTest::TearDown();
  }
  // A session on the library's pool (built first when asked).
  void open(bool build = true) {
    rsmStatus st;
    HANDLE h = nullptr;
    NTMS_GUID pool{};
    // When a pool is to be built, this first result is not checked: the pool may not exist yet,
    // and the call serves only to get a session for building it.
    int rc = rsmLibInitialize(&h, &pool, "Lib1", &st);
    session_ = h;
    if (build) {
      ASSERT_EQ(rsmBuildMediaPool(h, "Lib1", "LTO Ultrium", &st), 0) << describe(st);
      ASSERT_EQ(rsmTerminate(h), 0);
      session_ = nullptr;
      // Opening again after the build is what fetches the new pool's id for pool_.
      rc = rsmLibInitialize(&h, &pool, "Lib1", &st);
      session_ = h;
    }
    // Without a build the expected result is 147 (RSM_RC_NOT_FOUND), and the session is still kept
    // for the test and closed in TearDown.
    ASSERT_EQ(rc, build ? 0 : 147) << describe(st);
    pool_ = pool;
  }
  NTMS_GUID pool(const char* path) {
    NTMS_GUID id{};
    EXPECT_TRUE(hostRsmFindPool(path, &id)) << path;
    return id;
  }
  // A medium in the library's slot, in the pool, labelled with the volume name.
  NTMS_GUID medium(const NTMS_GUID& inPool, const std::string& label, const std::string& labelType = "QVT Standard Label",
                   std::vector<NTMS_GUID>* parts = nullptr, const std::string& barCode = "BC0001") {
    HostRsmMedium m;
    m.pool = inPool;
    m.mediaType = mediaType_;
    m.library = library_;
    m.slot = slot_;
    m.barCode = barCode;
    m.sequenceNumber = "SEQ-42";
    m.labelId = label;
    // Any label type other than the default makes rsmDismountAllDrives pass the medium over.
    m.labelType = labelType;
    return hostRsmAddMedium(m, parts);
  }

  NTMS_GUID mediaType_{}, library_{}, drive_{}, slot_{}, pool_{};
  HANDLE session_ = nullptr;
};

}  // namespace rsmtest
