/*
 * Implements byte streams over memory, files and a window of another source, with helpers that
 * drain them. End of data is reported as an error of kind kEof, not as a count of zero, and a read
 * may return less than asked, so the helpers loop and add up counts until an error comes. Read and
 * Seek share a cursor, which File leaves to the kernel; ReadAt does not move it.
 */
#include "cloudsdk/util/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace cloudsdk::util {
namespace {

// err is the errno value taken at the call, so nothing done while formatting can change the code
// reported.
base::Error Errno(std::string_view op, const std::string& name, int err) {
  return base::Error(fmt::format("{} {}: {}", op, name, std::strerror(err)),
                     &base::kIo);
}

// Works in absolute positions. With base 100 and limit 150, an offset of -10 from the end gives
// 140. A position before base fails and leaves the caller's cursor alone; one past limit is
// allowed, and the next read there reports the end.
base::Result<int64_t> SeekWithin(int64_t cur, int64_t base, int64_t limit,
                                 int64_t offset, Whence whence) {
  int64_t pos;
  switch (whence) {
    case Whence::kStart:
      pos = base + offset;
      break;
    case Whence::kCurrent:
      pos = cur + offset;
      break;
    default:
      pos = limit + offset;
      break;
  }
  if (pos < base)
    return base::Fail("seek: invalid offset", &base::kInvalidArgument);
  return pos;
}

}  // namespace

base::Error Eof() { return base::Error("EOF", &base::kEof); }
base::Error UnexpectedEof() { return base::Error("unexpected EOF"); }
bool IsEof(const base::Error& err) { return err.kind() == &base::kEof; }

// A reader that is no Closer, or a null pointer, counts as success.
base::Status CloseIfCloser(Reader* r) {
  if (auto* c = dynamic_cast<Closer*>(r)) return c->Close();
  return {};
}

// Keeps a clean end apart from a cut one: no bytes at all gives Eof, while 4 of 10 gives
// UnexpectedEof. A len of 0 succeeds without reading.
base::Status ReadFull(Reader& r, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    auto n = r.Read(buf + got, len - got);
    if (!n) {
      if (IsEof(n.error()))
        return base::Fail(got == 0 ? Eof() : UnexpectedEof());
      return base::Fail(n.error());
    }
    got += *n;
  }
  return {};
}

base::Result<std::string> ReadAll(Reader& r, size_t limit) {
  std::string out;
  char buf[16384];
  while (true) {
    size_t want = sizeof buf;
    if (limit != SIZE_MAX) {
      if (out.size() >= limit) return base::Fail("body exceeds the size limit");
      want = std::min(want, limit - out.size() + 1);
    }
    auto n = r.Read(buf, want);
    if (!n) {
      if (IsEof(n.error())) return out;
      return base::Fail(n.error());
    }
    out.append(buf, *n);
    if (limit != SIZE_MAX && out.size() > limit)
      return base::Fail("body exceeds the size limit");
  }
}

// Never asks for more than the n bytes still due, so what follows them stays in the reader. If the
// data ends early the reader's own error is passed on, and out keeps what was already appended.
base::Status CopyN(std::string& out, Reader& r, int64_t n) {
  char buf[16384];
  while (n > 0) {
    auto got = r.Read(buf, size_t(std::min<int64_t>(n, sizeof buf)));
    if (!got) return base::Fail(got.error());
    out.append(buf, *got);
    n -= int64_t(*got);
  }
  return {};
}

base::Result<size_t> BytesReader::Read(char* buf, size_t len) {
  if (len == 0) return 0;
  // Seek may have put pos_ past the end; this test also keeps the subtraction below from wrapping
  // around.
  if (pos_ >= data_.size()) return base::Fail(Eof());
  size_t n = std::min(len, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

base::Result<int64_t> BytesReader::Seek(int64_t offset, Whence whence) {
  TRY(int64_t pos,
      SeekWithin(int64_t(pos_), 0, int64_t(data_.size()), offset, whence));
  pos_ = size_t(pos);
  return pos;
}

// Near the end it returns the shorter count as a success; only an offset at or past the end gives
// Eof.
base::Result<size_t> BytesReader::ReadAt(char* buf, size_t len, int64_t off) {
  if (off < 0)
    return base::Fail("read at negative offset", &base::kInvalidArgument);
  if (size_t(off) >= data_.size()) return base::Fail(Eof());
  size_t n = std::min(len, data_.size() - size_t(off));
  std::memcpy(buf, data_.data() + off, n);
  return n;
}

base::Result<size_t> StringStream::Read(char* buf, size_t len) {
  if (len == 0) return 0;
  if (pos_ >= data_.size()) return base::Fail(Eof());
  size_t n = std::min(len, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

base::Result<std::shared_ptr<File>> File::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(Errno("open", path, errno));
  return std::make_shared<File>(fd, path);
}

base::Result<std::shared_ptr<File>> File::Create(const std::string& path) {
  // Empties an existing file. O_RDWR lets the same File read back what it wrote, after a Seek to
  // the start.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Fail(Errno("open", path, errno));
  return std::make_shared<File>(fd, path);
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<size_t> File::Read(char* buf, size_t len) {
  if (fd_ < 0)
    return base::Fail("read " + name_ + ": file already closed",
                      &base::kClosed);
  if (len == 0) return 0;
  while (true) {
    ssize_t n = ::read(fd_, buf, len);
    if (n > 0) return size_t(n);
    if (n == 0) return base::Fail(Eof());
    if (errno != EINTR) return base::Fail(Errno("read", name_, errno));
  }
}

// Returns only once all of len is written. On an error the count already written is not reported.
base::Result<size_t> File::Write(const char* buf, size_t len) {
  if (fd_ < 0)
    return base::Fail("write " + name_ + ": file already closed",
                      &base::kClosed);
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd_, buf + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(Errno("write", name_, errno));
    done += size_t(n);
  }
  return done;
}

base::Result<int64_t> File::Seek(int64_t offset, Whence whence) {
  if (fd_ < 0)
    return base::Fail("seek " + name_ + ": file already closed",
                      &base::kClosed);
  int w = whence == Whence::kStart     ? SEEK_SET
          : whence == Whence::kCurrent ? SEEK_CUR
                                       : SEEK_END;
  off_t pos = ::lseek(fd_, off_t(offset), w);
  if (pos < 0) return base::Fail(Errno("seek", name_, errno));
  return int64_t(pos);
}

base::Status File::Close() {
  if (fd_ < 0)
    return base::Fail("close " + name_ + ": file already closed",
                      &base::kClosed);
  int fd = fd_;
  // Cleared before the close, so even if that fails neither the destructor nor a second Close
  // touches a number that may be in use again.
  fd_ = -1;
  if (::close(fd) != 0) return base::Fail(Errno("close", name_, errno));
  return {};
}

base::Result<size_t> File::ReadAt(char* buf, size_t len, int64_t off) {
  if (fd_ < 0)
    return base::Fail("read " + name_ + ": file already closed",
                      &base::kClosed);
  if (len == 0) return 0;
  while (true) {
    ssize_t n = ::pread(fd_, buf, len, off_t(off));
    if (n > 0) return size_t(n);
    if (n == 0) return base::Fail(Eof());
    if (errno != EINTR) return base::Fail(Errno("read", name_, errno));
  }
}

base::Result<int64_t> File::Size() const {
  struct stat st;
  // After Close fd_ is -1, so this fails with a kIo error, not with kClosed as the reads do.
  if (::fstat(fd_, &st) != 0) return base::Fail(Errno("stat", name_, errno));
  return int64_t(st.st_size);
}

SectionReader::SectionReader(std::shared_ptr<ReaderAt> source, int64_t off,
                             int64_t n)
    : source_(std::move(source)), base_(off), off_(off) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Compares against kMax - n because off + n could overflow; a window reaching too far ends at
  // kMax. n must not be negative, or the subtraction itself would overflow.
  limit_ = (off <= kMax - n) ? off + n : kMax;
}

base::Result<size_t> SectionReader::Read(char* buf, size_t len) {
  if (len == 0) return 0;
  if (off_ >= limit_) return base::Fail(Eof());
  // Cuts the request to the window: with limit_ 150 and off_ 140, a read of 4096 becomes 10.
  len = size_t(std::min<int64_t>(int64_t(len), limit_ - off_));
  TRY(size_t n, source_->ReadAt(buf, len, off_));
  off_ += int64_t(n);
  return n;
}

base::Result<int64_t> SectionReader::Seek(int64_t offset, Whence whence) {
  TRY(int64_t pos, SeekWithin(off_, base_, limit_, offset, whence));
  off_ = pos;
  // The cursor is absolute in the source, but callers see positions counted from the window's
  // start.
  return pos - base_;
}

base::Result<size_t> SectionReader::ReadAt(char* buf, size_t len, int64_t off) {
  // Tested before base_ is added, so a huge offset cannot overflow the sum. A negative offset also
  // reads as the end here, unlike in BytesReader.
  if (off < 0 || off >= limit_ - base_) return base::Fail(Eof());
  off += base_;
  len = size_t(std::min<int64_t>(int64_t(len), limit_ - off));
  return source_->ReadAt(buf, len, off);
}

}  // namespace cloudsdk::util
