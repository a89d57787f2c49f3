// Byte streams of the SDK. A reader fills a buffer and returns how many bytes
// it read; the end of data is the error EOF (kind base::kEof), which a reader
// returns only once it has no more bytes. Optional capabilities (closing,
// seeking, reading at offsets, resetting a running checksum) are separate
// interfaces that a stream may also implement; callers find them with
// dynamic_cast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cloudsdk::util {

base::Error Eof();
base::Error UnexpectedEof();
bool IsEof(const base::Error& err);

enum class Whence { kStart = 0, kCurrent = 1, kEnd = 2 };

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `len` bytes; returns at least one byte, or an error (EOF at
  // the end). A zero `len` returns 0.
  virtual base::Result<size_t> Read(char* buf, size_t len) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Result<size_t> Write(const char* buf, size_t len) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Status Close() = 0;
};

class Seeker {
 public:
  virtual ~Seeker() = default;
  // Returns the new position from the start.
  virtual base::Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads at an absolute position without moving any stream position. A
  // short read ends with EOF only when the data ends.
  virtual base::Result<size_t> ReadAt(char* buf, size_t len, int64_t off) = 0;
};

// A writer whose running state (a checksum) can start again.
class Resetter {
 public:
  virtual ~Resetter() = default;
  virtual void Reset() = 0;
};

// Closes `r` when it is closable; success otherwise.
base::Status CloseIfCloser(Reader* r);

// Reads exactly `len` bytes; UnexpectedEof (or EOF when nothing was read)
// when the reader ends early.
base::Status ReadFull(Reader& r, char* buf, size_t len);

// Reads to the end. Stops with an error after `limit` bytes when given.
base::Result<std::string> ReadAll(Reader& r, size_t limit = SIZE_MAX);

// Copies exactly `n` bytes into `out`; EOF when the reader ends early.
base::Status CopyN(std::string& out, Reader& r, int64_t n);

// An in-memory reader over its own copy of the bytes; seekable.
class BytesReader : public Reader, public Seeker, public ReaderAt {
 public:
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t len) override;
  base::Result<int64_t> Seek(int64_t offset, Whence whence) override;
  base::Result<size_t> ReadAt(char* buf, size_t len, int64_t off) override;
  size_t Len() const { return pos_ < data_.size() ? data_.size() - pos_ : 0; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// An in-memory reader that cannot seek.
class StringStream : public Reader, public Closer {
 public:
  explicit StringStream(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t len) override;
  base::Status Close() override { return {}; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// An open file descriptor with its own position. Closed on destruction.
class File : public Reader,
             public Writer,
             public Seeker,
             public Closer,
             public ReaderAt {
 public:
  static base::Result<std::shared_ptr<File>> Open(const std::string& path);
  static base::Result<std::shared_ptr<File>> Create(const std::string& path);
  explicit File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  base::Result<size_t> Read(char* buf, size_t len) override;
  base::Result<size_t> Write(const char* buf, size_t len) override;
  base::Result<int64_t> Seek(int64_t offset, Whence whence) override;
  base::Status Close() override;
  base::Result<size_t> ReadAt(char* buf, size_t len, int64_t off) override;
  base::Result<int64_t> Size() const;
  const std::string& Name() const { return name_; }

 private:
  int fd_;
  std::string name_;
};

// Reads `n` bytes starting at `off` of a ReaderAt, at absolute positions.
class SectionReader : public Reader, public Seeker, public ReaderAt {
 public:
  SectionReader(std::shared_ptr<ReaderAt> source, int64_t off, int64_t n);
  base::Result<size_t> Read(char* buf, size_t len) override;
  base::Result<int64_t> Seek(int64_t offset, Whence whence) override;
  base::Result<size_t> ReadAt(char* buf, size_t len, int64_t off) override;
  int64_t Size() const { return limit_ - base_; }

 private:
  std::shared_ptr<ReaderAt> source_;
  int64_t base_;
  int64_t off_;
  int64_t limit_;
};

}  // namespace cloudsdk::util
