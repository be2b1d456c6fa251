// Processes: CreateProcessA over posix_spawn, with a waiter per child.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>
#include <strings.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "kobject.h"
#include "procint.h"
#include "orva/host.h"

extern char** environ;

namespace orva::k {
namespace {

struct KProcess : KObject {
  pid_t pid = -1;
  std::atomic<bool> done{false};
  DWORD exitCode = STILL_ACTIVE;
  KProcess() : KObject(KType::Other) {}
  bool tryAcquireLocked(ThreadRec*, bool&) override { return done.load(); }
  bool readyLocked(ThreadRec*) override { return done.load(); }
  bool waitable() const override { return true; }
};

// Windows command-line splitting: blanks separate, quotes group, 2n
// backslashes before a quote give n and a quote, 2n+1 give n and a literal
// quote; other backslashes are literal.
std::vector<std::string> splitCommandLine(const char* s) {
  std::vector<std::string> out;
  size_t i = 0, n = strlen(s);
  while (i < n) {
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool inQ = false;
    while (i < n && (inQ || (s[i] != ' ' && s[i] != '\t'))) {
      if (s[i] == '\\') {
        size_t b = 0;
        while (i < n && s[i] == '\\') { ++b; ++i; }
        if (i < n && s[i] == '"') {
          arg.append(b / 2, '\\');
          if (b % 2) { arg += '"'; ++i; }
        } else {
          arg.append(b, '\\');
        }
      } else if (s[i] == '"') {
        if (inQ && i + 1 < n && s[i + 1] == '"') { arg += '"'; i += 2; continue; }
        inQ = !inQ;
        ++i;
      } else {
        arg += s[i++];
      }
    }
    out.push_back(arg);
  }
  return out;
}

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A Windows name (with "\\" or a drive) goes through the host's drive and
// share links; a Linux path is taken as it is.
std::string linuxName(const std::string& name) {
  if (name.find('\\') == std::string::npos && name.find(':') == std::string::npos) return name;
  return hostLinuxPath(name);
}

std::string resolveProgram(std::string prog) {
  prog = linuxName(prog);
  if (exists(prog)) return prog;
  if (prog.size() > 4 && strcasecmp(prog.c_str() + prog.size() - 4, ".exe") == 0) {
    std::string bare = prog.substr(0, prog.size() - 4);
    if (exists(bare)) return bare;
  }
  return {};
}

bool win9x() { return (GetVersion() & 0x80000000u) != 0; }

// The first token of a command line as Windows reads a program name
// (quotes group, nothing is escaped), and where the rest begins.
std::string programToken(const char* s, size_t* rest) {
  size_t i = 0;
  while (s[i] == ' ' || s[i] == '\t') ++i;
  std::string tok;
  bool inQ = false;
  for (; s[i] && (inQ || (s[i] != ' ' && s[i] != '\t')); ++i) {
    if (s[i] == '"')
      inQ = !inQ;
    else
      tok += s[i];
  }
  *rest = i;
  return tok;
}

// Whether a program name is the host's command interpreter: its full
// Windows name, or its bare file name with or without the extension.
bool isInterpreter(const std::string& name) {
  const std::string full = hostCommandInterpreter();
  if (strcasecmp(name.c_str(), full.c_str()) == 0) return true;
  if (name.find_first_of("\\/:") != std::string::npos) return false;
  std::string base = full.substr(full.rfind('\\') + 1);
  std::string stem = base.substr(0, base.rfind('.'));
  return strcasecmp(name.c_str(), base.c_str()) == 0 || strcasecmp(name.c_str(), stem.c_str()) == 0;
}

// The interpreter's command line after its name: leading switches, then
// "/c" and the command, which goes to the fixed Linux shell unchanged.
// Without "/c" the shell reads its commands from standard input, as the
// interpreter does.
std::vector<std::string> interpreterArgs(const char* line) {
  const char* p = line;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (p[0] != '/' || !p[1]) break;
    if ((p[1] == 'c' || p[1] == 'C')) return {"sh", "-c", std::string(p + 2)};
    while (*p && *p != ' ' && *p != '\t') ++p;
  }
  return {"sh"};
}

int fdOf(HANDLE h) {
  KObject* o = fromHandle(h);
  if (!o || o->type != KType::File) return -1;
  return static_cast<KFd*>(o)->fd;
}

}  // namespace

bool interpreterCommand(const char* appName, const char* cmdLine, std::vector<std::string>* args) {
  size_t rest = 0;
  std::string named = appName ? std::string(appName) : programToken(cmdLine ? cmdLine : "", &rest);
  if (!isInterpreter(named)) return false;
  const char* line = cmdLine ? cmdLine : "";
  if (appName && cmdLine) {
    size_t after = 0;
    if (isInterpreter(programToken(cmdLine, &after))) line += after;
  } else if (!appName) {
    line += rest;
  }
  *args = interpreterArgs(line);
  return true;
}

std::string hostCommandInterpreter() {
  return win9x() ? "C:\\WINDOWS\\COMMAND.COM" : "C:\\WINNT\\system32\\cmd.exe";
}

}  // namespace orva::k

// For the service manager (procint.h).
std::string procResolveProgram(const std::string& name) { return orva::k::resolveProgram(name); }

using namespace orva::k;

BOOL CreateProcessA(LPCSTR appName, LPSTR cmdLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL inheritHandles, DWORD, LPVOID env, LPCSTR cwd, LPSTARTUPINFOA si,
                    LPPROCESS_INFORMATION pi) {
  if (!pi || (!appName && !cmdLine)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (DWORD e = hostFaultHit("CreateProcess")) {
    SetLastError(e);
    return FALSE;
  }
  std::vector<std::string> args;
  std::string prog;
  if (interpreterCommand(appName, cmdLine, &args)) {
    // The host's interpreter is the fixed shell, never one found by name.
    prog = "/bin/sh";
  } else {
    args = splitCommandLine(cmdLine ? cmdLine : appName);
    prog = resolveProgram(appName ? std::string(appName) : (args.empty() ? "" : args[0]));
    // The child's run-time takes the program name from the line's first
    // characters: a line that begins with a blank gives an empty name, and
    // its first word is the first argument (" /c" and a command reach an
    // interpreter named by the application name as its argument).
    if (cmdLine && (cmdLine[0] == ' ' || cmdLine[0] == '\t')) args.insert(args.begin(), std::string());
  }
  if (prog.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (args.empty()) args.push_back(prog);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  HANDLE std3[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE)};
  if (si && (si->dwFlags & STARTF_USESTDHANDLES)) {
    std3[0] = si->hStdInput;
    std3[1] = si->hStdOutput;
    std3[2] = si->hStdError;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int i = 0; i < 3; ++i) {
    int fd = fdOf(std3[i]);
    if (fd < 0) {
      posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (fd != i) {
      posix_spawn_file_actions_adddup2(&fa, fd, i);
    }
  }
  (void)inheritHandles;  // only the standard handles ever reach the child
  if (cwd) {
    std::string d = linuxName(cwd);
    posix_spawn_file_actions_addchdir_np(&fa, d.c_str());
  }
  pid_t pid;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), env ? static_cast<char**>(env) : environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    SetLastError(errnoToWin32(rc));
    return FALSE;
  }
  auto* p = new KProcess();
  p->pid = pid;
  p->addRef();  // the waiter's reference
  std::thread([p] {
    int status = 0;
    while (waitpid(p->pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard<std::mutex> g(p->m);
      p->exitCode = WIFEXITED(status) ? (DWORD)WEXITSTATUS(status) : (DWORD)(0xC0000000u | WTERMSIG(status));
      p->done = true;
    }
    p->signalled(true);
    p->release();
  }).detach();
  pi->hProcess = p;
  pi->hThread = nullptr;
  pi->dwProcessId = (DWORD)pid;
  pi->dwThreadId = 0;
  // A thread handle of the child is not modelled: give the process handle
  // again (closing it is harmless).
  p->addRef();
  pi->hThread = p;
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE h, LPDWORD code) {
  KObject* o = fromHandle(h);
  auto* p = dynamic_cast<KProcess*>(o);
  if (!p || !code) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(p->m);
  *code = p->done ? p->exitCode : STILL_ACTIVE;
  return TRUE;
}

BOOL TerminateProcess(HANDLE h, UINT code) {
  KObject* o = fromHandle(h);
  auto* p = dynamic_cast<KProcess*>(o);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!p->done) kill(p->pid, SIGKILL);
  (void)code;
  return TRUE;
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

DWORD GetModuleFileNameA(HMODULE module, LPSTR buf, DWORD size) {
  if (module || !buf || size == 0) {
    SetLastError(module ? ERROR_MOD_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return 0;
  }
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return 0;
  }
  path[n] = '\0';
  DWORD len = (DWORD)n;
  if (len >= size) {
    memcpy(buf, path, size - 1);
    buf[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  memcpy(buf, path, len + 1);
  return len;
}
