// Requests come from any local process. The bytes of a connection go through
// the server's own reading steps, request after request as on a keep-alive
// connection: the head (parsed whole, or read on from the stream when it is
// cut), its checks, then the body. Input: one byte for the size of the
// stream's reads and whether bodies are read or skipped, then the stream.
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
using namespace halvorn::apis::webservice;

// What the peer sends, handed out in reads of at most `chunk` bytes.
class MemoryStream {
 public:
  MemoryStream(std::string_view bytes, size_t chunk)
      : rest_(bytes), chunk_(chunk) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers,
                   boost::system::error_code& ec) {
    ec = {};
    if (rest_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    size_t n = asio::buffer_copy(
        buffers, asio::buffer(rest_.data(), std::min(rest_.size(), chunk_)));
    rest_.remove_prefix(n);
    return n;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view rest_;
  size_t chunk_;
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Small limits, so inputs of a few hundred bytes reach them.
  ServerOptions opts;
  opts.max_header_bytes = 512;
  opts.max_body_bytes = 256;
  const size_t chunk = 1 + (data[0] & 0x3f);
  const bool skip_bodies = data[0] & 0x40;
  MemoryStream stream(
      std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1),
      chunk);
  boost::beast::flat_buffer buf;
  for (int requests = 0; requests < 32; ++requests) {
    if (buf.size() == 0) {
      boost::system::error_code ec;
      size_t n = stream.read_some(buf.prepare(chunk), ec);
      if (ec) break;
      buf.commit(n);
    }
    HeadParser hp;
    LimitHead(hp, opts);
    boost::system::error_code ec;
    buf.consume(hp.put(buf.data(), ec));
    if (ec == http::error::need_more) http::read_header(stream, buf, hp, ec);
    if (ec) {
      (void)HeadErrorStatus(ec);
      break;
    }
    RequestHead head;
    if (ReadHead(hp, opts, head) != 0) break;
    const RequestInfo& info = head.info;
    check(!info.raw_path.empty() && !info.method.empty());
    check(info.has_body || !hp.chunked());
    if (info.content_length) check(*info.content_length <= opts.max_body_bytes);
    if (info.has_body) {
      std::string body;
      auto limit = skip_bodies ? 64 : opts.max_body_bytes;
      if (ReadBody(stream, buf, hp, limit, skip_bodies ? nullptr : &body)) {
        break;
      }
      check(body.size() <= limit);
      if (info.content_length && !skip_bodies) {
        check(body.size() == *info.content_length);
      }
    }
    if (!head.keep_alive) break;
  }
  return 0;
}
