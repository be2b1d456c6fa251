// What the engine's end-to-end tests against the test backup server share
// beside the signed-on session (commtest::SignedOnSession): the file-spec
// seams over the file layer's real fileSpec, and a raw client that signs on
// as NODE1 and registers a file space, to store versions with.
#pragma once
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include "fspec.h"
#include "fspecseam.h"
#include "rawclient.h"
#include "rawsignon.h"
#include "sesstest.h"
#include "srvquery.h"
#include "verbtest.h"

namespace enginetest {

using rawc::cat;

inline void installFileSpecSeams() {
  fspecSeamOps so{};
  so.specDelimiter = [](const fileSpec* f) { return f->delimiter; };
  fspecSeamInstall(&so);
  fspecVerbOps v{};
  v.specFsId = [](const fileSpec* f) { return f->fsID; };
  v.specFs = [](const fileSpec* f) { return (const char*)f->fs; };
  v.specHl = [](const fileSpec* f) { return (const char*)f->hl; };
  v.specLl = [](const fileSpec* f) { return (const char*)f->ll; };
  v.isDirTypeName = [](const fileSpec*) { return 1; };
  v.applyCaseMask = verbtest::testApplyCaseMask;
  v.transSrvAttribDep = verbtest::testTrans;
  v.buildSrvAttribDep = verbtest::testBuild;
  fspecVerbSeamInstall(&v);
}

// A signed-on session (no stored password, authentication off) beside a
// raw client that has registered the file space \\host\c$ (fs_): the
// tests store versions through raw_ with the STANDARD class and copy
// groups (cls_, bcg_, acg_) and look at them with the engine; spec_ names
// \\host\c$\D\dir.
class StoredVersionsSession : public commtest::SignedOnSession {
 protected:
  void prepareServer() override {
    ASSERT_EQ(0, server_.set("authentication", "off"));
    ASSERT_EQ(0, server_.registerNode("NODE1", "secret"));
    ASSERT_EQ(0, server_.standardPolicyIds(&cls_, &bcg_, &acg_));
  }
  void installFileSpecSeams() override { enginetest::installFileSpecSeams(); }
  void SetUp() override {
    storedPassword_ = false;
    SignedOnSession::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(orva::test::openFileSpace(raw_, server_.port(), "NODE1", "\\\\host\\c$", &fs_));
    spec_ = fmNewFileSpec("\\\\host\\c$", "\\D", "\\dir");
    spec_->fsID = fs_;
  }
  void TearDown() override {
    clearQueryPitDate();
    fmDeleteFileSpec(spec_);
    raw_.close();
    SignedOnSession::TearDown();
  }

  orva::test::RawConnection raw_;
  uint32_t cls_ = 0, bcg_ = 0, acg_ = 0, fs_ = 0;
  fileSpec* spec_ = nullptr;
};

}  // namespace enginetest
