// host: shows and sets the simulated host's machine state, the one every
// process of the host (ORVA_HOST_DIR) sees.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "orva/host.h"
#include "orva/hosttape.h"
#include <sys/stat.h>
#include <cctype>
#include "orvawin.h"

namespace {

// Shows or changes the simulated host's machine state, one command per run. After the help checks,
// main takes a snapshot of the state and tries the commands in turn; each test includes the number
// of arguments, so a wrong count falls through to the final error. Commands such as name and clock
// print from the snapshot when no value is given, and otherwise check the value and hand it to a
// host setter. The time scale, the drives and the pending file operations are not in the snapshot
// and are asked for separately, the last from the registry. The exit code is 0, or 2 for a refused
// command or value.
const char kUsage[] =
    "usage: host [COMMAND]\n"
    "Shows and sets the state of the simulated host in $ORVA_HOST_DIR.\n"
    "\n"
    "  host [show]                   everything below\n"
    "  host os [OS [PRODUCT]]        personality: OS nt4, 2000, 95 or 98;\n"
    "                                PRODUCT workstation, server or dc\n"
    "  host name [NAME]              the computer's name\n"
    "  host clock [SECONDS|+N|-N]    the clock's offset from the real one, in seconds\n"
    "  host timescale [N]            clocks and waits of every process run N times faster\n"
    "                                (1: real time)\n"
    "  host service on|off           processes run as a service (LocalSystem)\n"
    "  host admin on|off             the user is in Administrators\n"
    "  host user [NAME]              the user's name (no NAME: the Linux user)\n"
    "  host privileges               the token's privileges, held or withheld\n"
    "  host privilege NAME on|off    holds or withholds one privilege\n"
    "  host codepages [ACP OEMCP]    the ANSI and OEM code pages (0: the host's own)\n"
    "  host drives                   the drive letters and the folders they stand for\n"
    "  host drive L FOLDER [TYPE]    maps drive L: to a Linux folder; TYPE fixed (default),\n"
    "                                removable, remote, cdrom or ramdisk\n"
    "  host drive L none             unmaps drive L:\n"
    "  host tape NAME [P B T L]      makes tape drive NAME (\"Tape0\") with an empty medium,\n"
    "                                entered in the SCSI device map at port P, bus B,\n"
    "                                target T, lun L (default 0 0 0 0)\n"
    "  host shutdowns                the ExitWindowsEx requests recorded\n"
    "  host pending                  file operations waiting for the next restart\n"
    "  host reboot                   restarts: carries them out, forgets the requests\n"
    "  host --help, -h               this text\n";

// The caller picks the stream and the exit code: help that was asked for goes to stdout with 0,
// while a mistake comes through bad() and goes to stderr with 2.
int usage(FILE* to, int rc) {
  fputs(kUsage, to);
  return rc;
}

int bad(const char* what) {
  fprintf(stderr, "host: %s\n", what);
  return usage(stderr, 2);
}

// Accepts exactly "on" or "off" in lower case. Anything else returns false and leaves *v unset, so
// callers must test the result before using the value. The comma expressions store first and then
// return true, whichever value was stored.
bool onOff(const char* s, bool* v) {
  if (strcmp(s, "on") == 0) return *v = true, true;
  if (strcmp(s, "off") == 0) return *v = false, true;
  return false;
}

// The tests run in a fixed order, so one verb is chosen even when several bits are set; with none
// of the three it is a logoff. Flags 6 (2 and 4) give "reboot force (0x6)". The hex value keeps
// visible the bits that have no word here.
std::string shutdownText(unsigned flags) {
  std::string t = (flags & 2) ? "reboot" : (flags & 8) ? "poweroff" : (flags & 1) ? "shutdown" : "logoff";
  if (flags & 4) t += " force";
  // The longest text is 4 characters, 8 hex digits and a bracket, which with the terminator takes
  // 14 of the 16.
  char hex[16];
  snprintf(hex, sizeof hex, " (0x%x)", flags);
  return t + hex;
}

std::string utf8(const std::u16string& w) {
  // WideCharToMultiByte treats a length of 0 as an error, so an empty string is answered before
  // the call.
  if (w.empty()) return {};
  // This call only measures. Because the length is given explicitly, no terminator is counted or
  // written, and n is exactly the size of the result.
  int n = WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWSTR>(w.data()), (int)w.size(), nullptr, 0, nullptr,
                              nullptr);
  std::string s((size_t)(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWSTR>(w.data()), (int)w.size(), s.data(), n, nullptr, nullptr);
  return s;
}

// The pending operations as MoveFileEx recorded them: pairs of source and
// target, an empty target deleting the source, "!" before it replacing.
std::vector<std::string> pending() {
  std::vector<std::string> out;
  HKEY k = nullptr;
  // A key that cannot be opened counts as nothing pending, not as an error.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                    reinterpret_cast<LPCWSTR>(u"SYSTEM\\CurrentControlSet\\Control\\Session Manager"), 0, KEY_READ,
                    &k) != ERROR_SUCCESS)
    return out;
  DWORD type = 0, size = 0;
  LPCWSTR value = reinterpret_cast<LPCWSTR>(u"PendingFileRenameOperations");
  std::u16string data;
  // The first query asks for type and size alone. A missing value or one of another type leaves
  // data empty, and the loops below then do nothing.
  if (RegQueryValueExW(k, value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_MULTI_SZ) {
    // The size is in bytes and a UTF-16 unit takes two, so 20 bytes need 10 units.
    data.resize(size / 2);
    if (RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size) != ERROR_SUCCESS)
      data.clear();
  }
  RegCloseKey(k);
  std::vector<std::u16string> items;
  // Cuts at each NUL and keeps empty items, because an empty target has a meaning. The units A 0 0
  // B 0 C 0 0 give five items: A, empty, B, C, empty.
  for (size_t i = 0; i < data.size();) {
    size_t end = data.find(u'\0', i);
    // Data without a final NUL still yields its last item.
    if (end == std::u16string::npos) end = data.size();
    items.push_back(data.substr(i, end - i));
    i = end + 1;
  }
  // REG_MULTI_SZ ends with an empty item; a pair may have an empty target.
  auto strip = [](std::u16string s) { return s.compare(0, 4, u"\\??\\") == 0 ? s.substr(4) : s; };
  // Needing i + 1 in range drops the unpaired item at the end: the five items above give "delete
  // A" and "move B to C", and the fifth has no partner.
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    std::string src = utf8(strip(items[i]));
    std::u16string dst = items[i + 1];
    if (dst.empty()) {
      out.push_back("delete \"" + src + "\"");
    } else {
      bool replace = dst[0] == u'!';
      if (replace) dst = dst.substr(1);
      out.push_back("move \"" + src + "\" -> \"" + utf8(strip(dst)) + "\"" + (replace ? " (replacing)" : ""));
    }
  }
  return out;
}

// Membership outranks the withheld list: a user who is neither administrator nor service holds no
// privilege, whatever the list says. Only for the others does the list decide between held and
// withheld.
void showPrivileges(const HostMachine& m) {
  for (const std::string& p : m.privileges) {
    bool withheld = false;
    for (const std::string& w : m.withheld) withheld = withheld || w == p;
    printf("  %s\t%s\n", p.c_str(), !m.admin && !m.service ? "not held (not an administrator)"
                                    : withheld                ? "withheld"
                                                              : "held");
  }
}

void showShutdowns(const HostMachine& m) {
  if (m.shutdowns.empty()) printf("  none\n");
  for (unsigned f : m.shutdowns) printf("  %s\n", shutdownText(f).c_str());
}

void showPending() {
  auto p = pending();
  if (p.empty()) printf("  none\n");
  for (const std::string& line : p) printf("  %s\n", line.c_str());
}

// Uses the same helpers as the single commands privileges, shutdowns and pending, so a change to
// one of them shows in both places.
int show() {
  HostMachine m = hostMachine();
  printf("host directory:  %s\n", hostDirectory().c_str());
  printf("os:              %s %s\n", m.os.c_str(), m.product.c_str());
  printf("computer name:   %s\n", m.computerName.c_str());
  printf("user:            %s%s%s\n", m.userName.c_str(), m.service ? " (service)" : "",
         m.admin ? " (administrator)" : "");
  printf("clock offset:    %lld\n", m.clockOffset);
  printf("time scale:      %u\n", hostTimeScale());
  printf("code pages:      %u %u\n", m.acp, m.oemcp);
  printf("privileges:\n");
  showPrivileges(m);
  printf("shutdown requests:\n");
  showShutdowns(m);
  printf("pending at restart:\n");
  showPending();
  return 0;
}

// Accepts a whole decimal number with an optional sign. "12x" fails because end stops at the x; an
// empty string is refused first, since strtoll would leave end at the terminator and it would pass
// as 0.
bool number(const char* s, long long* v) {
  if (!*s) return false;
  char* end;
  // strtoll reports overflow through errno and does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  *v = strtoll(s, &end, 10);
  return *end == 0 && errno == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return show();
  std::string cmd = argv[1];
  int extra = argc - 2;
  if (cmd == "--help" || cmd == "-h" || cmd == "help") return usage(stdout, 0);
  // Help is recognised in any position and before any setter runs, so "host name -h" prints the
  // text and renames nothing.
  for (int i = 2; i < argc; ++i)
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return usage(stdout, 0);
  HostMachine m = hostMachine();
  if (cmd == "show" && extra == 0) return show();
  if (cmd == "os" && extra <= 2) {
    if (extra == 0) return printf("%s %s\n", m.os.c_str(), m.product.c_str()), 0;
    if (!hostSetOs(argv[2], extra == 2 ? argv[3] : nullptr)) return bad("unknown OS or product");
    return 0;
  }
  if (cmd == "name" && extra <= 1) {
    if (extra == 0) return printf("%s\n", m.computerName.c_str()), 0;
    if (!hostSetComputerName(argv[2])) return bad("a computer name is 1 to 63 letters, digits, '-' or '_'");
    return 0;
  }
  if (cmd == "clock" && extra <= 1) {
    if (extra == 0) return printf("%lld\n", m.clockOffset), 0;
    long long v;
    if (!number(argv[2], &v)) return bad("the offset is a number of seconds");
    // The sign character decides, not the value: with a present offset of 100, "+60" leads to 160
    // and "-60" to 40, while "60" replaces it with 60.
    if (argv[2][0] == '+' || argv[2][0] == '-')
      hostAddClockOffset(v);
    else
      hostSetClockOffset(v);
    return 0;
  }
  if (cmd == "timescale" && extra <= 1) {
    if (extra == 0) return printf("%u\n", hostTimeScale()), 0;
    long long v;
    // The range is checked on the wide type, so the cast to unsigned below cannot change the
    // value.
    if (!number(argv[2], &v) || v < 1 || v > 1000000) return bad("the time scale is a number from 1 to 1000000");
    hostSetTimeScale((unsigned)v);
    return 0;
  }
  if ((cmd == "service" || cmd == "admin") && extra == 1) {
    bool on;
    if (!onOff(argv[2], &on)) return bad("say on or off");
    if (cmd == "service")
      hostSetServiceMode(on);
    else
      hostSetAdmin(on);
    return 0;
  }
  if (cmd == "user" && extra <= 1) {
    // Unlike name or clock, this command does not print when it has no argument; it sets the name
    // either way.
    hostSetUserName(extra == 1 ? argv[2] : "");
    return 0;
  }
  if (cmd == "privileges" && extra == 0) return showPrivileges(m), 0;
  if (cmd == "privilege" && extra == 2) {
    bool on;
    if (!onOff(argv[3], &on)) return bad("say on or off");
    // The call asks whether to deny and the command line whether to hold, hence the negation: "on"
    // passes false.
    if (!hostDenyPrivilege(argv[2], !on)) return bad("unknown privilege");
    return 0;
  }
  if (cmd == "codepages" && (extra == 0 || extra == 2)) {
    if (extra == 0) return printf("%u %u\n", m.acp, m.oemcp), 0;
    long long a, o;
    // 0 skips IsValidCodePage because it asks for the host's own page and is not a page number
    // itself. The range tests come first, so the casts to UINT keep the value.
    if (!number(argv[2], &a) || !number(argv[3], &o) || a < 0 || o < 0 || a > 65535 || o > 65535 ||
        ((a && !IsValidCodePage((UINT)a)) || (o && !IsValidCodePage((UINT)o))))
      return bad("unknown code page");
    hostSetCodePages((UINT)a, (UINT)o);
    return 0;
  }
  if (cmd == "drives" && extra == 0) {
    // Bit 0 stands for A: and bit 2 for C:, so a mask of 0x4 lists C: alone.
    DWORD mask = GetLogicalDrives();
    for (int i = 0; i < 26; ++i)
      if (mask & (1u << i)) {
        std::string root = std::string(1, (char)('A' + i)) + ":\\";
        printf("  %c:\t%s\n", 'A' + i, hostLinuxPath(root).c_str());
      }
    return 0;
  }
  if (cmd == "drive" && (extra == 2 || extra == 3)) {
    const char* l = argv[2];
    // Takes "C" or "C:" and refuses "CD" and "C:\". l[2] is read only once l[1] is known to be
    // ':', so the test stays inside the string.
    if (!isalpha((unsigned char)l[0]) || (l[1] && (l[1] != ':' || l[2]))) return bad("a drive is one letter");
    // Must come before the folder check, which would look for a folder called "none". With a TYPE
    // after it the word is taken as a folder name.
    if (strcmp(argv[3], "none") == 0 && extra == 2) return hostUnmapDrive(l[0]) ? 0 : bad("no such drive");
    // The numbers are those GetDriveType returns. None of them is 0, so a type still 0 after the
    // loop means the word was not found.
    static const std::pair<const char*, unsigned> kTypes[] = {
        {"removable", 2}, {"fixed", 3}, {"remote", 4}, {"cdrom", 5}, {"ramdisk", 6}};
    unsigned type = 0;
    for (auto& [name, t] : kTypes)
      if (strcmp(extra == 3 ? argv[4] : "fixed", name) == 0) type = t;
    if (!type) return bad("unknown drive type");
    struct stat st;
    if (stat(argv[3], &st) != 0 || !S_ISDIR(st.st_mode)) return bad("the folder must exist");
    // An absolute path keeps the mapping independent of the directory this run was started in.
    // realpath allocates the result, so it is freed once hostMapDrive has used it; on failure it
    // is null, which the && catches and free accepts.
    char* full = realpath(argv[3], nullptr);
    bool ok = full && hostMapDrive(l[0], full, type);
    free(full);
    return ok ? 0 : bad("the drive cannot be mapped");
  }
  if (cmd == "tape" && (extra == 1 || extra == 5)) {
    HostTapeConfig c;
    c.name = argv[2];
    // The order matches the arguments P B T L, so argv[3 + i] fills *at[i]: "host tape Tape0 1 0 4
    // 0" sets port 1 and target 4. With a name alone the loop does not run and c keeps its
    // defaults.
    unsigned* at[4] = {&c.port, &c.path, &c.target, &c.lun};
    for (int i = 0; i < 4 && extra == 5; ++i) {
      long long v;
      if (!number(argv[3 + i], &v) || v < 0 || v > 255) return bad("SCSI numbers are 0 to 255");
      *at[i] = (unsigned)v;
    }
    if (!hostTapeCreate(c)) return bad("a tape drive is named Tape followed by digits");
    printf("%s\n", hostTapeImagePath(c.name).c_str());
    return 0;
  }
  if (cmd == "shutdowns" && extra == 0) return showShutdowns(m), 0;
  if (cmd == "pending" && extra == 0) return showPending(), 0;
  if (cmd == "reboot" && extra == 0) {
    int done = hostReboot();
    hostClearShutdownRequests();
    printf("restarted: %d pending operation%s carried out\n", done, done == 1 ? "" : "s");
    return 0;
  }
  return bad(("unknown command or arguments: " + cmd).c_str());
}
