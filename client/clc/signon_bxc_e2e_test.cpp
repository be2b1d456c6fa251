// A user signing on through the bxc program against the test backup server:
// PASSWORDACCESS PROMPT and GENERATE with the answers typed on standard
// input, expired and changed passwords, refusals, a lost connection.
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include "anchor.h"
#include "bxcmain.h"
#include "bxmservfixture.h"
#include "clchost.h"
#include "clcprog.h"
#include "clctest.h"
#include "engstart.h"
#include "orvawin.h"
#include "thrdmgr.h"

namespace {

const std::string kAsked = "Please enter the password";

int countOf(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

class SignOnBxcE2E : public clctest::ClientHostTest {
 protected:
  void SetUp() override {
    ClientHostTest::SetUp();
    ASSERT_EQ(0, server_.registerNode("NODE1", "secret"));
    std::string error;
    ASSERT_EQ(clctest::startInRange(server_, &error), 0) << error;
  }
  void TearDown() override {
    if (server_.running()) server_.stop();
    ClientHostTest::TearDown();
  }
  void options(const std::string& access, int port = 0, const std::string& address = "127.0.0.1",
               const std::string& node = "NODE1") {
    FILE* f = _fsopen("C:\\work\\bxm.opt", "wb", _SH_DENYNO);
    ASSERT_NE(f, nullptr);
    std::string text = "COMMMETHOD TCPIP\nTCPSERVERADDRESS " + address + "\nTCPPORT " +
                       std::to_string(port ? port : server_.port()) + "\nNODENAME " + node + "\nPASSWORDACCESS " +
                       access + "\n";
    fputs(text.c_str(), f);
    fclose(f);
  }
  void macro(const std::string& text) {
    FILE* f = _fsopen("C:\\work\\m.mac", "wb", _SH_DENYNO);
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  // The program with its answers: the user id prompt (an empty line keeps
  // the node) comes before the password prompt.
  int run(const std::vector<std::string>& args, const std::string& input) {
    out_.clear();
    return clctest::program(args, input, &out_, 60);
  }
  int admin(const std::vector<std::string>& args, const std::string& input = "") {
    std::string out, err;
    int rc = server_.admin(args, input, &out, &err);
    EXPECT_EQ(rc, 0) << err;
    return rc;
  }
  // The server's log once it holds `piece` at least `expect` times (its
  // lines may follow the client's exit), or after 3 seconds.
  int logCount(const std::string& piece, int expect) {
    int n = 0;
    for (int i = 0; i < 300; ++i) {
      n = countOf(server_.log(), piece);
      if (n >= expect) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return n;
  }
  orva::test::BxmServ server_;
  std::string out_;
};

TEST_F(SignOnBxcE2E, GenerateAsksOnceAndSignsOnWithTheStoredPassword) {
  ASSERT_NO_FATAL_FAILURE(options("GENERATE"));
  EXPECT_EQ(run({"query", "session"}, "\nsecret\n"), 0) << out_;
  EXPECT_EQ(countOf(out_, kAsked), 1) << out_;
  EXPECT_NE(out_.find("VQS1360I Server Name: BXMSERV"), std::string::npos) << out_;
  EXPECT_EQ(run({"query", "session"}, ""), 0) << out_;
  EXPECT_EQ(out_.find(kAsked), std::string::npos) << out_;
  EXPECT_NE(out_.find("VQS1366I Node Name: NODE1"), std::string::npos) << out_;
}

// The longest node name signs on and keeps its generated password; one
// character more is refused by the options file before anything is sent.
TEST_F(SignOnBxcE2E, TheLongestNodeNameSignsOnAndKeepsItsPassword) {
  const std::string n64(64, 'N');
  admin({"node", "register", n64}, "pw64\n");
  ASSERT_NO_FATAL_FAILURE(options("GENERATE", 0, "127.0.0.1", n64));
  EXPECT_EQ(run({"query", "session"}, "\npw64\n"), 0) << out_ << server_.log();
  EXPECT_NE(out_.find("VQS1366I Node Name: " + n64 + "\n"), std::string::npos) << out_;
  EXPECT_EQ(run({"query", "session"}, ""), 0) << out_;
  EXPECT_EQ(out_.find(kAsked), std::string::npos) << out_;
  const int connections = countOf(server_.log(), "connection from");
  ASSERT_NO_FATAL_FAILURE(options("GENERATE", 0, "127.0.0.1", n64 + "X"));
  EXPECT_NE(run({"query", "session"}, "\npw64\n"), 0) << out_;
  EXPECT_NE(out_.find("VQS1036E"), std::string::npos) << out_;
  EXPECT_EQ(countOf(server_.log(), "connection from"), connections) << server_.log();
}

// The node and its second identity are one account here (the user id
// prompt answered with an empty line): the expired password is changed
// once, and the change is reported as done.
TEST_F(SignOnBxcE2E, AnExpiredPasswordIsChangedOnceAtThePrompt) {
  ASSERT_NO_FATAL_FAILURE(options("PROMPT"));
  admin({"node", "expire", "NODE1"});
  EXPECT_EQ(run({"query", "session"}, "\nsecret\nnewpw1\nnewpw1\n"), 0) << out_ << server_.log();
  EXPECT_NE(out_.find("VQS1313I"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("VQS1312E"), std::string::npos) << out_;
  EXPECT_NE(out_.find("VQS1360I Server Name: BXMSERV"), std::string::npos) << out_;
  EXPECT_EQ(logCount("password of node 'NODE1' updated", 1), 1) << server_.log();
  EXPECT_EQ(countOf(server_.log(), "authentication of 'NODE1' failed"), 0) << server_.log();
  EXPECT_EQ(run({"query", "session"}, "\nnewpw1\n"), 0) << out_;
  EXPECT_EQ(run({"query", "session"}, "\nsecret\n"), 137) << out_;
}

// SET PASSWORD as the first command and after a sign-on in the same run.
TEST_F(SignOnBxcE2E, SetPasswordChangesThePasswordOnce) {
  ASSERT_NO_FATAL_FAILURE(options("PROMPT"));
  EXPECT_EQ(run({"set", "password", "secret", "second"}, ""), 0) << out_ << server_.log();
  EXPECT_NE(out_.find("VQS1313I"), std::string::npos) << out_;
  EXPECT_EQ(logCount("password of node 'NODE1' updated", 1), 1) << server_.log();

  ASSERT_NO_FATAL_FAILURE(macro("query session\nset password second third\nquery session\n"));
  EXPECT_EQ(run({"macro", "C:\\work\\m.mac"}, "\nsecond\n"), 0) << out_ << server_.log();
  EXPECT_EQ(countOf(out_, "VQS1313I"), 1) << out_;
  EXPECT_EQ(out_.find("VQS1312E"), std::string::npos) << out_;
  EXPECT_EQ(countOf(out_, kAsked), 1) << out_;  // the new password is kept for the next command
  EXPECT_EQ(logCount("password of node 'NODE1' updated", 2), 2) << server_.log();
  EXPECT_EQ(countOf(server_.log(), "authentication of 'NODE1' failed"), 0) << server_.log();
  EXPECT_EQ(run({"query", "session"}, "\nthird\n"), 0) << out_;
}

// With authentication off the change still needs the old password, and
// the user is told that authentication is off.
TEST_F(SignOnBxcE2E, SetPasswordWithAuthenticationOff) {
  admin({"set", "authentication", "off"});
  ASSERT_NO_FATAL_FAILURE(options("PROMPT"));
  EXPECT_EQ(run({"set", "password", "wrong", "second"}, ""), 137) << out_ << server_.log();
  EXPECT_NE(out_.find("VQS1312E"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("VQS1313I"), std::string::npos) << out_;
  EXPECT_EQ(run({"set", "password", "secret", "second"}, ""), 0) << out_ << server_.log();
  EXPECT_NE(out_.find("VQS1313I"), std::string::npos) << out_;
  EXPECT_NE(out_.find("VQS1144I"), std::string::npos) << out_;
  admin({"set", "authentication", "on"});
  EXPECT_EQ(run({"query", "session"}, "\nsecond\n"), 0) << out_;
}

// A new password longer than the server keeps is refused before anything
// is sent; the user is told the change failed.
TEST_F(SignOnBxcE2E, SetPasswordRefusesAnOverlongPassword) {
  ASSERT_NO_FATAL_FAILURE(options("PROMPT"));
  EXPECT_EQ(run({"set", "password", "secret", std::string(65, 'x')}, ""), 113) << out_;
  EXPECT_NE(out_.find("VQS1312E"), std::string::npos) << out_;
  EXPECT_EQ(countOf(server_.log(), "connection from"), 0) << server_.log();
  // 64 characters are the longest password, and can be typed at the prompt.
  const std::string p64(64, 'q');
  EXPECT_EQ(run({"set", "password", "secret", p64}, ""), 0) << out_;
  EXPECT_EQ(run({"query", "session"}, "\n" + p64 + "\n"), 0) << out_;
}

struct Refusal {
  const char* name;
  std::vector<std::vector<std::string>> admin;  // server commands first
  const char* input;
  int rc;
  const char* shown;
  int failedAuthentications;  // the server's count for the node
};

TEST_F(SignOnBxcE2E, RefusedSignOnsEndWithTheirCodeAndAreTried) {
  const std::vector<Refusal> cases = {
      {"wrong password, asked once", {}, "\nwrong\n", 137, "VQS1025E", 1},
      {"empty password", {}, "\n\n", 137, "VQS1051E", 0},
      {"locked node", {{"node", "lock", "NODE1"}}, "\nsecret\n", 71, "VQS1370E", 0},
      {"authentication off asks nothing", {{"node", "unlock", "NODE1"}, {"set", "authentication", "off"}}, "", 0, "VQS1360I", 0},
  };
  ASSERT_NO_FATAL_FAILURE(options("PROMPT"));
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& a : c.admin) admin(a);
    const int before = countOf(server_.log(), "authentication of 'NODE1' failed");
    EXPECT_EQ(run({"query", "session"}, c.input), c.rc) << out_ << server_.log();
    EXPECT_NE(out_.find(c.shown), std::string::npos) << out_;
    EXPECT_EQ(logCount("authentication of 'NODE1' failed", before + c.failedAuthentications) - before,
              c.failedAuthentications)
        << server_.log();
    if (c.rc != 0) {
      EXPECT_EQ(out_.find("VQS1370I"), std::string::npos) << out_;  // no session shown
    }
  }
  EXPECT_EQ(run({"query", "session"}, ""), 0) << out_;
  EXPECT_EQ(out_.find(kAsked), std::string::npos) << out_;
}

// In LOOP mode the prompts take their answers from the same redirected
// input as the commands: a wrong password is asked again (up to three
// attempts), and no answer is run, or logged, as a command.
TEST_F(SignOnBxcE2E, LoopModePromptsTakeTheirAnswersFromTheInput) {
  ASSERT_NO_FATAL_FAILURE(options("PROMPT"));
  EXPECT_EQ(run({}, "query session\n\nwrong1\nsecret\nquery session\nquit\n"), 0) << out_;
  EXPECT_EQ(countOf(out_, kAsked), 2) << out_;
  EXPECT_EQ(countOf(out_, "VQS1051E"), 1) << out_;
  EXPECT_EQ(countOf(out_, "VQS1370I"), 2) << out_;
  EXPECT_EQ(out_.find("wrong1"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("VQS1141E"), std::string::npos) << out_;  // no unknown command
  EXPECT_EQ(logCount("authentication of 'NODE1' failed", 1), 1) << server_.log();
  FILE* f = _fsopen("C:\\work\\bxmerror.log", "rb", _SH_DENYNO);
  std::string log;
  if (f) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) log.append(buf, n);
    fclose(f);
  }
  EXPECT_EQ(log.find("wrong1"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

// The server drops the connection in the middle of the sign-on or of the
// first queries: the command fails with a communication error, promptly.
TEST_F(SignOnBxcE2E, AConnectionDroppedMidVerbFailsTheCommand) {
  ASSERT_NO_FATAL_FAILURE(options("PROMPT"));
  for (const char* verb : {"Identify", "SignOnAuthEx", "OptQry", "PSQry"}) {
    SCOPED_TRACE(verb);
    admin({"fault", "drop-after", "--verb", verb, "--times", "1"});
    const auto start = std::chrono::steady_clock::now();
    const int rc = run({"query", "session"}, "\nsecret\n");
    EXPECT_NE(rc, 0) << out_;
    EXPECT_NE(rc, -100) << "no end within the deadline";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_NE(out_.find("VQS1017E"), std::string::npos) << out_;
    EXPECT_EQ(out_.find("VQS1370I"), std::string::npos) << out_;
  }
  // Nothing is left behind: the next run signs on.
  EXPECT_EQ(run({"query", "session"}, "\nsecret\n"), 0) << out_;
}

// A session lost between two commands is signed on again by the next one,
// with the password it already has.
TEST_F(SignOnBxcE2E, ALostSessionIsSignedOnAgainWithoutAsking) {
  ASSERT_NO_FATAL_FAILURE(options("PROMPT"));
  admin({"fault", "drop-after", "--verb", "Ping", "--times", "1"});
  ASSERT_NO_FATAL_FAILURE(macro("query session\nquery session\n"));
  EXPECT_EQ(run({"macro", "C:\\work\\m.mac"}, "\nsecret\n"), 0) << out_ << server_.log();
  EXPECT_EQ(countOf(out_, kAsked), 1) << out_;
  EXPECT_EQ(countOf(out_, "VQS1370I"), 2) << out_;
  EXPECT_EQ(logCount("node 'NODE1' signed on", 2), 2) << server_.log();
}

// Nothing listens at the port, or the address does not resolve: the
// communication error says which, at once, and nothing is asked.
TEST_F(SignOnBxcE2E, AnUnreachableServerFailsPromptly) {
  const int port = server_.port();
  ASSERT_EQ(server_.stop(), 0);
  struct Case {
    const char* address;
    const char* shown;
  };
  for (const Case& c : {Case{"127.0.0.1", "VQS1017E"}, Case{"nosuchhost.invalid", "VQS1033E"}}) {
    SCOPED_TRACE(c.address);
    ASSERT_NO_FATAL_FAILURE(options("PROMPT", port, c.address));
    const auto start = std::chrono::steady_clock::now();
    const int rc = run({"query", "session"}, "\nsecret\n");
    EXPECT_NE(rc, 0) << out_;
    EXPECT_NE(rc, -100) << "no end within the deadline";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
    EXPECT_NE(out_.find(c.shown), std::string::npos) << out_;
    EXPECT_EQ(out_.find("Please enter"), std::string::npos) << out_;
  }
}

// An unknown node registers itself when the server lets it; with GENERATE
// the password is kept and the next run asks nothing.
TEST_F(SignOnBxcE2E, AnUnknownNodeRegistersAndKeepsItsPassword) {
  admin({"set", "registration", "open"});
  ASSERT_NO_FATAL_FAILURE(options("GENERATE", 0, "127.0.0.1", "NEWBIE"));
  EXPECT_EQ(run({"query", "session"}, "npw\nnpw\nJo at 123\n"), 0) << out_ << server_.log();
  EXPECT_NE(out_.find("VQS1329I"), std::string::npos) << out_;
  EXPECT_NE(out_.find("VQS1366I Node Name: NEWBIE"), std::string::npos) << out_;
  std::string list, err;
  ASSERT_EQ(server_.admin({"node", "list"}, "", &list, &err), 0) << err;
  EXPECT_NE(list.find("Jo at 123"), std::string::npos) << list;
  EXPECT_EQ(run({"query", "session"}, ""), 0) << out_;
  EXPECT_EQ(out_.find("Please enter"), std::string::npos) << out_;
}

}  // namespace
