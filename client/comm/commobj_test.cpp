/*
 * Exercises the communication object from creation to close: commLoad picks a method by code and
 * fills the object's inner table, and the outer functions pass each call on to that table or
 * answer a default. A registry shared by the whole process holds each method's start and end
 * routine, and the tests follow when those run, fail and run again. setCommInfo is checked byte by
 * byte against blocks built by hand, and a scripted method stands in for a network. The fixture
 * sets up memory, pool, lock and registry anew for each test. Tests that register a method or
 * install seams must undo that themselves before they end.
 */
#include "commobj.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include "commtest.h"
#include "desseam.h"
#include "engseams.h"
#include "optvalues.h"
#include "osinfo.h"
#include "psq.h"
#include "pswd.h"
#include "sess.h"
#include "sessctl.h"
#include "srvseam.h"
#include "verbs.h"
#include "verbs_opt.h"
#include "verbs_sched.h"

namespace {

using namespace commtest;

class Comm : public CommFixture {};

// Builds the number byte by byte, so neither alignment nor the host's byte order matters. The
// casts come before the shifts so that a high top byte is not shifted into the sign of an int.
// Bytes 00 FC 00 00 give 0xFC00, which is 64512.
uint32_t u32At(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

TEST_F(Comm, ANewObjectIsZeroedWithTheOuterTableAndItsPool) {
  commObj* c = newObj();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->poolHandle, pool_);
  EXPECT_EQ(c->commFunc.commLoad, &commLoad);
  EXPECT_EQ(c->commFunc.commOpen, &commOpen);
  EXPECT_EQ(c->commFunc.commGetLastError, &commGetLastError);
  const uint8_t* m = reinterpret_cast<const uint8_t*>(&c->methodFunc);
  // The inner table is compared as raw bytes, which covers all its entries without naming them.
  // Being all zero is what makes the outer functions fall back to their defaults until commLoad
  // runs.
  for (size_t i = 0; i < sizeof c->methodFunc; ++i) ASSERT_EQ(m[i], 0);
  for (uint8_t b : c->commMethodInfo.bytes) ASSERT_EQ(b, 0);
  for (unsigned char b : c->conn) ASSERT_EQ(b, 0);
  EXPECT_EQ(c->methodCode, 0);
  // The TCP/IP block needs all of this size: 4 + 4 + 65 + 8 + 65 + 4 * 4 = 162.
  EXPECT_EQ(commGetInfoSize(), 162);
}

// No commLoad is done here, so each outer function finds its inner entry null. Most answer 0, so a
// 0 alone does not prove that a method did any work.
TEST_F(Comm, AMissingMethodEntryAnswersItsDefault) {
  commObj* c = newObj();
  char buf[65] = {0};
  // Starts at a value the call must replace, so that the -1 below is known to be written by
  // commReadAvailable.
  int count = 5;
  uint32_t v = 0;
  EXPECT_EQ(c->commFunc.commInitMethod(c, COMM_TCPIP), 0);
  EXPECT_EQ(c->commFunc.commOpen(c), 0);
  EXPECT_EQ(c->commFunc.commRead(c, buf, 4), 0);
  EXPECT_EQ(c->commFunc.commReadAvailable(c, buf, 4, &count), -1);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(c->commFunc.commWrite(c, buf, 4), 0);
  EXPECT_EQ(c->commFunc.commFlush(c), 0);
  EXPECT_EQ(c->commFunc.commClose(c), 0);
  EXPECT_EQ(c->commFunc.commAbort(c), 0);
  EXPECT_EQ(c->commFunc.commTermMethod(c, COMM_TCPIP), 0);
  EXPECT_EQ(c->commFunc.commInitInbound(c), 0);
  EXPECT_EQ(c->commFunc.commAcceptInbound(c, c, 1), 0);
  EXPECT_EQ(c->commFunc.commTermInbound(c), 0);
  // The address and the two option calls answer 1 where the others answer 0.
  EXPECT_EQ(c->commFunc.commGetAddress(c, COMM_ADDR_PEER, buf), 1);
  EXPECT_EQ(c->commFunc.commApplyOptions(c, &c->commMethodInfo), 0);
  EXPECT_EQ(c->commFunc.commSetOption(c, 0, &v), 1);
  EXPECT_EQ(c->commFunc.commGetOption(c, 0, &v), 1);
  EXPECT_EQ(c->commFunc.commGetLastError(c), 0);
}

TEST_F(Comm, LoadSelectsTheMethodByCode) {
  struct Case {
    int code;
    int expect;
  } cases[] = {{COMM_TCPIP, 0},     {COMM_TCPIP_SSL, -50}, {COMM_KWEN, 156},     {COMM_Z90COMM, 156},
               {COMM_SHAREDMEM, 156}, {COMM_VORAL, 156},   {2, 156},             {3, 156},
               {5, 156},            {0, 156},              {15, 156},            {-1, 156},
               {COMM_SNALU62, 0},   {COMM_IPXSPX, 0},      {COMM_NETBIOS, 0},    {COMM_NAMEDPIPES, 0},
               {COMM_QVTEM, 0},     {COMM_SCRIPTED, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    commObj* c = newObj();
    // A method table left from an earlier load is overwritten, also by an
    // empty one.
    ASSERT_EQ(commLoad(c, COMM_SCRIPTED), 0);
    EXPECT_EQ(commLoad(c, k.code), k.expect);
    // A refused load leaves a mixed state: the table is emptied while methodCode still names the
    // earlier method. Code that wants to know whether an object is usable cannot go by methodCode.
    if (k.expect == 156) {
      EXPECT_EQ(c->methodFunc.commOpen, nullptr);
      EXPECT_EQ(c->methodCode, COMM_SCRIPTED) << "the code is recorded only when accepted";
    } else {
      EXPECT_EQ(c->methodCode, k.code);
      EXPECT_NE(c->methodFunc.commOpen, nullptr);
      EXPECT_EQ(c->methodFunc.commLoad, nullptr) << "entry 0 is never used";
    }
  }
  commObj* c = newObj();
  ASSERT_EQ(commLoad(c, COMM_TCPIP), 0);
  EXPECT_EQ(c->methodFunc.commOpen, &TcpOpen);
  EXPECT_EQ(c->methodFunc.commReadAvailable, &TcpRead);
  EXPECT_EQ(c->methodFunc.commAcceptInbound, &TcpAccept);
  EXPECT_EQ(c->methodFunc.commGetAddress, &TcpCSPmtGetClientAddress);
}

// A method registered from outside, with its own process-wide set-up.
std::atomic<int> gInits{0}, gTerms{0};
// The comma expression counts the call and then returns 0, which the registry takes as a
// successful start.
int fakeInit(commObj*, int) { return ++gInits, 0; }
int fakeTerm(commObj*, int) { return ++gTerms, 0; }
int fakeOpen(commObj*) { return 0; }
// Entries go by position: start at index 1, open at 2, end at 9. A member added to commFunc before
// one of these would shift them, so this table and kSlow must change with it.
const commFunc kFake = {nullptr, fakeInit, fakeOpen, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        fakeTerm, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST_F(Comm, NetbiosAndNamedPipesNeedTheirTestFlagOnWindows9x) {
  gInits = 0;
  for (int code : {(int)COMM_NETBIOS, (int)COMM_NAMEDPIPES, (int)COMM_SNALU62, (int)COMM_IPXSPX, (int)COMM_QVTEM})
    commRegisterMethodOps(code, &kFake);
  struct Case {
    const char* os;
    int code;
    // A flag of -1 sets no test flag. One case gives COMM_NETBIOS the named pipes flag, to show
    // that each code needs its own.
    int flag;
    int expect;
  } cases[] = {{"nt4", COMM_NETBIOS, -1, 0},        {"nt4", COMM_NAMEDPIPES, -1, 0},
               {"95", COMM_NETBIOS, -1, 156},       {"98", COMM_NAMEDPIPES, -1, 156},
               {"95", COMM_NETBIOS, TF_ALLOWNETBIOS, 0}, {"98", COMM_NAMEDPIPES, TF_ALLOWNAMEDPIPES, 0},
               {"95", COMM_NETBIOS, TF_ALLOWNAMEDPIPES, 156},
               {"95", COMM_SNALU62, -1, 0},         {"95", COMM_IPXSPX, -1, 0},
               {"2000", COMM_QVTEM, -1, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.os) + " " + std::to_string(k.code));
    hostSetOs(k.os, "workstation");
    psOsInfoReset();
    // Cleared for each case, or a flag set by an earlier case would let a later one pass.
    memset(testFlags, 0, sizeof testFlags);
    if (k.flag >= 0) testFlags[k.flag].on = 1;
    commObj* c = newObj();
    EXPECT_EQ(commLoad(c, k.code), k.expect);
  }
  // Back to NT, where the last load of COMM_NETBIOS is accepted without a flag.
  hostSetOs("nt4", "workstation");
  psOsInfoReset();
  // Seven of the ten loads are accepted, but COMM_NETBIOS and COMM_NAMEDPIPES are each among them
  // twice, which leaves five start-ups.
  EXPECT_EQ(gInits.load(), 5) << "each code's set-up ran once";
  // Registering null takes the fake away again. The registration outlasts the object, so without
  // this later tests would get kFake.
  for (int code : {(int)COMM_NETBIOS, (int)COMM_NAMEDPIPES, (int)COMM_SNALU62, (int)COMM_IPXSPX, (int)COMM_QVTEM})
    commRegisterMethodOps(code, nullptr);
  commObj* c = newObj();
  EXPECT_EQ(commLoad(c, COMM_NETBIOS), 0);
  EXPECT_NE(c->methodFunc.commOpen, &fakeOpen) << "the code has its own method again";
}

TEST_F(Comm, TheSocketLibraryStartsOnceForTwoSessionsAndEndsAtUnload) {
  commObj* a = newObj();
  commObj* b = newObj();
  ASSERT_EQ(commLoad(a, COMM_TCPIP), 0);
  ASSERT_EQ(commLoad(b, COMM_TCPIP), 0);
  // This message goes with a real start of the library, so counting it tells a start from a load
  // that found the library running.
  EXPECT_EQ(countMsgs(20579), 1);
  commMethodRegistry* r = commGetMethodRegistry();
  EXPECT_EQ(r->init[COMM_TCPIP].routine, &TcpStartup);
  EXPECT_EQ(r->term[COMM_TCPIP].routine, &TcpCleanup);
  EXPECT_EQ(r->init[COMM_TCPIP_SSL].routine, nullptr);
  // Asks Winsock directly, past the communication layer: before a start, or after the last
  // cleanup, it cannot give a socket.
  EXPECT_NE(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET) << "the library is started";
  commUnloadAllMethods();
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED) << "the terminator cleaned it up";
  // The registry entries stay: another load starts nothing until engine
  // start clears them.
  EXPECT_EQ(commLoad(a, COMM_TCPIP), 0);
  EXPECT_EQ(countMsgs(20579), 1);
  commInitMethodTable();
  EXPECT_EQ(r->init[COMM_TCPIP].routine, nullptr);
  EXPECT_EQ(commLoad(a, COMM_TCPIP), 0);
  EXPECT_EQ(countMsgs(20579), 2);
}

TEST_F(Comm, AFailedStartUpIsTriedAgainByTheNextLoad) {
  commObj* c = newObj();
  hostFaultSet("WSAStartup", WSASYSNOTREADY, 1);
  EXPECT_EQ(commLoad(c, COMM_TCPIP), -50);
  // A failed start must leave the entry empty. If it were filled, the next load would take the
  // library as started and every socket call after it would fail.
  EXPECT_EQ(commGetMethodRegistry()->init[COMM_TCPIP].routine, nullptr);
  EXPECT_EQ(commLoad(c, COMM_TCPIP), 0);
  EXPECT_EQ(countMsgs(20579), 1);
  EXPECT_NE(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
}

TEST_F(Comm, RegistryEntriesRunOnlyWithAClearFlagWord) {
  gInits = gTerms = 0;
  commMethodRegistry* r = commGetMethodRegistry();
  // Slot 5 belongs to a code that commLoad refuses, so writing into it by hand disturbs no real
  // method.
  r->init[5].routine = fakeInit;
  r->term[5].routine = fakeTerm;
  // The object may be null here because fakeInit does not look at it.
  EXPECT_EQ(commInitMethod(nullptr, 5), 0);
  EXPECT_EQ(gInits.load(), 1);
  r->init[5].flags = 1;
  r->term[5].flags = 1;
  EXPECT_EQ(commInitMethod(nullptr, 5), 0);
  // With the flag word set the end routine is skipped but its entry is kept, which is why clearing
  // the flag lets the second unload run it.
  commUnloadAllMethods();
  EXPECT_EQ(gInits.load(), 1);
  EXPECT_EQ(gTerms.load(), 0);
  r->term[5].flags = 0;
  commUnloadAllMethods();
  EXPECT_EQ(gTerms.load(), 1);
  // Codes 0 and 15, which commLoad refuses, answer 0 here and not an error.
  EXPECT_EQ(commInitMethod(nullptr, 0), 0);
  EXPECT_EQ(commInitMethod(nullptr, 15), 0);
}

// Opens run one at a time under commLock; reads do not.
std::atomic<int> gInside{0}, gMostInside{0};
// Counts the callers inside at once and keeps the highest number seen. A failed
// compare_exchange_weak reloads m, so the loop ends once the mark is stored or another thread has
// set one at least as high. A second caller arriving has n = 2 against m = 1 and stores 2.
void enter() {
  int n = ++gInside;
  int m = gMostInside.load();
  while (n > m && !gMostInside.compare_exchange_weak(m, n)) {
  }
  // Holds the caller inside long enough for the other thread to arrive. Without the wait, two
  // parallel calls could miss each other and look serialised.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  --gInside;
}
int slowOpen(commObj*) { return enter(), 0; }
int slowRead(commObj*, void*, int) { return enter(), 0; }
const commFunc kSlow = {nullptr, nullptr, slowOpen, slowRead, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST_F(Comm, OpensAreSerialisedAndReadsRunInParallel) {
  commRegisterMethodOps(COMM_IPXSPX, &kSlow);
  commObj* a = newObj();
  commObj* b = newObj();
  ASSERT_EQ(commLoad(a, COMM_IPXSPX), 0);
  ASSERT_EQ(commLoad(b, COMM_IPXSPX), 0);
  gMostInside = 0;
  std::thread t1([&] { commOpen(a); });
  std::thread t2([&] { commOpen(b); });
  t1.join();
  t2.join();
  // commOpen holds commLock around the method's own open, so the second thread enters only after
  // the first has left.
  EXPECT_EQ(gMostInside.load(), 1);
  gMostInside = 0;
  char buf[4];
  // Both readers may share buf because slowRead never writes to it.
  std::thread t3([&] { commRead(a, buf, 4); });
  std::thread t4([&] { commRead(b, buf, 4); });
  t3.join();
  t4.join();
  EXPECT_EQ(gMostInside.load(), 2);
  commRegisterMethodOps(COMM_IPXSPX, nullptr);
}

// Gives the fields differing values, so that a field copied to the wrong place shows in the
// comparison. The port is 0x01020304 because its four different bytes also show a wrong byte
// order.
std::unique_ptr<optionBlock> sampleBlock() {
  auto ob = std::make_unique<optionBlock>();
  memset(ob.get(), 0, sizeof *ob);
  ob->tcpPortNum = 0x01020304;
  ob->tcpClientPortNum = 1501;
  strcpy(ob->tcpClientAddr, "client.example");
  // Fills all eight bytes and leaves no terminator, so this field must be copied by size and not
  // as a string.
  memcpy(ob->rbtqServerName, "RBTQNAME", 8);
  strcpy(ob->tcpServerAddr, "server.example");
  ob->tcpWindowSize = 64512;
  ob->tcpBuffSize = 524287;
  ob->tcpDebug = 2;
  ob->tcpDelay = 1;
  memcpy(ob->sym_dest_name, "SYMDEST  ", 9);
  strcpy(ob->partner_LU_name, "NET.PARTNER");
  strcpy(ob->TP_name, "TPNAME");
  strcpy(ob->modeName, "MODE");
  ob->dCPICBufSize = 31000;
  memcpy(ob->ipxSocket, "8522", 4);
  // The text has 21 characters and 20 are copied, so the field ends in "010" and has no
  // terminator.
  memcpy(ob->ipxServerAddress, "0000000A:00C0FFEE0101", 20);
  // The binary address parts contain zero bytes, at which a string copy would stop.
  memcpy(ob->ipxServerNet, "\x00\x00\x00\x0a", 4);
  memcpy(ob->ipxServerNode, "\x00\xc0\xff\xee\x01\x01", 6);
  memcpy(ob->ipxServerSock0, "\x85\x22", 2);
  ob->ipxBuffSize = 4096;
  strcpy(ob->netbiosName, "NODE");
  strcpy(ob->serverbiosName, "SERVER");
  ob->netbiosBufSize = 8192;
  ob->netbiosTimeout = 60;
  ob->lanAdapter = 1;
  strcpy(ob->pipeName, "\\\\.\\pipe\\orva");
  strcpy(ob->servqueueName, "\\QUEUES\\ORVA\\BXMSERV");
  ob->shmPortNum = 1510;
  return ob;
}

// The expected block, written from the layout: fields packed in order,
// numbers little-endian.
struct Golden {
  // Cleared on construction, so whatever is not appended is expected to be zero. The member at is
  // the offset of the next field.
  uint8_t b[162];
  size_t at = 0;
  Golden() { memset(b, 0, sizeof b); }
  // Appends the lowest byte first: 1501 is 0x5DD and becomes DD 05 00 00.
  Golden& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at++] = (uint8_t)(v >> (8 * i));
    return *this;
  }
  // Copies the text without its terminator and moves on by the whole field, so the zeros after it
  // are padding. "MODE" in 9 bytes is four letters and five zeros; a text as long as its field or
  // longer leaves no zero at all.
  Golden& text(const char* t, size_t size) {
    memcpy(b + at, t, std::min(strlen(t), size));
    at += size;
    return *this;
  }
  // Copies exactly size bytes, zeros included, so the source must hold that many.
  Golden& raw(const char* t, size_t size) {
    memcpy(b + at, t, size);
    at += size;
    return *this;
  }
};

TEST_F(Comm, SetCommInfoFillsEachMethodsBlock) {
  auto ob = sampleBlock();
  Golden tcp;
  tcp.u32(0x01020304).u32(1501).text("client.example", 65).raw("RBTQNAME", 8).text("server.example", 65);
  tcp.u32(64512).u32(524287).u32(2).u32(1);
  ASSERT_EQ(tcp.at, 162u);
  Golden cpic;
  cpic.raw("SYMDEST  ", 9).text("NET.PARTNER", 18).text("TPNAME", 65).text("MODE", 9).u32(31000);
  Golden ipx;
  ipx.raw("8522", 4).raw("0000000A:00C0FFEE0101", 20).raw("\x00\x00\x00\x0a", 4).raw("\x00\xc0\xff\xee\x01\x01", 6);
  ipx.raw("\x85\x22", 2).u32(4096);
  Golden nb;
  nb.text("NODE", 17).text("SERVER", 17).u32(8192).u32(60).u32(1);
  Golden pipe;
  pipe.text("\\\\.\\pipe\\orva", 64);
  Golden shm;
  shm.text("\\QUEUES\\ORVA\\BXMSERV", 32).u32(1510);
  Golden qv;
  // This text comes from none of the option block's fields: setCommInfo supplies it itself for
  // this method.
  qv.text("VS_LANFreeMode", 64);
  struct Case {
    int code;
    const Golden* expect;
  } cases[] = {{COMM_TCPIP, &tcp}, {COMM_VORAL, &tcp},      {COMM_SNALU62, &cpic}, {COMM_IPXSPX, &ipx},
               {COMM_NETBIOS, &nb}, {COMM_NAMEDPIPES, &pipe}, {COMM_SHAREDMEM, &shm}, {COMM_QVTEM, &qv}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    commObj* c = newObj();
    // The filler proves that setCommInfo clears the whole block first. The pipe block uses 64
    // bytes, and the other 98 must still come out as zero.
    memset(&c->commMethodInfo, 0xee, sizeof c->commMethodInfo);
    ASSERT_EQ(setCommInfo(c, ob.get(), k.code), 0);
    EXPECT_EQ(memcmp(c->commMethodInfo.bytes, k.expect->b, 162), 0);
  }
  commObj* c = newObj();
  EXPECT_EQ(u32At(tcp.b + 146), 64512u) << "window size at offset 146";
  // These codes are refused before anything is written, so the filler survives. COMM_TCPIP_SSL is
  // among them although commLoad has a method table for it.
  for (int code : {(int)COMM_TCPIP_SSL, (int)COMM_KWEN, (int)COMM_Z90COMM, 0, 99}) {
    SCOPED_TRACE(code);
    memset(&c->commMethodInfo, 0xee, sizeof c->commMethodInfo);
    EXPECT_EQ(setCommInfo(c, ob.get(), code), RC_BAD_COMM_METHOD);
    for (uint8_t b : c->commMethodInfo.bytes) ASSERT_EQ(b, 0xee) << "untouched";
  }
}

TEST_F(Comm, SetCommInfoTracesWithCommDetail) {
  auto ob = sampleBlock();
  commObj* c = newObj();
  // The fixture turns on only TR_COMM, and its TearDown clears all the trace flags again.
  traceFlags[TR_COMMDETAIL] = 1;
  ASSERT_EQ(setCommInfo(c, ob.get(), COMM_TCPIP), 0);
  EXPECT_EQ(setCommInfo(c, ob.get(), COMM_TCPIP_SSL), RC_BAD_COMM_METHOD);
  std::string t = traced();
  EXPECT_EQ(countIn(t, "setCommInfo: Entry: Getting information for communication method 1.\n"), 1);
  EXPECT_EQ(countIn(t, "setCommInfo: Entry: Getting information for communication method 13.\n"), 1);
  // Two entries but one exit: the refused call returns without tracing its end.
  EXPECT_EQ(countIn(t, "setCommInfo: Exit.\n"), 1);
}

// setCommInfo and commLoad accept different sets of codes, so success in one says nothing about
// the other.
TEST_F(Comm, CodeTwelveHasATcpBlockButNoMethod) {
  auto ob = sampleBlock();
  commObj* c = newObj();
  EXPECT_EQ(setCommInfo(c, ob.get(), COMM_VORAL), 0);
  EXPECT_STREQ(c->commMethodInfo.tcp.tcpServerAddr, "server.example");
  EXPECT_EQ(commLoad(c, COMM_VORAL), RC_BAD_COMM_METHOD);
}

TEST_F(Comm, ReadAvailableGivesTheCountOrTheError) {
  scriptComm s;
  scriptCommUse(&s);
  commObj* c = newObj();
  ASSERT_EQ(commLoad(c, COMM_SCRIPTED), 0);
  ASSERT_EQ(commOpen(c), 0);
  s.addInput("abcdef");
  char buf[16];
  int count = 99;
  EXPECT_EQ(commReadAvailable(c, buf, 4, &count), 0);
  // Six bytes are waiting: the first call takes the 4 it asked for, and the next asks for 16 and
  // gets the remaining 2 without waiting for more.
  EXPECT_EQ(count, 4);
  EXPECT_EQ(commReadAvailable(c, buf, 16, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(commReadAvailable(c, buf, 16, &count), 0);
  // The end of the connection is a return of 0 with a count of 0, so callers must look at the
  // count as well as the return code.
  EXPECT_EQ(count, 0) << "the connection ended";
  // The write is only gathered and so succeeds. The failure appears in the next read, which
  // flushes first.
  s.flushResult = -50;
  ASSERT_EQ(commWrite(c, "x", 1), 0);
  EXPECT_EQ(commReadAvailable(c, buf, 16, &count), -50) << "the flush before the read failed";
  EXPECT_EQ(count, -1);
}

TEST_F(Comm, TheScriptedMethodGathersWritesAndAnswersRequests) {
  scriptComm s;
  // Runs with the bytes of one flush joined together, so it sees "REQ1" although the test writes
  // "RE" and "Q1".
  s.onSend = [](scriptComm& sc, const std::string& flushed) {
    if (flushed == "REQ1") sc.addInput("ANS1");
  };
  scriptCommUse(&s);
  commObj* c = newObj();
  ASSERT_EQ(commLoad(c, COMM_SCRIPTED), 0);
  ASSERT_EQ(commOpen(c), 0);
  EXPECT_EQ(scriptCommOf(c), &s);
  ASSERT_EQ(commWrite(c, "RE", 2), 0);
  ASSERT_EQ(commWrite(c, "Q1", 2), 0);
  EXPECT_EQ(s.sent, "") << "nothing sent before the read";
  char buf[4];
  ASSERT_EQ(commRead(c, buf, 4), 0);
  EXPECT_EQ(std::string(buf, 4), "ANS1");
  ASSERT_EQ(s.sends.size(), 1u);
  EXPECT_EQ(s.sends[0], "REQ1");
  // commRead must deliver the full length, so ended input is an error here, while
  // commReadAvailable answers 0 with a count of 0.
  EXPECT_EQ(commRead(c, buf, 4), -50) << "no more input";
  ASSERT_EQ(commWrite(c, "END", 3), 0);
  EXPECT_EQ(commClose(c), 0);
  EXPECT_EQ(s.written, "REQ1END");
  EXPECT_EQ(s.sent, "REQ1END") << "close flushes";
  EXPECT_EQ(s.closes, 1);
  char addr[65];
  // An object without a method also answers 1, so it is the address text that shows the method was
  // reached.
  EXPECT_EQ(commGetAddress(c, COMM_ADDR_PEER, addr), 1);
  EXPECT_STREQ(addr, "127.0.0.1");
}

TEST_F(Comm, AnAbortEndsAScriptedReadThatWaits) {
  scriptComm s;
  s.waitForInput = true;
  scriptCommUse(&s);
  commObj* c = newObj();
  ASSERT_EQ(commLoad(c, COMM_SCRIPTED), 0);
  ASSERT_EQ(commOpen(c), 0);
  // Starts at 1, which neither the finished nor the aborted read returns, so an unchanged value
  // means the reader is still waiting.
  std::atomic<int> rc{1};
  std::thread reader([&] {
    char buf[8];
    rc = commRead(c, buf, 8);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Four of the eight bytes wanted: commRead keeps them and goes on waiting instead of returning a
  // short read.
  s.addInput("part");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rc.load(), 1) << "still waiting for the rest";
  commAbortConnection(c);
  reader.join();
  EXPECT_EQ(rc.load(), -58);
  // The abort stays in force: later calls on the object fail with the same code.
  EXPECT_EQ(commWrite(c, "x", 1), -58);
}

TEST_F(Comm, AScriptedReadWaitingForAnAnswerThatNeverComesGivesUpWithAMessage) {
  scriptComm s;
  s.waitForInput = true;
  s.readTimeoutMs = 200;
  scriptCommUse(&s);
  commObj* c = newObj();
  ASSERT_EQ(commLoad(c, COMM_SCRIPTED), 0);
  ASSERT_EQ(commOpen(c), 0);
  s.addInput("abc");
  // Capture starts before the reader does, since the message is written during its read.
  testing::internal::CaptureStderr();
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<int> rc{1};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[8];
    rc = commRead(c, buf, 8);
    // Set after rc, so once the loop sees done the result is already stored.
    done = true;
  });
  // Limited to five seconds, so that a deadline that does not work fails the test instead of
  // blocking it in join.
  while (!done && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!done) commAbortConnection(c);  // free the reader: the deadline did not work
  reader.join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc.load(), -50);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(s.readTimeouts, 1);
  EXPECT_NE(err.find("a read of 8 bytes had 3 after 200 ms"), std::string::npos) << err;
}

// Needs no engine, hence TEST without the fixture. A value matches in either case as a leading
// part of a name, if it reaches that name's minimum length: "NET" is too short and "NETB" is
// enough. An empty value, or one longer than the name such as "TCPIPX", gives -1.
TEST(CommMethodValues, NamesAbbreviationsAndDisplayNames) {
  struct Case {
    const char* value;
    int code;
  } cases[] = {{"TCPIP", 1},      {"tcp", 1},         {"TC", -1},        {"TCPIPX", -1},
               {"VORA", 12},      {"VOR", -1},        {"KWEN", 4},       {"sna", 6},
               {"SNALU6.2", 6},   {"Z90", 10},        {"ipx", 7},        {"NETB", 8},
               {"NET", -1},       {"NAME", 9},        {"namedpipes", 9}, {"SHARE", 11},
               {"SHAR", -1},      {"QVT", 14},        {"qvtem", 14},     {"", -1}};
  for (const Case& k : cases) EXPECT_EQ(commMethodFromName(k.value), k.code) << k.value;
  EXPECT_STREQ(commMethodDisplayName(1), "TCP/IP");
  EXPECT_STREQ(commMethodDisplayName(14), "Thread Shared Memory");
  EXPECT_STREQ(commMethodDisplayName(10), "Z90 APPC Communication");
  EXPECT_EQ(commMethodDisplayName(13), nullptr);
  // The option parser's own copy says the same.
  int rows = 0;
  // Both tables are walked in step, so their rows must stay in the same order. An index of 0 marks
  // the end, which is why the real rows count from 1.
  for (const commMethodValue* v = commGetMethodValues(); v->index; ++v, ++rows) {
    SCOPED_TRACE(v->name);
    const optCommMethod& o = optCommMethods[rows];
    EXPECT_STREQ(o.name, v->name);
    EXPECT_EQ((uint32_t)o.minAbbrev, v->minAbbrev);
    EXPECT_EQ((uint32_t)o.methodCode, v->methodCode);
    EXPECT_STREQ(o.displayName, v->displayName);
    EXPECT_EQ(v->index, (uint32_t)rows + 1);
  }
  EXPECT_EQ(rows, 10);
}

TEST_F(Comm, SeamsGoWhereTheLowerLayersLook) {
  // Holds only if no earlier test left seams installed, which is why the resets at the end of this
  // test matter.
  for (int k : {SEAM_COMM, SEAM_DES, SEAM_PSWD}) EXPECT_FALSE(engSeamInstalled(k)) << k;
  commInstallSeams();
  engSeams* s = engGetSeams();
  EXPECT_EQ(s->commInitMethodTable, &commInitMethodTable);
  EXPECT_EQ(s->commInitLock, &commInitLock);
  EXPECT_EQ(s->commTermLock, &commTermLock);
  EXPECT_EQ(s->commUnloadAllMethods, &commUnloadAllMethods);
  // A window of 64 is brought down to the limit of 63, while 32 is within it and comes back
  // unchanged.
  EXPECT_EQ(optGetValueSeams()->tcpWindowLimit(64), 63);
  EXPECT_EQ(optGetValueSeams()->tcpWindowLimit(32), 32);
  // What the engine start checks for: everything this folder provides.
  for (int k : {SEAM_COMM, SEAM_DES, SEAM_PSWD}) EXPECT_TRUE(engSeamInstalled(k)) << k;
  EXPECT_EQ(desSeamReady(), 1);
  // The record is filled in two rounds: commInstallSeams adds the sign-on and password entries and
  // installs it, then commInstallServerUnits reads it back and adds the policy set entries.
  // Finding both groups shows that the second install kept the first, which a record built from
  // nothing would have lost.
  sessUnitOps u = sessCurrentUnitOps();
  EXPECT_EQ(u.signOn, &sessSignOn);
  EXPECT_EQ(u.promptPassword, &sessPromptPassword);
  EXPECT_EQ(u.renewPassword, &sessRenewPassword);
  EXPECT_EQ(u.initPasswordSource, &pswdInitPasswordSource);
  // The server-option and policy-set units below, reached through their
  // seam record.
  EXPECT_EQ(u.newPolicySet, &psqNewForSession);
  EXPECT_EQ(u.deletePolicySet, &psqDeleteForSession);
  for (int k : {SEAM_SERVER_OPTIONS, SEAM_POLICY}) EXPECT_TRUE(engSeamInstalled(k)) << k;
  const optSrvSeam* srv = optSrvSeamGet();
  EXPECT_EQ(srv->optQry, &cuOptQry);
  EXPECT_EQ(srv->getOptQryResp, &cuGetOptQryResp);
  EXPECT_EQ(srv->psQry, &cuPSQry);
  EXPECT_EQ(srv->getPSQryResp, &cuGetPSQryResp);
  EXPECT_EQ(srv->convertFromServerCP, &cuConvertFromServerCP);

  // These records belong to the process and the fixture's TearDown does not touch them, so they
  // are emptied here.
  sessInstallUnitOps(nullptr);
  sessCtlInstallOps(nullptr);
  optSrvSeamInstall(nullptr);
  desSeamInstall(nullptr);
  engSeamsReset();
  optValueSeamsReset();
}

}  // namespace
