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
#include <deque>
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

namespace {

// Buffers of this size go to the writer thread; a smaller one goes once it
// holds kHandOffFrom bytes and the stream's last buffer is done.
constexpr size_t kBufSize = 1u << 20;
constexpr size_t kHandOffFrom = 128 * 1024;

// A new file in DIR/data/tmp under a free random name.
int createTemp(const std::string& dataDir, int* fd, std::string* path, std::string* why) {
  std::string dir = dataTempDir(dataDir);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  bool made = false;
  for (int tries = 0; tries < 16; ++tries) {
    char name[40];
    std::snprintf(name, sizeof name, "/%016llx.part", (unsigned long long)rng());
    std::string p = dir + name;
    int f = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f >= 0) {
      *fd = f;
      *path = p;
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

// Spare buffers, so a stream per object does not allocate its own.
std::mutex gBufMu;
std::vector<std::vector<char>> gBufs;

std::vector<char> takeBuf() {
  {
    std::lock_guard<std::mutex> g(gBufMu);
    if (!gBufs.empty()) {
      std::vector<char> b = std::move(gBufs.back());
      gBufs.pop_back();
      return b;
    }
  }
  std::vector<char> b;
  b.reserve(kBufSize);
  return b;
}

void giveBuf(std::vector<char>&& b) {
  if (b.capacity() < kBufSize) return;
  b.clear();
  std::lock_guard<std::mutex> g(gBufMu);
  if (gBufs.size() < 16) gBufs.push_back(std::move(b));
}

}  // namespace

// One spilled stream.  While busy the writer thread owns every field but m,
// cv and busy; otherwise the DataWriter's thread does.
struct DataStream {
  std::mutex m;
  std::condition_variable cv;
  bool busy = false;
  bool create = false;  // the next job makes the file first
  std::string dataDir;
  int fd = -1;
  std::string path;
  std::vector<char> job;  // the bytes the writer thread writes
  size_t hashedAhead = 0;  // of them, already hashed (those held in memory)
  std::vector<char> fill;  // the bytes gathered meanwhile
  std::unique_ptr<Sha256> sha;
  std::string err;  // the first failure

  // Creates, writes and hashes what job holds.
  void work() {
    if (err.empty() && create) {
      create = false;
      createTemp(dataDir, &fd, &path, &err);
    }
    if (err.empty() && writeAll(fd, job.data(), job.size()) != 0) err = errText("cannot write", path);
    if (err.empty() && job.size() > hashedAhead) sha->update(job.data() + hashedAhead, job.size() - hashedAhead);
    hashedAhead = 0;
    job.clear();
  }
};

namespace {

// The writer threads, started as streams wait for one (a few at most: they
// write to the page cache, so more would not go faster).
class WritePool {
 public:
  static WritePool& get() {
    static WritePool p;
    return p;
  }
  void submit(DataStream* s) {
    std::lock_guard<std::mutex> g(m_);
    q_.push_back(s);
    if (idle_ == 0 && threads_.size() < kMaxThreads) threads_.emplace_back([this] { run(); });
    else cv_.notify_one();
  }
  ~WritePool() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  static constexpr size_t kMaxThreads = 4;
  void run() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [this] { return stop_ || !q_.empty(); });
      --idle_;
      if (q_.empty()) return;  // stopping, nothing left
      DataStream* s = q_.front();
      q_.pop_front();
      lk.unlock();
      s->work();
      {
        // Notified under its lock: the writer may go away once it sees busy off.
        std::lock_guard<std::mutex> g(s->m);
        s->busy = false;
        s->cv.notify_all();
      }
      lk.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<DataStream*> q_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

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

// Waits for the stream's buffer in flight: 0, or -1 with the failure.
int DataWriter::waitStream(std::string* why) {
  DataStream* s = stream_.get();
  {
    std::unique_lock<std::mutex> lk(s->m);
    s->cv.wait(lk, [s] { return !s->busy; });
  }
  if (!s->err.empty()) {
    *why = s->err;
    return -1;
  }
  return 0;
}

// The gathered bytes go to the writer thread; `create` makes the file first.
int DataWriter::handOff(bool create, std::string* why) {
  DataStream* s = stream_.get();
  if (waitStream(why) != 0) return -1;
  s->job.swap(s->fill);
  s->create = create;
  {
    std::lock_guard<std::mutex> g(s->m);
    s->busy = true;
  }
  WritePool::get().submit(s);
  return 0;
}

int DataWriter::write(const void* p, size_t n, std::string* why) {
  if (!open_ || finished_) {
    *why = "no data file open";
    return -1;
  }
  if (!spilled_) {
    if (size_ + n <= kInlineDataMax) {
      if (mem_.capacity() == 0) mem_.reserve(std::min<size_t>(kInlineDataMax, std::max<size_t>(n, 4096)));
      mem_.append(static_cast<const char*>(p), n);
      sha_->update(p, n);
      size_ += n;
      return 0;
    }
    // The stream outgrew memory: what it held starts the file, already hashed.
    stream_ = std::make_unique<DataStream>();
    DataStream* s = stream_.get();
    s->dataDir = dataDir_;
    s->sha.reset(sha_);
    sha_ = nullptr;
    s->fill = takeBuf();
    s->job = takeBuf();
    s->fill.insert(s->fill.end(), mem_.begin(), mem_.end());
    s->hashedAhead = mem_.size();
    std::string().swap(mem_);
    spilled_ = true;
    const size_t first = std::min(n, kBufSize - s->fill.size());
    s->fill.insert(s->fill.end(), static_cast<const char*>(p), static_cast<const char*>(p) + first);
    size_ += first;
    p = static_cast<const char*>(p) + first;
    n -= first;
    // hashedAhead belongs to this first job.
    s->job.swap(s->fill);
    s->create = true;
    s->busy = true;
    WritePool::get().submit(s);
  }
  DataStream* s = stream_.get();
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    if (s->fill.size() == kBufSize && handOff(false, why) != 0) return -1;
    const size_t take = std::min(n, kBufSize - s->fill.size());
    s->fill.insert(s->fill.end(), c, c + take);
    c += take;
    n -= take;
    size_ += take;
  }
  bool busy;
  {
    std::lock_guard<std::mutex> g(s->m);
    busy = s->busy;
  }
  if (!busy && !s->err.empty()) {  // fails as soon as it is known
    *why = s->err;
    return -1;
  }
  if (!busy && s->fill.size() >= kHandOffFrom && handOff(false, why) != 0) return -1;
  return 0;
}

int DataWriter::finish(std::string* hash, uint64_t* size, std::string* why) {
  if (!open_ || finished_ || (!spilled_ && !sha_)) {
    *why = "no data file open";
    return -1;
  }
  finished_ = true;
  if (spilled_) {
    // The tail is written here: handing it over would only add a wait.
    DataStream* s = stream_.get();
    int rc = waitStream(why);
    if (rc == 0 && writeAll(s->fd, s->fill.data(), s->fill.size()) != 0) {
      *why = errText("cannot write", s->path);
      rc = -1;
    }
    if (rc == 0) s->sha->update(s->fill.data(), s->fill.size());
    giveBuf(std::move(s->fill));
    giveBuf(std::move(s->job));
    path_ = s->path;
    // No sync per object: the store survives the server's crash, not the machine's.
    if (s->fd >= 0 && ::close(s->fd) != 0 && rc == 0) {
      *why = errText("cannot close", s->path);
      rc = -1;
    }
    s->fd = -1;
    if (rc != 0) return -1;
    sha_ = s->sha.release();
  }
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
    if (createTemp(dataDir_, &fd_, &path_, &why) != 0 || writeAll(fd_, mem_.data(), mem_.size()) != 0 ||
        ::close(fd_) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      if (!path_.empty()) unlink(path_.c_str());
      path_.clear();
      return std::string();
    }
    fd_ = -1;
    std::string().swap(mem_);
  }
  if (stream_ && !finished_) {
    // Unfinished: the file as far as it got, as a crash would leave it.
    DataStream* s = stream_.get();
    std::string ignored;
    if (waitStream(&ignored) == 0) writeAll(s->fd, s->fill.data(), s->fill.size());
    if (s->fd >= 0) ::close(s->fd);
    s->fd = -1;
    path_ = s->path;
    finished_ = true;
  }
  std::string p = path_;
  path_.clear();
  if (stream_) stream_->path.clear();
  open_ = false;
  return p;
}

void DataWriter::discard() {
  if (stream_) {
    DataStream* s = stream_.get();
    {
      std::unique_lock<std::mutex> lk(s->m);
      s->cv.wait(lk, [s] { return !s->busy; });
    }
    if (s->fd >= 0) ::close(s->fd);
    if (!s->path.empty()) unlink(s->path.c_str());
    giveBuf(std::move(s->fill));
    giveBuf(std::move(s->job));
    stream_.reset();
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
  std::string().swap(mem_);
  delete sha_;
  sha_ = nullptr;
  size_ = 0;
  open_ = false;
  spilled_ = false;
  finished_ = false;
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
