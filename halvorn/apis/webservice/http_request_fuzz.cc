// Requests come from any local process. The bytes of a connection go through
// the server's own reading steps, request after request as on a keep-alive
// connection: the head (parsed whole, or read on as it arrives), its checks,
// then the body as its route plans it (read whole, cut at a limit, passed on
// in parts, or refused and its rest skipped) with the bounds on framing
// bytes. Input: one byte for the size of the stream's reads (bits 0-4),
// large limits (bit 5) and the route's plan (bits 6-7), then the stream.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "halvorn/apis/webservice/request_reader.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using namespace halvorn::apis::webservice;

void check(bool ok) {
  if (!ok) std::abort();
}

// What the peer sends, handed out in reads of at most `chunk` bytes.
class Peer {
 public:
  Peer(std::string_view bytes, size_t chunk) : rest_(bytes), chunk_(chunk) {}

  // Appends the next read to `buf`; eof once all is read.
  error_code ReadInto(boost::beast::flat_buffer& buf) {
    if (rest_.empty()) return asio::error::eof;
    size_t n = std::min(rest_.size(), chunk_);
    buf.commit(
        asio::buffer_copy(buf.prepare(n), asio::buffer(rest_.data(), n)));
    rest_.remove_prefix(n);
    return {};
  }

 private:
  std::string_view rest_;
  size_t chunk_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ServerOptions opts;
  if (data[0] & 0x20) {
    // Past what a header field can hold.
    opts.max_header_bytes = 96 * 1024;
    opts.max_body_bytes = 1 << 20;
  } else {
    // Small, so that inputs of a few hundred bytes reach them.
    opts.max_header_bytes = 512;
    opts.max_body_bytes = 256;
  }
  const size_t chunk = 1 + (data[0] & 0x1f);
  const int plan = data[0] >> 6;
  const BodyPlan route = plan == 0   ? kWholeBody
                         : plan == 1 ? BodyUpTo(64)
                                     : kStreamedBody;
  const bool refused = plan == 3;
  // What a connection may hold between reads: a chunk line, then the
  // trailers, then one more read.
  const size_t max_pending = 4 + kMaxChunkLine + opts.max_header_bytes + chunk;
  Peer peer(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1),
            chunk);
  boost::beast::flat_buffer buf;
  for (int requests = 0; requests < 32; ++requests) {
    if (buf.size() == 0 && peer.ReadInto(buf)) break;
    HeadParser hp;
    LimitHead(hp, opts);
    error_code ec = PutHead(hp, buf);
    while (ec == http::error::need_more) {
      if (peer.ReadInto(buf)) {
        ec = http::error::partial_message;
        break;
      }
      ec = PutHead(hp, buf);
    }
    RequestHead head;
    int status = ec ? HeadErrorStatus(ec) : ReadHead(hp, opts, head);
    if (ec || status != 0) {
      check(!ec || status == 0 || status >= 400);
      break;
    }
    const RequestInfo& info = head.info;
    check(!info.raw_path.empty() && !info.method.empty());
    check(info.has_body || !hp.chunked());
    if (info.content_length) check(*info.content_length <= opts.max_body_bytes);

    // The body's bytes as a store would keep them: all, or a relay's part
    // until its handler takes it.
    std::string kept;
    BodyParser body(hp, opts, head, [&kept](std::string_view bytes) {
      kept.append(bytes);
      return std::error_code();
    });
    bool serve = !refused && body.Plan(route);
    if (serve) {
      // Read on the loop before the handler runs.
      body.Put(buf);
      while (body.Open() && (route.mode != BodyPlan::Mode::kStreamed ||
                             kept.size() < kStreamAhead)) {
        check(buf.size() <= max_pending);
        if (auto rec = peer.ReadInto(buf)) {
          body.Fail(rec);
          break;
        }
        body.Put(buf);
      }
      // A relay's handler takes the rest in parts.
      while (route.mode == BodyPlan::Mode::kStreamed && body.Open()) {
        kept.clear();
        if (auto rec = peer.ReadInto(buf)) {
          body.Fail(rec);
          break;
        }
        body.Put(buf);
      }
      check(kept.size() <= body.received());
      if (body.error() == nullptr && body.Complete() && !body.cut()) {
        check(body.received() <= opts.max_body_bytes);
        if (info.content_length && route.mode != BodyPlan::Mode::kStreamed)
          check(body.received() == *info.content_length);
      }
      if (route.mode == BodyPlan::Mode::kUpTo)
        check(body.received() <= route.limit);
      if (body.error()) check(body.refusal() == 0 || body.refusal() >= 400);
    }
    // The rest is skipped to keep the connection, if it may be.
    const bool keep = head.keep_alive && body.Reusable();
    body.DropUnread();
    const uint64_t received = body.received();
    if (!keep) break;
    body.Put(buf);
    while (!body.Complete() && body.error() == nullptr) {
      check(buf.size() <= max_pending);
      if (auto rec = peer.ReadInto(buf)) {
        body.Fail(rec);
        break;
      }
      body.Put(buf);
    }
    if (body.error()) break;
    check(body.received() == received);
  }
  return 0;
}
