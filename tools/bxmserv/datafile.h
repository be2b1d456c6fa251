// Object data as files: DIR/data/<hh>/<hash>, where <hash> is the SHA-256
// of the bytes (lower-case hex) and <hh> its first two characters.  Data
// arrives into a temporary file in DIR/data/tmp, hashed on its way, and is
// never held whole in memory.  Paths are made from hashes only.
// A stream of at most kInlineDataMax bytes stays in memory instead: the
// store keeps it in its database row.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/uio.h>

namespace bxms {

// 64 lower-case hex digits.
bool dataHashValid(const std::string& hash);
// DIR/data/<hh>/<hash>; empty for a hash that is not valid.
std::string dataPath(const std::string& dataDir, const std::string& hash);
std::string dataTempDir(const std::string& dataDir);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* p, size_t n);
  std::string hex();  // ends the hash
 private:
  void* ctx_;
};

// Streams up to this size are kept in the store's database, not as files.
// Past it a row costs the log and its copy back more than a file costs to
// make (measured on a backup of mixed sizes).
constexpr size_t kInlineDataMax = 16 * 1024;

// The data-file work of one thread's streams.  A stream's bytes are
// gathered into large spans; each full span is hashed and written by two
// workers, beside each other, while the thread goes on receiving the next;
// the last span is hashed by the thread itself (finish) or by a worker too
// (finishLater, the hash taken when it is wanted).  A DataPipe sends
// the streams of the thread that made it (for its data directory) through
// its own workers and lets a released file's last write finish later:
// dataInstall waits for it (and fails when it failed); removing the file
// needs no wait (a released path always names a file).  Streams of other
// threads use a shared pipe, and their finish() waits for the file to be
// whole.
class DataPipe {
 public:
  explicit DataPipe(const std::string& dataDir);
  ~DataPipe();  // waits for the writes
  DataPipe(const DataPipe&) = delete;
  DataPipe& operator=(const DataPipe&) = delete;
  struct Core;

 private:
  std::shared_ptr<Core> core_;
  Core* outer_;
};

class DataWriter;

// A stream's hash still being made by its pipe's workers (see
// DataWriter::finishLater): take() waits for it.  Dropping it untaken is
// safe at any time.
class DataHash {
 public:
  DataHash() = default;
  ~DataHash();
  DataHash(DataHash&& o) noexcept;
  DataHash& operator=(DataHash&& o) noexcept;
  DataHash(const DataHash&) = delete;
  DataHash& operator=(const DataHash&) = delete;
  // The hash: 0, or -1 with *why.  Once.
  int take(std::string* hash, std::string* why);

 private:
  friend class DataWriter;
  void drop();
  std::shared_ptr<DataPipe::Core> core_;
  std::shared_ptr<void> file_;  // a DataWriter::File while its hash job may run
  Sha256* sha_ = nullptr;
  std::string hash_;  // when ready at the finish
  bool given_ = false;
};

// The bytes of one object, streamed to a temporary file.  The first
// kInlineDataMax bytes are held in memory; the file is used only when the
// stream grows past them; from then on its bytes go through the pipe.
class DataWriter {
 public:
  DataWriter();
  ~DataWriter();  // a file not taken with release() is removed
  DataWriter(const DataWriter&) = delete;
  DataWriter& operator=(const DataWriter&) = delete;
  // 0, or -1 with *why.
  int open(const std::string& dataDir, std::string* why);
  int write(const void* p, size_t n, std::string* why);
  // Ends the stream: its hash and size.  0, or -1 with *why.
  int finish(std::string* hash, uint64_t* size, std::string* why);
  // The same, but a session pipe's stream in a file has its last span
  // hashed by a worker, beside the thread: *hash is taken later.
  int finishLater(DataHash* hash, uint64_t* size, std::string* why);
  bool isOpen() const { return open_; }
  uint64_t size() const { return size_; }
  // After finish: the stream never left memory; takeBytes() hands it over.
  bool inMemory() const { return open_ && !file_; }
  std::string takeBytes();
  // The temporary file's path (written now for a stream held in memory;
  // empty when that fails); the caller owns the file from now on.
  std::string release();
  void discard();

  struct File;
  struct Span;

 private:
  friend class DataHash;
  int endStream(DataHash* later, std::string* hash, uint64_t* size, std::string* why);
  int useFile(std::string* why);
  int failed(std::string* why) const;
  void gather(const unsigned char* p, size_t n);
  void submit(bool last, int hash);
  void settle();  // the file's jobs are done
  std::shared_ptr<DataPipe::Core> core_;
  std::shared_ptr<File> file_;
  Span* span_ = nullptr;  // being filled
  uint64_t handed_ = 0;   // bytes given to the file's jobs or written
  bool open_ = false, finished_ = false;
  std::string dataDir_;
  std::string mem_;
  uint64_t size_ = 0;
  Sha256* sha_ = nullptr;
};

// Puts a finished temporary file in its place: renamed to DIR/data/<hh>/<hash>
// (made when missing).  When a file of that hash is there already, the
// temporary one is removed: identical data is kept once.  0, or -1 with *why.
int dataInstall(const std::string& dataDir, const std::string& tempPath, const std::string& hash,
                std::string* why);

// Reads a stored file and checks it against its hash as it streams.
class DataReader {
 public:
  DataReader() = default;
  ~DataReader();
  DataReader(const DataReader&) = delete;
  DataReader& operator=(const DataReader&) = delete;
  // 0, or -1 with *why (no such file, not the expected size).
  int open(const std::string& dataDir, const std::string& hash, uint64_t size, std::string* why);
  // Up to n bytes; 0 at the end; -1 on a read error or a file that ends
  // early.
  long read(void* p, size_t n);
  // Fills the spans in order (the last may be cut at the end of the file):
  // the bytes read, or -1 on a read error or a file that ends early, with
  // *good the bytes read before it.
  long readSpans(const struct iovec* iov, int count, size_t* good);
  // From now on the bytes read are hashed on a worker while the caller uses
  // them; they must stay unchanged until hashedTo() has passed them.
  void hashAside();
  // Waits until the first `upto` bytes read are hashed.
  void hashedTo(uint64_t upto);
  // After the last read: true when the bytes read had the expected hash.
  bool verified();
  void close();

 private:
  struct Aside;
  void hashSpan(const void* p, size_t n);
  int fd_ = -1;
  std::string hash_;
  uint64_t left_ = 0;
  Sha256* sha_ = nullptr;
  Aside* aside_ = nullptr;
};

// The hash and size of a file; 0, or -1 when it cannot be read.
int dataHashFile(const std::string& path, std::string* hash, uint64_t* size);

}  // namespace bxms
