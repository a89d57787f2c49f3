#include "halvorn/apis/webservice/conn_body.h"

#include <algorithm>

namespace halvorn::apis::webservice {

namespace {

std::unexpected<base::Error> tooLarge() {
  return base::Fail(std::string(kBodyTooLarge), &base::kInvalidArgument);
}

}  // namespace

int64_t ConnBody::Deadline() const {
  const uint64_t rate = std::max<uint64_t>(opts_.body_min_rate, 1);
  return started_ + ToTicks(opts_.body_timeout) +
         ToTicks(std::chrono::milliseconds(parser_.received() * 1000 / rate));
}

uint64_t ConnBody::WholeNeeds() const {
  if (!parser_.Complete() || parser_.error() != nullptr) return 0;
  // A JSON parser holds a string value being parsed twice (decoded, and
  // as it came for its messages), and a buffer that doubles holds its old
  // bytes beside the new ones as it grows.
  if (HeldBeside()) return 3 * parser_.received();
  if (!TakenWhole() || !store_.spilled()) return 0;
  return store_.MemoryForWhole();
}

std::optional<uint64_t> ConnBody::Size() const {
  if (!parser_.has_body()) return 0;
  if (!parser_.Complete() || parser_.error() != nullptr || parser_.cut())
    return std::nullopt;
  return parser_.received();
}

base::Result<std::string_view> ConnBody::ReadAll() {
  if (mode_ != ReadMode::kUnread)
    return base::Fail("http: request body already read");
  mode_ = ReadMode::kAll;
  if (!parser_.has_body()) return std::string_view();
  if (parser_.cut()) return tooLarge();
  // Only a relay's body may still be coming, read on this thread.
  if (parser_.mode() != BodyPlan::Mode::kStreamed &&
      parser_.error() == nullptr && !parser_.Complete())
    return tooLarge();
  while (parser_.error() == nullptr && !parser_.Complete()) readMore();
  if (auto* e = parser_.error()) return std::unexpected(*e);
  return store_.Whole();
}

base::Result<size_t> ConnBody::Read(char* out, size_t size) {
  if (mode_ == ReadMode::kAll)
    return base::Fail("http: request body already read");
  mode_ = ReadMode::kParts;
  if (!parser_.has_body() || size == 0) return size_t{0};
  while (true) {
    if (offset_ < store_.size()) {
      auto n = store_.ReadAt(out, size, offset_);
      if (!n) return n;
      offset_ += *n;
      // What the handler has taken goes back: a relay's part is passed on,
      // a body held whole is not read again where it has been.
      if (parser_.mode() == BodyPlan::Mode::kStreamed &&
          offset_ == store_.size()) {
        store_.Rewind();
        offset_ = 0;
      } else {
        store_.Release(offset_);
      }
      return n;
    }
    if (auto* e = parser_.error()) return std::unexpected(*e);
    if (parser_.Complete()) return size_t{0};
    if (parser_.mode() != BodyPlan::Mode::kStreamed) return tooLarge();
    readMore();
  }
}

void ConnBody::readMore() {
  io_.SetReadDeadline(Deadline());
  boost::system::error_code ec;
  size_t n = io_.read_some(buf_.prepare(kConnReadSize), ec);
  io_.SetReadDeadline(kNoDeadline);
  buf_.commit(n);
  if (ec) {
    parser_.Fail(ec);
    return;
  }
  (void)parser_.Put(buf_);
}

}  // namespace halvorn::apis::webservice
