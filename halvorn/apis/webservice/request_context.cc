/*
 * Carries one HTTP request through its chain of handlers: what was asked, the body, values shared
 * between handlers, and the response. SetRoute installs the chain and Next walks it with a single
 * index that nested calls share, which is also how an abort stops the walk. The body is either
 * streamed from its source or held whole in body_, and once body_ is set the body methods use it
 * instead of the source. Responses with content all pass through Data, which settles the headers
 * before it writes.
 */
#include "halvorn/apis/webservice/request_context.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/json/json.h"
#include "base/strings.h"

namespace halvorn::apis::webservice {

namespace {
// Past any real chain length: Abort() jumps here so Next() stops.
constexpr int kAbortIndex = std::numeric_limits<int>::max() / 2;
}  // namespace

// The descriptor already held is closed before the new one is taken, or it would leak. The self
// check keeps a self-move from closing the descriptor it is about to keep.
HijackedConn& HijackedConn::operator=(HijackedConn&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // -1 means no descriptor, as 0 is a valid one; leaving it in `o` keeps its destructor from
    // closing the same descriptor again.
    fd_ = std::exchange(o.fd_, -1);
    buffered_ = std::move(o.buffered_);
  }
  return *this;
}

HijackedConn::~HijackedConn() {
  if (fd_ >= 0) ::close(fd_);
}

// `body` may be null, and the body methods check for it. `writer` is used unchecked by the methods
// that respond, so it must be set before those run.
RequestContext::RequestContext(RequestInfo info, ResponseWriter* writer,
                               RequestBody* body, base::Context ctx)
    : info_(std::move(info)),
      writer_(writer),
      body_source_(body),
      ctx_(std::move(ctx)) {}

// The first non-blank answer wins: the first entry of X-Forwarded-For ("a, b" gives "a"), then
// X-Real-IP, then the connection's address without its port. A header that is present but blank
// falls through to the next choice.
std::string RequestContext::ClientIP() const {
  if (const std::string* forwarded = info_.headers.Find("X-Forwarded-For")) {
    std::string_view first = *forwarded;
    first = base::TrimSpace(first.substr(0, first.find(',')));
    if (!first.empty()) return std::string(first);
  }
  if (const std::string* real = info_.headers.Find("X-Real-IP")) {
    std::string_view trimmed = base::TrimSpace(*real);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::string_view addr = info_.remote_addr;
  if (!addr.empty() && addr.front() == '[') {  // "[::1]:port"
    size_t close = addr.find(']');
    return std::string(
        addr.substr(1, close == addr.npos ? addr.npos : close - 1));
  }
  // Without a colon rfind gives npos, and the whole address is returned.
  size_t colon = addr.rfind(':');
  return std::string(addr.substr(0, colon));
}

std::string RequestContext::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

// Parsed on first use and kept, so repeated lookups don't parse the query again.
const QueryValues& RequestContext::QueryParams() const {
  if (!query_) query_ = base::ParseQuery(info_.raw_query);
  return *query_;
}

std::string RequestContext::Query(std::string_view key) const {
  return GetQuery(key).value_or(std::string());
}

// Tells an absent key (nullopt) from one sent with an empty value (""), which Query turns into the
// same "". Of repeated keys the first value counts.
std::optional<std::string> RequestContext::GetQuery(
    std::string_view key) const {
  const QueryValues& q = QueryParams();
  auto it = q.find(std::string(key));
  if (it == q.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// The raw query, the parsed values and the request URI change together, so later readers of each
// agree. Encoding must come before the move empties `values`. For path "/a", x=1 gives "/a?x=1",
// and no values give "/a" without a "?".
void RequestContext::SetQueryParams(QueryValues values) {
  info_.raw_query = base::EncodeQuery(values);
  query_ = std::move(values);
  info_.request_uri = info_.raw_query.empty()
                          ? info_.raw_path
                          : info_.raw_path + "?" + info_.raw_query;
}

base::Result<std::string_view> RequestContext::ReadBody() {
  if (!body_) {
    if (!info_.has_body || body_source_ == nullptr) {
      body_.emplace();
    } else {
      auto read = body_source_->ReadAll();
      // body_ stays unset after a failure, so a later call asks the source again.
      if (!read) return std::unexpected(std::move(read).error());
      body_ = *read;
    }
  }
  return *body_;
}

// Takes the place of the request's body for later reads, even if has_body is false; the offset
// goes back to 0 so that ReadBodyPart starts at the new body's first byte.
void RequestContext::SetBody(std::string body) {
  set_body_ = std::move(body);
  body_ = set_body_;
  body_offset_ = 0;
}

base::Result<size_t> RequestContext::ReadBodyPart(char* buf, size_t size) {
  if (!body_ && info_.has_body && body_source_ != nullptr) {
    return body_source_->Read(buf, size);
  }
  if (!body_) return size_t{0};
  // For a 10-byte body and size 4, successive calls return 4, 4, 2 and then 0.
  size_t n = std::min(size, body_->size() - body_offset_);
  std::memcpy(buf, body_->data() + body_offset_, n);
  body_offset_ += n;
  return n;
}

// A body already held wins over the declared length, since SetBody doesn't update content_length.
std::optional<uint64_t> RequestContext::BodySize() const {
  if (body_) return body_->size();
  if (!info_.has_body) return 0;
  if (body_source_ == nullptr) return info_.content_length;
  return body_source_->Size();
}

std::unique_ptr<BodyStore> RequestContext::NewBodyStore() {
  if (body_source_ != nullptr) return body_source_->NewStore();
  // A request that came through no server: memory without bound.
  static BodyBudget unbounded(UINT64_MAX, 0, 0, false);
  static const std::string no_spill;
  return std::make_unique<BodyStore>(unbounded, no_spill);
}

// A longer body is cut at `max` without an error, so a result of exactly `max` bytes doesn't tell
// whether more follows. The declared length only sizes the reservation, and never beyond `max`.
base::Result<std::string> RequestContext::ReadBodyUpTo(size_t max) {
  std::string out;
  if (auto len = ContentLength()) out.reserve(std::min<uint64_t>(*len, max));
  while (out.size() < max) {
    size_t at = out.size();
    size_t room = std::min<size_t>(max - at, 64 * 1024);
    // Room is made first and then trimmed to what arrived. With max 100,000 and full reads, the
    // rooms are 65,536 and 34,464.
    out.resize(at + room);
    auto n = ReadBodyPart(out.data() + at, room);
    if (!n) return std::unexpected(std::move(n).error());
    out.resize(at + *n);
    if (*n == 0) break;
  }
  return out;
}

// A handler may call this to run the rest of the chain and then resume. With three handlers, if
// the first calls Next, the inner loop runs the other two and leaves index_ at 3; the outer loop
// then steps to 4 and ends, so none runs twice.
void RequestContext::Next() {
  if (handlers_ == nullptr) return;
  ++index_;
  while (index_ < static_cast<int>(handlers_->size())) {
    (*handlers_)[static_cast<size_t>(index_)](*this);
    ++index_;
  }
}

void RequestContext::NextUpTo(size_t end) {
  if (handlers_ == nullptr) return;
  const int stop = static_cast<int>(std::min(end, handlers_->size()));
  ++index_;
  while (index_ < stop) {
    (*handlers_)[static_cast<size_t>(index_)](*this);
    ++index_;
  }
  // Next advances before it runs anything, so stepping back makes it start at `end`: from -1 with
  // end 2, handlers 0 and 1 run, and index_ goes from 2 back to 1. After an abort the index must
  // stay past the mark.
  if (!IsAborted()) --index_;
}

// The running handler isn't interrupted; only those after it are kept from starting. Loops still
// increment the index afterwards, hence the >= in IsAborted and a mark well below the largest int.
void RequestContext::Abort() { index_ = kAbortIndex; }
bool RequestContext::IsAborted() const { return index_ >= kAbortIndex; }

void RequestContext::AbortWithStatus(int status) {
  Status(status);
  writer_->WriteHeaderNow();
  Abort();
}

void RequestContext::AbortWithStatusJSON(int status,
                                         const nlohmann::json& body) {
  Abort();
  JSON(status, body);
}

void RequestContext::Set(std::string key, std::any value) {
  keys_.insert_or_assign(std::move(key), std::move(value));
}

const std::any* RequestContext::Get(std::string_view key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

std::string RequestContext::GetString(std::string_view key) const {
  const std::any* v = Get(key);
  if (v == nullptr) return {};
  // The stored type must be exactly std::string: a string literal passed to Set is held as const
  // char* and gives "" here.
  if (auto* s = std::any_cast<std::string>(v)) return *s;
  return {};
}

std::string RequestContext::ErrorsString() const {
  std::string out;
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0) out += "; ";
    // Two errors "a" and "b" give "Error #01: a; Error #02: b".
    out += fmt::format("Error #{:02d}: {}", i + 1, errors_[i].message());
  }
  return out;
}

void RequestContext::Header(std::string_view name, std::string_view value) {
  // An empty value removes the header instead of sending it empty.
  if (value.empty()) {
    writer_->Header().Del(name);
  } else {
    writer_->Header().Set(name, value);
  }
}

void RequestContext::JSON(int status, const nlohmann::json& body) {
  Data(status, "application/json; charset=utf-8", base::DumpJson(body));
}

// Ordered JSON keeps its keys in insertion order, where the plain type sorts them.
void RequestContext::JSON(int status, const nlohmann::ordered_json& body) {
  Data(status, "application/json; charset=utf-8", base::DumpJson(body));
}

void RequestContext::String(int status, std::string_view text) {
  Data(status, "text/plain; charset=utf-8", text);
}

void RequestContext::Data(int status, std::string_view content_type,
                          std::string_view data) {
  // A Content-Type set earlier by a handler is kept, and headers already sent are left alone.
  if (!writer_->Written() && !writer_->Header().Has("Content-Type")) {
    writer_->Header().Set("Content-Type", content_type);
  }
  writer_->WriteHeader(status);
  writer_->WriteHeaderNow();
  (void)writer_->Write(data);
}

void RequestContext::SetRoute(const HandlersChain* handlers, Params params,
                              std::string full_path, size_t start) {
  handlers_ = handlers;
  params_ = std::move(params);
  full_path_ = std::move(full_path);
  // One before the first handler to run, because Next increments first: start 0 gives -1.
  index_ = static_cast<int>(start) - 1;
}

// An absent key gives nullopt, "key=" gives 0, and anything else must be a whole decimal int64 or
// is an error.
base::Result<std::optional<int64_t>> QueryInt(const RequestContext& c,
                                              std::string_view key) {
  auto v = c.GetQuery(key);
  if (!v) return std::optional<int64_t>();
  if (v->empty()) return std::optional<int64_t>(0);
  int64_t n = 0;
  const char* end = v->data() + v->size();
  // from_chars takes no leading plus sign, so it is stepped over: "+5" gives 5. The empty value
  // has returned by now, which front() relies on.
  auto [p, ec] = std::from_chars(v->data() + (v->front() == '+'), end, n);
  if (ec == std::errc::result_out_of_range) {
    return base::Failf("strconv.ParseInt: parsing \"{}\": value out of range",
                       *v);
  }
  // from_chars stops at the first character that doesn't fit, so "12x" parses 12 without an error
  // code and only p != end refuses it.
  if (ec != std::errc() || p != end) {
    return base::Failf("strconv.ParseInt: parsing \"{}\": invalid syntax", *v);
  }
  return std::optional<int64_t>(n);
}

}  // namespace halvorn::apis::webservice
