/*
 * Runs a server on a loopback port in its own thread and talks to it in two ways. Whole requests
 * go through libcurl, whose callbacks fill a Response; tests that need control over the bytes, the
 * timing or the close use plain sockets. RawConn keeps what it received beyond one answer in
 * pending_, so its response and marker reads have to be called in the order in which the answers
 * arrive.
 */
#include "halvorn/apis/webservice/testutil/testutil.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/fd.h"

namespace halvorn::apis::webservice::testutil {

namespace {

// The server takes its bounds from the descriptor limit as it is made: as
// in the program, that is raised first.
const Engine& withRaisedLimit(const Engine& engine) {
  base::RaiseDescriptorLimit();
  return engine;
}

}  // namespace

TestServer::TestServer(const Engine& engine, ServerOptions options)
    : server_(withRaisedLimit(engine), options) {
  // Port 0 lets the kernel pick a free port. Listening happens before the thread starts, so a
  // failure aborts here and Serve is never entered.
  auto st = server_.Listen("127.0.0.1", 0);
  if (!st) std::abort();
  thread_ = std::jthread([this] { (void)server_.Serve(); });
}

TestServer::~TestServer() {
  auto [limit, cancel] = base::Context::WithTimeout(base::Context::Background(),
                                                    std::chrono::seconds(2));
  base::ScopedCancel end_limit(std::move(cancel));
  (void)server_.Shutdown(limit);
  // Serve runs on server_, so the thread has to end before the members go away.
  thread_.join();
}

std::string TestServer::URL(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port(), path);
}

namespace {

// libcurl may deliver a body in several pieces, hence the append. Returning anything but the full
// count would make it abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Called once per header line. The status line and the closing blank line have no colon and are
// passed over. "Content-Type: text/plain" is stored as "content-type" with "text/plain", so
// lookups must use lower case; a repeated header keeps its last value.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) {
      value.pop_back();
    }
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
  }
  return size * n;
}

// Borrows the body, which has to outlive the transfer.
struct Upload {
  const std::string* data;
  size_t offset = 0;
};

// Hands out the body in small pieces so that a chunked upload really has
// several chunks.
size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  size_t left = up->data->size() - up->offset;
  // A body of 1500 bytes goes out as 700, 700 and 100; the next call returns 0, which tells
  // libcurl that the upload is complete.
  size_t take = std::min({left, size * n, size_t{700}});
  std::memcpy(buf, up->data->data() + up->offset, take);
  up->offset += take;
  return take;
}

}  // namespace

// A transport failure is reported in out.error, with whatever arrived before it still in the other
// fields. The transfer runs entirely inside curl_easy_perform, so handing libcurl pointers to
// locals and to req is fine.
Response Do(const Request& req) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Response out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  // Keeps libcurl from using signals for its timeouts, since the process has other threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_slist* headers = nullptr;
  for (const auto& h : req.headers)
    headers = curl_slist_append(headers, h.c_str());
  Upload up{&req.body};
  if (req.chunked) {
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &up);
    // CURLOPT_UPLOAD alone would send a PUT; the custom request decides the method that goes on
    // the wire.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.send_body || !req.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    // The explicit size lets a body contain NUL bytes and lets an empty one be sent as such.
    // libcurl does not copy POSTFIELDS, so req.body must stay unchanged until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) out.error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  // libcurl uses the list without copying it, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

Response Get(const std::string& url, std::vector<std::string> headers) {
  Request req;
  req.url = url;
  req.headers = std::move(headers);
  return Do(req);
}

Response Post(const std::string& url, std::string body,
              std::vector<std::string> headers) {
  Request req;
  req.method = "POST";
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  // Makes an empty body still go out as a body of length zero.
  req.send_body = true;
  return Do(req);
}

// The caller owns the returned descriptor; -1 means that the connection failed.
int ConnectLoopback(int port, int rcvbuf) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Before connecting, so that the window it offers stays that small.
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  // Small writes leave at once instead of waiting to be merged with later ones.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

namespace {

bool sendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// -1 on timeout, 0 on close, else bytes appended.
ssize_t readSome(int fd, std::string* out, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return -1;
  char buf[65536];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n > 0) out->append(buf, static_cast<size_t>(n));
  // A receive error such as a reset counts as a close, which is why WaitClosed accepts either.
  return n < 0 ? 0 : n;
}

}  // namespace

std::string RawExchange(int port, const std::string& bytes, int timeout_ms,
                        bool half_close) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return {};
  // The result is ignored: a server may answer and close before taking all the bytes, and that
  // answer is still wanted.
  sendAll(fd, bytes);
  // The server sees the end of the input but can still answer.
  if (half_close) shutdown(fd, SHUT_WR);
  std::string out;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (readSome(fd, &out, static_cast<int>(left.count())) <= 0) break;
  }
  close(fd);
  return out;
}

RawConn::RawConn(int port, int rcvbuf) : fd_(ConnectLoopback(port, rcvbuf)) {}
RawConn::~RawConn() {
  if (fd_ >= 0) close(fd_);
}

bool RawConn::Send(const std::string& bytes) { return sendAll(fd_, bytes); }

// Cuts one response off the front of pending_ and leaves the rest for the next call. Without a
// Content-Length the body counts as empty, as for an interim response. With the blank line found
// at 36 and a length of 5, 45 bytes are taken. The timeout applies to each read, not to the whole
// response.
std::string RawConn::ReadResponse(int timeout_ms) {
  while (true) {
    size_t end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = pending_.substr(0, end + 4);
      size_t len = 0;
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      size_t cl = lower.find("content-length:");
      if (cl != std::string::npos) len = std::stoul(head.substr(cl + 15));
      if (pending_.size() >= end + 4 + len) {
        std::string resp = pending_.substr(0, end + 4 + len);
        pending_.erase(0, end + 4 + len);
        return resp;
      }
    }
    if (readSome(fd_, &pending_, timeout_ms) <= 0) return {};
  }
}

// Returns everything up to and including the marker. The buffer is searched before any read, and
// one deadline covers all the reads; on failure the bytes received so far stay in pending_.
std::string RawConn::ReadUntil(std::string_view marker, int timeout_ms) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t at;
  while ((at = pending_.find(marker)) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 ||
        readSome(fd_, &pending_, static_cast<int>(left.count())) <= 0) {
      return {};
    }
  }
  std::string got = pending_.substr(0, at + marker.size());
  pending_.erase(0, at + marker.size());
  return got;
}

int ReadLimit::Left() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline_ - std::chrono::steady_clock::now());
  // Never below 1, because a negative timeout would make poll wait without limit.
  return static_cast<int>(std::max<int64_t>(1, left.count()));
}

// All connections draw on one limit, so a slow one leaves less time for those after it. One that
// times out or closes yields an empty head, which matches no non-empty status.
int HeadsStartingWith(const std::vector<std::unique_ptr<RawConn>>& conns,
                      std::string_view status) {
  const ReadLimit limit;
  int n = 0;
  for (const auto& c : conns)
    n += c->ReadUntil("\r\n\r\n", limit.Left()).starts_with(status);
  return n;
}

bool RawConn::WaitClosed(int timeout_ms) {
  std::string sink;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    ssize_t n = readSome(fd_, &sink, static_cast<int>(left.count()));
    // Data arriving before the close is thrown away; only the close itself gives true.
    if (n == 0) return true;
    if (n < 0) return false;
  }
  return false;
}

Uploaded StreamUpload(int port, const std::string& head, uint64_t size,
                      int timeout_ms) {
  static const std::string chunk(64 * 1024, 'u');
  Uploaded out;
  RawConn conn(port);
  if (conn.fd() < 0 || !conn.Send(head)) return out;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Once nothing more is to be sent, POLLOUT must be left out, or a writable socket would wake the
  // loop over and over.
  bool sending = size > 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{conn.fd(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)),
             0};
    if (::poll(&p, 1, 100) <= 0) continue;
    // Checked before writing, so an early refusal ends the upload and out.sent shows how far it
    // got. The answer is empty if the server closed without one.
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      std::string got = conn.ReadResponse(timeout_ms);
      if (got.starts_with("HTTP/1.1 100 ")) {
        out.got_continue = true;
        continue;
      }
      out.answer = std::move(got);
      return out;
    }
    if ((p.revents & POLLOUT) != 0) {
      size_t n = static_cast<size_t>(
          std::min<uint64_t>(chunk.size(), size - out.sent));
      // Must not block: when the socket takes only part of the chunk, the loop has to get back to
      // watching for an answer. An upload of 100000 bytes offers 65536 first and then, if all were
      // taken, 34464.
      ssize_t put =
          ::send(conn.fd(), chunk.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put > 0) out.sent += static_cast<uint64_t>(put);
      // A broken send ends only the sending; an answer may still be waiting to be read.
      if (put < 0 && errno != EAGAIN && errno != EINTR) sending = false;
      if (out.sent == size) sending = false;
    }
  }
  return out;
}

}  // namespace halvorn::apis::webservice::testutil
