// Object data files.
#include "datafile.h"
#include <fcntl.h>
#include <stdio.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace bxms {

namespace {

std::string errText(const char* what, const std::string& path) {
  return std::string(what) + " '" + path + "': " + std::strerror(errno);
}

int writeAll(int fd, const void* p, size_t n) {
  const char* c = (const char*)p;
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    c += w;
    n -= (size_t)w;
  }
  return 0;
}

}  // namespace

bool dataHashValid(const std::string& h) {
  if (h.size() != 64) return false;
  for (char c : h)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string dataPath(const std::string& dataDir, const std::string& hash) {
  if (!dataHashValid(hash)) return std::string();
  return dataDir + "/" + hash.substr(0, 2) + "/" + hash;
}

std::string dataTempDir(const std::string& dataDir) { return dataDir + "/tmp"; }

Sha256::Sha256() {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (c && EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(c);
    c = nullptr;
  }
  ctx_ = c;
}

Sha256::~Sha256() { EVP_MD_CTX_free((EVP_MD_CTX*)ctx_); }

void Sha256::update(const void* p, size_t n) {
  if (ctx_ && n) EVP_DigestUpdate((EVP_MD_CTX*)ctx_, p, n);
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!ctx_ || EVP_DigestFinal_ex((EVP_MD_CTX*)ctx_, md, &n) != 1 || n != 32) return std::string();
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// ---- writer ----

// Hashes a copy of a write's span on its own thread while the writer's
// thread writes it and reads what follows: the hash no longer adds to the
// stream's time.  One span at a time: the next one waits for it.
class ParallelHash {
 public:
  ParallelHash() : t_([this] { run(); }) {}
  ~ParallelHash() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  void start(Sha256* sha, const void* p, size_t n) {
    {
      std::unique_lock<std::mutex> lk(m_);
      cv_.wait(lk, [this] { return !busy_; });
      buf_.assign(static_cast<const unsigned char*>(p), static_cast<const unsigned char*>(p) + n);
      sha_ = sha, busy_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return !busy_; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      cv_.wait(lk, [this] { return busy_ || stop_; });
      if (stop_) return;
      lk.unlock();
      sha_->update(buf_.data(), buf_.size());
      lk.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  Sha256* sha_ = nullptr;
  std::vector<unsigned char> buf_;
  bool busy_ = false, stop_ = false;
  std::thread t_;  // last: it starts once the rest is set up
};

namespace {
// Writes from this size on are hashed beside the write.
constexpr size_t kParallelHashFrom = 256 * 1024;
}  // namespace

DataWriter::DataWriter() = default;
DataWriter::~DataWriter() { discard(); }

int DataWriter::open(const std::string& dataDir, std::string* why) {
  (void)why;
  discard();
  dataDir_ = dataDir;
  size_ = 0;
  sha_ = new Sha256;
  open_ = true;
  return 0;
}

// The stream outgrew memory: from now on it goes to a temporary file.
int DataWriter::spill(std::string* why) {
  std::string dir = dataTempDir(dataDir_);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  bool made = false;
  for (int tries = 0; tries < 16; ++tries) {
    char name[40];
    std::snprintf(name, sizeof name, "/%016llx.part", (unsigned long long)rng());
    std::string p = dir + name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      path_ = p;
      if (!mem_.empty() && writeAll(fd_, mem_.data(), mem_.size()) != 0) {
        *why = errText("cannot write", path_);
        return -1;
      }
      std::string().swap(mem_);
      return 0;
    }
    if (errno == ENOENT && !made) {  // the temporary directory is made once
      made = true;
      if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = errText("cannot make", dir);
        return -1;
      }
      continue;
    }
    if (errno != EEXIST) {
      *why = errText("cannot create", p);
      return -1;
    }
  }
  *why = "cannot find a free temporary name in '" + dir + "'";
  return -1;
}

int DataWriter::write(const void* p, size_t n, std::string* why) {
  if (!open_ || (fd_ < 0 && !path_.empty())) {
    *why = "no data file open";
    return -1;
  }
  if (fd_ < 0) {
    if (size_ + n <= kInlineDataMax) {
      if (mem_.capacity() == 0) mem_.reserve(std::min<size_t>(kInlineDataMax, std::max<size_t>(n, 4096)));
      mem_.append(static_cast<const char*>(p), n);
      sha_->update(p, n);
      size_ += n;
      return 0;
    }
    if (spill(why) != 0) return -1;
  }
  if (n >= kParallelHashFrom) {
    if (!hasher_) hasher_ = std::make_unique<ParallelHash>();
    hasher_->start(sha_, p, n);
    if (writeAll(fd_, p, n) != 0) {
      *why = errText("cannot write", path_);
      return -1;
    }
  } else {
    if (writeAll(fd_, p, n) != 0) {
      *why = errText("cannot write", path_);
      return -1;
    }
    if (hasher_) hasher_->wait();  // the spans are hashed in order
    sha_->update(p, n);
  }
  size_ += n;
  return 0;
}

int DataWriter::finish(std::string* hash, uint64_t* size, std::string* why) {
  if (!open_ || (fd_ < 0 && !path_.empty()) || !sha_) {
    *why = "no data file open";
    return -1;
  }
  if (fd_ >= 0) {
    // No sync per object: the store survives the server's crash, not the machine's.
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) {
      *why = errText("cannot close", path_);
      return -1;
    }
  }
  if (hasher_) hasher_->wait();
  *hash = sha_->hex();
  *size = size_;
  delete sha_;
  sha_ = nullptr;
  if (!dataHashValid(*hash)) {
    *why = "no hash";
    return -1;
  }
  return 0;
}

std::string DataWriter::takeBytes() {
  std::string b;
  b.swap(mem_);
  return b;
}

std::string DataWriter::release() {
  if (inMemory()) {
    std::string why;
    if (spill(&why) != 0 || ::close(fd_) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      if (!path_.empty()) unlink(path_.c_str());
      path_.clear();
      return std::string();
    }
    fd_ = -1;
  }
  std::string p = path_;
  path_.clear();
  open_ = false;
  return p;
}

void DataWriter::discard() {
  if (hasher_) hasher_->wait();  // it may still be hashing into sha_
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
  std::string().swap(mem_);
  delete sha_;
  sha_ = nullptr;
  size_ = 0;
  open_ = false;
}

int dataInstall(const std::string& dataDir, const std::string& tempPath, const std::string& hash,
                std::string* why) {
  std::string to = dataPath(dataDir, hash);
  if (to.empty()) {
    *why = "not a data hash";
    return -1;
  }
  // The file of a hash there already holds the same bytes: the new one goes.
  for (int tries = 0; tries < 2; ++tries) {
    if (renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno == EEXIST) {
      unlink(tempPath.c_str());
      return 0;
    }
    if (errno != ENOENT || tries) break;
    std::string dir = dataDir + "/" + hash.substr(0, 2);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      *why = errText("cannot make", dir);
      return -1;
    }
  }
  *why = errText("cannot rename into", to);
  return -1;
}

// ---- reader ----

DataReader::~DataReader() { close(); }

int DataReader::open(const std::string& dataDir, const std::string& hash, uint64_t size, std::string* why) {
  close();
  std::string p = dataPath(dataDir, hash);
  if (p.empty()) {
    *why = "not a data hash";
    return -1;
  }
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = errText("cannot open", p);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || (uint64_t)st.st_size != size) {
    ::close(fd);
    *why = "'" + p + "' is not of its recorded size";
    return -1;
  }
  fd_ = fd;
  hash_ = hash;
  left_ = size;
  sha_ = new Sha256;
  return 0;
}

long DataReader::read(void* p, size_t n) {
  if (fd_ < 0) return -1;
  if (left_ == 0) return 0;
  if (n > left_) n = (size_t)left_;
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd_, (char*)p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    got += (size_t)r;
  }
  sha_->update(p, got);
  left_ -= got;
  return (long)got;
}

bool DataReader::verified() { return fd_ >= 0 && left_ == 0 && sha_ && sha_->hex() == hash_; }

void DataReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  delete sha_;
  sha_ = nullptr;
  left_ = 0;
}

int dataHashFile(const std::string& path, std::string* hash, uint64_t* size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  Sha256 sha;
  uint64_t total = 0;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      return -1;
    }
    if (r == 0) break;
    sha.update(buf, (size_t)r);
    total += (uint64_t)r;
  }
  ::close(fd);
  *hash = sha.hex();
  *size = total;
  return 0;
}

}  // namespace bxms
