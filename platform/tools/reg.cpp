// reg: looks inside and edits the simulated host's registry.
//   reg list KEY                 subkeys ("name\"), then values
//   reg get KEY NAME             one value's data
//   reg set KEY NAME TYPE DATA   REG_SZ, REG_EXPAND_SZ, REG_DWORD (number),
//                                REG_BINARY (hex), REG_MULTI_SZ (items split by ';')
//   reg delete KEY [NAME]        a value, or a key without subkeys
//   reg deny KEY on|off          refuse ordinary access to a key
// KEY starts with HKLM, HKCU, HKU, HKCR or their long names; "" names the
// default value.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>
#include "orva/host.h"
#include "orvawin.h"

namespace {

// Lists, reads, writes and deletes keys and values of the simulated registry through the Windows
// registry calls. main splits KEY into a root handle and a subkey path, opens that key once (set
// creates it if needed) and gives the handle to the command's branch. Values are raw bytes: set
// encodes the command line's text by type, and show decodes the bytes for list and get, so the two
// must agree on each format. The exit code is 2 for a bad command line and 1 for a failed registry
// call.
int usage() {
  fprintf(stderr,
          "usage: reg list KEY | get KEY NAME | set KEY NAME TYPE DATA | delete KEY [NAME] | deny KEY on|off\n");
  return 2;
}

// Cuts at the first backslash and compares the head with both names, ignoring case:
// "hklm\Software\X" gives HKEY_LOCAL_MACHINE and "Software\X". A root alone leaves *rest empty.
// For an unknown root *root stays unset, so the result must be checked first.
bool splitRoot(const std::string& path, HKEY* root, std::string* rest) {
  size_t cut = path.find('\\');
  std::string head = path.substr(0, cut);
  *rest = cut == std::string::npos ? "" : path.substr(cut + 1);
  struct { const char* a; const char* b; HKEY h; } roots[] = {
      {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {"HKU", "HKEY_USERS", HKEY_USERS}, {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT}};
  for (auto& r : roots)
    if (strcasecmp(head.c_str(), r.a) == 0 || strcasecmp(head.c_str(), r.b) == 0) {
      *root = r.h;
      return true;
    }
  return false;
}

const char* typeName(DWORD t) {
  switch (t) {
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_NONE: return "REG_NONE";
    // Types without a name here can still be listed: show prints their bytes in hex.
    default: return "REG_OTHER";
  }
}

std::string show(DWORD t, const std::string& d) {
  char buf[16];
  std::string out;
  switch (t) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      // Going through c_str() ends the text at the first NUL, which drops the stored terminator.
      return std::string(d.c_str());
    case REG_DWORD:
      // Data shorter than four bytes shows as empty instead of being read past its end. memcpy
      // avoids assuming that the bytes are aligned for a DWORD.
      if (d.size() >= 4) {
        DWORD v;
        memcpy(&v, d.data(), 4);
        snprintf(buf, sizeof buf, "%u", v);
        return buf;
      }
      return "";
    case REG_MULTI_SZ:
      // An empty item ends the list. The bytes a 0 b 0 0 become "a;b": i goes from 0 to 2 to 4,
      // where the closing NUL stops the loop.
      for (size_t i = 0; i < d.size() && d[i];) {
        std::string item(d.c_str() + i);
        if (!out.empty()) out += ';';
        out += item;
        i += item.size() + 1;
      }
      return out;
    default:
      // unsigned char matters: a signed 0xff would be widened to ffffffff by the format.
      for (unsigned char c : d) {
        snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
      }
      return out;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  HKEY root;
  std::string sub;
  if (!splitRoot(argv[2], &root, &sub)) {
    fprintf(stderr, "reg: unknown root in '%s'\n", argv[2]);
    return 2;
  }
  // Handled before the open below, so lifting a refusal does not depend on being let into the key.
  if (cmd == "deny" && argc == 4) {
    hostRegDenyKey(argv[2], strcmp(argv[3], "on") == 0);
    return 0;
  }
  HKEY k;
  LSTATUS rc;
  if (cmd == "set") {
    // The count is checked before the create call, so a malformed command leaves no new key
    // behind.
    if (argc != 6) return usage();
    rc = RegCreateKeyExA(root, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  } else {
    rc = RegOpenKeyExA(root, sub.c_str(), 0, KEY_ALL_ACCESS, &k);
  }
  if (rc != ERROR_SUCCESS) {
    fprintf(stderr, "reg: cannot open '%s': error %ld\n", argv[2], (long)rc);
    return 1;
  }
  int status = 0;
  if (cmd == "list" && argc == 3) {
    char name[1024];
    for (DWORD i = 0;; ++i) {
      // The call overwrites n with the length of the name, so the full buffer size has to be set
      // again for each index. The first failing call, normally the one past the last subkey, ends
      // the loop.
      DWORD n = sizeof name;
      if (RegEnumKeyExA(k, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      printf("%s\\\n", name);
    }
    std::vector<BYTE> data(1 << 16);
    for (DWORD i = 0;; ++i) {
      DWORD n = sizeof name, t = 0, cb = (DWORD)data.size();
      if (RegEnumValueA(k, i, name, &n, nullptr, &t, data.data(), &cb) != ERROR_SUCCESS) break;
      printf("%s\t%s\t%s\n", name[0] ? name : "(default)", typeName(t),
             show(t, std::string(reinterpret_cast<char*>(data.data()), cb)).c_str());
    }
  } else if (cmd == "get" && argc == 4) {
    DWORD t = 0, cb = 0;
    // A null buffer asks for the size alone, so d can be made to fit. The second call writes cb
    // again, and only that many bytes are shown.
    rc = RegQueryValueExA(k, argv[3], nullptr, &t, nullptr, &cb);
    std::string d(cb, '\0');
    if (rc == ERROR_SUCCESS) rc = RegQueryValueExA(k, argv[3], nullptr, &t, reinterpret_cast<LPBYTE>(d.data()), &cb);
    if (rc != ERROR_SUCCESS) {
      fprintf(stderr, "reg: no value '%s': error %ld\n", argv[3], (long)rc);
      status = 1;
    } else {
      printf("%s\n", show(t, d.substr(0, cb)).c_str());
    }
  } else if (cmd == "set") {
    std::string type = argv[4], text = argv[5], data;
    DWORD t;
    if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
      t = type == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ;
      // The terminator belongs to the stored data and is counted in its size: "ab" is stored as 3
      // bytes.
      data = text + '\0';
    } else if (type == "REG_DWORD") {
      t = REG_DWORD;
      // Base 0 follows the prefix, so 16, 0x10 and 020 all store 16.
      DWORD v = (DWORD)strtoul(text.c_str(), nullptr, 0);
      data.assign(reinterpret_cast<char*>(&v), 4);
    } else if (type == "REG_MULTI_SZ") {
      t = REG_MULTI_SZ;
      size_t start = 0;
      // Each item gets its own NUL and the list one more: "a;b" becomes a 0 b 0 0, the form show
      // reads back. An empty text skips the loop and stores the final NUL alone.
      while (start <= text.size() && !text.empty()) {
        size_t semi = text.find(';', start);
        data += text.substr(start, semi == std::string::npos ? std::string::npos : semi - start) + '\0';
        if (semi == std::string::npos) break;
        start = semi + 1;
      }
      data += '\0';
    } else if (type == "REG_BINARY") {
      t = REG_BINARY;
      // Two hex digits make one byte: "0aff" becomes 0x0a and 0xff.
      for (size_t i = 0; i + 1 < text.size(); i += 2) data += (char)strtoul(text.substr(i, 2).c_str(), nullptr, 16);
    } else {
      fprintf(stderr, "reg: unknown type '%s'\n", type.c_str());
      // This return skips the close at the end of main, so the handle is closed here.
      RegCloseKey(k);
      return 2;
    }
    rc = RegSetValueExA(k, argv[3], 0, t, reinterpret_cast<const BYTE*>(data.data()), (DWORD)data.size());
    if (rc != ERROR_SUCCESS) {
      fprintf(stderr, "reg: cannot set '%s': error %ld\n", argv[3], (long)rc);
      status = 1;
    }
  } else if (cmd == "delete" && (argc == 3 || argc == 4)) {
    if (argc == 4) {
      rc = RegDeleteValueA(k, argv[3]);
    } else {
      // Deleting works from the parent, so the handle to the key itself is given up first. Setting
      // k to null keeps the end of main from closing it twice.
      RegCloseKey(k);
      k = nullptr;
      // For "A\B" the parent is A and the leaf B. A key directly below the root has no backslash
      // and is deleted through root itself.
      size_t cut = sub.rfind('\\');
      HKEY parent = root;
      std::string leaf = sub;
      if (cut != std::string::npos) {
        if (RegOpenKeyExA(root, sub.substr(0, cut).c_str(), 0, KEY_ALL_ACCESS, &parent) != ERROR_SUCCESS) return 1;
        leaf = sub.substr(cut + 1);
      }
      rc = RegDeleteKeyA(parent, leaf.c_str());
      // Only a parent opened here is closed; root is a predefined handle.
      if (parent != root) RegCloseKey(parent);
    }
    if (rc != ERROR_SUCCESS) {
      fprintf(stderr, "reg: cannot delete: error %ld\n", (long)rc);
      status = 1;
    }
  } else {
    status = usage();
  }
  if (k) RegCloseKey(k);
  return status;
}
