#include "halvorn/apis/webservice/conn_body.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace halvorn::apis::webservice {

namespace {

// How long a body that holds memory others wait for may fall behind the
// least pace (ServerOptions::body_min_rate).
constexpr std::chrono::milliseconds kHurriedGrace{2000};

std::unexpected<base::Error> tooLarge() {
  return base::Fail(std::string(kBodyTooLarge), &base::kInvalidArgument);
}

}  // namespace

int64_t ConnBody::Deadline(bool hurried) const {
  uint64_t received = taken_ + reader_.Received();
  uint64_t rate = std::max<uint64_t>(opts_.body_min_rate, 1);
  auto grace = hurried ? std::min(opts_.body_timeout, kHurriedGrace)
                       : opts_.body_timeout;
  return started_ + ToTicks(grace) +
         ToTicks(std::chrono::milliseconds(received * 1000 / rate));
}

base::Result<std::string> ConnBody::ReadAll() {
  if (mode_ != ReadMode::kUnread)
    return base::Fail("http: request body already read");
  mode_ = ReadMode::kAll;
  if (!reader_.has_body()) return std::string();
  if (reader_.cut()) return tooLarge();
  // Only a relay's body may still be coming, read on this thread.
  if (reader_.mode() != BodyRead::Mode::kStreamed &&
      reader_.error() == nullptr && !reader_.Complete())
    return tooLarge();
  while (reader_.error() == nullptr && !reader_.Complete()) readMore();
  if (auto* e = reader_.error()) return std::unexpected(*e);
  if (!reader_.spilled()) return std::move(reader_.body());
  // Whole in memory only once the budget has room for it.
  const uint64_t size = reader_.SpilledBytes();
  if (!hold_ || !hold_(size))
    return base::Fail("http: server shutting down", &base::kClosed);
  std::string all;
  all.resize(size);
  for (size_t got = 0; got < size;) {
    auto n = readSpilled(all.data() + got, size - got, got);
    if (!n) return std::unexpected(n.error());
    got += *n;
  }
  return all;
}

base::Result<size_t> ConnBody::Read(char* out, size_t size) {
  if (mode_ == ReadMode::kAll)
    return base::Fail("http: request body already read");
  mode_ = ReadMode::kParts;
  if (!reader_.has_body() || size == 0) return size_t{0};
  if (reader_.spilled()) {
    if (auto* e = reader_.error()) return std::unexpected(*e);
    auto n = readSpilled(out, size, offset_);
    if (!n || *n > 0) {
      if (n) offset_ += *n;
      return n;
    }
    return reader_.Complete() ? n : tooLarge();  // cut at its limit
  }
  while (true) {
    auto& body = reader_.body();
    if (offset_ < body.size()) {
      size_t n = std::min(size, body.size() - offset_);
      std::memcpy(out, body.data() + offset_, n);
      offset_ += n;
      if (reader_.mode() == BodyRead::Mode::kStreamed) {
        if (offset_ == body.size()) dropTaken();
      } else {
        releaseRead(body);
      }
      return n;
    }
    if (auto* e = reader_.error()) return std::unexpected(*e);
    if (reader_.Complete()) return size_t{0};
    if (reader_.mode() != BodyRead::Mode::kStreamed) return tooLarge();
    readMore();
  }
}

base::Result<size_t> ConnBody::readSpilled(char* out, size_t size,
                                           uint64_t at) {
  const uint64_t left =
      reader_.SpilledBytes() - std::min<uint64_t>(at, reader_.SpilledBytes());
  size = static_cast<size_t>(std::min<uint64_t>(size, left));
  while (size > 0) {
    ssize_t n = ::pread(reader_.spill_fd(), out, size, static_cast<off_t>(at));
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    return base::Fail("http: reading the request body back failed", &base::kIo);
  }
  return size_t{0};
}

void ConnBody::readMore() {
  io_.SetReadDeadline(Deadline());
  boost::system::error_code ec;
  size_t n = io_.read_some(buf_.prepare(kBodyReadSize), ec);
  io_.SetReadDeadline(kNoDeadline);
  buf_.commit(n);
  if (ec) {
    reader_.Fail(ec);
    return;
  }
  (void)reader_.Put(buf_);
}

void ConnBody::dropTaken() {
  auto& body = reader_.body();
  taken_ += body.size();
  body.clear();
  offset_ = 0;
  released_ = 0;
}

// A body held whole and handed out in parts is not read again where it has
// been: its pages there go back to the system, so a handler that copies it
// elsewhere as it reads (the gateway's rewrite) holds it once.
void ConnBody::releaseRead(std::string& body) {
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  constexpr size_t kStep = 1 << 20;
  if (offset_ - released_ < kStep) return;
  auto base = reinterpret_cast<uintptr_t>(body.data());
  uintptr_t from = (base + released_ + page - 1) & ~(page - 1);
  uintptr_t to = (base + offset_) & ~(page - 1);
  if (to > from)
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  released_ = offset_;
}

}  // namespace halvorn::apis::webservice
