/*
 * Pins down the attribute record: its byte form, how it is filled from the disk, compared and
 * written back, and the path and file-system services around it. The tests run on drives, shares
 * and a Windows version simulated over host folders; lin() turns a Windows path into the host path
 * behind it. A typical test lays out files, builds a fileSpec, calls the file layer and compares
 * the record, the result code and the error log. Error log, injected faults, test flags, options
 * and the file-system type cache outlive a single call, so the order of clearing, setting and
 * resetting them matters.
 */
#include "fioattr.h"
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include "sdbtest.h"

namespace {

using fiotest::Bytes;

// The fixture gives a test the directory C:\w to work in, on top of what SdbTest sets up. mkdir
// fails on a directory that is already there, so the C: folder must not hold a w from an earlier
// test. A fatal failure in SetUp makes gtest skip the test body, so the bodies use C:\w without
// checking for it.
class Attr : public fiotest::SdbTest {
 protected:
  void SetUp() override {
    SdbTest::SetUp();
    ASSERT_EQ(mkdir(lin("C:\\").append("/w").c_str(), 0700), 0);
  }
};

// Every field at its offset, little-endian, from the layout.
TEST_F(Attr, ByteFormGolden) {
  // Starts zeroed because the expected bytes start as zeros too: a field not set below must come
  // out as 0.
  fioAttrib a = {};
  a.attribType = 22;
  a.fsType = 27;
  a.version = 1;
  a.size = 0x0102030405060708ull;
  // 585 is 0x0249: the low three bits give 1, FIO_KIND_FILE, and 0x08 lies within
  // FIO_SCAN_STATE_MASK. Little-endian it becomes the bytes 49 02.
  a.objType = 585;
  a.flags = 0x80 | 0x08;
  depSet8(&a, DEP_VERSION, 6);
  depSet32(&a, DEP_SEC_CRC, 0xA1B2C3D4u);
  depSet32(&a, DEP_ATTRIBUTES, 0x220u);
  depSet16(&a, DEP_DOS_TIME, 0x6543);
  depSet16(&a, DEP_DOS_DATE, 0x2A21);
  depSet16(&a, DEP_REPARSE_SIZE, 0x1234);
  depSet64(&a, DEP_STREAM_SIZE, 0x1122334455667788ull);
  depSet8(&a, DEP_DRIVE, 'C');
  uint8_t out[FIO_ATTRIB_SIZE];
  fioAttribEncode(&a, out);
  Bytes want(FIO_ATTRIB_SIZE, 0);
  // Lays expected bytes from an offset onwards. Inside this test it hides the put() with which the
  // other tests create files.
  auto put = [&](size_t off, std::initializer_list<uint8_t> b) {
    for (uint8_t x : b) want[off++] = x;
  };
  // The fixed part: three single bytes at 0 to 2, the size at 3 to 10 with its low byte first, and
  // the object type at 11 and 12.
  put(0, {22, 27, 1, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x49, 0x02});
  put(32, {0x88, 0, 0, 0});
  // The dependent part begins at 36, so a DEP_ offset is added to that: DEP_ATTRIBUTES, 21, lands
  // on byte 57. The last one, DEP_ENGINE_BYTE at 194, lands on 230, the final byte of the 231.
  put(36 + 0, {6});
  put(36 + 1, {0xD4, 0xC3, 0xB2, 0xA1});
  put(36 + 21, {0x20, 0x02, 0, 0});
  put(36 + 49, {0x43, 0x65, 0x21, 0x2A});
  put(36 + 113, {0x34, 0x12});
  put(36 + 139, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});
  put(36 + 148, {'C'});
  EXPECT_EQ(Bytes(out, out + FIO_ATTRIB_SIZE), want);
  fioAttrib back;
  fioAttribDecode(out, &back);
  // back was never initialised, so this also demands that decoding sets the whole structure,
  // fields that are zero in the bytes included.
  EXPECT_EQ(std::memcmp(&back, &a, sizeof a), 0);
}

TEST_F(Attr, FromTheDisk) {
  put("C:\\w\\f.txt", "12345");
  FILETIME ft = {0x12345678u, 0x01C0A000u};  // an odd second
  HANDLE h = CreateFileA("C:\\w\\f.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetFileTime(h, &ft, &ft, &ft));
  CloseHandle(h);
  ASSERT_TRUE(SetFileAttributesA("C:\\w\\f.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  // The three parts are file space, directory and last name, the latter two with their own leading
  // backslash; joined they give C:\w\f.txt, the form seen in the log lines. The test owns the
  // result and releases it with fmDeleteFileSpec.
  fileSpec* s = spec("C:", "\\w", "\\f.txt");
  fioAttrib a;
  ASSERT_EQ(fioGetAttrib(s, &a, 0), 0);
  EXPECT_EQ(a.attribType, 22);
  EXPECT_EQ(a.fsType, 27);
  EXPECT_EQ(a.version, 1);
  // The unary plus hands EXPECT_EQ a value instead of a reference to the member; a reference
  // cannot be bound to a misaligned member of a packed structure.
  EXPECT_EQ(+a.size, 5u);
  EXPECT_EQ(+a.objType, FIO_OBJTYPE_FILE);
  EXPECT_EQ(depGet8(&a, DEP_VERSION), 6);
  EXPECT_EQ(depGet32(&a, DEP_ATTRIBUTES), (uint32_t)(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(depGet32(&a, DEP_WRITE_TIME), ft.dwLowDateTime);
  EXPECT_EQ(depGet32(&a, DEP_WRITE_TIME + 4), ft.dwHighDateTime);
  // The DOS date and time are kept in local time while the FILETIME fields are UTC, so the
  // expected pair is converted to local time before it is packed.
  FILETIME local;
  WORD d, t;
  FileTimeToLocalFileTime(&ft, &local);
  FileTimeToDosDateTime(&local, &d, &t);
  EXPECT_EQ(depGet16(&a, DEP_DOS_DATE), d);
  EXPECT_EQ(depGet16(&a, DEP_DOS_TIME), t);
  EXPECT_EQ(depGet32(&a, DEP_NTSECURITY), 1u);
  EXPECT_EQ(depGet32(&a, DEP_NTBACKUP), 0u);
  EXPECT_EQ(depGet8(&a, DEP_DRIVE), 'C');
  // The date of the record comes in even seconds.
  DateTime dt;
  ASSERT_EQ(fioGetAttribDate(&a, &dt, FIO_DATE_WRITE), 0);
  EXPECT_EQ(dt.sec % 2, 0);
  // The low five bits of a DOS time count steps of two seconds: 0x6543 holds 3 there, which means
  // 6 seconds. An odd second can therefore not survive in the record's date.
  EXPECT_EQ(dt.sec, (t & 0x1F) * 2);
  fmDeleteFileSpec(s);

  fileSpec* dir = spec("C:", "", "\\w");
  ASSERT_EQ(fioGetAttrib(dir, &a, 0), 0);
  EXPECT_EQ(+a.objType, FIO_OBJTYPE_DIR);
  EXPECT_EQ(+a.size, 0u);
  fmDeleteFileSpec(dir);

  fileSpec* gone = spec("C:", "\\w", "\\gone");
  // The log is emptied first so that the check below sees only this call. An object that is simply
  // missing is an ordinary answer: code 104 and the not-found type, without the failure line.
  fiotest::errorLog().clear();
  EXPECT_EQ(fioGetAttrib(gone, &a, 0), RC_FIO_FILE_NOT_FOUND);
  EXPECT_EQ(+a.objType, FIO_OBJTYPE_NOTFOUND);
  EXPECT_FALSE(fiotest::logged("fioGetAttrib(C:\\w\\gone) failed."));
  fmDeleteFileSpec(gone);

  // Other failures of the look are logged; a share gone away says so.
  struct Fail {
    DWORD err;
    // 0 leaves the code open; the loop then asks only for some non-zero result.
    int rc;
    // A further log line expected beside the general failure line, or null for none.
    const char* extra;
  };
  const Fail fails[] = {{ERROR_ACCESS_DENIED, RC_FIO_ACCESS_DENIED, nullptr},
                        // "More data" is taken as a name too long (Windows 206), which maps to 119.
                        {ERROR_MORE_DATA, 119, nullptr},
                        {ERROR_BAD_NET_NAME, 0, "FindFirst: Share path name C:\\w\\f.txt is no longer exists"}};
  for (const Fail& f : fails) {
    SCOPED_TRACE(f.err);
    fiotest::errorLog().clear();
    fileSpec* x = spec("C:", "\\w", "\\f.txt");
    // The file need not exist here: the injected error answers the find, and the code under test
    // has only that error to go by.
    hostFaultSet("FindFirstFile", f.err, 1);
    const int rc = fioGetAttrib(x, &a, 0);
    hostFaultClear();
    EXPECT_NE(rc, 0);
    if (f.rc) {
      EXPECT_EQ(rc, f.rc);
    }
    EXPECT_EQ(+a.objType, FIO_OBJTYPE_NOTFOUND);
    EXPECT_TRUE(fiotest::logged("fioGetAttrib(C:\\w\\f.txt) failed."));
    if (f.extra) {
      EXPECT_TRUE(fiotest::logged(f.extra));
    }
    fmDeleteFileSpec(x);
  }
}

// With skipNTPermissions security does not apply, and a FAT drive never has it.
// A file-space root takes only its attribute word from the disk (size and
// times stay 0) but its security as any object; a missing root is 131 and
// an error-log line.
TEST_F(Attr, RootTakesOnlyItsAttributeWord) {
  windows("2000", nullptr);
  // A directory part of one backslash with an empty last name makes the drive root; isRoot is
  // checked after the call.
  fileSpec* root = spec("C:", "\\", "");
  fioAttrib a;
  ASSERT_EQ(fioGetAttrib(root, &a, 0), 0);
  EXPECT_EQ(root->isRoot, 1);
  EXPECT_EQ(+a.objType, FIO_OBJTYPE_DIR);
  EXPECT_EQ(+a.size, 0u);
  EXPECT_TRUE(depGet32(&a, DEP_ATTRIBUTES) & FILE_ATTRIBUTE_DIRECTORY);
  // Reading a FILETIME as one 64-bit value checks both halves at once, since the low half is
  // stored first.
  EXPECT_EQ(depGet64(&a, DEP_CREATE_TIME), 0u);
  EXPECT_EQ(depGet64(&a, DEP_WRITE_TIME), 0u);
  EXPECT_EQ(depGet16(&a, DEP_DOS_DATE), 0u);
  EXPECT_NE(depGet32(&a, DEP_OWNER_SIZE), 0u);
  EXPECT_NE(depGet32(&a, DEP_SEC_CRC), 0u);
  fmDeleteFileSpec(root);

  fiotest::errorLog().clear();
  // No drive Q: is set up, so the root cannot be found. Unlike a missing file, this gives 131 and
  // a log line, though the object type is not-found in both cases.
  fileSpec* none = spec("Q:", "\\", "");
  EXPECT_EQ(fioGetAttrib(none, &a, 0), RC_FIO_UNRECOVERABLE);
  EXPECT_EQ(+a.objType, FIO_OBJTYPE_NOTFOUND);
  EXPECT_TRUE(fiotest::logged("getRootAttrib(): Root directory Q:\\ not found"));
  fmDeleteFileSpec(none);
}

TEST_F(Attr, SecurityAppliesOnlyOnNtfsWithoutSkip) {
  drive('F', "FAT");
  put("F:\\x", "x");
  put("C:\\w\\x", "x");
  fioAttrib a;
  fileSpec* fat = spec("F:", "", "\\x");
  ASSERT_EQ(fioGetAttrib(fat, &a, 0), 0);
  EXPECT_EQ(depGet32(&a, DEP_NTSECURITY), 0u);
  EXPECT_EQ(a.fsType, FS_CODE_FAT_LONG);
  fmDeleteFileSpec(fat);
  // Set only after the FAT look, so that the two causes stay apart: the F: file has no security
  // because of its file system, the C: file only because of this switch. Without it a file on C:
  // gets 1, as FromTheDisk shows.
  opt()->skipNTPermissions = 1;
  fileSpec* c = spec("C:", "\\w", "\\x");
  ASSERT_EQ(fioGetAttrib(c, &a, 0), 0);
  EXPECT_EQ(depGet32(&a, DEP_NTSECURITY), 0u);
  fmDeleteFileSpec(c);
}

// A security read that fails fails the look: the mapped code for a missing
// privilege, 267 for anything unexpected, with the log line either way.
TEST_F(Attr, SecurityReadFailures) {
  windows("2000", nullptr);
  put("C:\\w\\s", "x");
  struct Case {
    DWORD err;
    // True when the Windows error has a result code of its own; false when the general 267 must
    // come back.
    bool mapped;
  };
  for (const Case& c : {Case{ERROR_PRIVILEGE_NOT_HELD, true}, Case{ERROR_INVALID_FUNCTION, false}}) {
    SCOPED_TRACE(c.err);
    fiotest::errorLog().clear();
    fileSpec* s = spec("C:", "\\w", "\\s");
    fioAttrib a;
    hostFaultSet("GetFileSecurity", c.err, -1);
    const int rc = fioGetAttrib(s, &a, 0);
    hostFaultClear();
    if (c.mapped) {
      EXPECT_NE(rc, 0);
      EXPECT_NE(rc, RC_FIO_SEC_FAILED);
    } else {
      EXPECT_EQ(rc, RC_FIO_SEC_FAILED);
    }
    EXPECT_TRUE(fiotest::logged("fioGetAttrib(): getFileSecurityInfo(C:\\w\\s) failed"));
    fmDeleteFileSpec(s);
  }
}

// The comparison, one changed field per row.
TEST_F(Attr, ComparisonTable) {
  // Describes an archived NTFS file with non-zero dates, descriptor sizes and checksum. Both sides
  // of a row start as copies of it, so any answer other than equal comes from what the row
  // changes.
  fioAttrib base = {};
  base.attribType = 22;
  base.fsType = 27;
  base.size = 100;
  base.objType = FIO_OBJTYPE_FILE;
  depSet32(&base, DEP_ATTRIBUTES, FILE_ATTRIBUTE_ARCHIVE);
  depSet16(&base, DEP_DOS_DATE, 0x2A21);
  depSet16(&base, DEP_DOS_TIME, 0x6543);
  depSet32(&base, DEP_OWNER_SIZE, 20);
  depSet32(&base, DEP_GROUP_SIZE, 20);
  depSet32(&base, DEP_DACL_SIZE, 40);
  depSet32(&base, DEP_SEC_CRC, 0x1234);
  struct Case {
    const char* what;
    const char* os;
    // Receives the two copies, old record first. A row may change either side, because the
    // comparison does not treat them alike.
    std::function<void(fioAttrib& o, fioAttrib& n)> change;
    int want;
  };
  const Case cases[] = {
      {"equal", "2000", [](fioAttrib&, fioAttrib&) {}, ATTRIBS_EQUAL},
      {"archive bit only", "2000", [](fioAttrib&, fioAttrib& n) { depSet32(&n, DEP_ATTRIBUTES, 0); }, ATTRIBS_EQUAL},
      {"read-only bit", "2000",
       [](fioAttrib&, fioAttrib& n) { depSet32(&n, DEP_ATTRIBUTES, FILE_ATTRIBUTE_ARCHIVE | 1); }, ATTRIBS_UPDATE},
      {"compressed bit", "2000",
       [](fioAttrib&, fioAttrib& n) { depSet32(&n, DEP_ATTRIBUTES, FILE_ATTRIBUTE_ARCHIVE | 0x800); },
       ATTRIBS_BACKUP},
      {"encrypted bit", "2000",
       [](fioAttrib&, fioAttrib& n) { depSet32(&n, DEP_ATTRIBUTES, FILE_ATTRIBUTE_ARCHIVE | 0x4000); },
       ATTRIBS_BACKUP},
      {"size", "2000", [](fioAttrib&, fioAttrib& n) { n.size = 101; }, ATTRIBS_BACKUP},
      {"dos time", "2000", [](fioAttrib&, fioAttrib& n) { depSet16(&n, DEP_DOS_TIME, 0x6544); }, ATTRIBS_BACKUP},
      {"dos date", "nt4", [](fioAttrib&, fioAttrib& n) { depSet16(&n, DEP_DOS_DATE, 0x2A22); }, ATTRIBS_BACKUP},
      {"dacl size", "2000", [](fioAttrib&, fioAttrib& n) { depSet32(&n, DEP_DACL_SIZE, 44); }, ATTRIBS_BACKUP},
      {"security checksum", "2000", [](fioAttrib&, fioAttrib& n) { depSet32(&n, DEP_SEC_CRC, 0x9999); },
       ATTRIBS_BACKUP},
      {"old checksum 0 ignores the new one", "2000",
       [](fioAttrib& o, fioAttrib& n) {
         // Only the old side decides here: the new checksum differs, but with 0 in the old record
         // there is nothing to compare it with. The row before it shows that the same new value
         // counts when the old one is set.
         depSet32(&o, DEP_SEC_CRC, 0);
         depSet32(&n, DEP_SEC_CRC, 0x9999);
       },
       ATTRIBS_EQUAL},
      {"old record off NTFS skips checksum and streams", "2000",
       [](fioAttrib& o, fioAttrib& n) {
         // 20 is any code other than 27, NTFS. Checksum and stream size both differ, yet neither
         // is looked at, because the old record's file system decides.
         o.fsType = 20;
         depSet32(&n, DEP_SEC_CRC, 0x9999);
         depSet64(&n, DEP_STREAM_SIZE, 10);
       },
       ATTRIBS_EQUAL},
      {"named stream size", "2000", [](fioAttrib&, fioAttrib& n) { depSet64(&n, DEP_STREAM_SIZE, 7); },
       ATTRIBS_BACKUP},
      {"share checksum", "nt4", [](fioAttrib&, fioAttrib& n) { depSet32(&n, DEP_SHARE_CRC, 5); }, ATTRIBS_BACKUP},
      {"old format flag", "2000", [](fioAttrib& o, fioAttrib&) { o.flags |= FIO_FLAG_OLD_FORMAT; },
       ATTRIBS_UPDATE},
      {"nt backup format: size alone does not count", "2000",
       [](fioAttrib& o, fioAttrib& n) {
         // Both records must carry the mark for the size to be left out; a later row sets it on
         // one side only, and there the size counts again.
         depSet32(&o, DEP_NTBACKUP, 1);
         depSet32(&n, DEP_NTBACKUP, 1);
         n.size = 5;
       },
       ATTRIBS_EQUAL},
      {"nt backup format: aggregate size", "2000",
       [](fioAttrib& o, fioAttrib& n) {
         depSet32(&o, DEP_NTBACKUP, 1);
         depSet32(&n, DEP_NTBACKUP, 1);
         // In this format DEP_BACKUP_SIZE, the total of the backup streams, takes the place of the
         // plain size in the comparison.
         depSet64(&n, DEP_BACKUP_SIZE, 5);
       },
       ATTRIBS_BACKUP},
      {"sparse bit", "2000",
       [](fioAttrib&, fioAttrib& n) { depSet32(&n, DEP_ATTRIBUTES, FILE_ATTRIBUTE_ARCHIVE | 0x200); }, ATTRIBS_BACKUP},
      {"reparse bit", "2000",
       [](fioAttrib&, fioAttrib& n) { depSet32(&n, DEP_ATTRIBUTES, FILE_ATTRIBUTE_ARCHIVE | 0x400); }, ATTRIBS_BACKUP},
      {"dfs size outside nt backup format", "2000", [](fioAttrib&, fioAttrib& n) { depSet16(&n, DEP_DFS_SIZE, 52); },
       ATTRIBS_EQUAL},
      {"named streams of an old record off NTFS", "2000",
       [](fioAttrib& o, fioAttrib& n) {
         o.fsType = 20;
         depSet64(&n, DEP_STREAM_SIZE, 9);
       },
       ATTRIBS_EQUAL},
      {"nt backup format: security does not count", "2000",
       [](fioAttrib& o, fioAttrib& n) {
         depSet32(&o, DEP_NTBACKUP, 1);
         depSet32(&n, DEP_NTBACKUP, 1);
         // The same change of the DACL size from 40 to 44 means a backup in the earlier row
         // without the mark.
         depSet32(&n, DEP_DACL_SIZE, 44);
       },
       ATTRIBS_EQUAL},
      {"nt backup format: share checksum", "2000",
       [](fioAttrib& o, fioAttrib& n) {
         depSet32(&o, DEP_NTBACKUP, 1);
         depSet32(&n, DEP_NTBACKUP, 1);
         depSet32(&n, DEP_SHARE_CRC, 3);
       },
       ATTRIBS_BACKUP},
      {"nt backup format on one side only: the size counts", "2000",
       [](fioAttrib& o, fioAttrib& n) {
         depSet32(&o, DEP_NTBACKUP, 1);
         n.size = 5;
       },
       ATTRIBS_BACKUP},
      {"nt backup format: dfs size", "2000",
       [](fioAttrib& o, fioAttrib& n) {
         depSet32(&o, DEP_NTBACKUP, 1);
         depSet32(&n, DEP_NTBACKUP, 1);
         // 52 is one DFS target: 1 x 48 + 4. Without the backup mark the same change is ignored,
         // as an earlier row shows.
         depSet16(&n, DEP_DFS_SIZE, 52);
       },
       ATTRIBS_BACKUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    windows(c.os, nullptr);
    // Fresh copies per row, so that one row's change cannot leak into the next. The system is also
    // set anew for each row, since the table mixes Windows 2000 and NT 4.
    fioAttrib o = base, n = base;
    c.change(o, n);
    EXPECT_EQ(fioCmpAttribs(&o, &n), c.want);
  }
}

TEST_F(Attr, ComparisonSwitches) {
  windows("2000", nullptr);
  fioAttrib o = {};
  o.fsType = 27;
  depSet32(&o, DEP_ATTRIBUTES, FILE_ATTRIBUTE_DIRECTORY);
  depSet32(&o, DEP_DACL_SIZE, 40);
  fioAttrib n = o;
  // Only the DOS time differs, on a directory. It counts as a backup until the test flag below
  // takes directory times out of the comparison.
  depSet16(&n, DEP_DOS_TIME, 7);
  EXPECT_EQ(fioCmpAttribs(&o, &n), ATTRIBS_BACKUP);
  testFlags[TF_IGNOREDIRTIME].on = 1;
  EXPECT_EQ(fioCmpAttribs(&o, &n), ATTRIBS_EQUAL);
  // Switched off again before the next step: testFlags is global, and the DACL check below is
  // meant to run with the flag off.
  testFlags[TF_IGNOREDIRTIME].on = 0;
  // Starts over from the old record, so that the DACL size is the only difference left.
  n = o;
  depSet32(&n, DEP_DACL_SIZE, 48);
  EXPECT_EQ(fioCmpAttribs(&o, &n), ATTRIBS_BACKUP);
  opt()->skipNTPermissions = 1;
  EXPECT_EQ(fioCmpAttribs(&o, &n), ATTRIBS_EQUAL);
}

// With FIOATTRIBS on, the comparison says what it looked at and what it
// answered: banners, the ignored archive bit, the dates as month/day/year,
// the two-letter attribute marks, each record's descriptor sizes.
TEST_F(Attr, ComparisonTrace) {
  windows("2000", nullptr);
  fioAttrib o = {};
  o.fsType = 27;
  o.size = 100;
  depSet32(&o, DEP_ATTRIBUTES, FILE_ATTRIBUTE_ARCHIVE);
  depSet16(&o, DEP_DOS_DATE, 0x2A21);
  depSet16(&o, DEP_DOS_TIME, 0x6543);
  depSet32(&o, DEP_OWNER_SIZE, 20);
  depSet32(&o, DEP_DACL_SIZE, 40);
  fioAttrib n = o;
  // Adding the read-only bit alone gives the answer ATTRIBS_UPDATE and a mark that differs between
  // the old and the new line of the trace.
  depSet32(&n, DEP_ATTRIBUTES, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
  struct Case {
    const char* what;
    bool on;
    int want;
    // Pieces of text that must appear somewhere in the trace file; their order is not checked. The
    // DOS pair 0x2A21 and 0x6543 set above unpacks to year 1980 + 21, month 1, day 1 and 12:42
    // with 3 x 2 seconds, hence 01/01/2001 12:42:06.
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"read-only bit", true, ATTRIBS_UPDATE,
       {"***** A t r i b  T r a c e *****\n", "fioCmpAttribs(): Archive bit is Ignored.\n\n", "01/01/2001 12:42:06",
        "--A ------------", "--A ----R --------", "Old Owner SID Size: 20\n", "New DACL Size: 40\n",
        "***** A t r i b  T r a c e  E n d *****\n", "fioCmpAttribs(): returning ATTRIBS_UPDATE\n"}},
      {"flag off", false, ATTRIBS_UPDATE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(traceInit(), 0);
    // The trace is opened under its Windows name, but read and removed through the host path, so
    // both forms are needed.
    const std::string path = lin("C:\\w\\trace.out");
    ASSERT_EQ(traceOpenFile("C:\\w\\trace.out"), 0);
    ASSERT_EQ(traceSetFlags(c.on ? "-PREFIX -TIMESTAMP FIOATTRIBS" : "-PREFIX -TIMESTAMP"), 0);
    EXPECT_EQ(fioCmpAttribs(&o, &n), c.want);
    // Closed before the file is read, so that the text written so far is in it.
    traceClose();
    traceTerm();
    // The second row does not name FIOATTRIBS in its flag string. Without clearing the flags here,
    // the setting of the first row could carry over and its trace would appear where none is
    // expected.
    std::memset(traceFlags, 0, sizeof traceFlags);
    const std::string out = orva::test::readFile(path);
    for (const std::string& l : c.lines) EXPECT_NE(out.find(l), std::string::npos) << l << "\n---\n" << out;
    if (!c.on) {
      EXPECT_EQ(out.find("A t r i b"), std::string::npos) << out;
    }
    // Removed so that the next row cannot find the lines of this one.
    unlink(path.c_str());
  }
}

// The small services: copy, the system-object record, the Windows 95 size
// limit, name order, newer and modified, the mount-point emptiness test,
// existence.
TEST_F(Attr, SmallServices) {
  fioAttrib a = {}, b = {};
  a.size = 7;
  depSet32(&a, DEP_ATTRIBUTES, 0x21);
  EXPECT_EQ(fioCopyAttrib(nullptr, &a), RC_FIO_INVALID_PARM);
  EXPECT_EQ(fioCopyAttrib(&b, nullptr), RC_FIO_INVALID_PARM);
  EXPECT_EQ(fioCopyAttrib(&b, &a), 0);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);

  fioAttrib so;
  // Filled with 0xAB so that a field which the initialiser leaves alone shows up as wrong instead
  // of passing as 0. The call must also do without a fileSpec.
  std::memset(&so, 0xAB, sizeof so);
  EXPECT_EQ(fioInitSysObjAttrib(nullptr, &so), 0);
  EXPECT_EQ(so.attribType, 22);
  EXPECT_EQ(so.fsType, 30);
  EXPECT_EQ(+so.version, 1) << "a format the server's answers can be read back in";
  EXPECT_EQ(+so.objType, 585);
  EXPECT_EQ(+so.size, 0u);
  EXPECT_EQ(depGet32(&so, DEP_ATTRIBUTES), 0u);

  struct Size {
    const char* os;
    uint64_t size;
    bool ok;
  };
  // The limit lies exactly at 2 to the 31st: 2,147,483,647 bytes pass on Windows 95 and one byte
  // more is refused, while Windows 98 takes that size.
  const Size sizes[] = {{"95", (1ull << 31) - 1, true}, {"95", 1ull << 31, false}, {"98", 1ull << 31, true},
                        {"2000", 1ull << 40, true}};
  for (const Size& c : sizes) {
    SCOPED_TRACE(std::string(c.os) + " " + std::to_string(c.size));
    windows(c.os, nullptr);
    // Emptied per row, because the message is expected exactly when the size is refused and a line
    // left from an earlier row would spoil the next.
    fiotest::errorLog().clear();
    fioAttrib r = {};
    r.size = c.size;
    EXPECT_EQ(fioIsFilesizeSupported(&r), c.ok);
    EXPECT_EQ(fiotest::logged("File sizes greater than 2 Gigabytes are not supported on Windows 95."), !c.ok);
  }
  windows("2000", nullptr);

  // Mode 0 ignores letter case, so a comes before B. Mode 1 compares the characters as they are,
  // and there a (97) comes after B (66). A null name sorts before any other, and two nulls are
  // equal.
  EXPECT_LT(fioCmpNames("a", "B", 0), 0);
  EXPECT_GT(fioCmpNames("a", "B", 1), 0);
  EXPECT_EQ(fioCmpNames("Same", "sAME", 0), 0);
  EXPECT_NE(fioCmpNames("Same", "sAME", 1), 0);
  EXPECT_LT(fioCmpNames(nullptr, "x", 0), 0);
  EXPECT_GT(fioCmpNames("x", nullptr, 0), 0);
  EXPECT_EQ(fioCmpNames(nullptr, nullptr, 0), 0);

  fioAttrib older = {}, newer = {};
  depSet16(&older, DEP_DOS_DATE, 0x2A21);
  // 0x7000 is 14:00 and 0x0100 below is 00:08. Comparing the time on its own would give the wrong
  // order, so the date has to decide first.
  depSet16(&older, DEP_DOS_TIME, 0x7000);
  depSet16(&newer, DEP_DOS_DATE, 0x2A22);  // a day later, earlier in that day
  depSet16(&newer, DEP_DOS_TIME, 0x0100);
  EXPECT_TRUE(fioIsNewer(&newer, &older));
  EXPECT_FALSE(fioIsNewer(&older, &newer));
  EXPECT_FALSE(fioIsNewer(&older, &older));

  put("C:\\w\\m", "m");
  fioAttrib m;
  fileSpec* ms = spec("C:", "\\w", "\\m");
  ASSERT_EQ(fioGetAttrib(ms, &m, 0), 0);
  fmDeleteFileSpec(ms);
  DateTime when;
  ASSERT_EQ(fioGetAttribDate(&m, &when, FIO_DATE_WRITE), 0);
  // The comparison with the date is strict: a last write at exactly that moment is not a
  // modification. Against an earlier date the same unchanged record counts as modified, and with
  // no date only the two records are compared.
  EXPECT_FALSE(fioIsModified(&m, &m, &when));
  DateTime earlier = when;
  earlier.year[1] = (uint8_t)(earlier.year[1] - 1);
  EXPECT_TRUE(fioIsModified(&m, &m, &earlier));
  EXPECT_FALSE(fioIsModified(&m, &m, nullptr));
  fioAttrib grown = m;
  grown.size += 1;
  EXPECT_TRUE(fioIsModified(&m, &grown, nullptr));

  ASSERT_EQ(mkdir(lin("C:\\w\\mp").c_str(), 0700), 0);
  put("C:\\w\\mp\\inside", "x");
  ASSERT_EQ(mkdir(lin("C:\\w\\mt").c_str(), 0700), 0);
  fioAttrib plain = {}, mount = {};
  depSet32(&mount, DEP_MOUNT_POINT, 1);
  fileSpec* full = spec("C:", "\\w", "\\mp");
  fileSpec* empty = spec("C:", "\\w", "\\mt");
  // The full directory still gives 1 because the record has no mount point; the contents are
  // looked at only when DEP_MOUNT_POINT is set.
  EXPECT_EQ(fioDirIsEmpty(&plain, full), 1);  // no mount point: nothing to refuse
  EXPECT_EQ(fioDirIsEmpty(&mount, full), 0);
  EXPECT_EQ(fioDirIsEmpty(&mount, empty), 1);
  fmDeleteFileSpec(full);
  fmDeleteFileSpec(empty);

  // Begins as 1 so that the 0 expected below must have been written by the call.
  DWORD err = 1;
  EXPECT_TRUE(fioFileExists("C:\\w\\m", &err));
  EXPECT_EQ(err, 0u);
  EXPECT_FALSE(fioFileExists("C:\\w\\none", &err));
  EXPECT_EQ(err, (DWORD)ERROR_FILE_NOT_FOUND);
  // An error other than not found does not prove absence: the file is missing, but with access
  // denied the answer is that it exists, and the error is handed back for the caller to judge.
  hostFaultSet("GetFileAttributes", ERROR_ACCESS_DENIED, 1);
  EXPECT_TRUE(fioFileExists("C:\\w\\none", &err));
  EXPECT_EQ(err, (DWORD)ERROR_ACCESS_DENIED);
}

// A directory's times: on NTFS the record's file times, elsewhere the last
// write from its DOS date and time as local time; then its attributes. A
// root is left alone, and FIOChgAttrib never fails.
TEST_F(Attr, DirectoryTimesAndAttributesSet) {
  windows("2000", nullptr);
  drive('F', "FAT");
  fioAttrib r = {};
  r.objType = FIO_OBJTYPE_DIR;
  // Three different values, so that times written to the wrong field would be noticed.
  const FILETIME created = {0x11110000u, 0x01C10000u}, accessed = {0x22220000u, 0x01C20000u},
                 written = {0x33330000u, 0x01C30000u};
  depSet32(&r, DEP_CREATE_TIME, created.dwLowDateTime);
  depSet32(&r, DEP_CREATE_TIME + 4, created.dwHighDateTime);
  depSet32(&r, DEP_ACCESS_TIME, accessed.dwLowDateTime);
  depSet32(&r, DEP_ACCESS_TIME + 4, accessed.dwHighDateTime);
  depSet32(&r, DEP_WRITE_TIME, written.dwLowDateTime);
  depSet32(&r, DEP_WRITE_TIME + 4, written.dwHighDateTime);
  depSet16(&r, DEP_DOS_DATE, 0x2A21);
  depSet16(&r, DEP_DOS_TIME, 0x6542);
  depSet32(&r, DEP_ATTRIBUTES, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
  FILETIME dosLocal, dosUtc;
  // The expected time off NTFS goes the way back from DOS: unpacked as local time, then turned
  // into UTC, because the disk reports UTC.
  ASSERT_TRUE(DosDateTimeToFileTime(0x2A21, 0x6542, &dosLocal));
  ASSERT_TRUE(LocalFileTimeToFileTime(&dosLocal, &dosUtc));
  struct Case {
    const char* fs;
    const char* dir;
    // The last-write time that the directory must end up with: the record's own FILETIME on the
    // NTFS drive, the converted DOS time on the FAT drive.
    FILETIME write;
  };
  const Case cases[] = {{"C:", "C:\\w\\sd", written}, {"F:", "F:\\sd", dosUtc}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    ASSERT_EQ(mkdir(lin(c.dir).c_str(), 0700), 0);
    fileSpec* s = spec(c.fs, c.fs[0] == 'C' ? "\\w" : "", "\\sd");
    EXPECT_EQ(fioSetDirAttrib(s, &r), 0);
    fmDeleteFileSpec(s);
    WIN32_FILE_ATTRIBUTE_DATA d = {};
    ASSERT_TRUE(GetFileAttributesExA(c.dir, GetFileExInfoStandard, &d));
    EXPECT_EQ(d.ftLastWriteTime.dwLowDateTime, c.write.dwLowDateTime);
    EXPECT_EQ(d.ftLastWriteTime.dwHighDateTime, c.write.dwHighDateTime);
    EXPECT_EQ(d.ftCreationTime.dwHighDateTime, created.dwHighDateTime);
    EXPECT_TRUE(d.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN);
  }
  // A drive whose file system cannot be told is not taken for NTFS: the
  // DOS date and time give the last-write time.
  fioResetFsTypeCache();
  ASSERT_EQ(mkdir(lin("C:\\w\\ud").c_str(), 0700), 0);
  fileSpec* unknown = spec("C:", "\\w", "\\ud");
  // The cache was emptied above because C: has already been looked up in this test; a cached entry
  // would answer and the failing volume query would never be reached.
  hostFaultSet("GetVolumeInformation", ERROR_NOT_READY, -1);
  EXPECT_EQ(fioSetDirAttrib(unknown, &r), 0);
  hostFaultClear();
  fioResetFsTypeCache();
  fmDeleteFileSpec(unknown);
  WIN32_FILE_ATTRIBUTE_DATA ud = {};
  ASSERT_TRUE(GetFileAttributesExA("C:\\w\\ud", GetFileExInfoStandard, &ud));
  EXPECT_EQ(ud.ftLastWriteTime.dwLowDateTime, dosUtc.dwLowDateTime);
  EXPECT_EQ(ud.ftLastWriteTime.dwHighDateTime, dosUtc.dwHighDateTime);
  // A root keeps its attributes.
  fileSpec* root = spec("C:", "\\", "");
  const DWORD before = GetFileAttributesA("C:\\");
  EXPECT_EQ(fioSetDirAttrib(root, &r), 0);
  // Setting attributes on a root reports success without doing anything, so 0 here does not mean
  // that the attribute was set.
  EXPECT_EQ(fioSetAttrib(root, FILE_ATTRIBUTE_HIDDEN), 0);
  EXPECT_EQ(GetFileAttributesA("C:\\"), before);
  fmDeleteFileSpec(root);
  // FIOChgAttrib: a file's attribute word; a failure is only traced.
  put("C:\\w\\cf", "x");
  fioAttrib f = {};
  f.objType = FIO_OBJTYPE_FILE;
  depSet32(&f, DEP_ATTRIBUTES, FILE_ATTRIBUTE_READONLY);
  fileSpec* cf = spec("C:", "\\w", "\\cf");
  EXPECT_EQ(FIOChgAttrib(cf, &f), 0);
  EXPECT_EQ(GetFileAttributesA("C:\\w\\cf"), (DWORD)FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(fioSetAttribFlags(cf), 0);
  EXPECT_EQ(GetFileAttributesA("C:\\w\\cf"), (DWORD)FILE_ATTRIBUTE_NORMAL);
  fmDeleteFileSpec(cf);
  fileSpec* gone = spec("C:", "\\w", "\\gone");
  // The same missing file is tried twice: FIOChgAttrib returns 0 regardless, fioSetAttrib passes
  // the failure on. A caller who needs to know the outcome has to use the second.
  EXPECT_EQ(FIOChgAttrib(gone, &f), 0);
  EXPECT_NE(fioSetAttrib(gone, FILE_ATTRIBUTE_READONLY), 0);
  fmDeleteFileSpec(gone);
}

TEST_F(Attr, AccessResults) {
  put("C:\\w\\ro", "r");
  ASSERT_TRUE(SetFileAttributesA("C:\\w\\ro", FILE_ATTRIBUTE_READONLY));
  put("C:\\w\\rw", "w");
  struct Case {
    const char* hl;
    const char* ll;
    int mode;
    int want;
  };
  // The modes are bits: 6 is read (4) plus write (2), so the read-only file fails on the write
  // half although reading alone succeeds. The directory modes refuse a plain file with 126.
  const Case cases[] = {
      {"\\w", "\\rw", FIO_ACCESS_EXISTS, 0},    {"\\w", "\\no", FIO_ACCESS_EXISTS, RC_FIO_FILE_NOT_FOUND},
      {"\\w", "\\ro", FIO_ACCESS_WRITE, RC_FIO_ACCESS_DENIED},
      {"\\w", "\\rw", FIO_ACCESS_WRITE, 0},     {"\\w", "\\ro", FIO_ACCESS_READ, 0},
      {"\\w", "\\rw", FIO_ACCESS_DIR, RC_FIO_NOT_DIRECTORY}, {"", "\\w", FIO_ACCESS_DIR, 0},
      {"\\w", "\\rw", FIO_ACCESS_DIR_ATTR, RC_FIO_NOT_DIRECTORY}, {"\\w", "\\no", FIO_ACCESS_READ, RC_FIO_FILE_NOT_FOUND},
      {"\\w", "\\ro", 6, RC_FIO_ACCESS_DENIED}, {"\\w", "\\rw", 6, 0}, {"\\w", "\\ro", FIO_ACCESS_EXISTS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ll) + " mode " + std::to_string(c.mode));
    fileSpec* s = spec("C:", c.hl, c.ll);
    EXPECT_EQ(fioAccess(s, c.mode), c.want);
    fmDeleteFileSpec(s);
  }
  fileSpec* s = spec("C:", "\\w", "\\rw");
  // Read access depends on a find, while the existence test below depends on GetFileAttributes;
  // the fault has to be set on the call that the mode really makes.
  hostFaultSet("FindFirstFile", ERROR_SHARING_VIOLATION, 1);
  EXPECT_EQ(fioAccess(s, FIO_ACCESS_READ), RC_FIO_IN_USE);
  hostFaultSet("FindFirstFile", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(fioAccess(s, FIO_ACCESS_READ), RC_FIO_ACCESS_DENIED);
  // Existence alone: an object in use is there, not missing.
  hostFaultSet("GetFileAttributes", ERROR_SHARING_VIOLATION, 1);
  EXPECT_EQ(fioAccess(s, FIO_ACCESS_EXISTS), RC_FIO_IN_USE);
  // For the existence test a missing path is the same as a missing file: the result is 104, not
  // 105.
  hostFaultSet("GetFileAttributes", ERROR_PATH_NOT_FOUND, 1);
  EXPECT_EQ(fioAccess(s, FIO_ACCESS_EXISTS), RC_FIO_FILE_NOT_FOUND);
  hostFaultClear();
  fmDeleteFileSpec(s);
}

TEST_F(Attr, DeleteNeverADirectory) {
  put("C:\\w\\ro", "r");
  ASSERT_TRUE(SetFileAttributesA("C:\\w\\ro", FILE_ATTRIBUTE_READONLY));
  fileSpec* f = spec("C:", "\\w", "\\ro");
  // The read-only attribute must not stop the deletion.
  EXPECT_EQ(fioDelete(f), 0);
  EXPECT_FALSE(std::filesystem::exists(lin("C:\\w") + "/ro"));
  fmDeleteFileSpec(f);
  fileSpec* d = spec("C:", "", "\\w");
  // A directory gives 0 as well but stays in place, so the result alone does not tell whether
  // anything was removed.
  EXPECT_EQ(fioDelete(d), 0);
  EXPECT_TRUE(std::filesystem::is_directory(lin("C:\\w")));
  fmDeleteFileSpec(d);
}

// The on-disk case; a name with '~' is rebuilt from the long names.
TEST_F(Attr, LetterCase) {
  ASSERT_EQ(mkdir((lin("C:\\w") + "/MixedCase").c_str(), 0700), 0);
  put("C:\\w\\MixedCase\\LongFileName.txt", "x");
  fileSpec* s = spec("C:", "\\W\\MIXEDCASE", "\\LONGFILENAME.TXT");
  // The two calls share the work: fioPathCase corrects the directory part in the fileSpec itself,
  // fioNameCase the last name.
  EXPECT_EQ(fioPathCase(s), 0);
  EXPECT_STREQ(s->hl, "\\w\\MixedCase");
  EXPECT_EQ(fioNameCase(s), 0);
  EXPECT_STREQ(s->ll, "\\LongFileName.txt");
  fmDeleteFileSpec(s);
  // MIXEDC~1 is the 8.3 form of MixedCase: six letters, a tilde and a number. Correcting the
  // letters alone would not be enough; the whole component has to be replaced.
  fileSpec* shortName = spec("C:", "\\w\\MIXEDC~1", "\\x");
  EXPECT_EQ(fioPathCase(shortName), 0);
  EXPECT_STREQ(shortName->hl, "\\w\\MixedCase");
  fmDeleteFileSpec(shortName);
  fileSpec* none = spec("C:", "\\nothere", "\\x");
  EXPECT_EQ(fioPathCase(none), RC_FIO_PATH_NOT_FOUND);
  fmDeleteFileSpec(none);
  // A find that answers "more data" is a name too long (Windows 206, 119).
  fileSpec* mixed = spec("C:", "\\w\\MixedCase", "\\LongFileName.txt");
  hostFaultSet("FindFirstFile", ERROR_MORE_DATA, 1);
  EXPECT_EQ(fioNameCase(mixed), 119);
  hostFaultClear();
  // A failed look-up leaves the name in the fileSpec as it was.
  EXPECT_STREQ(mixed->ll, "\\LongFileName.txt");
  fmDeleteFileSpec(mixed);
  // This file space is no drive or share, so it has no path on a disk to look up.
  fileSpec* other = fmNewFileSpec("SYSTEM OBJECT", "\\a", "\\b");
  EXPECT_EQ(fioPathCase(other), RC_FIO_PATH_NOT_FOUND);
  fmDeleteFileSpec(other);
}

TEST_F(Attr, StreamSizeEstimate) {
  windows("2000", nullptr);
  fioAttrib a = {};
  EXPECT_EQ(fioEstimateStreamSize(&a), 0u);
  a.fsType = 27;
  a.objType = FIO_OBJTYPE_FILE;
  a.size = 1000;
  // The 9 comes with the data part and is absent below for the empty file and the directory; the 1
  // is part of every estimate here that is not zero.
  EXPECT_EQ(fioEstimateStreamSize(&a), 1000u + 9 + 1);
  depSet32(&a, DEP_OWNER_SIZE, 20);
  depSet32(&a, DEP_GROUP_SIZE, 16);
  depSet32(&a, DEP_DACL_SIZE, 44);
  EXPECT_EQ(fioEstimateStreamSize(&a), 1000u + 9 + 1);  // a descriptor size of 0: none counted
  // Now all four descriptor sizes are set and the security part counts: 20 + 16 + 44 + 8, plus 25,
  // makes 113.
  depSet32(&a, DEP_SACL_SIZE, 8);
  depSet16(&a, DEP_STREAM_COUNT, 2);
  depSet64(&a, DEP_STREAM_SIZE, 30);
  depSet32(&a, DEP_SPARSE_SIZE, 38);
  // In numbers: 1009 for the data, 113 for security, 38 for the sparse ranges, 70 for two named
  // streams (2 x 17 + 6 + 30) and 1, together 1231.
  uint64_t want = 1000 + 9 + (20 + 16 + 44 + 8 + 25) + 38 + (2 * 17 + 6 + 30) + 1;
  EXPECT_EQ(fioEstimateStreamSize(&a), want);
  depSet32(&a, DEP_ATTRIBUTES, FILE_ATTRIBUTE_ENCRYPTED);
  // An encrypted file adds a block of 10 bytes plus an estimate for its raw form, here 200, a
  // fifth of the 1000 bytes; the sum is 1441.
  EXPECT_EQ(fioEstimateStreamSize(&a), want + 10 + 200);
  testFlags[TF_EFSAPPROXSIZE].on = 1;
  testFlags[TF_EFSAPPROXSIZE].value = 3;
  // With this flag the value replaces the estimate as a fixed amount in units of 1024, here 3 x
  // 1024, whatever the file's size.
  EXPECT_EQ(fioEstimateStreamSize(&a), want + 10 + 3072);
  testFlags[TF_EFSAPPROXSIZE].on = 0;
  testFlags[TF_EFSSIZEESTIMATE].on = 1;
  testFlags[TF_EFSSIZEESTIMATE].value = 4;
  // With this flag the value is a divisor of the file size: 1000 / 4 is 250. The other flag was
  // switched off first so that the two do not mix.
  EXPECT_EQ(fioEstimateStreamSize(&a), want + 10 + 250);
  testFlags[TF_EFSSIZEESTIMATE].on = 0;
  // An empty encrypted file: no data, 65,536 for its raw form.
  fioAttrib e = {};
  e.fsType = 27;
  e.objType = FIO_OBJTYPE_FILE;
  depSet32(&e, DEP_ATTRIBUTES, FILE_ATTRIBUTE_ENCRYPTED);
  EXPECT_EQ(fioEstimateStreamSize(&e), 10u + 65536 + 1);
  // A directory: no data part, its reparse, DFS and share parts.
  fioAttrib d = {};
  d.fsType = 27;
  d.objType = FIO_OBJTYPE_DIR;
  d.size = 4096;
  depSet16(&d, DEP_REPARSE_SIZE, 40);
  // 148 stands for three DFS targets: 3 x 48 + 4. The total below is 40 + 148 + 98 + 1 = 287, and
  // the 4096 bytes of the directory's own size are left out.
  depSet16(&d, DEP_DFS_SIZE, 148);
  depSet32(&d, DEP_SHARE_SERVER_LEN, 4);
  depSet32(&d, DEP_SHARE_NAME_LEN, 5);
  depSet32(&d, DEP_SHARE_DATA_LEN, 60);
  EXPECT_EQ(fioEstimateStreamSize(&d), 40u + 148 + (4 + 5 + 60 + 29) + 1);
  // Off NTFS only the data and the share count.
  d.fsType = 20;
  EXPECT_EQ(fioEstimateStreamSize(&d), (4u + 5 + 60 + 29) + 1);
  fioAttrib ntb = {};
  depSet32(&ntb, DEP_NTBACKUP, 1);
  depSet64(&ntb, DEP_BACKUP_SIZE, 500);
  ntb.size = 400;
  // The total of the backup streams, 500, is used instead of the size of 400. It counts although
  // the file-system code is 0, so this format does not depend on NTFS.
  EXPECT_EQ(fioEstimateStreamSize(&ntb), 500u + 10 + 1);
}

// A network file space whose query failed is asked again the next time.
TEST_F(Attr, NetworkTypeAskedAgainAfterFailure) {
  std::string folder = host_ + "/share";
  mkdir(folder.c_str(), 0700);
  fileSpec* s = fmNewFileSpec("\\\\srv\\pub", "", "\\x");
  // Marks the file space as a network name, which the look-up caches by name instead of by drive
  // letter.
  fmSetIsUNC(s, 1);
  int16_t type;
  uint32_t flags;
  EXPECT_EQ(fioLookupFsType(s, &type, &flags), -1);  // no such server yet
  ASSERT_TRUE(hostMapShare("srv", "pub", folder));
  EXPECT_EQ(fioLookupFsType(s, &type, &flags), 0);
  EXPECT_EQ(type, FS_CODE_NTFS);
  fmDeleteFileSpec(s);
}

// One entry per drive letter, entered only when the query succeeded and
// then answered from the cache.
TEST_F(Attr, DriveTypesAreCachedPerLetter) {
  drive('E', "FAT");
  drive('G', "NTFS");
  int16_t type;
  uint32_t flags;
  fileSpec* e = spec("E:", "\\w", "\\f");
  fileSpec* g = spec("G:", "\\w", "\\f");
  fileSpec* q = spec("Q:", "\\w", "\\f");
  ASSERT_EQ(fioLookupFsType(e, &type, &flags), 0);
  EXPECT_EQ(type, FS_CODE_FAT_LONG);
  ASSERT_EQ(fioLookupFsType(g, &type, &flags), 0);
  EXPECT_EQ(type, FS_CODE_NTFS);
  // Changed on the disk: the cached entry still answers.
  hostSetVolume('E', nullptr, nullptr, "NTFS");
  ASSERT_EQ(fioLookupFsType(e, &type, &flags), 0);
  EXPECT_EQ(type, FS_CODE_FAT_LONG);
  // A drive that is not there is not entered: asked again once it is.
  EXPECT_EQ(fioLookupFsType(q, &type, &flags), -1);
  // A failed look-up also sets the type code to -1, so the value of the previous look-up does not
  // remain in it.
  EXPECT_EQ(type, -1);
  std::string folder = host_ + "/volQ";
  mkdir(folder.c_str(), 0700);
  ASSERT_TRUE(hostMapDrive('Q', folder, DRIVE_FIXED));
  hostSetVolume('Q', nullptr, nullptr, "FAT");
  ASSERT_EQ(fioLookupFsType(q, &type, &flags), 0);
  EXPECT_EQ(type, FS_CODE_FAT_LONG);
  fioResetFsTypeCache();
  ASSERT_EQ(fioLookupFsType(e, &type, &flags), 0);
  EXPECT_EQ(type, FS_CODE_NTFS) << "a reset asks again";
  for (fileSpec* s : {e, g, q}) fmDeleteFileSpec(s);
}

// 26 network names: a known one (in any letter case) is answered from its
// entry, a failed one keeps its entry and is asked again, and a 27th name
// gets nothing.
TEST_F(Attr, NetworkNameCacheHas26Entries) {
  std::string folder = host_ + "/share";
  mkdir(folder.c_str(), 0700);
  auto unc = [](int i) { return "\\\\srv\\p" + std::to_string(i); };
  // Looks up one network name through a fileSpec of its own and frees it before returning, so an
  // answer given later can only come from the cache or from a new query.
  auto look = [](const std::string& fs, int16_t* type) {
    fileSpec* s = fmNewFileSpec(fs.c_str(), "", "\\x");
    fmSetIsUNC(s, 1);
    uint32_t flags;
    int rc = fioLookupFsType(s, type, &flags);
    fmDeleteFileSpec(s);
    return rc;
  };
  int16_t type;
  // Entry 0 fails first (no such share yet) but keeps the name.
  EXPECT_EQ(look(unc(0), &type), -1);
  for (int i = 0; i < 27; ++i) ASSERT_TRUE(hostMapShare("srv", "p" + std::to_string(i), folder));
  // Together with the failed entry 0 these 25 names fill the table.
  for (int i = 1; i < 26; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(look(unc(i), &type), 0);
    EXPECT_EQ(type, FS_CODE_NTFS);
  }
  // This share exists and could be queried, so the failure comes from the full table alone.
  EXPECT_EQ(look(unc(26), &type), -1) << "all 26 entries hold other names";
  EXPECT_EQ(look(unc(0), &type), 0) << "the failed entry is asked again";
  // Answered from the entries once the shares are gone; the name compared
  // without regard to case.
  for (int i = 0; i < 26; ++i) ASSERT_TRUE(hostUnmapShare("srv", "p" + std::to_string(i)));
  // The shares p0 to p25 are gone by now, so only the cached entry can still answer. p26 stays
  // mapped for the look-up after the reset.
  EXPECT_EQ(look("\\\\SRV\\P7", &type), 0);
  EXPECT_EQ(type, FS_CODE_NTFS);
  fioResetFsTypeCache();
  EXPECT_EQ(look(unc(26), &type), 0) << "a reset frees the entries";
}

// An entry holds a name of up to 512 characters; a longer one cannot be
// kept and must not use up the entries on every look-up.
TEST_F(Attr, NetworkNamesBeyondAnEntryLeaveTheCacheAlone) {
  std::string folder = host_ + "/share";
  mkdir(folder.c_str(), 0700);
  ASSERT_TRUE(hostMapShare("srv", "pub", folder));
  // The name has 610 characters: 10 for the share prefix and 600 more, well beyond the 512.
  const std::string longName = "\\\\srv\\pub\\" + std::string(600, 'n');
  int16_t type;
  uint32_t flags;
  // 30 rounds are more than the 26 entries. If a round used up an entry, the table would be full
  // and the short name looked up afterwards would fail. The results are ignored, since only the
  // effect on the cache matters.
  for (int i = 0; i < 30; ++i) {
    fileSpec* s = fmNewFileSpec(longName.c_str(), "", "\\x");
    fmSetIsUNC(s, 1);
    fioLookupFsType(s, &type, &flags);
    fmDeleteFileSpec(s);
  }
  fileSpec* s = fmNewFileSpec("\\\\srv\\pub", "", "\\x");
  fmSetIsUNC(s, 1);
  EXPECT_EQ(fioLookupFsType(s, &type, &flags), 0);
  EXPECT_EQ(type, FS_CODE_NTFS);
  fmDeleteFileSpec(s);
}

// The times of a directory whose creation and last-access times were equal
// are taken again from a second look, with the DOS date and time of the
// new last-write time; a second look that fails leaves the record alone.
TEST_F(Attr, DirectoryTimesReadAgain) {
  ASSERT_EQ(mkdir(lin("C:\\w\\d").c_str(), 0700), 0);
  const FILETIME c = {0x11111111u, 0x01D00000u}, a = {0x22222222u, 0x01D00000u}, w = {0x33333333u, 0x01D00001u};
  // FILE_FLAG_BACKUP_SEMANTICS is required for CreateFile to open a directory; without it there is
  // no handle for setting the times.
  HANDLE h = CreateFileA("C:\\w\\d", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetFileTime(h, &c, &a, &w));
  CloseHandle(h);
  fioAttrib rec = {};
  // A value that the directory does not have, so it can be seen whether the record was rewritten.
  const FILETIME stale = {5, 5};
  depSetTime(&rec, DEP_CREATE_TIME, stale);
  depSetTime(&rec, DEP_ACCESS_TIME, stale);
  depSetTime(&rec, DEP_WRITE_TIME, stale);
  fioAttrib before = rec;
  hostFaultSet("FindFirstFile", ERROR_ACCESS_DENIED, 1);
  fioRereadDirTimes("C:\\w\\d", &rec);
  hostFaultClear();
  // The whole record is compared, so a failed look may not change even a part of the times.
  EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0);
  fioRereadDirTimes("C:\\w\\d", &rec);
  auto same = [](const FILETIME& x, const FILETIME& y) {
    return x.dwLowDateTime == y.dwLowDateTime && x.dwHighDateTime == y.dwHighDateTime;
  };
  EXPECT_TRUE(same(depGetTime(&rec, DEP_CREATE_TIME), c));
  EXPECT_TRUE(same(depGetTime(&rec, DEP_ACCESS_TIME), a));
  EXPECT_TRUE(same(depGetTime(&rec, DEP_WRITE_TIME), w));
  FILETIME local;
  WORD dd, dt;
  ASSERT_TRUE(FileTimeToLocalFileTime(&w, &local));
  ASSERT_TRUE(FileTimeToDosDateTime(&local, &dd, &dt));
  EXPECT_EQ(depGet16(&rec, DEP_DOS_DATE), dd);
  EXPECT_EQ(depGet16(&rec, DEP_DOS_TIME), dt);
  // Through fioGetAttrib: a directory whose two times are equal ends with
  // the times the disk has.
  h = CreateFileA("C:\\w\\d", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Creation and last access are now equal, the condition that makes fioGetAttrib look again. The
  // write time stays the same, so the DOS date worked out above still holds for the last check.
  ASSERT_TRUE(SetFileTime(h, &c, &c, &w));
  CloseHandle(h);
  fileSpec* s = spec("C:", "\\w", "\\d");
  fioAttrib got;
  ASSERT_EQ(fioGetAttrib(s, &got, 0), 0);
  EXPECT_EQ(+got.objType, FIO_OBJTYPE_DIR);
  EXPECT_TRUE(same(depGetTime(&got, DEP_CREATE_TIME), c));
  EXPECT_TRUE(same(depGetTime(&got, DEP_ACCESS_TIME), c));
  EXPECT_TRUE(same(depGetTime(&got, DEP_WRITE_TIME), w));
  EXPECT_EQ(depGet16(&got, DEP_DOS_DATE), dd);
  fmDeleteFileSpec(s);
}

}  // namespace
