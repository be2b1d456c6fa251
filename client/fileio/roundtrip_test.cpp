// A file with every kind of metadata read through fioRead and written back
// elsewhere through fioWrite, then compared field by field: plainly, in NT
// backup format and as a raw encrypted file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include "dirscan.h"
#include "fiosubsys.h"
#include "mempool.h"
#include "orva/host.h"
#include "sdbtest.h"

namespace {

using fiotest::Bytes;

// A snapshot of what the system shows of one object, taken by meta() and compared by same() or
// field by field in roundTrip(). A new field must be added in all three places, or a restore that
// loses it will go unnoticed.
struct Meta {
  DWORD attrs = 0;
  FILETIME write = {};
  std::string data;
  // Offset and length of each allocated range, so a hole that came back as written zeros shows up
  // even though the data reads the same.
  std::vector<std::pair<long long, long long>> ranges;
  // Holds the two stream names meta() asks for, "a" and "empty". A stream that cannot be opened
  // gets the text "<missing>" as its content, which keeps it apart from one that exists with no
  // bytes.
  std::map<std::string, std::string> streams;
  // The whole buffer the system returns, header included; it stays empty when the query fails, as
  // on a file with no reparse point.
  std::string reparse;
  std::string sd;
};

class RoundTrip : public fiotest::SdbTest {
 protected:
  void SetUp() override {
    SdbTest::SetUp();
    windows("2000", "server");
    ASSERT_EQ(fioSubSysInit(), 0);  // the raw-encryption functions
    ASSERT_EQ(mkdir(lin("C:\\").append("/w").c_str(), 0700), 0);
  }
  // Tests switch the format in the subsystem's global as well as in the flag. Resetting it here
  // also covers a test that left early through an ASSERT, which would otherwise pass the format on
  // to the next one.
  void TearDown() override {
    fioGetSubSysGlobal()->ntBackupFormat = 0;
    SdbTest::TearDown();
  }
  // Writes data at an offset of a file, or of a stream when the name has the form "file:stream".
  // The default disposition keeps what is already there, so a second call can extend a file;
  // CREATE_ALWAYS starts from nothing. Empty data skips WriteFile and just leaves the file or
  // stream created. A short write counts as failure.
  static bool write(const std::string& name, const std::string& data, LONGLONG at = 0, DWORD disp = OPEN_ALWAYS) {
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, disp, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER p;
    p.QuadPart = at;
    DWORD n = 0;
    bool ok = SetFilePointerEx(h, p, nullptr, FILE_BEGIN) &&
              (data.empty() || (WriteFile(h, data.data(), (DWORD)data.size(), &n, nullptr) && n == data.size()));
    CloseHandle(h);
    return ok;
  }
  static std::string read(const std::string& name) {
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // The marker is not a plain empty string, because several tests expect "" for an object that
    // exists without data.
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    std::string out;
    std::vector<char> buf(65536);
    DWORD n = 0;
    while (ReadFile(h, buf.data(), (DWORD)buf.size(), &n, nullptr) && n) out.append(buf.data(), n);
    CloseHandle(h);
    return out;
  }
  // Sends one control code through a handle of its own. The open flags let it work on directories
  // and on a reparse point itself instead of what the point leads to. The result is false both
  // when the open fails and when the control call does, and the caller chooses the access, since
  // the codes differ in what they need.
  static bool control(const std::string& name, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                      DWORD* got, DWORD access) {
    HANDLE h = CreateFileA(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // Without an overlapped structure DeviceIoControl must be given somewhere to put the byte
    // count, so a caller that passes null for got is served by this variable.
    DWORD dummy = 0;
    BOOL ok = DeviceIoControl(h, code, in, inSize, out, outSize, got ? got : &dummy, nullptr);
    CloseHandle(h);
    return ok;
  }
  // Owner Administrators, group SYSTEM, a DACL letting Everyone read only.
  static Bytes descriptor() {
    Bytes sd = {1, 0, 0x04, 0x80, 20, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0, 48, 0, 0, 0};
    const Bytes admins = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 0x02, 0, 0};
    const Bytes system = {1, 1, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0};
    const Bytes everyone = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    Bytes acl = {2, 0, 28, 0, 1, 0, 0, 0, 0, 0, 20, 0, 0x89, 0, 0x12, 0};
    acl.insert(acl.end(), everyone.begin(), everyone.end());
    // The order of these inserts is tied to the offsets 20, 36 and 48 written in the header. The
    // header takes 20 bytes, admins 16 more, which puts system at 36, and its 12 bytes put the
    // list at 48. Changing the length of one part means changing the offsets after it.
    sd.insert(sd.end(), admins.begin(), admins.end());
    sd.insert(sd.end(), system.begin(), system.end());
    sd.insert(sd.end(), acl.begin(), acl.end());
    return sd;
  }
  // Builds the file the round trips start from. The order matters: content and streams first, then
  // reparse point, descriptor and encryption, then the times, because the earlier writes would
  // move the last-write time. The hidden attribute comes last, since CREATE_ALWAYS with plain
  // attributes is refused on an existing hidden file.
  void makeRich(const std::string& name, bool encrypted) {
    ASSERT_TRUE(write(name, std::string(100, 'A'), 0, CREATE_ALWAYS));
    // The sparse mark has to be set before the write at 1 MB. Otherwise the gap between byte 100
    // and byte 1,048,576 would be ordinary allocated space and there would be no hole to preserve.
    ASSERT_TRUE(control(name, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, nullptr, GENERIC_WRITE));
    ASSERT_TRUE(write(name, std::string(100, 'B'), 1 << 20));
    ASSERT_TRUE(write(name + ":a", "xyz", 0, CREATE_ALWAYS));
    // A stream with no bytes is easy to drop in a backup without anyone noticing; read() gives ""
    // when it is there and "<missing>" when it is not.
    ASSERT_TRUE(write(name + ":empty", "", 0, CREATE_ALWAYS));
    // The 12 counts just the text "reparse-data" added at the end. The 8 bytes here and the 16 of
    // the GUID are not part of it, so the buffer is 36 bytes long in all.
    std::string rp = {0x42, 0, 0, 0, 12, 0, 0, 0};  // the data after the GUID
    for (int i = 0; i < 16; ++i) rp += (char)(0x30 + i);
    rp += "reparse-data";
    ASSERT_TRUE(control(name, FSCTL_SET_REPARSE_POINT, rp.data(), (DWORD)rp.size(), nullptr, 0, nullptr,
                        GENERIC_WRITE))
        << GetLastError();
    Bytes sd = descriptor();
    ASSERT_TRUE(SetFileSecurityA(name.c_str(),
                                 OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                 sd.data()));
    if (encrypted) {
      ASSERT_TRUE(EncryptFileA(name.c_str()));
    }
    // Opened with the reparse flag so that the times go onto this file itself, which by now
    // carries a reparse point.
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A fixed time in the past, used for all three times: a copy that merely kept the time of its
    // own creation cannot match it.
    FILETIME t = {0x2468ACE0u, 0x01C10000u};
    ASSERT_TRUE(SetFileTime(h, &t, &t, &t));
    CloseHandle(h);
    // The sparse, reparse and encrypted bits are not listed because SetFileAttributes does not
    // change them; they stay as the control codes and EncryptFileA left them.
    ASSERT_TRUE(SetFileAttributesA(name.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  }
  // Collects the snapshot with EXPECT instead of ASSERT, because a function that returns a value
  // cannot contain a fatal assertion. A failed step therefore leaves its field at the default or
  // marker value, and collection goes on.
  Meta meta(const std::string& name) {
    Meta m;
    WIN32_FILE_ATTRIBUTE_DATA fa = {};
    EXPECT_TRUE(GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &fa)) << name;
    m.attrs = fa.dwFileAttributes;
    m.write = fa.ftLastWriteTime;
    m.data = read(name);
    FILE_ALLOCATED_RANGE_BUFFER q{}, r[16];
    // The query covers the first 2^40 bytes, far past the end of the files made here, so the
    // answer describes the whole file. The array has room for sixteen ranges.
    q.Length.QuadPart = 1LL << 40;
    DWORD got = 0;
    if (control(name, FSCTL_QUERY_ALLOCATED_RANGES, &q, sizeof q, r, sizeof r, &got, GENERIC_READ))
      for (DWORD i = 0; i < got / sizeof *r; ++i) m.ranges.emplace_back(r[i].FileOffset.QuadPart, r[i].Length.QuadPart);
    for (const char* s : {"a", "empty"}) m.streams[s] = read(name + ":" + s);
    std::vector<char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    if (control(name, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), (DWORD)buf.size(), &got, GENERIC_READ))
      m.reparse.assign(buf.data(), got);
    DWORD need = 0;
    SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    // The first call passes no buffer and is expected to fail; its one purpose is to put the
    // needed size into need. If need stays 0, the second call is skipped and the descriptor stays
    // empty.
    GetFileSecurityA(name.c_str(), what, nullptr, 0, &need);
    m.sd.resize(need);
    if (need) {
      EXPECT_TRUE(GetFileSecurityA(name.c_str(), what, m.sd.data(), need, &need));
    }
    return m;
  }
  // Creation and access times are not part of the comparison, nor of the snapshot. Tests that care
  // about them read them separately.
  static bool same(const Meta& a, const Meta& b) {
    return a.attrs == b.attrs && a.write.dwLowDateTime == b.write.dwLowDateTime &&
           a.write.dwHighDateTime == b.write.dwHighDateTime && a.data == b.data && a.ranges == b.ranges &&
           a.streams == b.streams && a.reparse == b.reparse && a.sd == b.sd;
  }
  // Fails the n-th call of each named function of the restore path in turn
  // (n from the first until the path makes fewer calls), with each error: a
  // restore that reports success must have restored everything.
  // A directory with a named stream, a descriptor, times and attributes.
  void makeRichDir(const std::string& name) {
    // The directory counterpart of makeRich, with the same order: stream and descriptor first,
    // then the times, then the attributes. It has no sparse area, reparse point or encryption.
    ASSERT_TRUE(CreateDirectoryA(name.c_str(), nullptr));
    ASSERT_TRUE(write(name + ":a", "xyz", 0, CREATE_ALWAYS));
    Bytes sd = descriptor();
    ASSERT_TRUE(SetFileSecurityA(name.c_str(),
                                 OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                 sd.data()));
    // CreateFile gives a handle to a directory only with the backup-semantics flag.
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME t = {0x2468ACE0u, 0x01C10000u};
    ASSERT_TRUE(SetFileTime(h, &t, &t, &t));
    CloseHandle(h);
    ASSERT_TRUE(SetFileAttributesA(name.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  }
  // deep: each copy goes below folders that do not exist yet.
  void restoreSweep(bool encrypted, std::initializer_list<const char*> calls, bool directory = false,
                    bool deep = false) {
    // This is the sweep described above makeRichDir. One clean stream and record are taken first;
    // then, for each function, each error and each call position, that stream is restored to a new
    // name with a single fault set. The outcome must be an error, or a copy whose snapshot equals
    // the source, or a difference that the error log admits.
    if (directory) {
      makeRichDir("C:\\w\\rich");
    } else {
      makeRich("C:\\w\\rich", encrypted);
    }
    Meta before = meta("C:\\w\\rich");
    fileSpec* src = spec("C:", "\\w", "\\rich");
    fioAttrib rec;
    ASSERT_EQ(fioGetAttrib(src, &rec, 0), 0);
    Bytes stream;
    // The stream is read before any fault is set, so a bad copy can only come from the restore.
    ASSERT_EQ(backup(src, &stream, 4096), 0);
    fmDeleteFileSpec(src);
    int n = 0, failed = 0;
    for (const char* call : calls) {
      for (DWORD err : {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_INSUFFICIENT_BUFFER,
                        ERROR_PRIVILEGE_NOT_HELD}) {
        // skip is the number of calls let through before the one that fails, so 0 fails the first
        // call and 5 the sixth. The loop normally ends at the break below; 64 is the upper bound
        // on the positions tried for one function and error.
        for (int skip = 0; skip < 64; ++skip) {
          // n is not reset between functions or errors, so each attempt has a name of its own and
          // finds nothing left by an earlier, half-finished restore.
          std::string name = "\\copy" + std::to_string(++n);
          // With n at 5 the folder is \w\n5\a b\c. Since n is new each time, none of its three
          // levels below \w exists, and the restore has to make them under the fault.
          const std::string hl = deep ? "\\w\\n" + std::to_string(n) + "\\a b\\c" : "\\w";
          // A directory restore goes onto a directory that is already there. It is made before the
          // fault is set, so this call cannot use the fault up.
          if (directory) {
            ASSERT_TRUE(CreateDirectoryA(("C:\\w" + name).c_str(), nullptr));
          }
          fileSpec* dst = spec("C:", hl.c_str(), name.c_str());
          // Remembers where the log stood, so that a message from an earlier attempt is not taken
          // as an admission by this one.
          size_t logged = fiotest::errorLog().size();
          // The fault is set after all preparation and cleared straight after the restore. The
          // checks below go through the same system functions and would otherwise run into it
          // themselves.
          hostFaultSetAfter(call, err, skip, 1);
          // Each attempt works on its own copy of the record, so whatever the restore does to it
          // cannot reach the next attempt.
          fioAttrib r = rec;
          int rc = restore(dst, &r, stream, 1000);
          // Has to be asked before hostFaultClear(), which discards the state. A fault still
          // pending means the restore made fewer than skip + 1 calls of this function.
          bool hit = !hostFaultPending(call);
          hostFaultClear();
          fmDeleteFileSpec(dst);
          // Once a position is out of reach, all higher ones are too, so the sweep goes on with
          // the next error.
          if (!hit) break;
          if (rc) ++failed;
          // A reported failure is an acceptable outcome and is just counted. The snapshot is
          // compared only when the restore claims success.
          if (rc == 0 && !same(meta("C:" + hl + name), before)) {
            // Only the sparse mark and the reparse point may fail without
            // failing the restore, and each says so in the error log.
            bool said = false;
            for (size_t i = logged; i < fiotest::errorLog().size(); ++i) {
              const std::string& l = fiotest::errorLog()[i];
              said = said || l.find("to sparse failed, DeviceIoControl") != std::string::npos ||
                     l.find("hlClose(): Setting reparse point for") != std::string::npos;
            }
            EXPECT_TRUE(said) << call << " call " << skip + 1 << " failing with " << err
                              << ": success, but not restored whole";
          }
        }
      }
    }
    // Keeps the sweep from passing without testing anything: if the fault names matched no
    // function, or nothing was hit, no restore would have failed.
    EXPECT_GT(failed, 0) << "no fault reached the restore";
  }
  // The same over the backup path: success means the record and the stream
  // of a clean read.
  void backupSweep(bool encrypted, std::initializer_list<const char*> calls, bool directory = false) {
    // Works like restoreSweep but on the reading side, with the source kept the same for all
    // attempts. It is stricter: there is no list of tolerated losses, so success requires an equal
    // record and a byte-for-byte equal stream.
    if (directory) {
      makeRichDir("C:\\w\\rich");  // its creation and access times equal: the times are read twice
    } else {
      makeRich("C:\\w\\rich", encrypted);
    }
    fileSpec* src = spec("C:", "\\w", "\\rich");
    fioAttrib rec;
    ASSERT_EQ(fioGetAttrib(src, &rec, 0), 0);
    Bytes clean;
    ASSERT_EQ(backup(src, &clean, 4096), 0);
    int failed = 0;
    for (const char* call : calls) {
      for (DWORD err : {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_INSUFFICIENT_BUFFER,
                        ERROR_PRIVILEGE_NOT_HELD}) {
        for (int skip = 0; skip < 64; ++skip) {
          // The fault spans both the reading of the record and the reading of the data. With a low
          // skip it usually strikes in fioGetAttrib, with a higher one in the backup itself.
          hostFaultSetAfter(call, err, skip, 1);
          fioAttrib r;
          Bytes got;
          int rc = fioGetAttrib(src, &r, 0);
          // A failed record read ends the attempt, since the record in r cannot be relied on then;
          // the failure counts like one from the backup.
          if (rc == 0) rc = backup(src, &got, 4096);
          bool hit = !hostFaultPending(call);
          hostFaultClear();
          if (!hit) break;
          if (rc) ++failed;
          if (rc == 0) {
            EXPECT_EQ(fioCmpAttribs(&rec, &r), ATTRIBS_EQUAL)
                << call << " call " << skip + 1 << " failing with " << err << ": success, but another record";
            EXPECT_EQ(got, clean) << call << " call " << skip + 1 << " failing with " << err
                                  << ": success, but another stream " << ::testing::PrintToString(fiotest::blockTypes(got));
          }
        }
      }
    }
    fmDeleteFileSpec(src);
    EXPECT_GT(failed, 0) << "no fault reached the backup";
  }
  // Backs up the rich file and restores it as "copy", checking each field of the snapshot on its
  // own so that a failure names what was lost. The block types of the stream go back through
  // types. A fatal assertion returns from this function only, so a caller that loops has to check
  // HasFatalFailure().
  void roundTrip(bool encrypted, std::vector<int>* types, size_t readPiece = 4096, size_t writePiece = 1000) {
    makeRich("C:\\w\\rich", encrypted);
    Meta before = meta("C:\\w\\rich");
    fileSpec* src = spec("C:", "\\w", "\\rich");
    fioAttrib rec;
    ASSERT_EQ(fioGetAttrib(src, &rec, 0), 0);
    Bytes stream;
    ASSERT_EQ(backup(src, &stream, (uint32_t)readPiece), 0) << (fiotest::errorLog().empty() ? "" : fiotest::errorLog().back());
    fmDeleteFileSpec(src);
    *types = fiotest::blockTypes(stream);
    fileSpec* dst = spec("C:", "\\w", "\\copy");
    // The write pieces differ in size from the read pieces, so the block borders fall at other
    // places within the pieces than they did when the stream was read.
    ASSERT_EQ(restore(dst, &rec, stream, writePiece), 0);
    fmDeleteFileSpec(dst);
    Meta after = meta("C:\\w\\copy");
    EXPECT_EQ(after.data, before.data);
    // An absolute check beside the relative one above: 100 bytes written at offset 1,048,576 give
    // 1,048,676. Without it, two failed reads would both give "<missing>" and count as equal.
    EXPECT_EQ(after.data.size(), (size_t)(1 << 20) + 100);
    EXPECT_EQ(after.ranges, before.ranges);
    EXPECT_EQ(after.streams, before.streams);
    EXPECT_EQ(after.reparse, before.reparse);
    EXPECT_EQ(after.sd, before.sd);
    EXPECT_EQ(after.attrs, before.attrs);
    EXPECT_EQ(after.write.dwLowDateTime, before.write.dwLowDateTime);
    EXPECT_EQ(after.write.dwHighDateTime, before.write.dwHighDateTime);
  }
};

// The vector comparison pins the order of the blocks as well as their presence.
TEST_F(RoundTrip, EveryKindOfMetadata) {
  std::vector<int> types;
  roundTrip(false, &types);
  EXPECT_EQ(types, (std::vector<int>{BLOCK_SECURITY, BLOCK_REPARSE, BLOCK_SPARSE, BLOCK_FILE_DATA, BLOCK_NAMED_STREAMS}));
}

// On a file system without user extended attributes the side tables keep
// what the attributes would: the same round trips hold.
TEST_F(RoundTrip, WithoutExtendedAttributes) {
  // Mode 0 is the plain form, 1 the NT backup format and 2 the raw encrypted form. The flag and
  // the global are set to match in each pass, so a later mode does not inherit the earlier one's
  // format.
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    testFlags[TF_NTBACKUPFORMAT].on = mode == 1;
    fioGetSubSysGlobal()->ntBackupFormat = mode == 1;
    hostFaultSet("xattr", ERROR_NOT_SUPPORTED, -1);
    std::vector<int> types;
    roundTrip(mode == 2, &types);
    hostFaultClear("xattr");
    // Stops here if roundTrip ended early, because the remaining steps assume that both files were
    // made.
    ASSERT_FALSE(HasFatalFailure());
    // Both names are used again in the next pass, so the files must go first; otherwise a leftover
    // copy could hide something the next restore failed to write.
    for (const char* n : {"C:\\w\\rich", "C:\\w\\copy"}) EXPECT_TRUE(DeleteFileA(n)) << n;
  }
}

// The stream read into the smallest buffers fioRead takes (10 bytes), and fed
// back one byte per call, in every form.
TEST_F(RoundTrip, SmallestPiecesBothWays) {
  // A block header is nine bytes, a type and an eight-byte length, so a ten-byte buffer has room
  // for a header and a single byte of data. Feeding back one byte at a time makes the restore hold
  // its state across calls in the middle of headers, lengths and data.
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    testFlags[TF_NTBACKUPFORMAT].on = mode == 1;
    fioGetSubSysGlobal()->ntBackupFormat = mode == 1;
    std::vector<int> types;
    roundTrip(mode == 2, &types, 10, 1);
    ASSERT_FALSE(HasFatalFailure());
    for (const char* n : {"C:\\w\\rich", "C:\\w\\copy"}) EXPECT_TRUE(DeleteFileA(n)) << n;
  }
}

// In this format a single block stands for the whole object: descriptor, reparse point, sparse
// layout, data and streams all have to come back out of it.
TEST_F(RoundTrip, NtBackupFormat) {
  testFlags[TF_NTBACKUPFORMAT].on = 1;
  fioGetSubSysGlobal()->ntBackupFormat = 1;
  std::vector<int> types;
  roundTrip(false, &types);
  EXPECT_EQ(types, (std::vector<int>{BLOCK_NTBACKUP}));
}

// There is no block for file data or named streams here, because the raw export carries both.
// Descriptor, reparse point and sparse mark still travel in blocks of their own.
TEST_F(RoundTrip, RawEncrypted) {
  std::vector<int> types;
  roundTrip(true, &types);
  EXPECT_EQ(types, (std::vector<int>{BLOCK_SECURITY, BLOCK_REPARSE, BLOCK_SPARSE, BLOCK_RAW_EFS}));
}

// One list serves all forms, though not each form uses each function. A function that is not
// called costs one undisturbed restore per error: its fault stays pending at skip 0 and the sweep
// moves on.
const std::initializer_list<const char*> kRestoreCalls = {
    "CreateFile", "WriteFile", "SetFilePointerEx", "SetFilePointer", "SetEndOfFile", "SetFileTime",
    "SetFileAttributes", "GetFileAttributes", "GetFileAttributesEx", "FindFirstFile", "SetFileSecurity",
    "SetKernelObjectSecurity", "DeviceIoControl", "BackupWrite", "OpenEncryptedFileRaw", "WriteEncryptedFileRaw",
    "GetVolumeInformation"};
// The reading counterpart, with the enumeration of streams and the raw export in place of the
// functions that write.
const std::initializer_list<const char*> kBackupCalls = {
    "CreateFile", "ReadFile", "SetFilePointerEx", "GetFileAttributes", "GetFileAttributesEx", "FindFirstFile",
    "GetFileSecurity", "DeviceIoControl", "FindFirstBackupStream", "FindNextBackupStream", "BackupRead",
    "OpenEncryptedFileRaw", "ReadEncryptedFileRaw", "GetVolumeInformation"};

TEST_F(RoundTrip, RestoreFaultsAreNeverSuccess) { restoreSweep(false, kRestoreCalls); }

TEST_F(RoundTrip, RestoreFaultsAreNeverSuccessInNtBackupFormat) {
  testFlags[TF_NTBACKUPFORMAT].on = 1;
  fioGetSubSysGlobal()->ntBackupFormat = 1;
  restoreSweep(false, kRestoreCalls);
}

TEST_F(RoundTrip, RestoreFaultsAreNeverSuccessRaw) { restoreSweep(true, kRestoreCalls); }

// The raw form through a cache file: its own calls fail too, and no cache
// file stays behind.
std::vector<std::string> cacheFiles() {
  std::vector<std::string> v;
  // Goes through the Linux path and opendir, not the Windows functions whose calls the sweeps make
  // fail. Names beginning with "Efs" are taken as cache files.
  if (DIR* d = opendir(hostLinuxPath(fioGetSubSysGlobal()->tempDir).c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).compare(0, 3, "Efs") == 0) v.push_back(e->d_name);
    closedir(d);
  }
  return v;
}

TEST_F(RoundTrip, RestoreFaultsAreNeverSuccessRawThroughACacheFile) {
  // Sends the raw form through a file whatever the size of the data. The calls listed below are
  // therefore made for the cache file as well as for the source or target.
  testFlags[TF_EFSCACHETOFILE].on = 1;
  restoreSweep(true, {"CreateFile", "WriteFile", "ReadFile", "SetFilePointer", "SetFilePointerEx", "GetTempFileName",
                      "DeleteFile", "OpenEncryptedFileRaw", "WriteEncryptedFileRaw"});
  // Looked at once, after the whole sweep, so a file left by any single failed attempt is still
  // there to be seen.
  EXPECT_EQ(cacheFiles(), std::vector<std::string>{});
}

TEST_F(RoundTrip, BackupFaultsAreNeverSuccessRawThroughACacheFile) {
  testFlags[TF_EFSCACHETOFILE].on = 1;
  backupSweep(true, {"CreateFile", "WriteFile", "ReadFile", "SetFilePointer", "SetFilePointerEx", "GetTempFileName",
                     "DeleteFile", "OpenEncryptedFileRaw", "ReadEncryptedFileRaw"});
  EXPECT_EQ(cacheFiles(), std::vector<std::string>{});
}

TEST_F(RoundTrip, RestoreFaultsAreNeverSuccessBelowMissingFolders) {
  // The list is limited to functions that matter when folders are made and the file is opened. The
  // last argument asks for a fresh, missing folder path for each attempt.
  restoreSweep(false, {"CreateDirectory", "GetFileAttributes", "GetFileAttributesEx", "FindFirstFile", "CreateFile",
                       "SetFileAttributes"},
               false, true);
}

TEST_F(RoundTrip, RestoreFaultsAreNeverSuccessForADirectory) { restoreSweep(false, kRestoreCalls, true); }

TEST_F(RoundTrip, RestoreFaultsAreNeverSuccessForADirectoryInNtBackupFormat) {
  testFlags[TF_NTBACKUPFORMAT].on = 1;
  fioGetSubSysGlobal()->ntBackupFormat = 1;
  // The third argument selects the rich directory. Since encryption is not used for it, the first
  // argument has no effect here.
  restoreSweep(false, kRestoreCalls, true);
}

TEST_F(RoundTrip, BackupFaultsAreNeverSuccess) { backupSweep(false, kBackupCalls); }

TEST_F(RoundTrip, BackupFaultsAreNeverSuccessInNtBackupFormat) {
  testFlags[TF_NTBACKUPFORMAT].on = 1;
  fioGetSubSysGlobal()->ntBackupFormat = 1;
  backupSweep(false, kBackupCalls);
}

TEST_F(RoundTrip, BackupFaultsAreNeverSuccessRaw) { backupSweep(true, kBackupCalls); }

TEST_F(RoundTrip, BackupFaultsAreNeverSuccessForADirectory) { backupSweep(false, kBackupCalls, true); }

// Wide helpers: names the engine holds as UTF-8 (Unicode mode) or in the
// ANSI code page.
std::u16string wide(const std::string& utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::u16string w(n ? n - 1 : 0, u'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, w.data(), n);
  return w;
}
bool putW(const std::u16string& name, const std::string& data) {
  HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  BOOL ok = data.empty() || WriteFile(h, data.data(), (DWORD)data.size(), &n, nullptr);
  CloseHandle(h);
  return ok;
}
std::string getW(const std::u16string& name) {
  HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // The error number goes into the result, so a failed comparison shows why the file could not be
  // opened and cannot be mistaken for data.
  if (h == INVALID_HANDLE_VALUE) return "<err " + std::to_string(GetLastError()) + ">";
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n) out.append(buf, n);
  CloseHandle(h);
  return out;
}

// Names with spaces and non-ASCII letters, on the file and on its named
// streams, in either file-name mode: the copy has the same data and streams.
TEST_F(RoundTrip, NonAsciiNamesOfFilesAndStreams) {
  struct Case {
    int unicode;
    // In mode 1 the names are UTF-8, in mode 0 bytes of code page 1252. Some literals are cut in
    // two before an "e", because a hexadecimal escape would otherwise swallow that letter as
    // another digit.
    const char* file;    // as the engine holds it
    const char* stream;
    const char* copy;
  } cases[] = {
      {1, "\\Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC", "str\xC3\xB6m \xE2\x82\xAC", "\\K\xC3\xB6pie 1"},
      {0, "\\Gr\xFC\xDF" "e b", "str\xF6m \x80", "\\K\xF6pie 2"},
      {1, "\\long", nullptr, "\\long copy"},  // a stream name of 255 bytes
  };
  // One byte for "x" and 127 letters of two bytes each make 255. The odd first byte is what lets
  // two-byte letters fill the limit exactly.
  std::string o255 = "x";  // 128 characters, the 255 bytes the host keeps of a name
  for (int i = 0; i < 127; ++i) o255 += "\xC3\xB6";
  // Each case is taken by value because the null stream name is replaced below. The pointer stays
  // valid, as the long name outlives the loop.
  for (Case c : cases) {
    SCOPED_TRACE(c.file);
    if (!c.stream) c.stream = o255.c_str();
    fioSetUnicodeFilenameMode(c.unicode);
    // Decodes a name the way the current mode holds it. The test then makes and checks its files
    // through the wide functions, so an error in the engine's own conversion cannot cancel itself
    // out.
    auto toWide = [&](const std::string& s) {
      if (c.unicode) return wide(s);
      int n = MultiByteToWideChar(1252, 0, s.c_str(), -1, nullptr, 0);
      std::u16string w(n - 1, u'\0');
      MultiByteToWideChar(1252, 0, s.c_str(), -1, w.data(), n);
      return w;
    };
    std::u16string file = u"C:\\w" + toWide(c.file), copy = u"C:\\w" + toWide(c.copy);
    ASSERT_TRUE(putW(file, "data of the file"));
    ASSERT_TRUE(putW(file + u":" + toWide(c.stream), "stream data"));
    fileSpec* src = spec("C:", "\\w", c.file);
    fioAttrib rec;
    ASSERT_EQ(fioGetAttrib(src, &rec, 0), 0);
    Bytes stream;
    EXPECT_EQ(backup(src, &stream, 4096), 0) << (fiotest::errorLog().empty() ? "" : fiotest::errorLog().back());
    fmDeleteFileSpec(src);
    // A file with neither a reparse point nor a sparse mark gets no blocks for them, so three are
    // left.
    EXPECT_EQ(fiotest::blockTypes(stream), (std::vector<int>{BLOCK_SECURITY, BLOCK_FILE_DATA, BLOCK_NAMED_STREAMS}));
    fileSpec* dst = spec("C:", "\\w", c.copy);
    EXPECT_EQ(restore(dst, &rec, stream, 1000), 0);
    fmDeleteFileSpec(dst);
    EXPECT_EQ(getW(copy), "data of the file");
    EXPECT_EQ(getW(copy + u":" + toWide(c.stream)), "stream data");
  }
  fioSetUnicodeFilenameMode(0);
}

// A directory with a named stream, a descriptor over 4 KB, times and
// attributes, restored onto a new directory through the record as the
// server gives it back (encoded and decoded): the copy is equal field by
// field, and its record compares equal to the one sent, so the next
// incremental backup leaves it alone.
TEST_F(RoundTrip, DirectoryWithEveryKindThenTheRecordComparesEqual) {
  // Each format gets source and target directories of its own, with the pass number in their
  // names, so nothing has to be removed in between.
  for (int ntb : {0, 1}) {
    SCOPED_TRACE(ntb);
    testFlags[TF_NTBACKUPFORMAT].on = ntb;
    fioGetSubSysGlobal()->ntBackupFormat = ntb;
    const std::string src = "C:\\w\\dir" + std::to_string(ntb), dst = "C:\\w\\dirCopy" + std::to_string(ntb);
    ASSERT_TRUE(CreateDirectoryA(src.c_str(), nullptr));
    ASSERT_TRUE(write(src + ":ds", "stream of a directory", 0, CREATE_ALWAYS));
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID users = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0,
                                         0, &users));
    // Each entry is 8 bytes plus the SID. This SID has two sub-authorities and is 16 bytes long,
    // so 300 entries take 7,200 bytes and the list 7,208 with its own header. That puts the
    // descriptor well over 4 KB.
    std::vector<BYTE> big(sizeof(ACL) + 300 * (8 + GetLengthSid(users)));
    ASSERT_TRUE(InitializeAcl(reinterpret_cast<PACL>(big.data()), (DWORD)big.size(), ACL_REVISION));
    for (int i = 0; i < 300; ++i)
      ASSERT_TRUE(AddAccessAllowedAce(reinterpret_cast<PACL>(big.data()), ACL_REVISION, (DWORD)i + 1, users));
    // Can be freed already, as each added entry holds its own copy of the SID.
    FreeSid(users);
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    // The descriptor only points at the list, so big must stay alive and unmoved until
    // SetFileSecurityA has run.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(big.data()), FALSE));
    ASSERT_TRUE(SetFileSecurityA(src.c_str(), DACL_SECURITY_INFORMATION, &sd));
    HANDLE h = CreateFileA(src.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Three different times, different even in their high halves, so that a restore that mixes
    // them up is caught by the checks on the high halves below.
    FILETIME c = {0x11110000u, 0x01C20000u}, a = {0x22220000u, 0x01C30000u}, w = {0x33330000u, 0x01C40000u};
    ASSERT_TRUE(SetFileTime(h, &c, &a, &w));
    CloseHandle(h);
    ASSERT_TRUE(SetFileAttributesA(src.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));

    Meta before = meta(src);
    // Makes sure the case is what it is meant to be: without a descriptor this large the test
    // would still pass but cover less.
    EXPECT_GT(before.sd.size(), 4096u);
    fileSpec* from = spec("C:", "\\w", ("\\dir" + std::to_string(ntb)).c_str());
    fioAttrib rec;
    ASSERT_EQ(fioGetAttrib(from, &rec, 0), 0);
    Bytes stream;
    ASSERT_EQ(backup(from, &stream, 4096), 0);
    fmDeleteFileSpec(from);
    uint8_t stored[FIO_ATTRIB_SIZE];
    // From here on the decoded record is used, so a field that the encoding loses would show up in
    // the restore or in the final comparison.
    fioAttribEncode(&rec, stored);
    fioAttrib back;
    fioAttribDecode(stored, &back);

    ASSERT_TRUE(CreateDirectoryA(dst.c_str(), nullptr));
    fileSpec* to = spec("C:", "\\w", ("\\dirCopy" + std::to_string(ntb)).c_str());
    ASSERT_EQ(restore(to, &back, stream, 777), 0) << (fiotest::errorLog().empty() ? "" : fiotest::errorLog().back());
    Meta after = meta(dst);
    // Read by itself, because the snapshot asks for the streams "a" and "empty" and not for this
    // one.
    EXPECT_EQ(read(dst + ":ds"), "stream of a directory");
    EXPECT_EQ(after.sd, before.sd);
    EXPECT_EQ(after.attrs, before.attrs);
    EXPECT_EQ(after.write.dwLowDateTime, before.write.dwLowDateTime);
    EXPECT_EQ(after.write.dwHighDateTime, before.write.dwHighDateTime);
    WIN32_FILE_ATTRIBUTE_DATA fa = {};
    ASSERT_TRUE(GetFileAttributesExA(dst.c_str(), GetFileExInfoStandard, &fa));
    EXPECT_EQ(fa.ftCreationTime.dwHighDateTime, c.dwHighDateTime);
    EXPECT_EQ(fa.ftLastAccessTime.dwHighDateTime, a.dwHighDateTime);
    // A fresh record of the copy against the one it was restored from. The spec is still needed
    // for this, which is why it is freed after the comparison and not after the restore.
    fioAttrib now;
    ASSERT_EQ(fioGetAttrib(to, &now, 0), 0);
    EXPECT_EQ(fioCmpAttribs(&back, &now), ATTRIBS_EQUAL);
    fmDeleteFileSpec(to);
  }
}

// The same question for the rich file: its restored copy's record is equal.
TEST_F(RoundTrip, RestoredFileRecordComparesEqual) {
  // The modes are the same three as above: plain, NT backup format, raw encrypted. The record
  // passes through its encoded form here too before it is used.
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    testFlags[TF_NTBACKUPFORMAT].on = mode == 1;
    fioGetSubSysGlobal()->ntBackupFormat = mode == 1;
    const std::string n = std::to_string(mode);
    makeRich("C:\\w\\f" + n, mode == 2);
    fileSpec* from = spec("C:", "\\w", ("\\f" + n).c_str());
    fioAttrib rec;
    ASSERT_EQ(fioGetAttrib(from, &rec, 0), 0);
    Bytes stream;
    ASSERT_EQ(backup(from, &stream, 4096), 0);
    fmDeleteFileSpec(from);
    uint8_t stored[FIO_ATTRIB_SIZE];
    fioAttribEncode(&rec, stored);
    fioAttrib back;
    fioAttribDecode(stored, &back);
    fileSpec* to = spec("C:", "\\w", ("\\g" + n).c_str());
    ASSERT_EQ(restore(to, &back, stream, 1000), 0);
    fioAttrib now;
    ASSERT_EQ(fioGetAttrib(to, &now, 0), 0);
    EXPECT_EQ(fioCmpAttribs(&back, &now), ATTRIBS_EQUAL);
    fmDeleteFileSpec(to);
  }
}

// The rich file restored onto a FAT drive: the data whole (holes as zeros),
// attributes the drive can keep, the time to its two seconds; streams,
// descriptor and reparse data dropped without failing the restore. Its raw
// encrypted form leaves no data and says why.
TEST_F(RoundTrip, RichFileOntoFat) {
  drive('F', "FAT");
  ASSERT_TRUE(CreateDirectoryA("F:\\w", nullptr));
  // The plain file goes first, the encrypted one second, each under its own name on both drives.
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    const std::string n = encrypted ? "e" : "p";
    makeRich("C:\\w\\" + n, encrypted);
    Meta before = meta("C:\\w\\" + n);
    fileSpec* from = spec("C:", "\\w", ("\\" + n).c_str());
    fioAttrib rec;
    ASSERT_EQ(fioGetAttrib(from, &rec, 0), 0);
    Bytes stream;
    ASSERT_EQ(backup(from, &stream, 4096), 0);
    fmDeleteFileSpec(from);
    // Emptied so that the message looked for below can only come from this restore.
    fiotest::errorLog().clear();
    fileSpec* to = spec("F:", "\\w", ("\\" + n).c_str());
    ASSERT_EQ(restore(to, &rec, stream, 1000), 0) << (fiotest::errorLog().empty() ? "" : fiotest::errorLog().back());
    fmDeleteFileSpec(to);
    const std::string dst = "F:\\w\\" + n;
    // The restore still reports success. The file is there but empty, which read() gives as "",
    // not as "<missing>".
    if (encrypted) {
      EXPECT_TRUE(fiotest::logged("doesn't support encryption, encrypted data will not be restored."));
      EXPECT_EQ(read(dst), "");
      continue;
    }
    EXPECT_EQ(read(dst), before.data);
    DWORD attrs = GetFileAttributesA(dst.c_str());
    // The reparse bit is in the mask but not in the expected value, so the check also proves that
    // the copy is not a reparse point.
    EXPECT_EQ(attrs & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT),
              (DWORD)(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    WIN32_FILE_ATTRIBUTE_DATA fa = {};
    ASSERT_TRUE(GetFileAttributesExA(dst.c_str(), GetFileExInfoStandard, &fa));
    // The two halves are joined into one 64-bit count of 100-nanosecond units, in which two
    // seconds are 20,000,000. The values are unsigned, so the smaller is taken from the larger; a
    // plain difference could wrap round to a huge number.
    ULONGLONG want = (ULONGLONG)before.write.dwHighDateTime << 32 | before.write.dwLowDateTime;
    ULONGLONG got = (ULONGLONG)fa.ftLastWriteTime.dwHighDateTime << 32 | fa.ftLastWriteTime.dwLowDateTime;
    EXPECT_LE(want > got ? want - got : got - want, 20000000ull);  // within the DOS time's two seconds
  }
}

// One change at a time on a real file, its last-write time put back after,
// then the records before and after compared: what the next incremental
// backup would decide.
TEST_F(RoundTrip, EachChangeOnDiskAndTheDecision) {
  // Builds a list of equal entries for Everyone with the given rights. The buffer has room for
  // four entries; the cases ask for one or two.
  auto dacl = [](DWORD mask, int aces) {
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    AllocateAndInitializeSid(&world, 1, 0 /* the world */, 0, 0, 0, 0, 0, 0, 0, &everyone);
    std::vector<BYTE> acl(sizeof(ACL) + 4 * (8 + GetLengthSid(everyone)));
    InitializeAcl(reinterpret_cast<PACL>(acl.data()), (DWORD)acl.size(), ACL_REVISION);
    for (int i = 0; i < aces; ++i) AddAccessAllowedAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, mask, everyone);
    FreeSid(everyone);
    return acl;
  };
  // Takes the list by value because the descriptor needs a pointer it may write through, and the
  // copy lives until the call is over.
  auto setDacl = [](const std::string& name, std::vector<BYTE> acl) {
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE);
    return (bool)SetFileSecurityA(name.c_str(), DACL_SECURITY_INFORMATION, &sd);
  };
  // Opens for both reading and writing, since setting the compression state needs both.
  auto ctl = [](const std::string& name, DWORD code, void* in, DWORD inSize) {
    return control(name, code, in, inSize, nullptr, 0, nullptr, GENERIC_READ | GENERIC_WRITE);
  };
  // change makes one alteration to a file prepared the same way each time and tells whether it
  // worked; want is the verdict expected from comparing the records before and after it.
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> change;
    int skipNTPermissions;
    int want;
  } cases[] = {
      {"nothing", [](const std::string&) { return true; }, 0, ATTRIBS_EQUAL},
      {"archive bit cleared",
       [](const std::string& n) { return (bool)SetFileAttributesA(n.c_str(), FILE_ATTRIBUTE_NOT_CONTENT_INDEXED); },
       0, ATTRIBS_EQUAL},
      {"hidden", [](const std::string& n) {
         // SetFileAttributes replaces all settable bits at once, so the two bits given to the file
         // at the start are repeated and hidden is the only difference.
         return (bool)SetFileAttributesA(n.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE |
                                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
       }, 0, ATTRIBS_UPDATE},
      {"read-only", [](const std::string& n) {
         return (bool)SetFileAttributesA(n.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE |
                                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
       }, 0, ATTRIBS_UPDATE},
      {"data grown", [](const std::string& n) { return write(n, "more", 10); }, 0, ATTRIBS_BACKUP},
      {"an ACE's rights, same size", [&](const std::string& n) { return setDacl(n, dacl(GENERIC_ALL, 1)); }, 0,
       ATTRIBS_BACKUP},
      {"an ACE more", [&](const std::string& n) { return setDacl(n, dacl(FILE_GENERIC_READ, 2)); }, 0,
       ATTRIBS_BACKUP},
      {"an ACE more, permissions skipped",
       [&](const std::string& n) { return setDacl(n, dacl(FILE_GENERIC_READ, 2)); }, 1, ATTRIBS_EQUAL},
      {"a named stream", [](const std::string& n) { return write(n + ":new", "s", 0, CREATE_ALWAYS); }, 0,
       ATTRIBS_BACKUP},
      {"a named stream grown", [](const std::string& n) { return write(n + ":old", "longer", 0); }, 0,
       ATTRIBS_BACKUP},
      {"compressed", [&](const std::string& n) {
         USHORT f = COMPRESSION_FORMAT_DEFAULT;
         return ctl(n, FSCTL_SET_COMPRESSION, &f, sizeof f);
       }, 0, ATTRIBS_BACKUP},
      {"sparse", [&](const std::string& n) { return ctl(n, FSCTL_SET_SPARSE, nullptr, 0); }, 0, ATTRIBS_BACKUP},
      {"a reparse point", [&](const std::string& n) {
         // The 4 is the length of "data"; as in makeRich, the GUID is not counted.
         std::string rp = {0x42, 0, 0, 0, 4, 0, 0, 0};
         for (int i = 0; i < 16; ++i) rp += (char)(0x30 + i);
         rp += "data";
         return ctl(n, FSCTL_SET_REPARSE_POINT, rp.data(), (DWORD)rp.size());
       }, 0, ATTRIBS_BACKUP},
      {"encrypted", [](const std::string& n) { return (bool)EncryptFileA(n.c_str()); }, 0, ATTRIBS_BACKUP},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    opt()->skipNTPermissions = c.skipNTPermissions;
    // A new file for each case, so that one change cannot add to another.
    const std::string leaf = "\\c" + std::to_string(++k), name = "C:\\w" + leaf;
    ASSERT_TRUE(write(name, "0123456789", 0, CREATE_ALWAYS));
    ASSERT_TRUE(write(name + ":old", "s", 0, CREATE_ALWAYS));
    ASSERT_TRUE(setDacl(name, dacl(FILE_GENERIC_READ, 1)));
    ASSERT_TRUE(SetFileAttributesA(name.c_str(), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
    FILETIME t = {0x2468ACE0u, 0x01C10000u};
    auto putTime = [&] {
      // Asks only for the right to write attributes. That is still granted on a file that has just
      // been made read-only, where GENERIC_WRITE would be refused.
      HANDLE h = CreateFileA(name.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      bool ok = h != INVALID_HANDLE_VALUE && SetFileTime(h, &t, &t, &t);
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      return ok;
    };
    ASSERT_TRUE(putTime());
    fileSpec* f = spec("C:", "\\w", leaf.c_str());
    fioAttrib before, after;
    ASSERT_EQ(fioGetAttrib(f, &before, 0), 0);
    ASSERT_TRUE(c.change(name)) << GetLastError();
    // With the old time put back, the verdict has to come from the change itself. The grown file
    // keeps its new time, as after an ordinary edit: writing "more" at offset 10 takes it from 10
    // bytes to 14.
    if (std::string(c.what) != "data grown") {
      ASSERT_TRUE(putTime());
    }
    ASSERT_EQ(fioGetAttrib(f, &after, 0), 0);
    EXPECT_EQ(fioCmpAttribs(&before, &after), c.want);
    fmDeleteFileSpec(f);
  }
  opt()->skipNTPermissions = 0;
}

// The directory scan fills each entry's record as fioGetAttrib does (no
// share is read): over objects with every kind of metadata, the two
// records are the same byte for byte, in both file-name modes.
TEST_F(RoundTrip, ScanRecordsAreTheRecordsOfTheObjects) {
  // The set covers a file with all kinds of metadata, an encrypted one, a directory with a stream,
  // and a file whose name and stream name are not ASCII.
  makeRich("C:\\w\\rich", false);
  makeRich("C:\\w\\sealed", true);
  ASSERT_TRUE(CreateDirectoryA("C:\\w\\sub", nullptr));
  ASSERT_TRUE(write("C:\\w\\sub:ds", "stream of a directory", 0, CREATE_ALWAYS));
  ASSERT_TRUE(putW(u"C:\\w\\caf\u00e9 \u00fc", "x"));
  ASSERT_TRUE(putW(u"C:\\w\\caf\u00e9 \u00fc:str\u00f6m", "stream"));
  int dirPool = mpCreate(16), objPool = mpCreate(16);
  ASSERT_NE(dirPool, MEMPOOL_INVALID);
  for (int unicode : {0, 1}) {
    SCOPED_TRACE(unicode);
    fioSetUnicodeFilenameMode(unicode);
    fileSpec* dir = spec("C:", "\\w", "");
    fioDirList one = {};
    // The same list is passed for directories and for other objects, so "sub" arrives in one
    // sequence with the files.
    ASSERT_EQ(fioGetDirList(nullptr, dirPool, objPool, dir, &one, &one, 1, 1, 1, 1, 0), 0);
    fmDeleteFileSpec(dir);
    std::vector<std::string> seen;
    for (const fioDirEntry* e = one.head; e; e = e->next) {
      seen.push_back(e->name);
      SCOPED_TRACE(e->name);
      EXPECT_EQ(uint32_t{e->flags}, 0u);  // a copy: the packed entry may sit anywhere
      fileSpec* f = spec("C:", "\\w", (std::string("\\") + e->name).c_str());
      fioAttrib rec;
      ASSERT_EQ(fioGetAttrib(f, &rec, 0), 0);
      fmDeleteFileSpec(f);
      uint8_t a[FIO_ATTRIB_SIZE], b[FIO_ATTRIB_SIZE];
      // The encoded forms are compared instead of the structures, so padding bytes, which have no
      // defined value, cannot cause a difference.
      fioAttribEncode(&e->attr, a);
      fioAttribEncode(&rec, b);
      EXPECT_EQ(Bytes(a, a + FIO_ATTRIB_SIZE), Bytes(b, b + FIO_ATTRIB_SIZE));
    }
    // The same file name is expected as UTF-8 in one mode and as single-byte characters in the
    // other. The order of the entries is checked too.
    EXPECT_EQ(seen, (std::vector<std::string>{unicode ? "caf\xC3\xA9 \xC3\xBC" : "caf\xE9 \xFC", "rich", "sealed",
                                              "sub"}));
  }
  fioSetUnicodeFilenameMode(0);
  mpDestroy(dirPool);
  mpDestroy(objPool);
}

// Failing the n-th call of each function the scan makes: the scan fails,
// or lists every object (one it could not read marked so, never left out:
// a missing name would let its server copies expire).
TEST_F(RoundTrip, ScanFaultsNeverDropAnObject) {
  makeRich("C:\\w\\rich", false);
  makeRich("C:\\w\\sealed", true);
  ASSERT_TRUE(CreateDirectoryA("C:\\w\\sub", nullptr));
  ASSERT_TRUE(write("C:\\w\\sub:ds", "stream of a directory", 0, CREATE_ALWAYS));
  ASSERT_TRUE(write("C:\\w\\plain", "x", 0, CREATE_ALWAYS));
  int dirPool = mpCreate(16), objPool = mpCreate(16);
  ASSERT_NE(dirPool, MEMPOOL_INVALID);
  const std::vector<std::string> all = {"plain", "rich", "sealed", "sub"};
  int failed = 0;
  for (const char* call : {"FindFirstFile", "FindNextFile", "CreateFile", "GetFileSecurity", "DeviceIoControl",
                           "FindFirstBackupStream", "FindNextBackupStream", "GetFileAttributes",
                           "GetFileAttributesEx", "GetVolumeInformation", "ReadFile"}) {
    for (DWORD err : {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_INSUFFICIENT_BUFFER,
                      ERROR_PRIVILEGE_NOT_HELD}) {
      for (int skip = 0; skip < 64; ++skip) {
        // The file-system type is asked for anew in each attempt. A type remembered from an
        // earlier scan could spare the GetVolumeInformation call, and its fault would never
        // strike.
        fioResetFsTypeCache();
        fileSpec* dir = spec("C:", "\\w", "");
        fioDirList one = {};
        hostFaultSetAfter(call, err, skip, 1);
        int rc = fioGetDirList(nullptr, dirPool, objPool, dir, &one, &one, 1, 1, 1, 1, 0);
        bool hit = !hostFaultPending(call);
        hostFaultClear();
        fmDeleteFileSpec(dir);
        if (!hit) break;
        // A scan that fails as a whole is acceptable, as the caller then knows the list is
        // incomplete. Only a scan that reports success has to show all four names.
        if (rc) {
          ++failed;
          continue;
        }
        std::vector<std::string> seen;
        for (const fioDirEntry* e = one.head; e; e = e->next) seen.push_back(e->name);
        EXPECT_EQ(seen, all) << call << " call " << skip + 1 << " failing with " << err;
      }
    }
  }
  EXPECT_GT(failed, 0) << "no fault reached the scan";
  // Lists from all the attempts were made in these pools; they are released here together.
  mpDestroy(dirPool);
  mpDestroy(objPool);
}

// Long paths: the rich file restored under missing folders whose path is
// far past MAX_PATH (the folders are made on the way), then backed up again
// from there to the same stream, and listed.
TEST_F(RoundTrip, DeepPathsPastMaxPath) {
  makeRich("C:\\w\\rich", false);
  fileSpec* from = spec("C:", "\\w", "\\rich");
  fioAttrib rec;
  ASSERT_EQ(fioGetAttrib(from, &rec, 0), 0);
  Bytes stream;
  ASSERT_EQ(backup(from, &stream, 4096), 0);
  fmDeleteFileSpec(from);
  std::string hl = "\\w";
  // Each folder name is 100 characters long, so the path goes far beyond the 260 of MAX_PATH while
  // each single name stays within the file system's own limit.
  for (int i = 0; i < 9; ++i) hl += "\\" + std::string(100, (char)('a' + i));  // 911 characters
  fileSpec* to = spec("C:", hl.c_str(), "\\copy");
  ASSERT_EQ(restore(to, &rec, stream, 1000), 0) << (fiotest::errorLog().empty() ? "" : fiotest::errorLog().back());
  fioAttrib again;
  ASSERT_EQ(fioGetAttrib(to, &again, 0), 0);
  EXPECT_EQ(fioCmpAttribs(&rec, &again), ATTRIBS_EQUAL);
  Bytes second;
  ASSERT_EQ(backup(to, &second, 4096), 0);
  // An equal stream means that descriptor, streams, sparse layout and data all survived, without
  // comparing them one by one.
  EXPECT_EQ(second, stream);
  fmDeleteFileSpec(to);
  int dirPool = mpCreate(16), objPool = mpCreate(16);
  fileSpec* dir = spec("C:", hl.c_str(), "");
  fioDirList objs = {};
  // Only the second list is asked for this time. The folder must yield exactly one object, the
  // restored file, hence the check for a null next below.
  ASSERT_EQ(fioGetDirList(nullptr, dirPool, objPool, dir, nullptr, &objs, 1, 1, 1, 1, 0), 0);
  ASSERT_NE(objs.head, nullptr);
  EXPECT_STREQ(objs.head->name, "copy");
  EXPECT_EQ(objs.head->next, nullptr);
  fmDeleteFileSpec(dir);
  mpDestroy(dirPool);
  mpDestroy(objPool);
}

// A read of the rich file broken off at any point and started again with
// fioReopen gives the whole stream of a clean read, in every form, and
// leaves no raw-encryption cache file behind.
TEST_F(RoundTrip, ReopenAfterAnyPartGivesTheWholeStreamAgain) {
  struct Mode {
    const char* what;
    bool ntb, encrypted, cacheFile;
  } modes[] = {{"plain", false, false, false},
               {"NT backup format", true, false, false},
               {"raw", false, true, false},
               {"raw through a cache file", false, true, true}};
  int k = 0;
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.what);
    testFlags[TF_NTBACKUPFORMAT].on = m.ntb;
    fioGetSubSysGlobal()->ntBackupFormat = m.ntb;
    testFlags[TF_EFSCACHETOFILE].on = m.cacheFile;
    const std::string leaf = "\\r" + std::to_string(++k);
    makeRich("C:\\w" + leaf, m.encrypted);
    fileSpec* f = spec("C:", "\\w", leaf.c_str());
    fioAttrib rec;
    ASSERT_EQ(fioGetAttrib(f, &rec, 0), 0);
    Bytes clean;
    ASSERT_EQ(backup(f, &clean, 4096), 0);
    // The break points run from before the first header can be delivered (1 and 9 bytes, less than
    // fioRead takes), through exactly the smallest buffer, to one byte short of the end.
    for (size_t part : {(size_t)1, (size_t)9, (size_t)10, (size_t)100, (size_t)5000, (size_t)70000,
                        clean.size() - 1}) {
      SCOPED_TRACE(part);
      fioHandle* h = nullptr;
      ASSERT_EQ(fioOpen(f, &rec, FIO_MODE_READ, 0, &h), 0);
      Bytes first(part);
      uint32_t got = 0;
      size_t at = 0;
      // Stopping on an error or an empty read is not a test failure here: the point is to leave
      // the handle in whatever state that produces and reopen it from there.
      while (at < part) {  // a piece too small for the next header ends it
        int rc = fioRead(h, first.data() + at, (uint32_t)(part - at), &got);
        at += got;
        if (rc || got == 0) break;
      }
      ASSERT_EQ(fioReopen(h), 0);
      Bytes again;
      // Reads through the same handle, from the first byte again; nothing of the broken-off part
      // may be missing or come twice.
      EXPECT_EQ(readStream(h, &again, 4096), 0);
      EXPECT_EQ(fioClose(h), 0);
      // A plain truth check with the two sizes, since a mismatch reported with EXPECT_EQ would
      // print out both streams.
      EXPECT_TRUE(again == clean) << again.size() << " bytes against " << clean.size();
    }
    fmDeleteFileSpec(f);
  }
  testFlags[TF_EFSCACHETOFILE].on = 0;
  EXPECT_EQ(cacheFiles(), std::vector<std::string>{});
}

// Attribute words that hinder each other at restore (read-only against the
// time change, compression and sparse set through the handle): each comes
// back whole with the three times.
TEST_F(RoundTrip, AttributeCombinationsComeBackWithTheirTimes) {
  const DWORD kRO = FILE_ATTRIBUTE_READONLY, kH = FILE_ATTRIBUTE_HIDDEN, kS = FILE_ATTRIBUTE_SYSTEM,
              kA = FILE_ATTRIBUTE_ARCHIVE, kC = FILE_ATTRIBUTE_COMPRESSED, kSp = FILE_ATTRIBUTE_SPARSE_FILE;
  struct Case {
    DWORD attrs;
    bool dir;
  } cases[] = {{kRO, false},
               {kRO | kH | kS | kA, false},
               {kC, false},
               {kC | kRO | kA, false},
               {kSp | kRO, false},
               {FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_TEMPORARY | kA, false},
               {kRO | kH, true},
               {kC | kS, true}};
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.attrs) + (c.dir ? " dir" : ""));
    const std::string leaf = "\\a" + std::to_string(++k), name = "C:\\w" + leaf;
    const std::string copyLeaf = "\\b" + std::to_string(k), copy = "C:\\w" + copyLeaf;
    if (c.dir) {
      // The target directory is made beforehand, whereas a target file is left for the restore to
      // create.
      ASSERT_TRUE(CreateDirectoryA(name.c_str(), nullptr));
      ASSERT_TRUE(CreateDirectoryA(copy.c_str(), nullptr));
    } else {
      ASSERT_TRUE(write(name, "some data", 0, CREATE_ALWAYS));
    }
    // Compression and sparse cannot be set through SetFileAttributes, so they are set here by
    // control codes and masked out of the attribute call below.
    if (c.attrs & kC) {
      USHORT f = COMPRESSION_FORMAT_DEFAULT;
      ASSERT_TRUE(control(name, FSCTL_SET_COMPRESSION, &f, sizeof f, nullptr, 0, nullptr, GENERIC_READ | GENERIC_WRITE));
    }
    if (c.attrs & kSp) {
      ASSERT_TRUE(control(name, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, nullptr, GENERIC_WRITE));
    }
    FILETIME cr = {0x11110000u, 0x01C20000u}, ac = {0x22220000u, 0x01C30000u}, wr = {0x33330000u, 0x01C40000u};
    // The times have to be set before the attributes: once the read-only bit is on, a file can no
    // longer be opened with GENERIC_WRITE.
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(h, &cr, &ac, &wr));
    CloseHandle(h);
    ASSERT_TRUE(SetFileAttributesA(name.c_str(), c.attrs & ~(kC | kSp)));
    WIN32_FILE_ATTRIBUTE_DATA before = {}, after = {};
    // The expected word is read back from the system instead of taken from the case, because it
    // also holds bits the case does not list, such as the directory bit.
    ASSERT_TRUE(GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &before));
    fileSpec* from = spec("C:", "\\w", leaf.c_str());
    fioAttrib rec;
    ASSERT_EQ(fioGetAttrib(from, &rec, 0), 0);
    Bytes stream;
    ASSERT_EQ(backup(from, &stream, 4096), 0);
    fmDeleteFileSpec(from);
    fileSpec* to = spec("C:", "\\w", copyLeaf.c_str());
    ASSERT_EQ(restore(to, &rec, stream, 1000), 0) << (fiotest::errorLog().empty() ? "" : fiotest::errorLog().back());
    fmDeleteFileSpec(to);
    ASSERT_TRUE(GetFileAttributesExA(copy.c_str(), GetFileExInfoStandard, &after));
    EXPECT_EQ(after.dwFileAttributes, before.dwFileAttributes);
    EXPECT_EQ(after.ftCreationTime.dwHighDateTime, cr.dwHighDateTime);
    EXPECT_EQ(after.ftLastWriteTime.dwLowDateTime, wr.dwLowDateTime);
    EXPECT_EQ(after.ftLastWriteTime.dwHighDateTime, wr.dwHighDateTime);
    if (!c.dir) {
      EXPECT_EQ(read(copy), "some data");
    }
  }
}

}  // namespace
