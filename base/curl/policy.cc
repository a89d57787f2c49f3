/*
 * Turns a Policy into options on one easy handle. Fixed rules come first (HTTP and HTTPS only,
 * HTTP/1.1, certificate checks), then the policy's own values, where zero or unset mostly leaves
 * libcurl's default.
 */
#include "base/curl/policy.h"

#include <algorithm>

namespace base::curl {

namespace {

// Never yields 0, which libcurl would take as its default rather than as a very short limit.
long Millis(std::chrono::milliseconds d) {
  return static_cast<long>(std::max<int64_t>(1, d.count()));
}

}  // namespace

Status Apply(CURL* e, const Policy& p, curl_slist** resolve_list) {
  CURLcode rc = CURLE_OK;
  // Keeps the first error and skips later options, so one check at the end suffices. The value
  // goes through varargs, hence the L suffixes.
  auto set = [&](CURLoption o, auto v) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, o, v);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_TCP_NODELAY, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);

  // An empty proxy and a no-proxy list of "*" keep the environment's
  // http_proxy and friends out.
  if (p.proxy.empty()) {
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  } else {
    set(CURLOPT_PROXY, p.proxy.c_str());
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }

  set(CURLOPT_FOLLOWLOCATION, p.max_redirects > 0 ? 1L : 0L);
  if (p.max_redirects > 0) set(CURLOPT_MAXREDIRS, p.max_redirects);

  if (p.connect_timeout.count() > 0)
    set(CURLOPT_CONNECTTIMEOUT_MS, Millis(p.connect_timeout));
  if (p.total_timeout.count() > 0)
    set(CURLOPT_TIMEOUT_MS, Millis(p.total_timeout));
  if (p.tcp_keepalive.count() > 0) {
    long secs = static_cast<long>(p.tcp_keepalive.count());
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, secs);
    set(CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (p.max_connection_age) {
    set(CURLOPT_MAXAGE_CONN,
        std::max<long>(1, static_cast<long>(p.max_connection_age->count())));
  }
  // Both are needed: one closes the connection afterwards, the other avoids picking up a pooled
  // one.
  if (p.forbid_reuse) {
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_FRESH_CONNECT, 1L);
  }
  if (p.buffer_size > 0) set(CURLOPT_BUFFERSIZE, p.buffer_size);

  if (!p.resolve.empty()) {
    // The caller owns the list, even a partial one after a failure, and must keep it until the
    // transfer is done, as libcurl does not copy it.
    for (const std::string& entry : p.resolve) {
      curl_slist* next = curl_slist_append(*resolve_list, entry.c_str());
      if (!next) return Fail("curl: out of memory");
      *resolve_list = next;
    }
    set(CURLOPT_RESOLVE, *resolve_list);
  }
  if (rc != CURLE_OK) {
    return Fail(fmt::format("curl: {}", curl_easy_strerror(rc)));
  }
  return {};
}

}  // namespace base::curl
