// Stand-in peers of the LAN-free proxy's tests: the storage agent on
// "\\.\pipe\lanfree" (Identify, QueryConfig, sign-on with the password
// challenge, transactions) and the verbs the peers answer with, written
// from the verb layouts.
#pragma once
#include <gtest/gtest.h>
#include <future>
#include <mutex>
#include <thread>
#include "des.h"
#include "lanfree.h"
#include "vstest.h"

namespace lftest {

using namespace vstest;
using namespace std::chrono_literals;

// Splits verbs off the front of a stream buffer.
inline std::vector<std::string> takeVerbs(std::string* pending) {
  // Only the bytes of the verbs returned are erased. The start of an unfinished verb stays in the
  // buffer and is completed by the next chunk.
  std::vector<std::string> out = splitVerbs(*pending);
  size_t used = 0;
  for (const std::string& v : out) used += v.size();
  pending->erase(0, used);
  return out;
}

// Reads a text through its two big-endian fields: the offset at o, counted from area, and the
// length at l. With offset 5, length 5 and area 42 it returns bytes 47 to 51. The marker stands in
// for a text beyond the verb, where substr would throw or cut it short. The fields themselves must
// lie inside v.
inline std::string str16(const std::string& v, size_t o, size_t l, size_t area) {
  size_t off = (unsigned char)v[o] << 8 | (unsigned char)v[o + 1];
  size_t len = (unsigned char)v[l] << 8 | (unsigned char)v[l + 1];
  if (area + off + len > v.size()) return "<outside>";
  return v.substr(area + off, len);
}

inline std::string identifyResp() {
  VerbBuilder b(45);
  b.put8(4, 102);
  b.put8(5, 21);
  b.str(13, 15, "");
  b.str(17, 19, "");
  return b.shortv(30);
}
// The body is the vote and a zero reason byte; vote 1 means committed.
inline std::string endTxnAnswer(unsigned vote) { return shortVerb(19, std::string{(char)vote, 0}); }

// Policy-set items: u16 length, u16 code, data.
inline std::string item(unsigned code, const std::string& data) { return be16((unsigned)data.size() + 4) + be16(code) + data; }
// Every item's length includes its own 4 bytes, so "POOL" makes an item of 8, and items nest by
// serving as another's data. The LAN-free flag is item 4120, set alike in both groups of a class:
// 1 for FAST, id 5, and 0 for SLOW, id 6. The routing tests depend on these ids.
inline std::string policyData() {
  auto cls = [](const std::string& name, unsigned id, unsigned lanFree) {
    std::string bg = item(4010, "STANDARD") + item(4020, be32(100 + id)) + item(4030, be16(0)) +
                     item(4100, std::string(1, 1)) + item(4110, "POOL") + item(4120, std::string(1, (char)lanFree));
    std::string ag = item(4010, "STANDARD") + item(4020, be32(200 + id)) + item(4080, be16(0)) +
                     item(4110, "POOL") + item(4120, std::string(1, (char)lanFree));
    return item(3000, item(3010, name) + item(3020, be32(id)) + item(4000, bg) + item(4001, ag));
  };
  return item(2010, "STANDARD") + item(2020, "ACTIVE") + item(2030, std::string("\x07\xD1\x03\x04\x0A\x14\x1E", 7)) +
         item(2040, "SLOW") + item(2050, be32(6)) + item(2060, be32(99)) + item(2070, be16(30)) +
         item(2080, be16(60)) + cls("FAST", 5, 1) + cls("SLOW", 6, 0);
}
inline std::string psQryResp() {
  // The header is 8 bytes, and the length in front counts it while the one behind does not. Both
  // are 16 bits wide, which limits how far policyData() may grow.
  std::string data = policyData();
  return be16((unsigned)(8 + data.size())) + std::string{(char)161, (char)0xA5} + be16(0) + be16((unsigned)data.size()) +
         data;
}

// An insert verb with its copy group (byte 17) and management class (21).
inline std::string backIns(unsigned code, unsigned mc) {
  // The layout stays the same whatever the code, so a test can give a verb that is no insert a
  // class as well.
  VerbBuilder b(30);
  b.put32(17, 7);
  b.put32(21, mc);
  b.put8(25, 0x42);
  return b.shortv(code);
}

// The stand-in storage agent: one pipe instance, connections one after
// another; every verb received is kept, per connection.
class FakeAgent {
 public:
  FakeAgent(u_short serverPort, std::string password, bool authRequired)
      : port_(serverPort), password_(std::move(password)), auth_(authRequired) {
    // The pipe is created before the thread starts, so the proxy can open it as soon as the
    // constructor returns. Only one instance is allowed, so this fails while another agent's pipe
    // exists, which ready() reports.
    pipe_ = CreateNamedPipeA(LF_AGENT_PIPE, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 65536, 65536, 0, nullptr);
    main_ = std::async(std::launch::async, [this] { run(); });
  }
  ~FakeAgent() {
    // Must be set before the wake-up connection, as run() checks it right after ConnectNamedPipe
    // returns. If a client holds the pipe, the open fails and the loop ends with that client's
    // connection.
    stop_ = true;
    // Wakes a ConnectNamedPipe that still waits.
    HANDLE h = CreateFileA(LF_AGENT_PIPE, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (main_.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "the agent did not end";
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  }
  std::vector<std::vector<std::string>> connections() {
    std::lock_guard<std::mutex> g(m_);
    return conns_;
  }
  // Waits until connection n (from 0) has a verb of the code.
  bool waitFor(size_t n, unsigned code, int ms = 3000) {
    for (int i = 0; i < ms / 5; ++i) {
      auto c = connections();
      if (c.size() > n)
        for (const std::string& v : c[n])
          if (codeOf(v) == code) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool ready() const { return pipe_ != INVALID_HANDLE_VALUE; }
  std::atomic<int> authChecked{0};  // 1 proved, 2 refused
  // When false, the agent takes EndTxn without answering, and the client gets no vote.
  bool answerEndTxn = true;
  // Before its EndTxn answer the agent also sends sign-on verbs, which
  // the proxy must keep from the client.
  bool signOnNoise = false;
  // The proof of the second name's block is wrong (the node's is right).
  bool badSecondProof = false;
  // The blocks' lengths in the proxy's first SignOnAuthEx.
  std::atomic<int> blockLengths[2] = {-1, -1};

 private:
  void put(const std::string& bytes) {
    DWORD n = 0;
    WriteFile(pipe_, bytes.data(), (DWORD)bytes.size(), &n, nullptr);
  }
  void run() {
    if (pipe_ == INVALID_HANDLE_VALUE) return;
    while (!stop_) {
      // The result is not needed: the call also reports failure when a client connected before it
      // was made, and that client can be served all the same.
      ConnectNamedPipe(pipe_, nullptr);
      if (stop_) return;
      {
        std::lock_guard<std::mutex> g(m_);
        conns_.emplace_back();
      }
      serve();
      // Frees the single instance for the next client; without it the proxy's sign-on could not
      // connect after its query.
      DisconnectNamedPipe(pipe_);
    }
  }
  void serve() {
    std::string pending;
    char b[65536];
    for (;;) {
      DWORD n = 0;
      // ERROR_MORE_DATA still delivers n bytes, so it does not end the connection.
      if (!ReadFile(pipe_, b, sizeof b, &n, nullptr) && GetLastError() != ERROR_MORE_DATA) return;
      if (n == 0) return;
      pending.append(b, n);
      for (const std::string& v : takeVerbs(&pending)) {
        {
          std::lock_guard<std::mutex> g(m_);
          // Recorded before it is answered, so a test that has seen the answer finds the verb in
          // connections().
          conns_.back().push_back(v);
        }
        if (!answer(v)) return;
      }
    }
  }
  bool answer(const std::string& v) {
    switch (codeOf(v)) {
      case 29: put(identifyResp()); break;
      case 0x9200: {
        VerbBuilder q(41);
        q.put8(12, 1);
        q.str(13, 15, "127.0.0.1");
        q.str(17, 19, std::to_string(port_));
        q.str(21, 23, "AGENT1");
        put(q.ext(0x9300));
        break;
      }
      // SignOff gets no answer; returning false ends serve() and the connection with it.
      case 20: return false;
      case 27: {
        // Verb 31 written out by hand: the 29 here is its length, 4 + 25, not the code of
        // Identify.
        put(std::string(1, 0) + std::string(1, 29) + std::string{31, (char)0xA5} + std::string(25, '\0'));
        VerbBuilder r(18);
        r.put8(15, auth_ ? 1 : 0);
        r.put16(16, 40);
        r.str(4, 6, "AGENTPLAT");
        put(r.shortv(28));
        // Without authentication the result follows at once, and no verb 58 is exchanged.
        if (!auth_) put(authResultEx());
        break;
      }
      case 58: authStep(v); break;
      case 19:
        if (signOnNoise)
          put(shortVerb(17, std::string(8, '\0')) + shortVerb(22, "") + identifyResp() + authResultEx() +
              shortVerb(58, std::string(28, '\0')) + shortVerb(31, std::string(25, '\0')) +
              shortVerb(28, std::string(14, '\0')));
        if (answerEndTxn) put(endTxnAnswer(1));
        break;
      default: break;
    }
    return true;
  }
  std::string authResultEx() {
    std::string body(40, '\0');
    body[14] = body[15] = 1;  // bytes 18 and 19
    return shortVerb(59, body);
  }
  // Both SignOnAuthEx verbs of the proxy: blocks E_K(R1|R2), then E_R1(C).
  void authStep(const std::string& v) {
    desObj* d = new_DesObj();
    unsigned char chain[8];
    // The data begins at byte 32, after 4 header and 28 body bytes. A name that is not challenged
    // has an empty block.
    std::string blocks[2] = {str16(v, 4, 6, 32), str16(v, 8, 10, 32)};
    // Counts over the agent's whole life and not per connection, so one FakeAgent supports one
    // authenticated sign-on.
    if (++authVerbs_ == 1) {
      blockLengths[0] = (int)blocks[0].size();
      blockLengths[1] = (int)blocks[1].size();
      std::string pw = password_;
      // The key comes from the password in capitals, so "secret" and "SECRET" are the same here.
      for (char& c : pw) c = (char)toupper((unsigned char)c);
      unsigned char key[8];
      desKeyFromText(d, pw.data(), pw.size(), key);
      std::string out[2];
      for (int i = 0; i < 2; ++i) {
        if (blocks[i].size() != 16) continue;
        unsigned char blk[16];
        memcpy(blk, blocks[i].data(), 16);
        // Copied afresh for every cipher run, so that none depends on what an earlier one left in
        // the working copy.
        memcpy(chain, lfAuthChain, 8);
        desCipher(d, 0, key, chain, blk, 16, 16);
        // R1 is kept, as it is the key for this reply and for checking the proxy's second verb.
        memcpy(r1_[i], blk, 8);
        // The proof R2, then a challenge of ours.
        unsigned char reply[16];
        memcpy(reply, blk + 8, 8);
        // One flipped bit is enough to spoil the proof while the reply keeps its normal shape.
        if (i == 1 && badSecondProof) reply[0] ^= 1;
        desRandomKey(d, challenge_[i]);
        memcpy(reply + 8, challenge_[i], 8);
        memcpy(chain, lfAuthChain, 8);
        desCipher(d, 1, r1_[i], chain, reply, 16, 16);
        out[i].assign((const char*)reply, 16);
      }
      std::string body(28, '\0');
      body.replace(0, 2, be16(0));
      // The second block's offset is the first one's length: two names give 0/16 and 16/16, and a
      // lone second name 0/0 and 0/16.
      body.replace(2, 2, be16((unsigned)out[0].size()));
      body.replace(4, 2, be16((unsigned)out[0].size()));
      body.replace(6, 2, be16((unsigned)out[1].size()));
      put(shortVerb(58, body + out[0] + out[1]));
    } else {
      // Starts false when both blocks are empty, so a verb that proves nothing is not counted as
      // proved.
      bool ok = !blocks[0].empty() || !blocks[1].empty();
      for (int i = 0; i < 2; ++i) {
        if (blocks[i].empty()) continue;
        unsigned char want[8];
        memcpy(want, challenge_[i], 8);
        memcpy(chain, lfAuthChain, 8);
        // The proxy should have encrypted the challenge under R1, so the agent does the same and
        // compares. The size is checked first, which keeps memcmp inside the block.
        desCipher(d, 1, r1_[i], chain, want, 8, 8);
        ok = ok && blocks[i].size() == 8 && memcmp(want, blocks[i].data(), 8) == 0;
      }
      // The verb sent next is the same in both cases, so tests have to read authChecked for the
      // verdict.
      authChecked = ok ? 1 : 2;
      put(authResultEx());
    }
    delete_DesObj(d);
  }
  u_short port_;
  std::string password_;
  bool auth_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::vector<std::string>> conns_;
  int authVerbs_ = 0;
  // Carried from the first authentication verb to the second. Only the pipe thread touches them,
  // so they need no lock.
  unsigned char r1_[2][8] = {}, challenge_[2][8] = {};
  // Declared last and so destroyed first. A future from std::async waits for its thread, which
  // keeps the other members alive until run() has ended.
  std::future<void> main_;
};

}  // namespace lftest
