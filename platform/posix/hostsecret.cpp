// The host's machine secret and the keyed hash over it.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include "orva/host.h"
#include "orvawin.h"

namespace {

// Keeps a 32-byte random secret in a file, made on first use, and computes HMAC-SHA256 with it as
// the key. The public functions all end in secret(), which reads the file again on each call and
// creates it only when it is absent. Threads of one process take turns on a mutex, while link()
// settles a race between processes. MachineKeyedHash puts Win32 error codes and the fault switch
// in front of the hash.
constexpr size_t kSecretSize = 32;
std::mutex gSecretM;

bool readAll(int fd, unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // An early end of file fails like an error, so true means all n bytes were filled.
    if (r <= 0) return false;
    got += (size_t)r;
  }
  return true;
}

bool writeAll(int fd, const unsigned char* in, size_t n) {
  size_t put = 0;
  while (put < n) {
    ssize_t w = ::write(fd, in + put, n - put);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    put += (size_t)w;
  }
  return true;
}

bool randomBytes(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    // Other failures fall through to the device, which supplies only the rest: with 20 of 32 bytes
    // got, it reads 12 at out + 20.
    if (r <= 0) break;
    got += (size_t)r;
  }
  if (got == n) return true;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = readAll(fd, out + got, n - got);
  ::close(fd);
  return ok;
}

// The existing secret: 1 read, 0 no file, -1 unusable.
int readSecret(const std::string& path, unsigned char* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  struct stat st;
  int rc = -1;
  // A file of another size stays -1, so secret() fails instead of replacing it; a new key would
  // change every hash.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == (off_t)kSecretSize) {
    // Someone widened the mode: narrow it again before trusting the file.
    if ((st.st_mode & 077) != 0) fchmod(fd, 0600);
    rc = readAll(fd, out, kSecretSize) ? 1 : -1;
  }
  ::close(fd);
  return rc;
}

bool secret(unsigned char* out) {
  std::lock_guard<std::mutex> g(gSecretM);
  const std::string path = hostPath("host.secret");
  int rc = readSecret(path, out);
  if (rc != 0) return rc > 0;
  // Written completely under a private name and then linked into place, so
  // that a racing process sees either no secret or the whole one, and the
  // first to link wins for everybody.
  unsigned char fresh[kSecretSize];
  if (!randomBytes(fresh, sizeof fresh)) return false;
  // The process id separates processes, and the held mutex separates threads.
  std::string tmp = path + ".new" + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    OPENSSL_cleanse(fresh, sizeof fresh);
    return false;
  }
  // Synced before the link, so the final name is not given to data still unwritten.
  bool ok = writeAll(fd, fresh, sizeof fresh) && fsync(fd) == 0;
  ::close(fd);
  OPENSSL_cleanse(fresh, sizeof fresh);
  // EEXIST means another process linked first, which is no failure: its secret stands.
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(tmp.c_str());
  // Read back from the file, so the loser of a race returns the winner's bytes, not its own.
  return ok && readSecret(path, out) > 0;
}

}  // namespace

bool hostSecret(unsigned char out[32]) {
  if (!out) return false;
  return secret(out);
}

bool hostKeyedHash(const void* data, size_t length, unsigned char out[32]) {
  if (!out || (!data && length)) return false;
  unsigned char key[kSecretSize];
  if (!secret(key)) return false;
  unsigned int n = 0;
  static const unsigned char kEmpty = 0;
  // Null data with length 0 hashes as an empty message through a valid pointer.
  bool ok = HMAC(EVP_sha256(), key, (int)sizeof key, data ? static_cast<const unsigned char*>(data) : &kEmpty, length,
                 out, &n) != nullptr &&
            n == 32;
  OPENSSL_cleanse(key, sizeof key);
  return ok;
}

BOOL MachineKeyedHash(LPCVOID data, DWORD length, LPBYTE out) {
  if (!out || (!data && length)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (DWORD e = hostFaultHit("MachineKeyedHash")) {
    SetLastError(e);
    return FALSE;
  }
  if (!hostKeyedHash(data, length, out)) {
    SetLastError(ERROR_ENCRYPTION_FAILED);
    return FALSE;
  }
  return TRUE;
}
