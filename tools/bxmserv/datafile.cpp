// Object data files.
#include "datafile.h"
#include <fcntl.h>
#include <stdio.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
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
constexpr size_t kSpan = 1u << 20;              // a gathered span
constexpr int kWorkers = 2;                     // a span's hash and its write side by side
constexpr int kSpansMost = 6;                   // per pipe; the stream waits for one past it
constexpr size_t kReadyMost = 3;                // files made ahead per pipe

// Written in pieces: past 128 KiB a write makes the page cache allocate
// large folios, which at times cost many times more to clear (measured on
// ext4, 256 MB written: by 128 KiB writes 0.08-0.09 s in every run, by
// 1 MiB writes 0.07 s to 0.83 s).
constexpr size_t kWritePiece = 128 * 1024;

int pwriteAll(int fd, const unsigned char* p, size_t n, uint64_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, std::min(n, kWritePiece), (off_t)off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
    off += (uint64_t)w;
  }
  return 0;
}

// A new temporary file in dir: its descriptor, or -1 with *why.
int makeTemp(const std::string& dir, std::string* path, std::string* why) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  bool made = false;
  for (int tries = 0; tries < 16; ++tries) {
    char name[40];
    std::snprintf(name, sizeof name, "/%016llx.part", (unsigned long long)rng());
    std::string p = dir + name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *path = p;
      return fd;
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

// Files released before their last write ended, by path: dataInstall waits
// for them.  An entry goes when the file is whole; a failed one stays, done,
// until it is installed or its pipe ends.
struct Behind {
  bool done = false;
  std::string why;
};
std::mutex gBehindMu;
std::condition_variable gBehindCv;
std::map<std::string, Behind>& behind() {
  static auto* m = new std::map<std::string, Behind>;
  return *m;
}
}  // namespace

struct DataWriter::Span {
  std::unique_ptr<unsigned char[]> p{new unsigned char[kSpan]};
  size_t n = 0;
  int users = 0;  // the stream filling it and the jobs still reading it
};

// One temporary file, shared by its writer and the jobs that write it.
struct DataWriter::File {
  int fd = -1;
  std::string path;
  int jobs = 0;    // jobs not done
  int hashes = 0;  // of them, hashes
  bool released = false;
  std::atomic<bool> bad{false};
  std::string why;  // once bad
};

struct DataPipe::Core : std::enable_shared_from_this<DataPipe::Core> {
  using Span = DataWriter::Span;
  using File = DataWriter::File;
  struct Job {
    std::shared_ptr<File> file;
    Span* span = nullptr;
    const unsigned char* p = nullptr;
    size_t n = 0;
    uint64_t off = 0;
    Sha256* sha = nullptr;  // a hash job when set, else a write
    bool last = false;      // the file is closed after it
    bool make = false;      // makes the next stream's file
    bool write = false;     // a hash job writes the span after
  };

  Core(std::string dir, bool writeBehind) : dir(std::move(dir)), writeBehind(writeBehind) {}
  ~Core() {
    {
      std::lock_guard<std::mutex> g(m);
      stop = true;
    }
    work.notify_all();
    for (auto& t : workers)
      if (t.joinable()) t.join();
    for (Span* s : spans) delete s;
  }

  // Work of one pipe's thread, or of any thread (dir empty).
  const std::string dir;
  const bool writeBehind;
  std::mutex m;
  std::condition_variable work, done;
  std::deque<Job> queue;
  std::vector<Span*> spans, free;
  bool stop = false;
  int running = 0;
  std::vector<std::string> failedBehind;
  // Temporary files made ahead by a worker for the next streams, once a
  // stream of this pipe went to a file: a stream takes one without waiting
  // for its making.  More than one: the next stream wants its file before
  // the worker has ended the last one's writes.
  std::vector<std::pair<int, std::string>> ready;
  bool readyAsked = false, readyMaking = false;
  std::thread workers[kWorkers];

  Span* takeSpan() {
    std::unique_lock<std::mutex> lk(m);
    // Past the bound a stream waits for a span to come back from the jobs;
    // spans held by streams still filling them do not come back by waiting.
    done.wait(lk, [this] {
      return !free.empty() || (int)spans.size() < kSpansMost || (queue.empty() && running == 0);
    });
    Span* s;
    if (!free.empty()) {
      s = free.back();
      free.pop_back();
    } else {
      s = new Span;
      spans.push_back(s);
    }
    s->n = 0;
    s->users = 1;  // the stream filling it
    return s;
  }
  void dropSpan(Span* s) {  // under m
    if (--s->users <= 0) {
      free.push_back(s);
      done.notify_all();
    }
  }
  void putSpan(Span* s) {  // the stream lets it go
    std::lock_guard<std::mutex> g(m);
    dropSpan(s);
  }
  void post(Job j) {  // under m
    if (!workers[0].joinable())  // a session that never spills makes none
      for (auto& t : workers) t = std::thread([this] { run(); });
    if (j.file) ++j.file->jobs, j.file->hashes += j.sha != nullptr;
    if (j.span) ++j.span->users;
    queue.push_back(std::move(j));
    work.notify_one();
  }
  void settle(File* f) {
    std::unique_lock<std::mutex> lk(m);
    done.wait(lk, [f] { return f->jobs == 0; });
  }
  void hashed(File* f) {
    std::unique_lock<std::mutex> lk(m);
    done.wait(lk, [f] { return f->hashes == 0; });
  }
  void idle() {
    std::unique_lock<std::mutex> lk(m);
    done.wait(lk, [this] { return queue.empty() && running == 0; });
  }

  void run() {
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      work.wait(lk, [this] { return stop || !queue.empty(); });
      if (queue.empty()) return;  // stopping, all done
      Job j = std::move(queue.front());
      queue.pop_front();
      ++running;
      lk.unlock();
      std::string why;
      if (j.make) {  // the next stream's file, made ahead
        lk.lock();
        makeReady(lk);
        --running;
        done.notify_all();
        continue;
      }
      if (j.sha) j.sha->update(j.p, j.n);
      const bool writes = !j.sha || j.write;
      if (writes && !j.file->bad.load()) {
        File& f = *j.file;
        if (j.n && pwriteAll(f.fd, j.p, j.n, j.off) != 0) why = errText("cannot write", f.path);
        if (j.last) {
          if (::close(f.fd) != 0 && why.empty()) why = errText("cannot close", f.path);
          f.fd = -1;
        }
      } else if (writes && j.last && j.file->fd >= 0) {
        ::close(j.file->fd);
        j.file->fd = -1;
      }
      lk.lock();
      if (j.span) dropSpan(j.span);
      if (File* f = j.file.get()) {
        if (!why.empty() && !f->bad.load()) {
          f->why = why;
          f->bad.store(true);
        }
        f->hashes -= j.sha != nullptr;
        if (--f->jobs == 0 && f->released) endBehind(*f);
      }
      // The worker that ends a file makes the next one's when it is asked
      // for: no hand-over of its own.  Still running meanwhile, so the
      // pipe's end waits for it.
      if (j.last && readyAsked && ready.size() < kReadyMost && !readyMaking) {
        done.notify_all();
        makeReady(lk);
      }
      --running;
      done.notify_all();
    }
  }
  // Makes the next stream's file when one is asked for and none is there
  // or on its way (called with m held; lets it go meanwhile).
  void makeReady(std::unique_lock<std::mutex>& lk) {
    if (!readyAsked || readyMaking) return;
    readyMaking = true;
    while (ready.size() < kReadyMost) {
      lk.unlock();
      std::string path, ignored;
      const int fd = makeTemp(dataTempDir(dir), &path, &ignored);
      lk.lock();
      if (fd < 0) break;
      ready.emplace_back(fd, std::move(path));
    }
    readyMaking = readyAsked = false;
  }
  // A released file's jobs are done (under m).
  void endBehind(File& f) {
    if (f.bad.load()) {
      if (f.fd >= 0) ::close(f.fd);
      f.fd = -1;
      unlink(f.path.c_str());
      failedBehind.push_back(f.path);
    }
    std::lock_guard<std::mutex> g(gBehindMu);
    auto it = behind().find(f.path);
    if (it != behind().end()) {
      if (f.bad.load()) {
        it->second.done = true;
        it->second.why = f.why;
      } else {
        behind().erase(it);
      }
    }
    gBehindCv.notify_all();
  }
};

namespace {
thread_local DataPipe::Core* tPipe = nullptr;

std::shared_ptr<DataPipe::Core> sharedCore() {
  static auto* c = new std::shared_ptr<DataPipe::Core>(std::make_shared<DataPipe::Core>(std::string(), false));
  return *c;
}
}  // namespace

DataPipe::DataPipe(const std::string& dataDir)
    : core_(std::make_shared<Core>(dataDir, true)), outer_(tPipe) {
  tPipe = core_.get();
}

DataPipe::~DataPipe() {
  tPipe = outer_;
  core_->idle();
  std::lock_guard<std::mutex> g(core_->m);
  for (auto& [fd, path] : core_->ready) {  // made for streams that never came
    ::close(fd);
    unlink(path.c_str());
  }
  core_->ready.clear();
  std::lock_guard<std::mutex> b(gBehindMu);
  for (const std::string& p : core_->failedBehind) behind().erase(p);
}

DataWriter::DataWriter() = default;
DataWriter::~DataWriter() { discard(); }

int DataWriter::open(const std::string& dataDir, std::string* why) {
  (void)why;
  discard();
  dataDir_ = dataDir;
  size_ = 0;
  sha_ = new Sha256;
  open_ = true;
  finished_ = false;
  return 0;
}

// The stream outgrew memory, or must be a file: from now on it goes to a
// temporary file, its bytes so far first.
int DataWriter::useFile(std::string* why) {
  if (!core_) core_ = tPipe && tPipe->dir == dataDir_ ? tPipe->shared_from_this() : sharedCore();
  auto f = std::make_shared<File>();
  // The file a worker made ahead, or one made here: a path handed over
  // always names a file, so whoever removes it never comes before its
  // making.  Made here rather than by a job this thread would wait for.
  if (core_->writeBehind) {
    std::lock_guard<std::mutex> g(core_->m);
    if (!core_->ready.empty()) {
      f->fd = core_->ready.back().first;
      f->path = std::move(core_->ready.back().second);
      core_->ready.pop_back();
    }
  }
  if (f->fd < 0) {
    f->fd = makeTemp(dataTempDir(dataDir_), &f->path, why);
    if (f->fd < 0) return -1;
  }
  file_ = std::move(f);
  handed_ = 0;
  gather((const unsigned char*)mem_.data(), mem_.size());
  std::string().swap(mem_);
  return 0;
}

int DataWriter::failed(std::string* why) const {
  if (!file_ || !file_->bad.load()) return 0;
  std::lock_guard<std::mutex> g(core_->m);
  *why = file_->why;
  return -1;
}

void DataWriter::gather(const unsigned char* p, size_t n) {
  while (n > 0) {
    if (!span_) span_ = core_->takeSpan();
    const size_t take = std::min(n, kSpan - span_->n);
    std::memcpy(span_->p.get() + span_->n, p, take);
    span_->n += take;
    p += take;
    n -= take;
    if (span_->n == kSpan) submit(false, true);
  }
}

// Hands the span being filled to the workers (hashed unless !hash, written
// at its place).  The file's earlier jobs end first: the hash goes in
// order, and at most one span is out while the next one fills.
// One job both hashes and writes a last span (hash 2): one worker woken
// per stream, not two.
void DataWriter::submit(bool last, int hash) {
  settle();
  std::lock_guard<std::mutex> g(core_->m);
  Span* s = span_;
  span_ = nullptr;
  const unsigned char* p = s ? s->p.get() : nullptr;
  const size_t n = s ? s->n : 0;
  if (hash == 2 && n) {
    core_->post(DataPipe::Core::Job{file_, s, p, n, handed_, sha_, last, false, true});
  } else {
    if (hash && n) core_->post(DataPipe::Core::Job{file_, s, p, n, 0, sha_, false});
    core_->post(DataPipe::Core::Job{file_, s, p, n, handed_, nullptr, last});
  }
  if (s) core_->dropSpan(s);  // the jobs hold it now
  handed_ += n;
}

void DataWriter::settle() {
  if (file_) core_->settle(file_.get());
}

int DataWriter::write(const void* data, size_t n, std::string* why) {
  if (!open_ || finished_) {
    *why = "no data file open";
    return -1;
  }
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (!file_) {
    if (size_ + n <= kInlineDataMax) {
      if (mem_.capacity() == 0) mem_.reserve(std::min<size_t>(kInlineDataMax, std::max<size_t>(n, 4096)));
      mem_.append((const char*)p, n);
      size_ += n;
      return 0;
    }
    if (useFile(why) != 0) return -1;
  }
  if (failed(why)) return -1;
  gather(p, n);
  size_ += n;
  return 0;
}

int DataWriter::finish(std::string* hash, uint64_t* size, std::string* why) {
  return endStream(nullptr, hash, size, why);
}

int DataWriter::finishLater(DataHash* later, uint64_t* size, std::string* why) {
  later->drop();
  return endStream(later, nullptr, size, why);
}

int DataWriter::endStream(DataHash* later, std::string* hash, uint64_t* size, std::string* why) {
  if (!open_ || finished_ || !sha_) {
    *why = "no data file open";
    return -1;
  }
  // Only a session's own stream in a file leaves its hash to the workers;
  // any other is hashed here.
  const bool behind = later && file_ && core_->writeBehind;
  if (!file_) {
    sha_->update(mem_.data(), mem_.size());
  } else if (behind) {
    settle();  // the earlier spans' jobs, hashes among them, are done
    if (failed(why)) return -1;
    submit(true, 2);
  } else {
    // This thread hashes the last span (after the ones before) while the
    // workers end the file's earlier jobs; then a worker writes it.
    core_->hashed(file_.get());
    if (span_) sha_->update(span_->p.get(), span_->n);
    settle();
    if (failed(why)) return -1;
    submit(true, false);
    // No sync per object: the store survives the server's crash, not the machine's.
    if (!core_->writeBehind) {
      settle();
      if (failed(why)) return -1;
    }
  }
  finished_ = true;
  *size = size_;
  if (behind) {
    later->core_ = core_;
    later->file_ = file_;
    later->sha_ = sha_;
    sha_ = nullptr;
    return 0;
  }
  std::string h = sha_->hex();
  delete sha_;
  sha_ = nullptr;
  if (!dataHashValid(h)) {
    *why = "no hash";
    return -1;
  }
  if (later) {
    later->hash_ = std::move(h);
  } else {
    *hash = std::move(h);
  }
  return 0;
}

DataHash::~DataHash() { drop(); }

DataHash::DataHash(DataHash&& o) noexcept
    : core_(std::move(o.core_)), file_(std::move(o.file_)), sha_(o.sha_), hash_(std::move(o.hash_)), given_(o.given_) {
  o.sha_ = nullptr;
  o.given_ = false;
}

DataHash& DataHash::operator=(DataHash&& o) noexcept {
  if (this != &o) {
    drop();
    core_ = std::move(o.core_);
    file_ = std::move(o.file_);
    sha_ = o.sha_;
    hash_ = std::move(o.hash_);
    given_ = o.given_;
    o.sha_ = nullptr;
    o.given_ = false;
  }
  return *this;
}

// The hash job reads and updates sha_: it ends before sha_ goes.
void DataHash::drop() {
  if (sha_) {
    core_->hashed(static_cast<DataWriter::File*>(file_.get()));
    delete sha_;
    sha_ = nullptr;
  }
  file_.reset();
  core_.reset();
  hash_.clear();
  given_ = false;
}

int DataHash::take(std::string* hash, std::string* why) {
  if (given_ || (!sha_ && hash_.empty())) {
    *why = "no hash";
    return -1;
  }
  if (sha_) {
    core_->hashed(static_cast<DataWriter::File*>(file_.get()));
    hash_ = sha_->hex();
    delete sha_;
    sha_ = nullptr;
    file_.reset();
    core_.reset();
    if (!dataHashValid(hash_)) {
      hash_.clear();
      *why = "no hash";
      return -1;
    }
  }
  given_ = true;
  *hash = hash_;
  return 0;
}

std::string DataWriter::takeBytes() {
  std::string b;
  b.swap(mem_);
  return b;
}

std::string DataWriter::release() {
  if (!open_) return std::string();
  std::string why;
  if (!file_) {
    if (useFile(&why) != 0) return std::string();
    submit(true, false);
  } else if (!finished_) {
    submit(true, false);  // what came so far, unhashed
  }
  std::string p = file_->path;
  if (core_->writeBehind) {
    // Its install waits for the writes and answers for them.
    std::lock_guard<std::mutex> g(core_->m);
    file_->released = true;
    // Streams that went to files are followed by more: the next one's
    // file is made ahead, by the worker that ends this one's writes (or
    // by a job of its own when they ended already).
    if (core_->ready.size() < kReadyMost && !core_->readyAsked && tPipe == core_.get()) {  // not past the pipe's end
      core_->readyAsked = true;
      if (file_->jobs == 0) core_->post(DataPipe::Core::Job{nullptr, nullptr, nullptr, 0, 0, nullptr, false, true});
    }
    {
      std::lock_guard<std::mutex> b(gBehindMu);
      behind()[p] = Behind{};
    }
    if (file_->jobs == 0) core_->endBehind(*file_);
  } else {
    settle();
    if (failed(&why)) {
      unlink(p.c_str());
      p.clear();
    }
  }
  file_.reset();
  open_ = false;
  return p;
}

void DataWriter::discard() {
  if (file_) {
    settle();  // no job still reads the stream's state or its spans
    if (file_->fd >= 0) ::close(file_->fd);
    file_->fd = -1;
    if (!file_->path.empty()) unlink(file_->path.c_str());
    file_.reset();
  }
  if (span_) {
    core_->putSpan(span_);
    span_ = nullptr;
  }
  std::string().swap(mem_);
  delete sha_;
  sha_ = nullptr;
  size_ = 0;
  open_ = false;
  finished_ = false;
}

int dataInstall(const std::string& dataDir, const std::string& tempPath, const std::string& hash,
                std::string* why) {
  std::string to = dataPath(dataDir, hash);
  if (to.empty()) {
    *why = "not a data hash";
    return -1;
  }
  // A file released before its write ended is whole first.
  {
    std::unique_lock<std::mutex> lk(gBehindMu);
    auto& m = behind();
    gBehindCv.wait(lk, [&] {
      auto it = m.find(tempPath);
      return it == m.end() || it->second.done;
    });
    auto it = m.find(tempPath);
    if (it != m.end()) {
      *why = it->second.why;
      m.erase(it);
      return -1;
    }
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

// The worker that hashes a reader's bytes behind its caller, in the order
// they were read.
struct DataReader::Aside {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<const void*, size_t>> spans;
  uint64_t queued = 0, hashed = 0;
  bool stop = false;
  std::thread worker;
};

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

void DataReader::hashAside() {
  if (aside_ || !sha_) return;
  aside_ = new Aside;
  Aside* a = aside_;
  Sha256* sha = sha_;
  a->worker = std::thread([a, sha] {
    std::unique_lock<std::mutex> lk(a->mu);
    for (;;) {
      a->cv.wait(lk, [a] { return a->stop || !a->spans.empty(); });
      if (a->stop) return;
      auto [p, n] = a->spans.front();
      lk.unlock();
      sha->update(p, n);
      lk.lock();
      a->spans.pop_front();
      a->hashed += n;
      a->cv.notify_all();
    }
  });
}

void DataReader::hashSpan(const void* p, size_t n) {
  if (!n) return;
  if (!aside_) {
    sha_->update(p, n);
    return;
  }
  std::lock_guard<std::mutex> lk(aside_->mu);
  aside_->spans.emplace_back(p, n);
  aside_->queued += n;
  aside_->cv.notify_all();
}

void DataReader::hashedTo(uint64_t upto) {
  if (!aside_) return;
  std::unique_lock<std::mutex> lk(aside_->mu);
  upto = std::min(upto, aside_->queued);
  aside_->cv.wait(lk, [&] { return aside_->hashed >= upto; });
}

long DataReader::read(void* p, size_t n) {
  struct iovec iov{p, n};
  size_t good = 0;
  return readSpans(&iov, 1, &good);
}

long DataReader::readSpans(const struct iovec* iov, int count, size_t* good) {
  *good = 0;
  if (fd_ < 0) return -1;
  if (left_ == 0) return 0;
  // The spans as far as the file goes.
  struct iovec want[64];
  int k = 0;
  uint64_t room = left_;
  for (int i = 0; i < count && room && k < 64; ++i) {
    size_t n = (size_t)std::min<uint64_t>(iov[i].iov_len, room);
    want[k++] = {iov[i].iov_base, n};
    room -= n;
  }
  size_t asked = (size_t)(left_ - room), got = 0;
  int at = 0;
  while (got < asked) {
    ssize_t r = ::readv(fd_, want + at, k - at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += (size_t)r;
    for (size_t r2 = (size_t)r; r2;) {  // step over what was filled
      size_t take = std::min(r2, want[at].iov_len);
      hashSpan(want[at].iov_base, take);
      want[at].iov_base = (char*)want[at].iov_base + take;
      want[at].iov_len -= take;
      r2 -= take;
      if (want[at].iov_len == 0) ++at;
    }
  }
  left_ -= got;
  *good = got;
  return got < asked ? -1 : (long)got;
}

bool DataReader::verified() {
  if (fd_ < 0 || left_ != 0 || !sha_) return false;
  hashedTo(UINT64_MAX);
  return sha_->hex() == hash_;
}

void DataReader::close() {
  if (aside_) {
    {
      std::lock_guard<std::mutex> lk(aside_->mu);
      aside_->stop = true;
      aside_->cv.notify_all();
    }
    aside_->worker.join();
    delete aside_;
    aside_ = nullptr;
  }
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
