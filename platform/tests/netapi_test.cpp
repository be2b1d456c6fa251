// "netapi32.dll": the shares of this computer and of others, the registry
// mirror of this computer's shares, the DFS table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

// Checks the answers about shares, DFS links and other computers' registries against tables the
// tests fill with hostMapShare and hostAddDfsRoot. The fixture makes this computer HOST, a Windows
// 2000 server, until a test changes it. Small helpers convert between plain and 16-bit strings one
// character at a time, which is enough for the ASCII names used here. The readers flatten an
// answer into a list of strings, with failures as entries in angle brackets, so one comparison
// covers results and errors. Buffers from the netapi32 calls go back through NetApiBufferFree.
std::u16string u(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// Lends out the string's own storage, so the string must outlive the call. The non-const reference
// rejects temporaries, which is why the tests keep their names in local variables.
LPWSTR w(std::u16string& s) { return reinterpret_cast<LPWSTR>(s.data()); }
// A null pointer gives an empty string, so a missing remark or comment needs no check of its own.
std::string narrow(LPCWSTR s) {
  std::string r;
  for (auto* p = reinterpret_cast<const char16_t*>(s); p && *p; ++p) r += (char)*p;
  return r;
}

class NetApi : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    setenv("ORVA_COMPUTERNAME", "HOST", 1);
    hostSetOs("2000", "server");
    GetLogicalDrives();
    me_ = u("\\\\HOST");
  }
  void TearDown() override {
    hostSetOs("nt4", nullptr);
    // The environment belongs to the process, so the name would otherwise carry over into later
    // tests.
    unsetenv("ORVA_COMPUTERNAME");
    HostTest::TearDown();
  }
  // Makes only the last folder of the path, so its parent has to exist already. The result of
  // mkdir is not looked at, and a folder that is already there does no harm.
  std::string folder(const std::string& rel) {
    std::string p = host_ + "/drive_c/" + rel;
    mkdir(p.c_str(), 0755);
    return p;
  }
  // name, type, remark of every share of `server`.
  std::vector<std::string> shares(LPWSTR server, DWORD prefMax = MAX_PREFERRED_LENGTH) {
    std::vector<std::string> v;
    DWORD resume = 0;
    // The limit of 50 rounds ends the loop even if the resume handle never moved on.
    for (int guard = 0; guard < 50; ++guard) {
      LPBYTE buf = nullptr;
      DWORD read = 0, total = 0;
      NET_API_STATUS rc = NetShareEnum(server, 1, &buf, prefMax, &read, &total, &resume);
      // ERROR_MORE_DATA also brings entries, so it is handled like success, and the loop asks
      // again with the updated resume handle.
      if (rc != NERR_Success && rc != ERROR_MORE_DATA) {
        v.push_back("<rc " + std::to_string(rc) + ">");
        break;
      }
      auto* s = reinterpret_cast<SHARE_INFO_1*>(buf);
      for (DWORD i = 0; i < read; ++i)
        v.push_back(narrow(s[i].shi1_netname) + " " + std::to_string(s[i].shi1_type) + " " + narrow(s[i].shi1_remark));
      // Each round receives a buffer of its own, which is freed once its entries are copied out.
      NetApiBufferFree(buf);
      if (rc == NERR_Success) break;
    }
    return v;
  }
  std::u16string me_;
};

TEST_F(NetApi, SharesOfThisComputerAndOthers) {
  ASSERT_TRUE(hostMapShare("HOST", "Data", folder("data"), "Team data"));
  ASSERT_TRUE(hostMapShare("host", "apps", folder("apps")));
  ASSERT_TRUE(hostMapShare("SRV", "Pub", folder("pub"), "Public"));
  // 2147483648 is 0x80000000, the mark of a special share on disk type 0; IPC$ adds its type 3,
  // which gives 2147483651. The special shares come first and the others follow sorted without
  // regard to case, so "apps" precedes "Data". "apps 0 " ends in a space because its remark is
  // empty.
  std::vector<std::string> mine = {"C$ 2147483648 Default share", "ADMIN$ 2147483648 Remote Admin",
                                   "IPC$ 2147483651 Remote IPC", "apps 0 ", "Data 0 Team data"};
  EXPECT_EQ(shares(nullptr), mine);
  EXPECT_EQ(shares(w(me_)), mine);
  std::u16string lower = u("host");
  EXPECT_EQ(shares(w(lower)), mine);
  EXPECT_EQ(shares(w(me_), 1), mine);  // one entry a call, resumed
  std::u16string srv = u("\\\\SRV"), none = u("\\\\NOBODY");
  EXPECT_EQ(shares(w(srv)), (std::vector<std::string>{"Pub 0 Public"}));
  // 53 is ERROR_BAD_NETPATH: a server without an entry in the share table is not there.
  EXPECT_EQ(shares(w(none)), (std::vector<std::string>{"<rc 53>"}));
  // One share.
  LPBYTE buf = nullptr;
  std::u16string data = u("DATA"), adm = u("c$"), missing = u("nope");
  ASSERT_EQ(NetShareGetInfo(w(me_), w(data), 1, &buf), (DWORD)NERR_Success);
  // The share is found without regard to case, but its name comes back as it was mapped, "Data"
  // and not "DATA".
  EXPECT_EQ(narrow(reinterpret_cast<SHARE_INFO_1*>(buf)->shi1_netname), "Data");
  EXPECT_EQ(reinterpret_cast<SHARE_INFO_1*>(buf)->shi1_type, (DWORD)STYPE_DISKTREE);
  NetApiBufferFree(buf);
  ASSERT_EQ(NetShareGetInfo(nullptr, w(adm), 1, &buf), (DWORD)NERR_Success);
  EXPECT_EQ(reinterpret_cast<SHARE_INFO_1*>(buf)->shi1_type, STYPE_DISKTREE | STYPE_SPECIAL);
  NetApiBufferFree(buf);
  ASSERT_EQ(NetShareGetInfo(w(me_), w(data), 1005, &buf), (DWORD)NERR_Success);
  // The flags are 0 for a share that is not a DFS root; TheDfsTable checks the other case.
  EXPECT_EQ(reinterpret_cast<SHARE_INFO_1005*>(buf)->shi1005_flags, 0u);
  NetApiBufferFree(buf);
  EXPECT_EQ(NetShareGetInfo(w(me_), w(missing), 1, &buf), (DWORD)NERR_NetNameNotFound);
  EXPECT_EQ(NetShareGetInfo(w(none), w(data), 1, &buf), (DWORD)ERROR_BAD_NETPATH);
  EXPECT_EQ(NetShareGetInfo(w(me_), w(data), 2, &buf), (DWORD)ERROR_INVALID_LEVEL);
  // The same arguments succeeded above, so the error can only come from the injected fault.
  hostFaultSet("NetShareGetInfo", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(NetShareGetInfo(w(me_), w(data), 1, &buf), (DWORD)ERROR_ACCESS_DENIED);
}

// The value of a share under LanmanServer\Shares of a machine's registry
// (null: this computer's), as its strings.
std::vector<std::string> sharesValue(const char* name, DWORD* type, const char* machine = nullptr) {
  HKEY m = nullptr, k = nullptr;
  std::vector<std::string> v;
  // The entry names the step that failed: connecting, opening the key or reading the value. The
  // tests rely on this to tell a server without shares from a share that is not listed.
  if (LSTATUS rc = RegConnectRegistryA(machine, HKEY_LOCAL_MACHINE, &m)) return {"<connect " + std::to_string(rc) + ">"};
  LSTATUS open = RegOpenKeyExA(m, "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares", 0, KEY_READ, &k);
  // The opened key does not depend on the connection, so the connection can be closed before the
  // value is read.
  RegCloseKey(m);
  if (open) return {"<no key>"};
  BYTE buf[2048];
  DWORD size = sizeof buf;
  LSTATUS rc = RegQueryValueExA(k, name, nullptr, type, buf, &size);
  RegCloseKey(k);
  if (rc) return {"<rc " + std::to_string(rc) + ">"};
  std::string all(reinterpret_cast<char*>(buf), size);
  // A multi-string value ends in two nulls, one closing the last string and one closing the list.
  // The value must hold at least two bytes, or substr throws.
  EXPECT_EQ(all.substr(all.size() - 2), std::string("\0\0", 2));
  size_t i = 0;
  // Stopping one byte early leaves out the null that closes the list. With the five bytes of
  // "a\0b\0\0", i goes from 0 to 2 to 4 and the loop ends, having collected "a" and "b".
  while (i + 1 < all.size()) {
    size_t j = all.find('\0', i);
    v.push_back(all.substr(i, j - i));
    i = j + 1;
  }
  return v;
}

TEST_F(NetApi, ThisComputersSharesAreInTheRegistry) {
  ASSERT_TRUE(hostMapShare("HOST", "Data", folder("data"), "Team data"));
  // Data is mapped under Windows 2000 and Old under NT 4. Only Data gets a CSCFlags line, and it
  // keeps that line after the switch, so the form of an entry is settled when the share is mapped.
  hostSetOs("nt4", "server");
  ASSERT_TRUE(hostMapShare("HOST", "Old", folder("old")));
  ASSERT_TRUE(hostMapShare("SRV", "Pub", folder("pub")));
  DWORD type = 0;
  // 4294967295 is 0xFFFFFFFF, which stands for no limit on users. The share was mapped with a
  // Linux folder, and the registry shows it as the matching Windows path.
  EXPECT_EQ(sharesValue("Data", &type), (std::vector<std::string>{"CSCFlags=0", "MaxUses=4294967295", "Path=C:\\data",
                                                                   "Permissions=0", "Remark=Team data", "Type=0"}));
  EXPECT_EQ(type, (DWORD)REG_MULTI_SZ);
  EXPECT_EQ(sharesValue("Old", &type), (std::vector<std::string>{"MaxUses=4294967295", "Path=C:\\old", "Permissions=0",
                                                                  "Remark=", "Type=0"}));
  EXPECT_EQ(sharesValue("Pub", &type), (std::vector<std::string>{"<rc 2>"}));  // not this computer's
  ASSERT_TRUE(hostUnmapShare("HOST", "Data"));
  // Error 2 means the key is still there, since Old is still mapped, but the value has gone with
  // its share.
  EXPECT_EQ(sharesValue("Data", &type), (std::vector<std::string>{"<rc 2>"}));
}

// Every server of the share table keeps its shares in a registry of its
// own, reached with RegConnectRegistry; one server's keys are not another's.
TEST_F(NetApi, EachServerHasItsOwnRegistry) {
  ASSERT_TRUE(hostMapShare("SRV", "Pub", folder("pub"), "Public"));
  ASSERT_TRUE(hostMapShare("OTHER", "Docs", folder("docs")));
  DWORD type = 0;
  std::vector<std::string> pub = {"CSCFlags=0", "MaxUses=4294967295", "Path=C:\\pub", "Permissions=0", "Remark=Public", "Type=0"};
  // The server's name works with or without the leading backslashes and in either case.
  EXPECT_EQ(sharesValue("Pub", &type, "\\\\srv"), pub);
  EXPECT_EQ(sharesValue("Pub", &type, "SRV"), pub);
  EXPECT_EQ(type, (DWORD)REG_MULTI_SZ);
  // OTHER has a Shares key because of Docs, so only the value is missing there. This computer has
  // no share in this test and therefore not even the key.
  EXPECT_EQ(sharesValue("Pub", &type, "OTHER"), (std::vector<std::string>{"<rc 2>"}));
  EXPECT_EQ(sharesValue("Docs", &type), (std::vector<std::string>{"<no key>"}));
  EXPECT_EQ(sharesValue("Pub", &type, "NOSUCHBOX"), (std::vector<std::string>{"<connect 53>"}));

  // A value written through one connection is seen by the next and stays
  // below that server.
  HKEY m = nullptr, k = nullptr;
  ASSERT_EQ(RegConnectRegistryA("\\\\Other", HKEY_LOCAL_MACHINE, &m), ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyExA(m, "SOFTWARE\\Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  DWORD one = 1;
  EXPECT_EQ(RegSetValueExA(k, "Mark", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(RegCloseKey(m), ERROR_SUCCESS);
  // The second connection uses another spelling of the name and still has to reach the same
  // registry.
  ASSERT_EQ(RegConnectRegistryA("OTHER", HKEY_LOCAL_MACHINE, &m), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExA(m, "SOFTWARE\\Test", 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);
  RegCloseKey(m);
  // The key must show up neither in this computer's own registry nor, further down, in that of
  // SRV.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegConnectRegistryA("SRV", HKEY_LOCAL_MACHINE, &m), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExA(m, "SOFTWARE\\Test", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  RegCloseKey(m);

  ASSERT_TRUE(hostUnmapShare("SRV", "Pub"));
  // A server is known only as long as it has a share, so the connection itself now fails.
  EXPECT_EQ(sharesValue("Pub", &type, "SRV"), (std::vector<std::string>{"<connect 53>"}));  // its last share
}

TEST_F(NetApi, TheDfsTable) {
  ASSERT_TRUE(hostMapShare("HOST", "dfsroot", folder("dfsroot")));
  ASSERT_TRUE(hostMapShare("SRV", "Pub", folder("pub")));
  ASSERT_TRUE(hostAddDfsRoot("HOST", "dfsroot"));
  // The same root in other case counts as already there and is refused.
  EXPECT_FALSE(hostAddDfsRoot("host", "DFSROOT"));
  LPBYTE buf = nullptr;
  std::u16string root = u("dfsroot");
  ASSERT_EQ(NetShareGetInfo(w(me_), w(root), 1005, &buf), (DWORD)NERR_Success);
  // A root's share carries both flags; an ordinary share gave 0 in the test above.
  EXPECT_EQ(reinterpret_cast<SHARE_INFO_1005*>(buf)->shi1005_flags, (DWORD)(SHI1005_FLAGS_DFS | SHI1005_FLAGS_DFS_ROOT));
  NetApiBufferFree(buf);
  std::u16string link = u("\\\\host\\dfsroot\\Docs"), srv = u("SRV"), pub = u("Pub"), home = u("Home"),
                 comment = u("The documents"), nolink = u("\\\\HOST\\dfsroot\\none"),
                 noroot = u("\\\\HOST\\other\\x");
  // The rows run in order. DFS_ADD_VOLUME makes a new link and fails if it exists; without the
  // flag a further target is added to an existing link, and the same target twice is refused. Home
  // was never mapped as a share, so adding a target does not check that it can be reached.
  struct Case {
    std::u16string* path;
    std::u16string* share;
    DWORD flags;
    DWORD rc;
  } cases[] = {
      {&link, &pub, DFS_ADD_VOLUME, NERR_Success},
      {&link, &pub, DFS_ADD_VOLUME, NERR_DfsVolumeAlreadyExists},
      {&link, &pub, 0, NERR_DfsDuplicateService},
      {&link, &home, 0, NERR_Success},
      {&nolink, &pub, 0, NERR_DfsNoSuchVolume},
      {&noroot, &pub, DFS_ADD_VOLUME, NERR_DfsNoSuchVolume},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(narrow(reinterpret_cast<LPCWSTR>(c.path->c_str())));
    EXPECT_EQ(NetDfsAdd(w(*c.path), w(srv), w(*c.share), w(comment), c.flags), c.rc);
  }
  struct stat st;
  EXPECT_EQ(stat((host_ + "/drive_c/dfsroot/Docs").c_str(), &st), 0);  // the link's folder
  // The longest leading part that is an entry.
  std::u16string below = u("\\\\HOST\\DfsRoot\\docs\\sub\\file.txt");
  ASSERT_EQ(NetDfsGetInfo(w(below), nullptr, nullptr, 4, &buf), (DWORD)NERR_Success);
  auto* info = reinterpret_cast<DFS_INFO_4*>(buf);
  // The entry found is the link, not the longer path that was asked for. The server appears as in
  // the root's entry and the link name as it was added, whatever the case of the question.
  EXPECT_EQ(narrow(info->EntryPath), "\\\\HOST\\dfsroot\\Docs");
  EXPECT_EQ(narrow(info->Comment), "The documents");
  ASSERT_EQ(info->NumberOfStorages, 2u);
  EXPECT_EQ(narrow(info->Storage[0].ServerName) + "\\" + narrow(info->Storage[0].ShareName), "SRV\\Pub");
  EXPECT_EQ(narrow(info->Storage[1].ShareName), "Home");
  EXPECT_EQ(info->Storage[0].State, (ULONG)DFS_STORAGE_STATE_ONLINE);
  NetApiBufferFree(buf);
  ASSERT_EQ(NetDfsGetInfo(w(below), w(srv), w(home), 4, &buf), (DWORD)NERR_Success);
  // Naming a server and share narrows the answer from both targets to that one.
  EXPECT_EQ(reinterpret_cast<DFS_INFO_4*>(buf)->NumberOfStorages, 1u);
  NetApiBufferFree(buf);
  EXPECT_EQ(NetDfsGetInfo(w(nolink), nullptr, nullptr, 4, &buf), (DWORD)NERR_DfsNoSuchVolume);
  EXPECT_EQ(NetDfsGetInfo(w(noroot), nullptr, nullptr, 4, &buf), (DWORD)NERR_DfsNoSuchVolume);
  std::u16string rootPath = u("\\\\HOST\\dfsroot");
  ASSERT_EQ(NetDfsGetInfo(w(rootPath), nullptr, nullptr, 4, &buf), (DWORD)NERR_Success);
  // The root is an entry too, with its own share as its target.
  EXPECT_EQ(narrow(reinterpret_cast<DFS_INFO_4*>(buf)->Storage[0].ShareName), "dfsroot");
  NetApiBufferFree(buf);
  // The enumeration: root first, then the links; then no more items.
  std::u16string second = u("\\\\HOST\\dfsroot\\apps");
  ASSERT_EQ(NetDfsAdd(w(second), w(srv), w(pub), nullptr, DFS_ADD_VOLUME), (DWORD)NERR_Success);
  std::u16string dfs = u("\\\\host");
  std::vector<std::string> paths;
  DWORD resume = 0, read = 0;
  NET_API_STATUS rc;
  // With a preferred size of one byte the entries come in portions, and resume carries the
  // position. Unlike NetShareEnum, the end is not a success code but ERROR_NO_MORE_ITEMS, so the
  // loop runs while calls succeed.
  while ((rc = NetDfsEnum(w(dfs), 4, 1, &buf, &read, &resume)) == NERR_Success) {
    for (DWORD i = 0; i < read; ++i) paths.push_back(narrow(reinterpret_cast<DFS_INFO_4*>(buf)[i].EntryPath));
    NetApiBufferFree(buf);
    // This bounds the loop if the resume handle does not advance; rc is then still success and the
    // check below fails.
    if (paths.size() > 10) break;
  }
  EXPECT_EQ(rc, (DWORD)ERROR_NO_MORE_ITEMS);
  // The links come sorted without regard to case: "apps" precedes "Docs" although it was added
  // later.
  EXPECT_EQ(paths, (std::vector<std::string>{"\\\\HOST\\dfsroot", "\\\\HOST\\dfsroot\\apps", "\\\\HOST\\dfsroot\\Docs"}));
  std::u16string nodfs = u("\\\\SRV");
  // SRV has a share but no DFS root, which gives the same error as an unknown path.
  EXPECT_EQ(NetDfsEnum(w(nodfs), 4, MAX_PREFERRED_LENGTH, &buf, &read, nullptr), (DWORD)NERR_DfsNoSuchVolume);
  // A link goes with its last storage.
  EXPECT_EQ(NetDfsRemove(w(link), w(srv), w(pub)), (DWORD)NERR_Success);
  EXPECT_EQ(NetDfsRemove(w(link), w(srv), w(home)), (DWORD)NERR_Success);
  EXPECT_EQ(NetDfsGetInfo(w(link), nullptr, nullptr, 4, &buf), (DWORD)NERR_DfsNoSuchVolume);
  // The library resolves them at run time.
  HMODULE m = LoadLibraryA("netapi32.dll");
  ASSERT_NE(m, nullptr);
  for (const char* f : {"NetDfsGetInfo", "NetDfsAdd", "NetDfsEnum", "NetApiBufferFree", "NetShareGetInfo",
                        "NetDfsRemove", "NetShareEnum"})
    EXPECT_NE(GetProcAddress(m, f), nullptr) << f;
  FreeLibrary(m);
}

// A path below a DFS link names the files of the link's target share: they
// open, are found and are listed there, and the link itself is a root of
// the target's volume.  A name below the root that is no link stays in the
// root's own folder.
TEST_F(NetApi, LinksLeadToTheirTargetShare) {
  ASSERT_TRUE(hostMapShare("HOST", "dfsroot", folder("dfsroot")));
  ASSERT_TRUE(hostMapShare("SRV", "Pub", folder("pub")));
  ASSERT_TRUE(hostAddDfsRoot("HOST", "dfsroot"));
  ASSERT_TRUE(hostAddDfsRoot("ORVADOM", "corp"));  // a domain's root, no share of its own
  std::u16string docs = u("\\\\host\\dfsroot\\docs"), dead = u("\\\\host\\dfsroot\\dead"),
                 corp = u("\\\\ORVADOM\\corp\\pub"), srv = u("SRV"), pub = u("Pub"), gone = u("Gone");
  // docs: a first target that cannot be reached, then \\SRV\Pub.
  ASSERT_EQ(NetDfsAdd(w(docs), w(srv), w(gone), nullptr, DFS_ADD_VOLUME), (DWORD)NERR_Success);
  ASSERT_EQ(NetDfsAdd(w(docs), w(srv), w(pub), nullptr, 0), (DWORD)NERR_Success);
  ASSERT_EQ(NetDfsAdd(w(dead), w(srv), w(gone), nullptr, DFS_ADD_VOLUME), (DWORD)NERR_Success);
  ASSERT_EQ(NetDfsAdd(w(corp), w(srv), w(pub), nullptr, DFS_ADD_VOLUME), (DWORD)NERR_Success);
  std::string pubDir = host_ + "/drive_c/pub";
  ASSERT_EQ(mkdir((pubDir + "/sub").c_str(), 0755), 0);
  FILE* f = fopen((pubDir + "/sub/a.txt").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("hello", f);
  fclose(f);
  // A folder in the root that is no link. The last case below shows that a path under it does not
  // lead to the target share.
  mkdir((host_ + "/drive_c/dfsroot/plain").c_str(), 0755);

  // Gives the file's content, or the error number in angle brackets, so that hits and misses
  // compare in the same way.
  auto read = [](const char* name) {
    HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<err " + std::to_string(GetLastError()) + ">";
    char buf[64];
    DWORD n = 0;
    ReadFile(h, buf, sizeof buf, &n, nullptr);
    CloseHandle(h);
    return std::string(buf, n);
  };
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      {"\\\\host\\dfsroot\\docs\\sub\\a.txt", "hello"},
      {"\\\\HOST\\DFSROOT\\DOCS\\SUB\\A.TXT", "hello"},
      {"\\\\orvadom\\corp\\pub\\sub\\a.txt", "hello"},
      {"\\\\host\\dfsroot\\docs\\sub\\none.txt", "<err 2>"},
      {"\\\\host\\dfsroot\\dead\\sub\\a.txt", "<err " + std::to_string(ERROR_BAD_NET_NAME) + ">"},
      {"\\\\host\\dfsroot\\plain\\sub\\a.txt", "<err 3>"},
  };
  // The misses differ in how far the path leads. In docs\sub the folder exists and only the file
  // is missing, error 2. Under plain there is no folder sub, error 3. The link dead has no target
  // that can be reached, so the share name itself is reported as bad.
  for (auto& c : cases) EXPECT_EQ(read(c.name), c.want) << c.name;

  // A file made through the link lands in the target's folder.
  HANDLE h = CreateFileA("\\\\host\\dfsroot\\docs\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(h);
  struct stat st;
  EXPECT_EQ(stat((pubDir + "/new.txt").c_str(), &st), 0);
  // The link has a folder of the same name in the root, so the file must also be shown not to have
  // landed there.
  EXPECT_NE(stat((host_ + "/drive_c/dfsroot/docs/new.txt").c_str(), &st), 0);

  auto list = [](const char* pattern) {
    std::vector<std::string> v;
    WIN32_FIND_DATAA fd;
    HANDLE fh = FindFirstFileA(pattern, &fd);
    if (fh == INVALID_HANDLE_VALUE) return std::vector<std::string>{"<err " + std::to_string(GetLastError()) + ">"};
    // FindFirstFileA has already filled in the first entry, so the loop uses it before it asks for
    // the next one.
    do
      if (strcmp(fd.cFileName, ".") != 0 && strcmp(fd.cFileName, "..") != 0) v.push_back(fd.cFileName);
    while (FindNextFileA(fh, &fd));
    FindClose(fh);
    // A folder is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(v.begin(), v.end());
    return v;
  };
  // The new.txt in this list is the file created through the link above.
  EXPECT_EQ(list("\\\\host\\dfsroot\\docs\\*"), (std::vector<std::string>{"new.txt", "sub"}));
  EXPECT_EQ(list("\\\\host\\dfsroot\\docs\\sub\\*.txt"), (std::vector<std::string>{"a.txt"}));

  // The link is a root: of the target's volume, on the network.
  EXPECT_EQ(GetDriveTypeA("\\\\host\\dfsroot\\docs\\"), (UINT)DRIVE_REMOTE);
  // A link whose target cannot be reached is no root, and neither is a folder below a working
  // link.
  EXPECT_EQ(GetDriveTypeA("\\\\host\\dfsroot\\dead\\"), (UINT)DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveTypeA("\\\\host\\dfsroot\\docs\\sub\\"), (UINT)DRIVE_NO_ROOT_DIR);
  // The start values differ, so two calls that wrote nothing could not pass for equal serial
  // numbers.
  DWORD linkSerial = 0, shareSerial = 1, rootSerial = 0;
  ASSERT_TRUE(GetVolumeInformationA("\\\\host\\dfsroot\\docs\\", nullptr, 0, &linkSerial, nullptr, nullptr, nullptr, 0))
      << GetLastError();
  ASSERT_TRUE(GetVolumeInformationA("\\\\SRV\\Pub\\", nullptr, 0, &shareSerial, nullptr, nullptr, nullptr, 0));
  ASSERT_TRUE(GetVolumeInformationA("\\\\host\\dfsroot\\", nullptr, 0, &rootSerial, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(linkSerial, shareSerial);
  // The root's share is a volume of its own, so the link crosses from one volume to another.
  EXPECT_NE(linkSerial, rootSerial);
  EXPECT_FALSE(
      GetVolumeInformationA("\\\\host\\dfsroot\\docs\\sub\\", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIR_NOT_ROOT);
  ULARGE_INTEGER total{};
  EXPECT_TRUE(GetDiskFreeSpaceExA("\\\\host\\dfsroot\\docs\\", nullptr, &total, nullptr));
  EXPECT_GT(total.QuadPart, 0u);

  // The volume path of a DFS path is its root's, where the link is found.
  char vp[MAX_PATH] = {};
  ASSERT_TRUE(GetVolumePathNameA("\\\\host\\dfsroot\\docs\\sub\\a.txt", vp, sizeof vp)) << GetLastError();
  // The answer stops at the root and not at the link, although the link counts as a volume root
  // for the calls above.
  EXPECT_STREQ(vp, "\\\\host\\dfsroot\\");
  // A link with no target in reach is still its folder in the root.
  EXPECT_EQ(GetFileAttributesA("\\\\host\\dfsroot\\dead"), (DWORD)FILE_ATTRIBUTE_DIRECTORY);

  // What the table reports for the link: its targets, in order.
  LPBYTE buf = nullptr;
  ASSERT_EQ(NetDfsGetInfo(w(docs), nullptr, nullptr, 4, &buf), (DWORD)NERR_Success);
  auto* info = reinterpret_cast<DFS_INFO_4*>(buf);
  ASSERT_EQ(info->NumberOfStorages, 2u);
  // The unreachable target stays first in the table, so the working one is at index 1: opening
  // files through the link did not reorder the list.
  EXPECT_EQ(narrow(info->Storage[1].ServerName) + "\\" + narrow(info->Storage[1].ShareName), "SRV\\Pub");
  NetApiBufferFree(buf);
  std::u16string domain = u("\\\\ORVADOM\\corp");
  DWORD got = 0;
  ASSERT_EQ(NetDfsEnum(w(domain), 4, MAX_PREFERRED_LENGTH, &buf, &got, nullptr), (DWORD)NERR_Success);
  // Two entries: the root \\ORVADOM\corp at index 0 and its link pub at index 1.
  ASSERT_EQ(got, 2u);
  info = reinterpret_cast<DFS_INFO_4*>(buf);
  EXPECT_EQ(narrow(info[1].EntryPath), "\\\\ORVADOM\\corp\\pub");
  ASSERT_EQ(info[1].NumberOfStorages, 1u);
  EXPECT_EQ(narrow(info[1].Storage[0].ServerName) + "\\" + narrow(info[1].Storage[0].ShareName), "SRV\\Pub");
  NetApiBufferFree(buf);
}

}  // namespace

// "svrapi.dll" of Windows 95/98: level 50 into the caller's buffer, the
// size asked first; the record's bytes at the offsets of its 64-bit layout.
TEST_F(NetApi, TheWindows95ServerLibraryGivesLevel50InTheCallersBuffer) {
  hostSetOs("98", nullptr);
  ASSERT_TRUE(hostMapShare("HOST", "DATA", folder("data"), "team files"));
  HMODULE lib = LoadLibraryA("svrapi.dll");
  ASSERT_NE(lib, nullptr);
  // This function shares its name with the one in netapi32.dll but not its form: it takes char
  // strings, a buffer the caller owns and 16-bit sizes.
  typedef unsigned (*getInfoFn)(const char*, const char*, short, char*, unsigned short, unsigned short*);
  auto fn = reinterpret_cast<getInfoFn>(GetProcAddress(lib, "NetShareGetInfo"));
  ASSERT_NE(fn, nullptr);
  unsigned short total = 0;
  // 2123 says that the buffer is too small. The size needed is still written to total, which is
  // how a caller learns what to allocate.
  ASSERT_EQ(fn(nullptr, "data", 50, nullptr, 0, &total), 2123u);
  const std::string path = "C:\\data";
  // 56 bytes for the record, 11 for "team files" with its null and 8 for "C:\data" with its null
  // make 75.
  ASSERT_EQ(total, 56u + sizeof("team files") + path.size() + 1);
  // The eight extra bytes are filled with a mark so that a write past the stated size shows.
  std::vector<char> buf(total + 8, '\x55');
  EXPECT_EQ(fn(nullptr, "DATA", 50, buf.data(), (unsigned short)(total - 1), &total), 2123u) << "one byte short";
  ASSERT_EQ(fn(nullptr, "DATA", 50, buf.data(), total, &total), 0u);
  const char* b = buf.data();
  EXPECT_EQ(std::string(b, 5), std::string("DATA\0", 5)) << "netname at 0, 13 bytes";
  EXPECT_EQ(b[13], 0) << "type byte at 13: a disk share";
  char* remark;
  char* where;
  // The two text pointers lie at offsets 16 and 24, eight bytes each. Copying them out avoids
  // reading a pointer type straight from a character buffer.
  std::memcpy(&remark, b + 16, 8);
  std::memcpy(&where, b + 24, 8);
  EXPECT_EQ(remark, b + 56) << "the texts follow the 56-byte record";
  EXPECT_STREQ(remark, "team files");
  EXPECT_STREQ(where, path.c_str());
  // The 18 bytes are two fields of nine, eight characters and a null each, and run from offset 32
  // to 49.
  EXPECT_EQ(std::string(b + 32, 18), std::string(18, '\0')) << "both passwords stay empty";
  EXPECT_EQ(buf[total], '\x55') << "nothing past the size";
  // The drive share's path is the drive's root.
  ASSERT_EQ(fn(nullptr, "C$", 50, buf.data(), (unsigned short)buf.size(), &total), 0u);
  std::memcpy(&where, b + 24, 8);
  EXPECT_STREQ(where, "C:\\");
  // "ABCDEFGHIJKLM" has 13 characters, one more than the 13-byte name field holds with its null,
  // and it is answered with 2310 like any unknown share.
  const struct {
    const char *server, *name;
    short level;
    unsigned rc;
  } bad[] = {{nullptr, "NOSUCH", 50, 2310u},
             {nullptr, "ABCDEFGHIJKLM", 50, 2310u},
             {nullptr, "DATA", 1, (unsigned)ERROR_INVALID_LEVEL},
             {"\\\\OTHER", "DATA", 50, (unsigned)ERROR_BAD_NETPATH}};
  for (const auto& k : bad) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(fn(k.server, k.name, k.level, buf.data(), (unsigned short)buf.size(), &total), k.rc);
    // The code is both returned and left as the last error.
    EXPECT_EQ(GetLastError(), k.rc);
  }
  // The fault has a name of its own, so failing this function is separate from failing the
  // netapi32 function of the same name.
  hostFaultSet("NetShareGetInfo95", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(fn(nullptr, "DATA", 50, buf.data(), (unsigned short)buf.size(), &total), (unsigned)ERROR_NOT_ENOUGH_MEMORY);
  FreeLibrary(lib);
}
