/*
 * Checks the network-drive calls and the per-host secret against a temporary host folder. The WNet
 * tests map shares and drive letters onto real folders, then ask for a drive's network name or
 * list the connections; a drive gets its name by lying in or below a shared folder. The HostSecret
 * tests work on the file host.secret, which holds the 32-byte key that the keyed hashes depend on.
 * Both groups plant faults or bad input to pin down the error codes callers see.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

class WNet : public orva::test::HostTest {
 protected:
  // The result of mkdir is ignored, so an existing folder is fine. Parents are not created: "vol"
  // has to be made before "vol/projects".
  std::string folder(const std::string& name) {
    std::string p = host_ + "/" + name;
    mkdir(p.c_str(), 0755);
    return p;
  }
};

TEST_F(WNet, UniversalNameOfANetworkDrive) {
  std::string share = folder("exports");
  ASSERT_TRUE(hostMapShare("FileSrv", "Data", share));
  // Nothing names the share here; the drive is tied to it by pointing at the same folder.
  ASSERT_TRUE(hostMapDrive('Z', share, DRIVE_REMOTE));
  // The call puts a structure at the start of the buffer with its strings behind it, hence the
  // alignment and the spare room.
  alignas(UNIVERSAL_NAME_INFOA) char buf[512];
  DWORD size = sizeof buf;
  ASSERT_EQ(WNetGetUniversalNameA("Z:\\dir\\file.txt", UNIVERSAL_NAME_INFO_LEVEL, buf, &size), (DWORD)NO_ERROR);
  EXPECT_STREQ(reinterpret_cast<UNIVERSAL_NAME_INFOA*>(buf)->lpUniversalName, "\\\\FILESRV\\DATA\\dir\\file.txt");
  // size is read and may be written by the call, so it is set again before the next one.
  size = sizeof buf;
  ASSERT_EQ(WNetGetUniversalNameA("z:", UNIVERSAL_NAME_INFO_LEVEL, buf, &size), (DWORD)NO_ERROR);
  EXPECT_STREQ(reinterpret_cast<UNIVERSAL_NAME_INFOA*>(buf)->lpUniversalName, "\\\\FILESRV\\DATA");

  size = sizeof buf;
  ASSERT_EQ(WNetGetUniversalNameA("Z:\\dir", REMOTE_NAME_INFO_LEVEL, buf, &size), (DWORD)NO_ERROR);
  // At this level the name is also given in two parts: the universal name is the connection name
  // followed by the remaining path.
  auto* r = reinterpret_cast<REMOTE_NAME_INFOA*>(buf);
  EXPECT_STREQ(r->lpUniversalName, "\\\\FILESRV\\DATA\\dir");
  EXPECT_STREQ(r->lpConnectionName, "\\\\FILESRV\\DATA");
  EXPECT_STREQ(r->lpRemainingPath, "\\dir");

  char remote[64];
  DWORD len = sizeof remote;
  ASSERT_EQ(WNetGetConnectionA("Z:", remote, &len), (DWORD)NO_ERROR);
  EXPECT_STREQ(remote, "\\\\FILESRV\\DATA");
}

TEST_F(WNet, ADriveMappedBelowAShareKeepsTheFoldersBelow) {
  std::string share = folder("vol");
  std::string sub = folder("vol/projects");
  folder("vol/projects/a");
  ASSERT_TRUE(hostMapShare("srv", "vol", share));
  ASSERT_TRUE(hostMapDrive('Y', sub + "/a", DRIVE_REMOTE));
  char remote[64];
  DWORD len = sizeof remote;
  ASSERT_EQ(WNetGetConnectionA("Y:", remote, &len), (DWORD)NO_ERROR);
  // The server and share names come back in capitals, while the folders below the share keep their
  // case.
  EXPECT_STREQ(remote, "\\\\SRV\\VOL\\projects\\a");
}

TEST_F(WNet, SizesAndRefusals) {
  std::string share = folder("s");
  ASSERT_TRUE(hostMapShare("srv", "s", share));
  ASSERT_TRUE(hostMapDrive('Z', share, DRIVE_REMOTE));
  std::string local = folder("local");
  ASSERT_TRUE(hostMapDrive('L', local, DRIVE_FIXED));
  // This drive is marked remote, but no share covers its folder. It has no network name to give
  // and is refused like the fixed drive L.
  std::string orphan = folder("orphan");
  ASSERT_TRUE(hostMapDrive('O', orphan, DRIVE_REMOTE));

  // Too small: the size needed is stored and then suffices.
  alignas(REMOTE_NAME_INFOA) char buf[256];
  DWORD size = 4;
  ASSERT_EQ(WNetGetUniversalNameA("Z:\\x", REMOTE_NAME_INFO_LEVEL, buf, &size), (DWORD)ERROR_MORE_DATA);
  // The structure, then three strings with their terminators: 10 bytes for the full name, 8 for
  // the connection and 3 for the remaining path.
  EXPECT_EQ(size, (DWORD)(sizeof(REMOTE_NAME_INFOA) + strlen("\\\\SRV\\S\\x") + 1 + strlen("\\\\SRV\\S") + 1 + 3));
  // size is deliberately not reset: it still holds the stored need, and exactly that much must do.
  EXPECT_EQ(WNetGetUniversalNameA("Z:\\x", REMOTE_NAME_INFO_LEVEL, buf, &size), (DWORD)NO_ERROR);

  size = sizeof buf;
  EXPECT_EQ(WNetGetUniversalNameA("L:\\x", UNIVERSAL_NAME_INFO_LEVEL, buf, &size), (DWORD)ERROR_NOT_CONNECTED);
  EXPECT_EQ(WNetGetUniversalNameA("O:\\x", UNIVERSAL_NAME_INFO_LEVEL, buf, &size), (DWORD)ERROR_NOT_CONNECTED);
  // A path that is already a network name has no drive letter to look up, which is a different
  // error from a drive without a connection.
  EXPECT_EQ(WNetGetUniversalNameA("\\\\srv\\s", UNIVERSAL_NAME_INFO_LEVEL, buf, &size), (DWORD)ERROR_BAD_DEVICE);
  EXPECT_EQ(WNetGetUniversalNameA("Z:", 7, buf, &size), (DWORD)ERROR_INVALID_LEVEL);

  char remote[7];  // one short of the name and its terminator
  DWORD len = sizeof remote;
  EXPECT_EQ(WNetGetConnectionA("Z:", remote, &len), (DWORD)ERROR_MORE_DATA);
  EXPECT_EQ(len, (DWORD)strlen("\\\\SRV\\S") + 1);
  // This call takes the bare drive only; even a trailing backslash is refused.
  EXPECT_EQ(WNetGetConnectionA("Z:\\", remote, &len), (DWORD)ERROR_BAD_DEVICE);

  hostFaultSet("WNetGetUniversalName", ERROR_NOT_SUPPORTED, 1);
  size = sizeof buf;
  EXPECT_EQ(WNetGetUniversalNameA("Z:", UNIVERSAL_NAME_INFO_LEVEL, buf, &size), (DWORD)ERROR_NOT_SUPPORTED);
  // The fault was planted for one call, so the same request works again straight after.
  EXPECT_EQ(WNetGetUniversalNameA("Z:", UNIVERSAL_NAME_INFO_LEVEL, buf, &size), (DWORD)NO_ERROR);
}

class HostSecret : public orva::test::HostTest {};

TEST_F(HostSecret, MadeOnceOwnerOnlyAndReadBackByOtherProcesses) {
  std::string path = host_ + "/host.secret";
  // A child process makes it; this one must read the same bytes.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsigned char s[32];
    // _exit ends the child without running the test framework's cleanup a second time; the exit
    // code carries the result to the parent.
    _exit(hostSecret(s) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the owner may read or write the secret.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  std::string onDisk = orva::test::readFile(path);

  unsigned char a[32], b[32];
  ASSERT_TRUE(hostSecret(a));
  ASSERT_TRUE(hostSecret(b));
  // The parent never made a secret itself, so a match with the file shows it read the child's
  // instead of creating another.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(a), 32), onDisk);
  EXPECT_EQ(memcmp(a, b, 32), 0);
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(32, '\0'));

  // A widened mode is narrowed before the secret is used.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(hostSecret(a));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HostSecret, KeyedHashIsHmacUnderTheSecretAndDiffersByHost) {
  unsigned char h1[32], h2[32], h3[32];
  ASSERT_TRUE(hostKeyedHash("node@HOST", 9, h1));
  ASSERT_TRUE(hostKeyedHash("node@HOST", 9, h2));
  // One changed character must change the hash.
  ASSERT_TRUE(hostKeyedHash("node@HOSU", 9, h3));
  EXPECT_EQ(memcmp(h1, h2, 32), 0);
  EXPECT_NE(memcmp(h1, h3, 32), 0);

  // A secret file written by hand (32 bytes 0x0b) gives the standard
  // HMAC-SHA-256 value for that key.
  std::string other = orva::test::makeTempDir("orva-host2");
  std::string secret(32, '\x0b');
  FILE* f = fopen((other + "/host.secret").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(secret.data(), 1, secret.size(), f);
  fclose(f);
  chmod((other + "/host.secret").c_str(), 0600);
  setenv("ORVA_HOST_DIR", other.c_str(), 1);
  // Changing the variable is not enough: the reset makes the host layer start afresh with the new
  // folder.
  hostReset();
  unsigned char h4[32];
  ASSERT_TRUE(hostKeyedHash("Hi There", 8, h4));
  const unsigned char want[32] = {0x19, 0x8a, 0x60, 0x7e, 0xb4, 0x4b, 0xfb, 0xc6, 0x99, 0x03, 0xa0,
                                  0xf1, 0xcf, 0x2b, 0xbd, 0xc5, 0xba, 0x0a, 0xa3, 0xf3, 0xd9, 0xae,
                                  0x3c, 0x1c, 0x7a, 0x3b, 0x16, 0x96, 0xa0, 0xb6, 0x8c, 0xf7};
  EXPECT_EQ(memcmp(h4, want, 32), 0);
  // The security call programs use gives the same value.
  unsigned char h6[MACHINE_KEYED_HASH_SIZE];
  ASSERT_TRUE(MachineKeyedHash("Hi There", 8, h6));
  EXPECT_EQ(memcmp(h6, want, 32), 0);
  unsigned char h5[32];
  ASSERT_TRUE(hostKeyedHash("node@HOST", 9, h5));
  // h1 was made from the same text under the first host's secret, so only the key differs.
  EXPECT_NE(memcmp(h1, h5, 32), 0) << "two hosts share a key";
  // The fixture's own folder is put back before the second one is removed, so nothing later runs
  // against a deleted folder.
  setenv("ORVA_HOST_DIR", host_.c_str(), 1);
  hostReset();
  orva::test::removeTree(other);
}

TEST_F(HostSecret, MachineKeyedHashFailures) {
  unsigned char h[MACHINE_KEYED_HASH_SIZE];
  // Cleared first, so the code checked below must have been set by the call.
  SetLastError(0);
  EXPECT_FALSE(MachineKeyedHash("x", 1, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(MachineKeyedHash(nullptr, 1, h));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  // A null pointer is refused only when the length says there is data behind it.
  EXPECT_TRUE(MachineKeyedHash(nullptr, 0, h)) << "the hash of nothing";
  hostFaultSet("MachineKeyedHash", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_FALSE(MachineKeyedHash("x", 1, h));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
  // The successful call above already had a good secret. Failing now shows that the file is read
  // again and that 5 bytes are not accepted as a key.
  FILE* f = fopen((host_ + "/host.secret").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("short", f);
  fclose(f);
  EXPECT_FALSE(MachineKeyedHash("x", 1, h));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ENCRYPTION_FAILED);
}

TEST_F(HostSecret, AFileOfTheWrongSizeIsNotReplaced) {
  std::string path = host_ + "/host.secret";
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("short", f);
  fclose(f);
  unsigned char s[32];
  EXPECT_FALSE(hostSecret(s));
  // The bad file must survive the refusal: a fresh secret in its place would silently change every
  // keyed hash of this host.
  EXPECT_EQ(orva::test::readFile(path), "short");
}

// The connections, as WNetOpenEnum lists them.
std::vector<std::pair<std::string, std::string>> listAll(DWORD scope, DWORD bufSize, DWORD count = 0xFFFFFFFFu) {
  // Each pair is a local and a remote name. An error ends the list with a row holding the code and
  // the size the call stored, so tests can compare failures like ordinary results.
  std::vector<std::pair<std::string, std::string>> v;
  HANDLE h = nullptr;
  EXPECT_EQ(WNetOpenEnumA(scope, RESOURCETYPE_DISK, 0, nullptr, &h), (DWORD)NO_ERROR);
  // The extra 64 bytes keep the buffer from being empty when bufSize is 0; the call is still told
  // bufSize.
  std::vector<char> buf(bufSize + 64);
  // The bound stops a listing that never reports its end from hanging the test.
  for (int guard = 0; guard < 100; ++guard) {
    // Both values are changed by the call, so every round starts from the caller's limits. The
    // default count asks for as many entries as fit.
    DWORD n = count, size = bufSize;
    DWORD rc = WNetEnumResourceA(h, &n, bufSize ? buf.data() : nullptr, &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != NO_ERROR) {
      v.emplace_back("<rc " + std::to_string(rc) + ">", std::to_string(size));
      break;
    }
    auto* r = reinterpret_cast<NETRESOURCEA*>(buf.data());
    for (DWORD i = 0; i < n; ++i) {
      EXPECT_EQ(r[i].dwScope, scope);
      EXPECT_EQ(r[i].dwType, (DWORD)RESOURCETYPE_DISK);
      v.emplace_back(r[i].lpLocalName, r[i].lpRemoteName);
    }
  }
  EXPECT_EQ(WNetCloseEnum(h), (DWORD)NO_ERROR);
  return v;
}

TEST_F(WNet, ConnectedAndRememberedDrives) {
  ASSERT_TRUE(hostMapShare("SRV", "Pub", folder("pub")));
  ASSERT_TRUE(hostMapShare("SRV", "Home", folder("home")));
  ASSERT_TRUE(hostMapDrive('Z', host_ + "/pub", DRIVE_REMOTE));
  ASSERT_TRUE(hostMapDrive('H', host_ + "/home", DRIVE_REMOTE));
  ASSERT_TRUE(hostMapDrive('Q', folder("local")));  // fixed: not a connection
  hostRememberConnection('Z', "\\\\SRV\\Pub");
  hostRememberConnection('Y', "\\\\OLD\\Gone");  // remembered, not connected
  using L = std::vector<std::pair<std::string, std::string>>;
  // The entries come in order of drive letter, although Z was mapped first. Connected names are in
  // capitals, remembered ones stay as they were given.
  EXPECT_EQ(listAll(RESOURCE_CONNECTED, 4096), (L{{"H:", "\\\\SRV\\HOME"}, {"Z:", "\\\\SRV\\PUB"}}));
  EXPECT_EQ(listAll(RESOURCE_REMEMBERED, 4096), (L{{"Y:", "\\\\OLD\\Gone"}, {"Z:", "\\\\SRV\\Pub"}}));
  // One at a time, and a buffer that holds one entry only.
  EXPECT_EQ(listAll(RESOURCE_CONNECTED, 4096, 1).size(), 2u);
  // Room for the H entry: the structure plus 3 and 11 bytes of text. The Z entry is one byte
  // shorter, so it fits as well and the listing needs two rounds.
  DWORD one = (DWORD)(sizeof(NETRESOURCEA) + strlen("H:") + 1 + strlen("\\\\SRV\\HOME") + 1);
  EXPECT_EQ(listAll(RESOURCE_CONNECTED, one).size(), 2u);
  // Too small for any: 234 with the size needed.
  EXPECT_EQ(listAll(RESOURCE_CONNECTED, 8), (L{{"<rc 234>", std::to_string(one)}}));
  hostRememberConnection('Y', "");
  EXPECT_EQ(listAll(RESOURCE_REMEMBERED, 4096), (L{{"Z:", "\\\\SRV\\Pub"}}));
  HANDLE h = nullptr;
  // A scope that is known but not offered gives a different error from a number that is no scope
  // at all.
  EXPECT_EQ(WNetOpenEnumA(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, 0, nullptr, &h), (DWORD)ERROR_NOT_SUPPORTED);
  EXPECT_EQ(WNetOpenEnumA(7, RESOURCETYPE_ANY, 0, nullptr, &h), (DWORD)ERROR_INVALID_PARAMETER);
  DWORD n = 1, size = 0;
  EXPECT_EQ(WNetEnumResourceA(INVALID_HANDLE_VALUE, &n, nullptr, &size), (DWORD)ERROR_INVALID_HANDLE);
  hostFaultSet("WNetOpenEnum", ERROR_NOT_CONNECTED, 1);
  EXPECT_EQ(WNetOpenEnumA(RESOURCE_CONNECTED, RESOURCETYPE_DISK, 0, nullptr, &h), (DWORD)ERROR_NOT_CONNECTED);
}

}  // namespace
