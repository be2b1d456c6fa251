// The service installer against the service utility library of the
// simulated host: the calls it makes, in order and with their arguments,
// what it reads back, the account it sets, the progress texts and the
// error-code table, with the English message repository.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "bxmem.h"
#include "cginstall.h"
#include "cgmsgbox.h"
#include "hostfixture.h"
#include "nlcat.h"
#include "orva/bxmutilhost.h"
#include "orva/host.h"
#include "orvawin.h"
#include "win/winbxmutil.h"
#include "win/winui.h"

// The program's message boxes, recorded.
struct ShownBox {
  std::string text;
  int kind;
  int msgNum;  // 0 for a box given its text
};
// File-wide because the replacement box functions below are free functions with no access to the
// fixture. SetUp clears it, and tests clear it again where they count boxes from a later point.
static std::vector<ShownBox> gBoxes;
// The window layer records them too, for the window tests of this binary.
static void layerBox(const char* text, int kind, const char* caption) {
  static const UINT styles[] = {0, MB_ICONERROR | MB_OK, MB_ICONQUESTION | MB_RETRYCANCEL,
                                MB_ICONINFORMATION | MB_OK, MB_ICONQUESTION | MB_YESNO};
  // The table is indexed by box kind, with entry 0 only a filler. A kind outside 1 to 4 shows no
  // window but has already been recorded by the caller.
  if (kind >= 1 && kind <= 4) MessageBoxA(nullptr, text, caption ? caption : "", styles[kind] | MB_TASKMODAL);
}
// Defined here so that the installer's calls are recorded instead of waiting for a user. The
// answer is a fixed 1.
int cgMessageBox(const char* text, int kind, const char* caption) {
  gBoxes.push_back({text ? text : "", kind, 0});
  layerBox(text, kind, caption);
  return 1;
}
// Looks the message up without inserts, which suits the two messages the installer shows this way,
// 7419 and 7420.
int cgMessageBoxMsg(int msgNum, int kind, const char* caption) {
  char buf[NL_OUTBUF_SIZE];
  nlGetMsg((unsigned)msgNum, buf);
  gBoxes.push_back({buf, kind, msgNum});
  layerBox(buf, kind, caption);
  return 1;
}

namespace {

using Calls = std::vector<BxmutilCall>;
using Args = std::vector<std::string>;

// These must match the literals in cgSetServiceValues exactly, because the tests compare them with
// the partner name sent as value 30.
const char* const kAcceptor = "QVT Client Acceptor";
const char* const kAgent = "QVT Remote Client Agent";

// Gives each test a fresh simulated host, an open message repository, and empty lists of boxes and
// library calls. Tests usually take the size of the call log as a mark, act, and compare what was
// added.
class Installer : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The message system has to be up before the repository is opened. Both are asserted, because
    // without texts the later comparisons would fail for an unrelated reason.
    ASSERT_NE(nlGlobalInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    ASSERT_EQ(NLInit(orva::test::hostCopyRepository(ORVA_BIN_DIR).c_str(), 10, nullptr), 0);
    gBoxes.clear();
    hostBxmutilClearCalls();
  }
  void TearDown() override {
    // A service left running by a test that stopped early is ended here, before the host goes
    // down. A service already removed gives a null handle and is passed over.
    for (const std::string& n : running_) {
      SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
      SC_HANDLE h = m ? OpenServiceA(m, n.c_str(), SERVICE_ALL_ACCESS) : nullptr;
      SERVICE_STATUS s;
      if (h && QueryServiceStatus(h, &s) && s.dwCurrentState != SERVICE_STOPPED)
        ControlService(h, SERVICE_CONTROL_STOP, &s);
      if (h) CloseServiceHandle(h);
      if (m) CloseServiceHandle(m);
    }
    // Undoes SetUp in reverse: repository, message system, then the host.
    nlCloseRepository();
    nlGlobalTerm();
    HostTest::TearDown();
  }
  // The calls after the constructor's.
  static Calls callsSince(size_t from) {
    // The min keeps the start inside the log if it is shorter than the mark; the result is then
    // empty.
    Calls all = hostBxmutilCalls();
    return Calls(all.begin() + (long)std::min(from, all.size()), all.end());
  }
  static std::vector<int> ordinals(const Calls& c) {
    std::vector<int> v;
    for (auto& x : c) v.push_back(x.ordinal);
    return v;
  }
  // The value ids stored through 105, in order.
  static std::vector<std::pair<int, std::string>> stored(const Calls& c) {
    std::vector<std::pair<int, std::string>> v;
    // For ordinal 105 the log holds the value id as text in the first argument and the stored text
    // in the second, where passwords appear as "(secret)".
    for (auto& x : c)
      if (x.ordinal == 105) v.push_back({std::stoi(x.args[0]), x.args[1]});
    return v;
  }
  // A service of the kind installed through the installer, as the NT
  // controller does it.
  int installKind(DcgServiceInstaller& in, const char* name, int kind, DcgServiceRecord& rec) {
    // The values go first because cgInstall ignores the name and record it is given and relies on
    // the library's value set.
    in.cgSetServiceValues(name, kind, CG_MODE_INSTALL, &rec);
    return in.cgInstall(name, kind, &rec);
  }
  std::vector<std::string> running_;
};

// The registry path, below HKEY_LOCAL_MACHINE, where Windows keeps one key for each service.
const std::string kSvc = "SYSTEM\\CurrentControlSet\\Services\\";

TEST_F(Installer, ConstructorOpensTheSessionAndTheDestructorEndsIt) {
  {
    // The inner block ends the installer's life before the final check, so the destructor's call
    // is the last one in the log.
    DcgServiceInstaller in;
    EXPECT_EQ(ordinals(hostBxmutilCalls()), (std::vector<int>{107, 18, 71, 72}));
    EXPECT_EQ(hostBxmutilCalls()[1].args, (Args{"ptr", "ptr"}));
    ASSERT_NE(in.environment, nullptr);
    ASSERT_NE(in.target, nullptr);
    // The offset is written as a number instead of the header's constant, so a change to the
    // record layout shows up here.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in.environment) + 3485), hostComputerName());
    EXPECT_EQ(in.workBuffer.capacity(), 1024);
  }
  EXPECT_EQ(hostBxmutilCalls().back().ordinal, 23);
}

TEST_F(Installer, WithoutASessionNoPerServiceCallIsMade) {
  // Makes the session's open call fail, so the constructor leaves both record pointers null.
  hostFaultSet("bxmutil#18", 1, 1);
  DcgServiceInstaller in;
  EXPECT_EQ(in.environment, nullptr);
  EXPECT_EQ(in.target, nullptr);
  EXPECT_EQ(ordinals(hostBxmutilCalls()), (std::vector<int>{107, 18}));
  DcgServiceRecord rec;
  size_t mark = hostBxmutilCalls().size();
  EXPECT_EQ(in.cgInstall("S", CG_KIND_SCHEDULER, &rec), 0);
  EXPECT_EQ(in.cgUpdate("S", CG_KIND_SCHEDULER, &rec), 0);
  EXPECT_EQ(in.cgRemove("S"), 0);
  EXPECT_EQ(in.cgQueryService("S", nullptr), 0);
  EXPECT_EQ(in.cgClusterServiceInstalled(), 0);
  // Starts with a pointer and count that cannot be right, to prove that cgListServices overwrites
  // both even when it returns early.
  DFccString* names = reinterpret_cast<DFccString*>(1);
  int count = -1;
  in.cgListServices(&names, &count, 7);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(count, 0);
  // The calls above must give up before reaching the library. The destructor's own call comes
  // later, after this check.
  EXPECT_TRUE(callsSince(mark).empty());
}

// Every property 1 to 19 present and changed, with its own text.
DcgServiceRecord fullRecord() {
  // setText marks a property as both present and changed, so this record serves install mode,
  // which looks at one mask, and update mode, which looks at the other.
  DcgServiceRecord rec;
  for (int p = 1; p <= 19; ++p) rec.setText(p, ("v" + std::to_string(p)).c_str());
  rec.setText(15, "YES");  // the flag property
  return rec;
}

TEST_F(Installer, ServiceValuesFollowTheKindOrModeMask) {
  struct Case {
    int kind, mode;
    std::vector<int> ids;  // value ids of properties 1-19 sent, in order
  };
  // Kind masks of properties 1-19: 1 7 5 7 7 1 7 5 5 5 5 5 7 7 1 1 7 7 5.
  const std::vector<int> all = {1, 2, 3, 4, 5, 7, 12, 18, 19, 20, 21, 22, 23, 24, 28, 29, 30, 31, 33};
  // With 6 or 4 as the combined mask, the properties whose mask is 1 drop out. These are 1, 6, 15
  // and 16, sent as values 1, 7, 28 and 29.
  const std::vector<int> no1 = {2, 3, 4, 5, 12, 18, 19, 20, 21, 22, 23, 24, 30, 31, 33};
  // With a combined mask of 2 only the properties with mask 7 remain, since 5 & 2 is 0.
  const std::vector<int> only7 = {2, 4, 5, 12, 23, 24, 30, 31};
  const Case cases[] = {
      {CG_KIND_SCHEDULER, CG_MODE_INSTALL, all},
      {CG_KIND_SCHEDULER, CG_MODE_UPDATE, all},
      {CG_KIND_ACCEPTOR, CG_MODE_UPDATE, no1},   // 2|4 = 6
      {CG_KIND_AGENT, CG_MODE_UPDATE, no1},      // 4
      {CG_KIND_ACCEPTOR, CG_MODE_REMOVE, only7}, // 2
      {CG_KIND_ACCEPTOR, CG_MODE_INSTALL, all},  // 2|1 = 3
  };
  DcgServiceInstaller in;
  for (const Case& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind) + " mode " + std::to_string(c.mode));
    DcgServiceRecord rec = fullRecord();
    size_t mark = hostBxmutilCalls().size();
    in.cgSetServiceValues("Svc", c.kind, c.mode, &rec);
    std::vector<int> sent;
    // Leaves out the values sent for every service (0, 10 and 25) and the partner name on id 30.
    // That name is told apart by its "QVT" start, so the record's own "v17" on the same id still
    // counts.
    for (auto& [id, v] : stored(callsSince(mark)))
      if (id != 0 && id != 10 && id != 25 && !(id == 30 && c.kind != CG_KIND_SCHEDULER && v.rfind("QVT", 0) == 0))
        sent.push_back(id);
    EXPECT_EQ(sent, c.ids);
  }
}

TEST_F(Installer, ServiceValuesCallsInOrderWithTypesAndTarget) {
  DcgServiceInstaller in;
  DcgServiceRecord rec;
  rec.setText(2, "C:\\bxm\\bxm.opt");
  rec.setText(15, "NO");   // a flag that is not YES is not sent
  rec.setText(16, "NO");   // type 0 is sent as its text
  rec.setText(14, "pw");
  // Property 21 decides whether the target is local, and property 6 names the machine to use when
  // it is not.
  rec.setText(21, "NO");
  rec.setText(6, "FARAWAY");
  size_t mark = hostBxmutilCalls().size();
  in.cgSetServiceValues(kAcceptor, CG_KIND_ACCEPTOR, CG_MODE_INSTALL, &rec);
  Calls c = callsSince(mark);
  // The first 105 is the partner name, sent before the session is opened again (18) and the type
  // is chosen (81). The other eight are four properties, the machine name once more, and the three
  // closing values.
  EXPECT_EQ(ordinals(c), (std::vector<int>{105, 18, 81, 105, 105, 105, 105, 105, 105, 105, 105}));
  EXPECT_EQ(c[0].args, (Args{"30", kAgent}));
  EXPECT_EQ(c[2].args, (Args{"1"}));
  // Value 7 appears twice: once from property 6 in the loop and once from applyTarget. Value 28 is
  // missing because its flag is "NO".
  EXPECT_EQ(stored(c), (std::vector<std::pair<int, std::string>>{{30, kAgent},
                                                                {2, "C:\\bxm\\bxm.opt"},
                                                                {7, "FARAWAY"},
                                                                {24, "(secret)"},
                                                                {29, "NO"},
                                                                {7, "FARAWAY"},
                                                                {0, kAcceptor},
                                                                {10, "YES"},
                                                                {25, "YES"}}));
  uint32_t local;
  memcpy(&local, in.target + 0, 4);
  EXPECT_EQ(local, 0u);
  EXPECT_STREQ(reinterpret_cast<char*>(in.target) + 80, "FARAWAY");
  // The log hides the password, so the text that really arrived is read from the library's value
  // set.
  EXPECT_EQ(hostBxmutilValues()[24], "pw");

  // A YES flag goes as an empty value; the agent names its partner.
  rec.setText(15, "YES");
  // The same installer goes back to the local machine: the flag in the target record must return
  // to 1 after the earlier 0.
  rec.setText(21, "YES");
  mark = hostBxmutilCalls().size();
  in.cgSetServiceValues(kAgent, CG_KIND_AGENT, CG_MODE_INSTALL, &rec);
  c = callsSince(mark);
  auto s = stored(c);
  EXPECT_EQ(s.front(), (std::pair<int, std::string>{30, kAcceptor}));
  EXPECT_NE(std::find(s.begin(), s.end(), std::pair<int, std::string>{28, ""}), s.end());
  EXPECT_EQ(c[2].args, (Args{"2"}));
  memcpy(&local, in.target + 0, 4);
  EXPECT_EQ(local, 1u);
}

TEST_F(Installer, ChangedMaskDecidesOutsideInstallMode) {
  DcgServiceInstaller in;
  DcgServiceRecord rec;
  rec.setText(4, "N1");
  rec.setText(11, "s.log");
  // Clearing the mask here leaves properties 4 and 11 present but unchanged, which is the state of
  // a record just read from an existing service.
  rec.changedMask = 0;
  rec.setText(12, "e.log");  // the only change
  struct Case {
    int mode;
    std::vector<int> ids;
  };
  // Install sends all three present properties as values 4, 21 and 22; update sends only property
  // 12, as value 22.
  const Case cases[] = {{CG_MODE_INSTALL, {4, 21, 22}}, {CG_MODE_UPDATE, {22}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    size_t mark = hostBxmutilCalls().size();
    in.cgSetServiceValues("Sched", CG_KIND_SCHEDULER, c.mode, &rec);
    std::vector<int> ids;
    for (auto& [id, v] : stored(callsSince(mark)))
      if (id != 0 && id != 10 && id != 25) ids.push_back(id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(Installer, InstallCreatesTheServiceThroughTheLibrary) {
  DcgServiceInstaller in;
  DcgServiceRecord rec;
  rec.setText(0, "Nightly");
  rec.setText(4, "NODE1");
  rec.setText(7, "YES");
  size_t mark = hostBxmutilCalls().size();
  ASSERT_EQ(installKind(in, "Nightly", CG_KIND_SCHEDULER, rec), 1);
  Calls c = callsSince(mark);
  // Guards the index size() - 2 below, which would wrap around on a shorter log.
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c[c.size() - 2].ordinal, 51);
  EXPECT_EQ(c.back().ordinal, 19);
  EXPECT_EQ(c.back().args, (Args{"0", "ptr"}));
  EXPECT_EQ(orva::test::hklmText(kSvc + "Nightly", "ImagePath"), "C:\\ORVA\\baclient\\nightkeep.exe");
  // Under the service's Parameters key each setting is stored by its value id, so property 4 is
  // found under the name "4".
  EXPECT_EQ(orva::test::hklmText(kSvc + "Nightly\\Parameters", "4"), "NODE1");
  EXPECT_TRUE(gBoxes.empty());

  // The same name again: the library's failure is the installer's, and its
  // report is shown.
  EXPECT_EQ(installKind(in, "Nightly", CG_KIND_SCHEDULER, rec), 0);
  ASSERT_EQ(gBoxes.size(), 1u);
  // The library reports error 43 here, which cgInstallProgress words with a message of its own and
  // without an error number.
  EXPECT_EQ(gBoxes[0].text, "VQS7126I The service is already installed.\n");
  EXPECT_EQ(gBoxes[0].kind, CG_BOX_INFO);

  // A refused progress routine stops before the install.
  hostFaultSet("bxmutil#51", 1, 1);
  mark = hostBxmutilCalls().size();
  EXPECT_EQ(in.cgInstall("Other", CG_KIND_SCHEDULER, &rec), 0);
  // Ordinal 19 must be absent: once the progress routine is refused, no install is attempted.
  EXPECT_EQ(ordinals(callsSince(mark)), (std::vector<int>{51}));
}

TEST_F(Installer, AFailedAgentTakesTheAcceptorBackOut) {
  DcgServiceInstaller in;
  DcgServiceRecord rec;
  rec.setText(4, "WEBNODE");
  ASSERT_EQ(installKind(in, kAcceptor, CG_KIND_ACCEPTOR, rec), 1);
  // The acceptor's stored value 30 names the agent, the partner name that cgSetServiceValues adds
  // by itself.
  EXPECT_EQ(orva::test::hklmText(kSvc + kAcceptor + "\\Parameters", "30"), kAgent);
  // Error 17 is set only after the acceptor is installed, so that the failure hits the agent, the
  // second half of the pair.
  hostFaultSet("bxmutil#19", 17, 1);
  size_t mark = hostBxmutilCalls().size();
  ASSERT_EQ(installKind(in, kAgent, CG_KIND_AGENT, rec), 0);
  // The pair's owner removes the acceptor again: no half pair is left.
  ASSERT_EQ(in.cgRemove(kAcceptor), 1);
  Calls c = callsSince(mark);
  std::vector<int> all = ordinals(c);
  ASSERT_GE(all.size(), 2u);
  // The acceptor was never started, so the library asks for no stop and 45 does not appear between
  // the check and the removal.
  EXPECT_EQ(std::vector<int>(all.end() - 2, all.end()), (std::vector<int>{46, 41}));
  EXPECT_EQ(c.back().args[1], kAcceptor);
  DFccString* names = nullptr;
  int count = -1;
  // Mask 6 is 2 | 4, both halves of the pair. An empty result also has to give a null array.
  in.cgListServices(&names, &count, 6);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(orva::test::hklmText(kSvc + kAcceptor, "ImagePath"), "<no key>");
  // The failure was shown with the error's text.
  ASSERT_FALSE(gBoxes.empty());
  // Two messages are nested: 17142 takes the code and, as its second insert, the text of 17064 +
  // 17 = 17081, which brings its own line end.
  EXPECT_EQ(gBoxes.back().text,
            "VQS7142E Creating the service failed (17): VQS7081E The service utility reported error 17.\n\n");
}

TEST_F(Installer, UpdateSetsTheAccountInItsForms) {
  struct Case {
    const char* account;
    const char* domain;
    const char* expected;
  };
  // The rows follow the branches of accountFor: no account, the system account by name, a bare
  // name with a domain, a bare name without one, and a name that already carries its domain.
  const Case cases[] = {
      {"", "corp", "LocalSystem"},
      {"LocalSystem", "corp", "LocalSystem"},
      {"svc", "corp", "CORP\\svc"},
      {"svc", "", ".\\svc"},
      {"OTHER\\svc", "corp", "OTHER\\svc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    // Set before the installer opens its session, so that accountFor finds this domain in the
    // environment record.
    hostBxmutilSetDomain(c.domain);
    DcgServiceInstaller in;
    DcgServiceRecord rec;
    rec.setText(0, "Sched");
    in.cgRemove("Sched");  // the case before left it installed
    ASSERT_EQ(in.cgPrepareTarget(&rec), 1);
    ASSERT_EQ(installKind(in, "Sched", CG_KIND_SCHEDULER, rec), 1);
    rec.setText(13, c.account);
    // Properties 13 and 14 are set after the install, so the service starts out without them and
    // the update is what changes its account.
    rec.setText(14, "acctpw");
    gBoxes.clear();
    in.cgSetServiceValues("Sched", CG_KIND_SCHEDULER, CG_MODE_UPDATE, &rec);
    size_t mark = hostBxmutilCalls().size();
    ASSERT_EQ(in.cgUpdate("Sched", CG_KIND_SCHEDULER, &rec), 1);
    Calls calls = callsSince(mark);
    // The account call (47) has to come before the update (20). The mark is taken after the values
    // were stored, so those calls are not in this list.
    ASSERT_EQ(ordinals(calls), (std::vector<int>{47, 20}));
    EXPECT_EQ(calls[0].args, (Args{hostComputerName(), "env", c.expected, "(secret)", "ptr", "ptr"}));
    EXPECT_EQ(calls[1].args, (Args{"0", "ptr"}));
    EXPECT_EQ(orva::test::hklmText(kSvc + "Sched", "ObjectName"), c.expected);
    ASSERT_EQ(gBoxes.size(), 1u);
    EXPECT_EQ(gBoxes[0].msgNum, 7419);
    EXPECT_EQ(gBoxes[0].text, "VQS7419I The service account has been changed.\n");
  }
}

TEST_F(Installer, UpdateWithoutAnAccountChangeAndAFailedChange) {
  DcgServiceInstaller in;
  DcgServiceRecord rec;
  ASSERT_EQ(installKind(in, "Sched", CG_KIND_SCHEDULER, rec), 1);
  rec.setText(11, "new.log");
  in.cgSetServiceValues("Sched", CG_KIND_SCHEDULER, CG_MODE_UPDATE, &rec);
  size_t mark = hostBxmutilCalls().size();
  ASSERT_EQ(in.cgUpdate("Sched", CG_KIND_SCHEDULER, &rec), 1);
  // Property 11 is not an account setting, so the account call is skipped and no box appears.
  EXPECT_EQ(ordinals(callsSince(mark)), (std::vector<int>{20}));
  EXPECT_EQ(orva::test::hklmText(kSvc + "Sched\\Parameters", "21"), "new.log");

  // The password alone marks the account as changed, so the account step runs even though no
  // account name is given.
  rec.setText(14, "only the password");
  hostFaultSet("bxmutil#47", 5, 1);
  mark = hostBxmutilCalls().size();
  EXPECT_EQ(in.cgUpdate("Sched", CG_KIND_SCHEDULER, &rec), 0);
  // The update call (20) must be missing: a failed account change ends cgUpdate before the other
  // settings are applied.
  EXPECT_EQ(ordinals(callsSince(mark)), (std::vector<int>{47}));
  ASSERT_EQ(gBoxes.size(), 1u);
  EXPECT_EQ(gBoxes[0].msgNum, 7420);
  EXPECT_EQ(gBoxes[0].kind, CG_BOX_ERROR);

  // A failed update is the installer's failure.
  rec.changedMask = 0;
  // With the changed mask cleared the account step is skipped, so this fault in the update call
  // itself is reached.
  hostFaultSet("bxmutil#20", 36, 1);
  EXPECT_EQ(in.cgUpdate("Sched", CG_KIND_SCHEDULER, &rec), 0);
}

TEST_F(Installer, APasswordChangeKeepsTheQueriedAccountsDomain) {
  hostBxmutilSetDomain("corp");
  DcgServiceInstaller in;
  DcgServiceRecord rec;
  // The account's domain differs from the machine's "corp", so the two possible sources of a
  // domain can be told apart below.
  rec.setText(13, "OTHER\\usr");
  ASSERT_EQ(installKind(in, "Sched", CG_KIND_SCHEDULER, rec), 1);
  DcgServiceRecord got;
  ASSERT_EQ(in.cgQueryService("Sched", nullptr), 1);
  in.cgReadValues(CG_MODE_UPDATE, &got);
  // The query hands out only the bare name, so the domain has to come from what the installer
  // remembered.
  EXPECT_STREQ(got.property[13].text(), "usr");
  // Reading the values marked them as changed. Clearing the mask leaves the password set next as
  // the only change, which accountFor needs to see before it reuses the queried account.
  got.changedMask = 0;
  got.setText(14, "newpw");
  in.cgSetServiceValues("Sched", CG_KIND_SCHEDULER, CG_MODE_UPDATE, &got);
  size_t mark = hostBxmutilCalls().size();
  ASSERT_EQ(in.cgUpdate("Sched", CG_KIND_SCHEDULER, &got), 1);
  EXPECT_EQ(callsSince(mark)[0].args[2], "OTHER\\usr");
  // A name the user typed gets this machine's domain.
  got.setText(13, "usr2");
  ASSERT_EQ(in.cgUpdate("Sched", CG_KIND_SCHEDULER, &got), 1);
  EXPECT_EQ(orva::test::hklmText(kSvc + "Sched", "ObjectName"), "CORP\\usr2");
}

TEST_F(Installer, RemoveStopsOnlyWhenTheLibrarySaysSo) {
  DcgServiceInstaller in;
  DcgServiceRecord rec;
  ASSERT_EQ(installKind(in, "Idle", CG_KIND_SCHEDULER, rec), 1);
  size_t mark = hostBxmutilCalls().size();
  ASSERT_EQ(in.cgRemove("Idle"), 1);
  Calls c = callsSince(mark);
  // The service was never started, so the check (46) is followed directly by the removal (41).
  EXPECT_EQ(ordinals(c), (std::vector<int>{46, 41}));
  EXPECT_EQ(c[0].args, (Args{hostComputerName(), "Idle", "ptr", "ptr"}));
  EXPECT_EQ(in.cgRemove("Idle"), 0);  // gone

  std::string prog = ORVA_TEST_SVCPROG;
  // Maps the directory of the helper program to drive P: so that it can be named by a Windows
  // path. A build path "/a/b/prog" becomes "P:\prog.exe".
  ASSERT_TRUE(hostMapDrive('P', prog.substr(0, prog.rfind('/'))));
  hostBxmutilSetProgram(0, ("P:\\" + prog.substr(prog.rfind('/') + 1) + ".exe").c_str());
  ASSERT_EQ(installKind(in, "Busy", CG_KIND_SCHEDULER, rec), 1);
  // Noted before the start, so TearDown stops the service if an assertion below ends the test
  // early.
  running_.push_back("Busy");
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE h = OpenServiceA(m, "Busy", SERVICE_ALL_ACCESS);
  ASSERT_TRUE(StartServiceA(h, 0, nullptr));
  CloseServiceHandle(h);
  CloseServiceHandle(m);
  // A start request returns before the service reports that it is running, so the state is polled
  // for up to ten seconds. The assertion after the loop catches a timeout.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (hostServiceStatus("Busy").state != SERVICE_RUNNING && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(hostServiceStatus("Busy").state, (unsigned)SERVICE_RUNNING);
  mark = hostBxmutilCalls().size();
  ASSERT_EQ(in.cgRemove("Busy"), 1);
  c = callsSince(mark);
  // For a running service the stop (45) must fall between the check and the removal.
  EXPECT_EQ(ordinals(c), (std::vector<int>{46, 45, 41}));
  EXPECT_EQ(c[1].args, (Args{hostComputerName(), "Busy", "ptr", "ptr", "ptr"}));
  EXPECT_EQ(hostServiceStatus("Busy").state, (unsigned)SERVICE_STOPPED);
  EXPECT_EQ(orva::test::hklmText(kSvc + "Busy", "ImagePath"), "<no key>");
}

TEST_F(Installer, QueryStoresStartTypeNameAndTheBareAccount) {
  DcgServiceInstaller in;
  DcgServiceRecord rec;
  rec.setText(7, "YES");
  rec.setText(13, "DOMAIN\\user");
  rec.setText(11, "sched.log");
  hostBxmutilSetProgram(0, "C:\\Program Files\\ORVA\\baclient\\nightkeep.exe");
  ASSERT_EQ(installKind(in, "Sched", CG_KIND_SCHEDULER, rec), 1);
  size_t mark = hostBxmutilCalls().size();
  ASSERT_EQ(in.cgQueryService("Sched", "ignored"), 1);
  Calls c = callsSince(mark);
  // Opening (24) and querying (43) come first, then values 12 and 0, the load of the stored
  // settings (21), and last the bare account as value 23, so that the load cannot overwrite it.
  EXPECT_EQ(ordinals(c), (std::vector<int>{24, 43, 105, 105, 21, 105}));
  EXPECT_EQ(c[0].args[0], "Sched");
  EXPECT_EQ(c[1].args[0], hostComputerName());
  EXPECT_EQ(c[1].args[1], "Sched");
  EXPECT_EQ(c[2].args, (Args{"12", "YES"}));
  EXPECT_EQ(c[3].args, (Args{"0", "Sched"}));
  EXPECT_EQ(c[4].args[0], "1");
  EXPECT_EQ(c[5].args, (Args{"23", "user"}));
  // Offset 255 is the path field. The program was installed with its file name, and the query has
  // cut that off.
  EXPECT_STREQ(reinterpret_cast<char*>(in.environment) + 255, "C:\\Program Files\\ORVA\\baclient");

  // Demand start reads as NO; an unknown service fails at the first call.
  DcgServiceRecord r2;
  r2.setText(7, "NO");
  ASSERT_EQ(in.cgPrepareTarget(&r2), 1);  // a fresh value set, as for every new service
  ASSERT_EQ(installKind(in, "Manual", CG_KIND_SCHEDULER, r2), 1);
  ASSERT_EQ(in.cgQueryService("Manual", nullptr), 1);
  EXPECT_EQ(hostBxmutilValues()[12], "NO");
  // A service installed without an account runs as LocalSystem. There is no backslash in that
  // name, so it is kept whole.
  EXPECT_EQ(hostBxmutilValues()[23], "LocalSystem");
  mark = hostBxmutilCalls().size();
  EXPECT_EQ(in.cgQueryService("Nobody", nullptr), 0);
  EXPECT_EQ(ordinals(callsSince(mark)), (std::vector<int>{24}));
  // Fails the second call of the query. The log must end at 43, with no value stored and no
  // settings loaded.
  hostFaultSet("bxmutil#43", 2, 1);
  mark = hostBxmutilCalls().size();
  EXPECT_EQ(in.cgQueryService("Sched", nullptr), 0);
  EXPECT_EQ(ordinals(callsSince(mark)), (std::vector<int>{24, 43}));
}

TEST_F(Installer, ReadValuesKeepsWhatTheLibraryLacks) {
  DcgServiceInstaller in;
  // Binds ordinal 105 directly, so values can be placed in the library's set without going through
  // the installer.
  BXMU_SET_VALUE_FN set = reinterpret_cast<BXMU_SET_VALUE_FN>(
      GetProcAddress(LoadLibraryA("bxmutil.dll"), MAKEINTRESOURCEA(105)));
  ASSERT_NE(set, nullptr);
  set(2, "C:\\opt\\bxm.opt");
  set(31, "1581");
  DcgServiceRecord rec;
  rec.setText(4, "OLDNODE");  // held, and the library has no value 4
  size_t mark = hostBxmutilCalls().size();
  in.cgReadValues(CG_MODE_INSTALL, &rec);
  Calls c = callsSince(mark);
  // Property 4 was skipped: 101 for id 4 and no 106 for it.
  std::vector<int> read;
  for (auto& x : c)
    if (x.ordinal == 106) read.push_back(std::stoi(x.args[0]));
  std::vector<int> expected = {0, 1, 2, 3, 5, 7, 12, 18, 19, 20, 21, 22, 23, 24, 28, 29, 30, 31, 33};
  // Value 4 is the only one skipped. The other missing values are still read, because the record
  // did not hold those properties.
  EXPECT_EQ(read, expected);
  // The library is asked about each of the 20 properties, 0 to 19, before the record's own mask is
  // looked at.
  EXPECT_EQ(std::count_if(c.begin(), c.end(), [](const BxmutilCall& x) { return x.ordinal == 101; }), 20);
  // Ordinal 29 fetches the stored node password, which is read in update mode only.
  EXPECT_EQ(std::count_if(c.begin(), c.end(), [](const BxmutilCall& x) { return x.ordinal == 29; }), 0);
  EXPECT_STREQ(rec.property[4].text(), "OLDNODE");
  EXPECT_STREQ(rec.property[2].text(), "C:\\opt\\bxm.opt");
  EXPECT_STREQ(rec.property[18].text(), "1581");
  // A property the record lacked is now present, empty.
  EXPECT_TRUE(rec.presentMask & (1u << 11));
  EXPECT_STREQ(rec.property[11].text(), "");
  // Property 20 lies past the last one that cgReadValues goes through, so it stays absent.
  EXPECT_FALSE(rec.presentMask & (1u << 20));
}

TEST_F(Installer, UpdateModeReadsTheStoredNodePassword) {
  DcgServiceInstaller in;
  DcgServiceRecord rec;
  rec.setText(4, "NODE7");
  rec.setText(5, "n0depw");
  ASSERT_EQ(installKind(in, "Sched", CG_KIND_SCHEDULER, rec), 1);
  ASSERT_EQ(in.cgQueryService("Sched", nullptr), 1);
  DcgServiceRecord got;
  size_t mark = hostBxmutilCalls().size();
  in.cgReadValues(CG_MODE_UPDATE, &got);
  // The stored password is fetched after all the values, so it replaces the text that value 5 gave
  // for property 5.
  EXPECT_EQ(callsSince(mark).back().ordinal, 29);
  EXPECT_STREQ(got.property[4].text(), "NODE7");
  EXPECT_STREQ(got.property[5].text(), "n0depw");
  // The password goes into two fields of 80 bytes, one directly after the other: 3325 + 80 is
  // 3405.
  EXPECT_STREQ(reinterpret_cast<char*>(in.environment) + 3325, "n0depw");
  EXPECT_STREQ(reinterpret_cast<char*>(in.environment) + 3405, "n0depw");
  // No stored password: property 5 is what the value set gave (nothing).
  ASSERT_TRUE(hostBxmutilSetNodePassword("NODE7", ""));
  DcgServiceRecord none;
  // Starts a fresh value set, so the password left there by the install above cannot reach this
  // record.
  ASSERT_EQ(in.cgPrepareTarget(&none), 1);
  ASSERT_EQ(in.cgQueryService("Sched", nullptr), 1);
  in.cgReadValues(CG_MODE_UPDATE, &none);
  EXPECT_STREQ(none.property[5].text(), "");
}

TEST_F(Installer, ListServicesFiltersByTypeMask) {
  DcgServiceInstaller in;
  DcgServiceRecord rec;
  ASSERT_EQ(installKind(in, "S1", CG_KIND_SCHEDULER, rec), 1);
  ASSERT_EQ(installKind(in, kAcceptor, CG_KIND_ACCEPTOR, rec), 1);
  ASSERT_EQ(installKind(in, kAgent, CG_KIND_AGENT, rec), 1);
  ASSERT_EQ(installKind(in, "S2", CG_KIND_SCHEDULER, rec), 1);
  struct Case {
    int mask;
    std::vector<std::string> names;
  };
  const Case cases[] = {{1, {"S1", "S2"}}, {2, {kAcceptor}}, {4, {kAgent}}, {6, {kAcceptor, kAgent}}, {0, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    DFccString* names = nullptr;
    int count = -1;
    size_t mark = hostBxmutilCalls().size();
    in.cgListServices(&names, &count, c.mask);
    Calls calls = callsSince(mark);
    // The library is asked exactly once for every mask, even 0, because the filtering is done
    // afterwards in the installer.
    ASSERT_EQ(ordinals(calls), (std::vector<int>{17}));
    EXPECT_EQ(calls[0].args[0], "20");  // target word 8
    std::vector<std::string> got;
    for (int i = 0; i < count; ++i) got.push_back(names[i].text());
    // Sorted because the order in which the library lists services is not part of what is tested.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.names);
    // The array is null exactly when nothing matched, and delete[] on null does nothing.
    EXPECT_EQ(names == nullptr, c.names.empty());
    delete[] names;
  }
}

TEST_F(Installer, ListServicesNeverPassesTwentyEntries) {
  DcgServiceInstaller in;
  DcgServiceRecord rec;
  // Installs three services more than the entry array can hold, so the count must come back as 20.
  for (int i = 0; i < 23; ++i) ASSERT_EQ(installKind(in, ("S" + std::to_string(i)).c_str(), CG_KIND_SCHEDULER, rec), 1);
  DFccString* names = nullptr;
  int count = 0;
  in.cgListServices(&names, &count, 1);
  EXPECT_EQ(count, 20);
  ASSERT_NE(names, nullptr);
  delete[] names;
}

TEST_F(Installer, PrepareTargetAndTheClusterCheck) {
  DcgServiceInstaller in;
  DcgServiceRecord rec;
  rec.setText(21, "NO");
  rec.setText(6, "FARAWAY");
  size_t mark = hostBxmutilCalls().size();
  ASSERT_EQ(in.cgPrepareTarget(&rec), 1);
  Calls c = callsSince(mark);
  // The machine name (105) lies between the reset and the open: earlier it would be discarded,
  // later the open would not use it.
  EXPECT_EQ(ordinals(c), (std::vector<int>{107, 105, 18}));
  EXPECT_EQ(c[1].args, (Args{"7", "FARAWAY"}));
  // Opening the session has carried the target's machine name into the environment record, where
  // every per-service call reads it.
  EXPECT_STREQ(reinterpret_cast<char*>(in.environment) + 3485, "FARAWAY");
  DcgServiceRecord here;  // property 21 absent: this machine
  ASSERT_EQ(in.cgPrepareTarget(&here), 1);
  uint32_t local;
  memcpy(&local, in.target, 4);
  EXPECT_EQ(local, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in.environment) + 3485), hostComputerName());
  hostFaultSet("bxmutil#18", 3, 1);
  EXPECT_EQ(in.cgPrepareTarget(&here), 0);

  // The records from the constructor are still set after the failed open, so this call reaches the
  // library and gets a real "not installed".
  EXPECT_EQ(in.cgClusterServiceInstalled(), 0);
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  // The service is created as "ClusSvc" and looked up as "clussvc"; Windows compares service names
  // without regard to case.
  SC_HANDLE h = CreateServiceA(m, "ClusSvc", "Cluster Service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, 2, 1,
                               "C:\\clus.exe", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  CloseServiceHandle(h);
  CloseServiceHandle(m);
  mark = hostBxmutilCalls().size();
  EXPECT_EQ(in.cgClusterServiceInstalled(), 1);
  c = callsSince(mark);
  ASSERT_EQ(ordinals(c), (std::vector<int>{48}));
  EXPECT_EQ(c[0].args[0], hostComputerName());
  EXPECT_EQ(c[0].args[1], "clussvc");
}

TEST_F(Installer, ProgressTextsAndWhenTheyAreShown) {
  struct Case {
    int type, level;
    // A row may give fewer than five numbers; the remaining ones are zero.
    uint32_t p[5];
    const char* text;  // shown at levels 1 and 2
  };
  const Case cases[] = {
      {0, 1, {3}, "VQS7115I Installation step 3.\n"},
      {1, 2, {1, 2, 3}, "VQS7114I Installation step 1.\nVQS7114I Installation step 2.\nVQS7114I Installation step 3.\n"},
      {2, 1, {}, "VQS7116I Preparing the installation.\n"},
      {3, 2, {4, 5}, "VQS7118I Checking component 4.\n"},
      {4, 1, {6}, "VQS7119I Installing component 6.\n"},
      {7, 1, {9}, "VQS7120I Setting up the service:\nVQS7121I   property 9\n"},
      {8, 1, {1}, "VQS7122I Starting service 1.\n"},
      {9, 1, {2}, "VQS7123I Stopping service 2.\n"},
      {10, 1, {5}, "VQS7124I Removing the service...\n"},
      {11, 1, {5}, "VQS7124I Removing the serviceVQS7125I  5...\n"},
      {12, 1, {43}, "VQS7126I The service is already installed.\n"},
      {12, 1, {36}, "VQS7127E The service could not be installed: VQS7100E The service utility reported error 36.\n\n"},
      {13, 2, {1, 2, 3, 4, 5},
       "\n\nInstalling QVT Client Service:\n\nVQS7128I   Name:       1\nVQS7129I   Machine:    2\n"
       "VQS7130I   Options:    3\nVQS7131I   Account:    4\nVQS7132I   Start type: 5\n"},
      {14, 1, {}, "VQS7133I Registering the service.\n"},
      {15, 1, {47}, "VQS7134E Error 47: VQS7095E The service utility reported error 31 or 47.\n\n"
                    "VQS7135I The installation step failed.\n"},
      {16, 1, {8}, "VQS7136I Updating service 8.\n"},
      {17, 1, {1, 2, 3}, "VQS7137I Setting value 1 of 2 to 3.\n"},
      {18, 1, {}, "VQS7138I Reading the service settings.\n"},
      {19, 1, {4}, "VQS7139I Writing setting 4.\n"},
      {20, 1, {1, 2, 3}, "VQS7140I Copying 1 to 2...\n\n"},
      {21, 1, {1, 2, 3}, "VQS7140I Copying 1 to 2VQS7141I  (3)...\n\n"},
      {22, 1, {33}, "VQS7142E Creating the service failed (33): VQS7113E The service utility reported an unknown error.\n\n"},
      {25, 1, {0}, "VQS7145E Changing the service failed (0): VQS7064E The service utility reported no error.\n\n"},
      {28, 1, {45}, "VQS7148E Removing the service failed (45): VQS7108E The service utility reported error 45 or 46.\n\n"},
      {30, 1, {51}, "VQS7150E Starting the service failed (51): VQS7112E The service utility reported error 51.\n\n"},
      {23, 1, {7}, "VQS7143I Created the service 7.\n"},
      {29, 1, {7}, "VQS7149I Removed the service 7.\n"},
      {24, 1, {}, "VQS7144I Service created.\n"},
      {26, 1, {}, "VQS7146I Service changed.\n"},
      {27, 1, {}, "VQS7147I Service removed.\n"},
      {5, 1, {}, "VQS7151I Installation progress.\n"},
      {31, 2, {}, "VQS7151I Installation progress.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    gBoxes.clear();
    // Called directly, without an installer: the routine needs only the message catalogue, not a
    // library session.
    cgInstallProgress(c.type, c.level, c.p[0], c.p[1], c.p[2], c.p[3], c.p[4]);
    ASSERT_EQ(gBoxes.size(), 1u);
    EXPECT_EQ(gBoxes[0].text, c.text);
    EXPECT_EQ(gBoxes[0].kind, CG_BOX_INFO);
    // The same report at level 0 or 3 shows nothing.
    gBoxes.clear();
    // Levels on both sides of the shown range are tried, since only 1 and 2 may open a box.
    cgInstallProgress(c.type, 0, c.p[0], c.p[1], c.p[2], c.p[3], c.p[4]);
    cgInstallProgress(c.type, 3, c.p[0], c.p[1], c.p[2], c.p[3], c.p[4]);
    EXPECT_TRUE(gBoxes.empty());
  }
}

TEST_F(Installer, ReportsFromTheLibraryReachTheUserOnlyAtLevelsOneAndTwo) {
  DcgServiceInstaller in;
  DcgServiceRecord rec;
  for (int level : {0, 1, 2, 3}) {
    BxmutilReport r;
    r.type = 0;
    r.level = level;
    // The first insert repeats the level, so the box texts tell which of the four queued reports
    // were shown.
    r.p[0] = (uint32_t)level;
    hostBxmutilQueueReport(19, r);
  }
  ASSERT_EQ(installKind(in, "Sched", CG_KIND_SCHEDULER, rec), 1);
  ASSERT_EQ(gBoxes.size(), 2u);
  EXPECT_EQ(gBoxes[0].text, "VQS7115I Installation step 1.\n");
  EXPECT_EQ(gBoxes[1].text, "VQS7115I Installation step 2.\n");
}

TEST_F(Installer, ErrorCodesToMessages) {
  struct Case {
    int code;
    unsigned msg;
  };
  // The rows cover both ends of the range 0 to 30 and of 39 to 44, the codes that share a message
  // (31 with 47, 45 with 46), and codes with no message of their own: 33, 52, 1000 and -1.
  const Case cases[] = {{0, 17064},   {1, 17065},   {17, 17081},  {30, 17094},  {31, 17095},  {47, 17095},
                        {32, 17096},  {33, 17113},  {34, 17097},  {35, 17098},  {36, 17100},  {37, 17101},
                        {38, 17099},  {39, 17102},  {42, 17105},  {44, 17107},  {45, 17108},  {46, 17108},
                        {48, 17109},  {49, 17110},  {50, 17111},  {51, 17112},  {52, 17113},  {1000, 17113},
                        {-1, 17113}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    char want[NL_OUTBUF_SIZE];
    nlGetMsg(c.msg, want);
    // Without this check two empty texts would compare as equal and a missing message would go
    // unnoticed.
    ASSERT_NE(want[0], 0);
    EXPECT_STREQ(cgUtilErrorText(c.code), want);
  }
  EXPECT_STREQ(cgUtilErrorText(47), "VQS7095E The service utility reported error 31 or 47.\n");
  // One static buffer: the next call overwrites the text.
  const char* first = cgUtilErrorText(1);
  const char* second = cgUtilErrorText(33);
  // Both pointers name the same buffer, so the first now reads as the message for 33. Code that
  // needs a text beyond the next call has to copy it, as ErrText does.
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, "VQS7113E The service utility reported an unknown error.\n");
}

}  // namespace
