// An in-process communication method for tests (method code
// COMM_SCRIPTED): reads return scripted bytes, writes are recorded.  Like
// TCP/IP, written bytes are gathered until a flush or the next read, so a
// test sees each request as one send and can answer it.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include "commobj.h"

struct scriptComm {
  // Bytes the reads return, taken from the front.
  std::string input;
  // Every byte written, in order; the part that was flushed; each flush's
  // bytes (a read flushes first, as the TCP/IP method does).
  std::string written;
  std::string sent;
  std::vector<std::string> sends;
  // Called after each flush with the bytes it sent (may add input: the
  // answer to a request).  Runs without the script's lock.
  std::function<void(scriptComm& script, const std::string& flushed)> onSend;

  // Results to give instead of doing the work (0: do it).
  int openResult = 0;
  int writeResult = 0;
  int flushResult = 0;
  int acceptResult = 0;
  // What a read gets when the input runs short (the connection broke).
  int shortReadResult = -50;
  // A read that finds too little input waits for more (addInput, from
  // another thread) until it comes, the input is ended, or the connection
  // is aborted (-58).
  bool waitForInput = false;
  // How long such a read waits at most; then it gives shortReadResult and
  // says so on standard error (an answer that never came: a request not
  // flushed, or a test that forgot to answer).
  int readTimeoutMs = 10000;
  int readTimeouts = 0;
  // The peer's dotted address (commGetAddress kind 3).
  std::string peerAddress = "127.0.0.1";

  // What happened.
  int opens = 0;
  int closes = 0;
  int aborts = 0;
  int flushes = 0;
  int reads = 0;
  bool aborted = false;
  bool inputEnded = false;

  // Thread-safe helpers for tests.
  void addInput(const std::string& bytes);
  void endInput();
  std::string takeSent();  // the flushed bytes so far, cleared

  // Internal: writes not yet flushed.
  std::string pending;
  std::mutex m;
  std::condition_variable cv;
};

// The script that objects opened or accepted from now on use (null: none;
// their open then fails with -50).
void scriptCommUse(scriptComm* script);
// The script of an object (null when none is attached yet); attaching one
// replaces the default for that object.
scriptComm* scriptCommOf(commObj* c);
void scriptCommAttach(commObj* c, scriptComm* script);
// Marks the connection aborted from any thread: a read or write under way
// or to come gives -58.
void scriptCommAbortConnection(commObj* c);
// The operation set commLoad installs for COMM_SCRIPTED.
const commFunc* scriptCommOps();
