/*
 * Keeps a request body's bytes in a heap buffer, then in a private mapping, then in an unlinked
 * file, and settles each move with the shared budget. Append asks reserve for memory; when that
 * fails, Spill moves the body out and writing goes on in the file at the same offsets. Whole
 * brings a spilled body back and closes its file. Room is taken in the budget before the memory or
 * file itself, and memory_ and spilled_ record what has to go back. No lock is taken here, so
 * calls on one store must not overlap.
 */
#include "halvorn/apis/webservice/body_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace halvorn::apis::webservice {

namespace {

const uint64_t kPage = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
// Bodies up to this size stay on the heap, which costs no system call; a
// larger one moves to a mapping of its own.
constexpr size_t kHeapMax = 64 * 1024;
// A body's first bytes on the heap; the capacity doubles as it grows.
constexpr size_t kFirstHeap = 1024;
// A body's first mapping; it doubles as the body grows (address space
// only: the pages are taken as they are filled).
constexpr size_t kFirstMapping = 4 * kHeapMax;
// Memory read already goes back in steps of this, to keep the system
// calls few.
constexpr uint64_t kReleaseStep = 1 << 20;

uint64_t pageUp(uint64_t n) { return (n + kPage - 1) / kPage * kPage; }
uint64_t pageDown(uint64_t n) { return n / kPage * kPage; }
// The memory a body of `n` bytes held whole takes.
uint64_t footprint(uint64_t n) { return n <= kHeapMax ? n : pageUp(n); }

void* mapMemory(size_t n) {
  // Failure comes back as MAP_FAILED, not null, which is why allocate tests for both.
  return ::mmap(nullptr, n, PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
}

// An unlinked file in `dir`: an unnamed one, or where the file system
// makes none, a named one unlinked at once.
int openSpillFile(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These errors mean that unnamed files are not to be had here, so a named one is tried. With any
  // other the caller gets the failure at once, errno intact for its log line.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
    return fd;
  std::string path = dir + "/.halvorn-body-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  // The open descriptor keeps the file usable without its name, and the kernel frees its blocks
  // once that descriptor closes, even when the process dies.
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

// All of `n` bytes at the file's byte `at`; errno tells why not.
bool writeAt(int fd, const char* data, size_t n, uint64_t at) {
  while (n > 0) {
    // A write may be short: if 1000 of 4096 bytes go out, the loop goes on with 3096 bytes at `at`
    // + 1000.
    ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write of zero bytes sets no errno, so one is chosen here for the caller to log.
      if (w == 0) errno = ENOSPC;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
    at += static_cast<uint64_t>(w);
  }
  return true;
}

std::unexpected<base::Error> noRoom() {
  return base::Fail("http: no room for the request body", &base::kIo);
}

}  // namespace

BodyStore::~BodyStore() {
  freeMemory();
  budget_.GiveMemory(memory_);
  dropFile();
}

std::error_code BodyStore::Append(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (!file_.valid()) {
    if (reserve(size_ + bytes.size())) {
      std::memcpy(data_ + size_, bytes.data(), bytes.size());
      size_ += bytes.size();
      return {};
    }
    // No room in memory: the body goes on in its file.
    if (!Spill()) return std::make_error_code(std::errc::not_enough_memory);
  }
  if (!fileRoom(bytes.size()))
    return std::make_error_code(std::errc::not_enough_memory);
  // size_ moves only after a full write. One that fails halfway may leave bytes past size_, which
  // ReadAt does not reach and the next Append writes over.
  if (!writeAt(file_.get(), bytes.data(), bytes.size(), size_)) {
    logOnce("write its spill file in", errno);
    spilled_ -= bytes.size();
    budget_.GiveSpill(bytes.size());
    return std::make_error_code(std::errc::io_error);
  }
  size_ += bytes.size();
  return {};
}

bool BodyStore::Spill() {
  if (file_.valid()) return true;
  const uint64_t held = size_ - std::min(size_, dropped_);
  if (!fileRoom(held)) return false;
  // Body byte N sits at file byte N, even when a released front leaves a hole in the file. ReadAt
  // and later appends rely on this.
  if (held > 0 && !writeAt(file_.get(), data_ + dropped_, held, dropped_)) {
    logOnce("write its spill file in", errno);
    dropFile();
    return false;
  }
  // Memory goes only once the file holds the bytes, so a failed Spill leaves the body as it was.
  freeMemory();
  budget_.GiveMemory(std::exchange(memory_, 0));
  return true;
}

base::Result<std::string_view> BodyStore::Whole() {
  if (dropped_ > 0) return base::Fail("http: request body already read");
  if (file_.valid()) {
    const uint64_t need = footprint(size_);
    // memory_ is what Adopt was granted, since Spill left it at 0. With 300 KiB needed and 300 KiB
    // adopted nothing more is taken; a smaller grant is topped up, a larger one trimmed.
    if (need > memory_ && !budget_.TakeMemory(need - memory_)) return noRoom();
    if (memory_ > need) budget_.GiveMemory(memory_ - need);
    memory_ = need;
    if (!allocate(size_)) return noRoom();
    // Reads may be short, so this goes on until size_ bytes are in; a read of 0 before that means
    // the file is shorter than the body.
    for (uint64_t got = 0; got < size_;) {
      auto n = ReadAt(data_ + got, size_ - got, got);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return base::Fail("http: request body file cut short");
      got += *n;
    }
    dropFile();
  }
  return std::string_view(data_ != nullptr ? data_ : "", size_);
}

// `size` is cut to what is stored past `at`, which gives 0 at or beyond the end. Released pages
// read as zeros, so callers must stay past what they released.
base::Result<size_t> BodyStore::ReadAt(char* out, size_t size, uint64_t at) {
  size = static_cast<size_t>(
      std::min<uint64_t>(size, size_ - std::min(at, size_)));
  if (size == 0) return size_t{0};
  if (!file_.valid()) {
    std::memcpy(out, data_ + at, size);
    return size;
  }
  while (true) {
    ssize_t n = ::pread(file_.get(), out, size, static_cast<off_t>(at));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR)
      return base::Fail("http: reading the request body back failed",
                        &base::kIo);
  }
}

uint64_t BodyStore::MemoryForWhole() const {
  return file_.valid() ? footprint(size_) : 0;
}

void BodyStore::Release(uint64_t at) {
  if (file_.valid() || !mapped_) return;
  const uint64_t to = at >= size_ ? pageUp(size_) : pageDown(at);
  // With nothing dropped yet, reading up to 1.5 MiB frees that much; at 2 MiB only half a step has
  // gathered, so the call does nothing. The end of the body is exempt from the step.
  if (to <= dropped_ || (to < dropped_ + kReleaseStep && at < size_)) return;
  ::madvise(data_ + dropped_, to - dropped_, MADV_DONTNEED);
  const uint64_t freed = std::min(memory_, to - dropped_);
  budget_.GiveMemory(freed);
  memory_ -= freed;
  dropped_ = to;
}

void BodyStore::Clear() {
  if (mapped_ && size_ > dropped_) {
    ::madvise(data_ + dropped_, pageUp(size_) - dropped_, MADV_DONTNEED);
  } else if (!mapped_) {
    // reserve charges a heap buffer only for growth past capacity_, so one kept here would go
    // uncounted. A mapping can stay, as its pages are charged against memory_.
    freeMemory();
  }
  dropFile();
  budget_.GiveMemory(std::exchange(memory_, 0));
  size_ = dropped_ = 0;
}

void BodyStore::Rewind() {
  if (mapped_ || file_.valid()) {
    Clear();
    return;
  }
  size_ = dropped_ = 0;
}

bool BodyStore::reserve(uint64_t end) {
  if (!mapped_ && end <= kHeapMax) {
    if (end <= capacity_) return true;
    // At least doubling keeps reallocations few: from 1024 bytes, a need of 1500 gives 2048 and
    // charges 1024 more. Past half of kHeapMax the cap applies.
    const size_t to =
        std::min(kHeapMax, std::max<size_t>({end, 2 * capacity_, kFirstHeap}));
    if (!budget_.TakeMemory(to - capacity_)) return false;
    void* p = std::realloc(data_, to);
    // A failed realloc leaves the old block valid, so only the new charge is undone.
    if (p == nullptr) {
      budget_.GiveMemory(to - capacity_);
      return false;
    }
    data_ = static_cast<char*>(p);
    memory_ += to - capacity_;
    capacity_ = to;
    return true;
  }
  const uint64_t pages = pageUp(end);
  // Only pages up to `end` are charged, not the mapping's capacity: with 4 KiB pages, 65537 bytes
  // cost 69632 of a 256 KiB mapping.
  const uint64_t want = pages - dropped_;
  if (want > memory_ && !budget_.TakeMemory(want - memory_)) return false;
  if (!mapped_ || pages > capacity_) {
    const size_t to =
        std::max<size_t>(pages, std::max<size_t>(kFirstMapping, 2 * capacity_));
    // mremap moves page table entries, not bytes, but the address may change, so data_ is set anew
    // below.
    void* p = mapped_ ? ::mremap(data_, capacity_, to, MREMAP_MAYMOVE)
                      : mapMemory(to);
    if (p == MAP_FAILED) {
      if (want > memory_) budget_.GiveMemory(want - memory_);
      return false;
    }
    if (!mapped_) {
      // The heap's bytes move over, once.
      std::memcpy(p, data_, size_);
      std::free(data_);
      mapped_ = true;
    }
    data_ = static_cast<char*>(p);
    capacity_ = to;
  }
  memory_ = std::max(memory_, want);
  return true;
}

bool BodyStore::allocate(uint64_t size) {
  if (size == 0) return true;
  // The switch at kHeapMax and the page rounding must match footprint, which Whole used to charge
  // for this memory.
  void* p = size <= kHeapMax ? std::malloc(size) : mapMemory(pageUp(size));
  if (p == nullptr || p == MAP_FAILED) return false;
  data_ = static_cast<char*>(p);
  capacity_ = size <= kHeapMax ? size : pageUp(size);
  mapped_ = size > kHeapMax;
  return true;
}

bool BodyStore::fileRoom(uint64_t bytes) {
  if (!budget_.TakeSpill(bytes)) return false;
  if (!file_.valid()) {
    // Its descriptor first: past their share, files would take what
    // accepting and logging need.
    if (!budget_.TakeFile()) {
      budget_.GiveSpill(bytes);
      return false;
    }
    file_ = base::Fd(openSpillFile(spill_dir_));
    if (!file_.valid()) {
      logOnce("open a spill file in", errno);
      budget_.GiveFile();
      budget_.GiveSpill(bytes);
      return false;
    }
  }
  spilled_ += bytes;
  return true;
}

void BodyStore::dropFile() {
  if (!file_.valid()) return;
  file_.Reset();
  budget_.GiveFile();
  budget_.GiveSpill(std::exchange(spilled_, 0));
}

// Leaves the budget and memory_ alone; each caller settles those itself.
void BodyStore::freeMemory() {
  if (mapped_) {
    ::munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  capacity_ = 0;
  mapped_ = false;
}

void BodyStore::logOnce(std::string_view what, int err) {
  // The flag outlives Clear, so a store logs one failure at most, however many follow.
  if (std::exchange(logged_, true)) return;
  std::fprintf(stderr, "http: request body: cannot %.*s %s: %s\n",
               static_cast<int>(what.size()), what.data(), spill_dir_.c_str(),
               std::strerror(err));
}

}  // namespace halvorn::apis::webservice
