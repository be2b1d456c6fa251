/*
 * Runs the DFS and volume mount point functions against in-memory fakes. The network and volume
 * functions are reached through function pointers in the subsystem's global record, so each
 * fixture points them at static functions of its fake. Those functions carry no context argument
 * and find the current test's fake through the static slot cur(), which SetUp fills before a test
 * makes its calls. A test first describes its DFS or volume tree in the fake's containers, then
 * checks return codes, names and bytes. Counters of buffers and open searches show whether what
 * was handed out was given back.
 */
#include "dfsmnt.h"
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>
#include "fionet.h"
#include "fiotest.h"

namespace {

// Widens each char to one UTF-16 unit without any code page, which is right only for ASCII, so the
// test strings stay within it.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A DFS as the network functions report it, behind fake entry points.
struct FakeDfs {
  struct Entry {
    std::string path, comment;
    std::vector<std::pair<std::string, std::string>> storages;
  };
  std::vector<Entry> entries;
  std::map<std::string, DWORD> shareFlags;  // "server\share" -> level-1005 flags
  // Owns the characters that the DFS_INFO_4 pointers refer to; it is never cleared, so those
  // pointers hold for the whole test.
  std::vector<std::u16string> texts;
  std::vector<std::vector<DFS_STORAGE_INFO>> storageArrays;
  std::vector<DFS_INFO_4> infos;
  std::vector<std::string> adds;
  int frees = 0, allocs = 0;
  NET_API_STATUS addResult = 0;

  static FakeDfs*& cur() {
    static FakeDfs* f = nullptr;
    return f;
  }
  LPWSTR text(const std::string& s) {
    texts.push_back(W(s));
    return texts.back().data();
  }
  // Builds the structure with pointers into texts and storageArrays; nothing in it owns memory.
  DFS_INFO_4 info(const Entry& e) {
    storageArrays.emplace_back();
    for (auto& [srv, shr] : e.storages) storageArrays.back().push_back({DFS_STORAGE_STATE_ONLINE, text(srv), text(shr)});
    DFS_INFO_4 d = {};
    d.EntryPath = text(e.path);
    d.Comment = text(e.comment);
    d.NumberOfStorages = (DWORD)e.storages.size();
    // Taken after the last push_back, because a growing inner vector moves its elements and would
    // leave an earlier pointer dangling.
    d.Storage = storageArrays.back().data();
    return d;
  }
  // A short string keeps its characters inside the string object, so a reallocation of texts would
  // break every pointer given out before. The room has to cover a whole test: an entry takes two
  // texts plus two per storage, so the three entries with four storages in TableLayout take 6 + 8
  // = 14 per enumeration.
  void freeze() {
    texts.reserve(1000);
    storageArrays.reserve(100);
  }
  static std::string narrow(LPCWSTR w) { return fioToNarrow(w); }
  static NET_API_STATUS enumFn(LPWSTR name, DWORD level, DWORD, LPBYTE* buf, LPDWORD read, LPDWORD) {
    FakeDfs* f = cur();
    EXPECT_EQ(level, 4u);
    EXPECT_EQ(narrow(name), "\\\\host");
    if (f->entries.empty()) return DFS_RC_NO_SUCH_VOLUME;
    // Both this function and getInfoFn refill infos, so a returned buffer is valid only until the
    // next call of either.
    f->infos.clear();
    for (const Entry& e : f->entries) f->infos.push_back(f->info(e));
    *buf = reinterpret_cast<LPBYTE>(f->infos.data());
    *read = (DWORD)f->infos.size();
    ++f->allocs;
    return 0;
  }
  // Compares the path without regard to case, so "\\host\root\apps" finds the entry
  // "\\HOST\Root\Apps". The server and share arguments are ignored.
  static NET_API_STATUS getInfoFn(LPWSTR path, LPWSTR, LPWSTR, DWORD, LPBYTE* buf) {
    FakeDfs* f = cur();
    std::string p = narrow(path);
    for (const Entry& e : f->entries)
      if (nlGetStrTable()->strICmp(e.path.c_str(), p.c_str()) == 0) {
        f->infos.assign(1, f->info(e));
        *buf = reinterpret_cast<LPBYTE>(f->infos.data());
        ++f->allocs;
        return 0;
      }
    return DFS_RC_NO_SUCH_VOLUME;
  }
  // The map lookup is case-sensitive, unlike the path search above: a key in shareFlags has to be
  // spelled as the test passes server and share.
  static NET_API_STATUS shareInfoFn(LPWSTR server, LPWSTR share, DWORD level, LPBYTE* buf) {
    FakeDfs* f = cur();
    auto it = f->shareFlags.find(narrow(server) + "\\" + narrow(share));
    if (it == f->shareFlags.end()) return 2310;
    EXPECT_EQ(level, 1005u);
    // Static, so that the pointer handed back outlives the call; each successful call overwrites
    // the same structure.
    static SHARE_INFO_1005 info;
    info.shi1005_flags = it->second;
    *buf = reinterpret_cast<LPBYTE>(&info);
    ++f->allocs;
    return 0;
  }
  // Records the call as "path server share flags" for comparison; the comment argument is not
  // recorded.
  static NET_API_STATUS addFn(LPWSTR path, LPWSTR server, LPWSTR share, LPWSTR, DWORD flags) {
    FakeDfs* f = cur();
    f->adds.push_back(narrow(path) + " " + narrow(server) + " " + narrow(share) + " " + std::to_string(flags));
    return f->addResult;
  }
  // Only counts, since the fake's containers own the memory. Equal frees and allocs mean that each
  // buffer handed out was returned.
  static NET_API_STATUS freeFn(LPVOID) {
    ++cur()->frees;
    return 0;
  }
};

class Dfs : public fiotest::FioTest {
 protected:
  void SetUp() override {
    FioTest::SetUp();
    dfs_.freeze();
    FakeDfs::cur() = &dfs_;
    entries_.NetDfsEnum = reinterpret_cast<FARPROC>(&FakeDfs::enumFn);
    entries_.NetDfsGetInfo = reinterpret_cast<FARPROC>(&FakeDfs::getInfoFn);
    entries_.NetShareGetInfo = reinterpret_cast<FARPROC>(&FakeDfs::shareInfoFn);
    entries_.NetDfsAdd = reinterpret_cast<FARPROC>(&FakeDfs::addFn);
    entries_.NetApiBufferFree = reinterpret_cast<FARPROC>(&FakeDfs::freeFn);
    fioGetSubSysGlobal()->entryPoints = &entries_;
  }
  void TearDown() override {
    // entries_ is a member of the fixture and dies with it, so the global record must not keep its
    // address for the next test.
    fioGetSubSysGlobal()->entryPoints = nullptr;
    FioTest::TearDown();
  }
  FakeDfs dfs_;
  fioEntryPoints entries_ = {};
};

// Reads a little-endian value byte by byte, so p needs no alignment. The cast keeps a top byte of
// 128 or more from being shifted into the sign bit.
uint32_t u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
// Stops at 1,024 bytes, so a field without a terminator is not read into its neighbour.
std::string field(const uint8_t* p) { return std::string((const char*)p, strnlen((const char*)p, 1024)); }

// The table's bytes, read from the layout: a 2,060-byte head, then per
// junction its storage count, entry path and 3,072 bytes per storage.
TEST_F(Dfs, TableLayout) {
  // The first entry is the root and fills the head; the other two become junctions, which is why
  // the count at offset 4 is 2 and not 3.
  dfs_.entries = {{"\\\\HOST\\Root", "", {{"HOST", "Root"}}},
                  {"\\\\HOST\\Root\\Apps", "apps", {{"S1", "a1"}, {"S2", "a2"}}},
                  {"\\\\HOST\\Root\\Docs", "", {{"S3", "d"}}}};
  fioDfsTable* t = nullptr;
  ASSERT_EQ(fioGetDfsTable(&t), 0);
  ASSERT_NE(t, nullptr);
  // 2,060 for the head, 7,172 for Apps with two storages and 4,100 for Docs with one: 13,332
  // bytes.
  ASSERT_EQ(t->size, 2060u + (4 + 1024 + 2 * 3072) + (4 + 1024 + 3072));
  const uint8_t* d = t->data;
  EXPECT_EQ(d[0], 1);
  EXPECT_EQ(d[1], 0);
  EXPECT_EQ(d[2] | d[3], 0);
  EXPECT_EQ(u32(d + 4), 2u);
  EXPECT_EQ(field(d + 8), "HOST");
  EXPECT_EQ(field(d + 8 + 1024), "Root");
  EXPECT_EQ(u32(d + 2056), 0u);
  const uint8_t* j = d + 2060;
  EXPECT_EQ(u32(j), 2u);
  EXPECT_EQ(field(j + 4), "\\\\HOST\\Root\\Apps");
  EXPECT_EQ(field(j + 1028), "S1");
  EXPECT_EQ(field(j + 1028 + 1024), "a1");
  // Server and share take the first 2,048 bytes of a storage block; the remaining 1,024 must be
  // zero, not left over from the allocation.
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(j[1028 + 2048 + i], 0);
  EXPECT_EQ(field(j + 1028 + 3072), "S2");
  const uint8_t* k = j + 4 + 1024 + 2 * 3072;
  EXPECT_EQ(u32(k), 1u);
  EXPECT_EQ(field(k + 4), "\\\\HOST\\Root\\Docs");
  EXPECT_EQ(dfs_.frees, dfs_.allocs);
  fioFreeDfsTable(t);
}

// The root's share first, then each junction as "share\component"; the last
// one comes with 121.
TEST_F(Dfs, IteratorOrder) {
  dfs_.entries = {{"\\\\HOST\\Root", "", {{"HOST", "Root"}}},
                  {"\\\\HOST\\Root\\Apps", "", {{"S1", "a1"}}},
                  {"\\\\HOST\\Root\\Docs", "", {{"S3", "d"}}}};
  fioDfsTable* t = nullptr;
  ASSERT_EQ(fioGetDfsTable(&t), 0);
  char name[DFS_NAME_FIELD + 1];
  int kind = 0;
  // The junction's component comes back in lower case ("Apps" as "apps") while the share keeps its
  // case. The third step has 121 together with a name, so a caller must look at the name before it
  // stops on 121.
  struct Step {
    int rc;
    const char* name;
    int kind;
  } steps[] = {{140, "Root", 1}, {140, "Root\\apps", 2}, {121, "Root\\docs", 2}, {121, "", 0}};
  for (const Step& s : steps) {
    EXPECT_EQ(fioNextDfsName(t, "host", name, &kind), s.rc);
    EXPECT_STREQ(name, s.name);
    EXPECT_EQ(kind, s.kind);
  }
  EXPECT_EQ(fioNextDfsName(t, "other", name, &kind), 121);
  EXPECT_STREQ(name, "");
  fioFreeDfsTable(t);
}

// With no junctions the root still comes with 140, and the end is seen only on the next call, as
// 121 with an empty name.
TEST_F(Dfs, RootWithoutJunctions) {
  dfs_.entries = {{"\\\\HOST\\Root", "", {{"HOST", "Root"}}}};
  fioDfsTable* t = nullptr;
  ASSERT_EQ(fioGetDfsTable(&t), 0);
  char name[DFS_NAME_FIELD + 1];
  int kind;
  EXPECT_EQ(fioNextDfsName(t, "host", name, &kind), 140);
  EXPECT_STREQ(name, "Root");
  EXPECT_EQ(fioNextDfsName(t, "host", name, &kind), 121);
  EXPECT_STREQ(name, "");
  fioFreeDfsTable(t);
  dfs_.entries.clear();
  // t still holds the address of the freed table here, so the null checked next proves that a
  // failed call resets the pointer.
  EXPECT_EQ(fioGetDfsTable(&t), DFS_RC_NO_SUCH_VOLUME);
  EXPECT_EQ(t, nullptr);
}

// A field of 1,024 bytes keeps 1,023 characters and the terminator; the share in the next field
// must be untouched by the 3,000-character server.
TEST_F(Dfs, LongNamesAreCutInTheirFields) {
  std::string longServer(3000, 's');
  dfs_.entries = {{"\\\\HOST\\Root", "", {{longServer, "Root"}}}};
  fioDfsTable* t = nullptr;
  ASSERT_EQ(fioGetDfsTable(&t), 0);
  EXPECT_EQ(field(t->data + 8).size(), 1023u);
  EXPECT_EQ(field(t->data + 8 + 1024), "Root");
  fioFreeDfsTable(t);
}

TEST_F(Dfs, RootFlagsSizeAndAdd) {
  dfs_.shareFlags = {{"host\\root", 3}, {"host\\link", 1}};
  EXPECT_EQ(IsMSDfsRoot("host", "root"), 0);
  EXPECT_EQ(IsMSDfsRoot("host", "link"), -1);
  EXPECT_EQ(IsMSDfsRoot("host", "none"), -1);
  dfs_.entries = {{"\\\\HOST\\Root\\Apps", "", {{"S1", "a1"}, {"S2", "a2"}, {"S3", "a3"}}}};
  uint16_t size = 0;
  EXPECT_EQ(fioGetDfsSize("\\\\host\\root\\apps", &size), 0);
  EXPECT_EQ(size, 3 * 48);
  // The fake answers DFS_RC_NO_SUCH_VOLUME here, which fioGetDfsSize turns into -1 instead of
  // passing it on.
  EXPECT_EQ(fioGetDfsSize("\\\\host\\root\\nolink", &size), -1);
  EXPECT_EQ(AddDfsJunction("\\\\host\\root\\new", "S9", "x", "c"), 0);
  EXPECT_EQ(dfs_.adds, (std::vector<std::string>{"\\\\host\\root\\new S9 x 1"}));
  dfs_.addResult = NERR_DfsVolumeAlreadyExists;
  // The network error passes through unchanged, and a null comment is accepted.
  EXPECT_EQ(AddDfsJunction("\\\\host\\root\\new", "S9", "x", nullptr), 2663);
  EXPECT_EQ(dfs_.frees, dfs_.allocs);
  // Without the network library nothing is a root.
  fioGetSubSysGlobal()->entryPoints = nullptr;
  EXPECT_EQ(IsMSDfsRoot("host", "root"), -1);
}

// Volume mount points behind fake volume functions: a tree of volumes,
// each with the mount points found on it.
struct FakeVolumes {
  std::map<std::string, std::string> volumeOf;                 // mount path -> volume
  std::map<std::string, std::vector<std::string>> mountsOn;     // root -> names
  // next is the index of the name to deliver next. It starts at 1, because first() has already
  // delivered name 0.
  struct Search {
    std::vector<std::string> names;
    size_t next;
  };
  std::vector<Search> searches;
  int open = 0;
  static FakeVolumes*& cur() {
    static FakeVolumes* f = nullptr;
    return f;
  }
  static HANDLE first(LPCSTR root, LPSTR out, DWORD size) {
    FakeVolumes* f = cur();
    auto it = f->mountsOn.find(root);
    if (it == f->mountsOn.end() || it->second.empty()) {
      SetLastError(ERROR_NO_MORE_FILES);
      return INVALID_HANDLE_VALUE;
    }
    f->searches.push_back({it->second, 1});
    std::strncpy(out, it->second[0].c_str(), size);
    ++f->open;
    // The handle is the search's index plus one, so the first search gets 1 and no handle is null;
    // next() subtracts the one again.
    return reinterpret_cast<HANDLE>(f->searches.size());
  }
  static BOOL next(HANDLE h, LPSTR out, DWORD size) {
    Search& s = cur()->searches[reinterpret_cast<size_t>(h) - 1];
    if (s.next >= s.names.size()) {
      SetLastError(ERROR_NO_MORE_FILES);
      return FALSE;
    }
    std::strncpy(out, s.names[s.next++].c_str(), size);
    return TRUE;
  }
  static BOOL close(HANDLE) {
    --cur()->open;
    return TRUE;
  }
  // A path missing from volumeOf fails, which is how a test makes the volume lookup of a mount
  // point go wrong.
  static BOOL volName(LPCSTR path, LPSTR out, DWORD size) {
    auto it = cur()->volumeOf.find(path);
    if (it == cur()->volumeOf.end()) {
      SetLastError(ERROR_NOT_A_REPARSE_POINT);
      return FALSE;
    }
    std::strncpy(out, it->second.c_str(), size);
    return TRUE;
  }
};

class Mounts : public fiotest::FioTest {
 protected:
  void SetUp() override {
    FioTest::SetUp();
    FakeVolumes::cur() = &vols_;
    fioGlobalRec* g = fioGetSubSysGlobal();
    g->FindFirstVolumeMountPoint = reinterpret_cast<FARPROC>(&FakeVolumes::first);
    g->FindNextVolumeMountPoint = reinterpret_cast<FARPROC>(&FakeVolumes::next);
    g->FindVolumeMountPointClose = reinterpret_cast<FARPROC>(&FakeVolumes::close);
    g->GetVolumeNameForVolumeMountPoint = reinterpret_cast<FARPROC>(&FakeVolumes::volName);
  }
  std::vector<std::string> paths(const fioMountPoint* l) {
    std::vector<std::string> out;
    for (; l; l = l->next) out.push_back(l->mountPath);
    return out;
  }
  FakeVolumes vols_;
};

// Newest first; a volume mounted into a folder of itself ends the query of
// that root, and every search is closed.
TEST_F(Mounts, ListAndLoops) {
  // The volume of "self\" equals the root's volume apart from case, so the query ends there:
  // "mnt\a\" is already listed and "mnt\z\" is never reached.
  vols_.mountsOn["C:\\"] = {"mnt\\a\\", "self\\", "mnt\\z\\"};
  vols_.volumeOf = {{"C:\\mnt\\a\\", "\\\\?\\Volume{a}\\"}, {"C:\\self\\", "\\\\?\\Volume{c}\\"},
                    {"C:\\mnt\\z\\", "\\\\?\\Volume{z}\\"}};
  fioMountPoint* list = nullptr;
  QueryVolMountPoints(&list, "C:\\", nullptr, "\\\\?\\VOLUME{C}\\");
  EXPECT_EQ(paths(list), (std::vector<std::string>{"C:\\mnt\\a\\"}));
  EXPECT_EQ(vols_.open, 0);
  EXPECT_TRUE(fiotest::logged("mapped to the root drive"));
  fioFreeMountPoints(list);
}

TEST_F(Mounts, NestedLoopIsCaught) {
  // A loop needs both the same volume and a path holding the known one. The first call has both;
  // the second has only the volume and the third only the path, so they return 0.
  fioMountPoint known = {nullptr, "C:\\mnt\\a\\", "\\\\?\\Volume{a}\\"};
  EXPECT_EQ(IsNewMountLoop(&known, "C:\\mnt\\a\\deeper\\mnt\\a\\", "\\\\?\\volume{A}\\", "\\\\?\\Volume{c}\\"), 1);
  EXPECT_TRUE(fiotest::logged("nested root"));
  EXPECT_EQ(IsNewMountLoop(&known, "C:\\other\\", "\\\\?\\Volume{a}\\", "\\\\?\\Volume{c}\\"), 0);
  EXPECT_EQ(IsNewMountLoop(&known, "C:\\mnt\\a\\b\\", "\\\\?\\Volume{b}\\", "\\\\?\\Volume{c}\\"), 0);
}

TEST_F(Mounts, VolumeNameFailureStopsTheQuery) {
  // "mnt\a\" has no volume and ends the query, so "mnt\b\" stays out of the list although its
  // volume could be found.
  vols_.mountsOn["C:\\"] = {"mnt\\a\\", "mnt\\b\\"};
  vols_.volumeOf = {{"C:\\mnt\\b\\", "\\\\?\\Volume{b}\\"}};
  fioMountPoint* list = nullptr;
  QueryVolMountPoints(&list, "C:\\", nullptr, "\\\\?\\Volume{c}\\");
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(vols_.open, 0);
  EXPECT_TRUE(fiotest::logged("Volume mount points are skipped"));
}

}  // namespace
