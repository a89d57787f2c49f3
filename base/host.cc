/*
 * Reduces a Host header to a bare lower-case host and decides whether a loopback server accepts
 * it. LoopbackHostAllowed first runs the header through HostName, then accepts a loopback name or
 * one equal to the listen host normalised alike. No name is resolved; the text alone decides.
 */
#include "base/host.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/strings.h"

namespace base {

std::string HostName(std::string_view h) {
  h = TrimSpace(h);
  std::string_view port;
  if (h.starts_with('[')) {
    auto close = h.find(']');
    if (close == std::string_view::npos) return "";
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return "";
    port = rest.empty() ? rest : rest.substr(1);
    // In "[::1]:80" close is 4, so this keeps the 3 characters "::1".
    h = h.substr(1, close - 1);
  } else if (auto colon = h.find(':'); colon != std::string_view::npos) {
    // With a second colon and no brackets, host and port cannot be told apart.
    if (h.find(':', colon + 1) != std::string_view::npos) return "";
    port = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  // An empty port passes, so "localhost:" gives "localhost".
  for (char c : port) {
    if (c < '0' || c > '9') return "";
  }
  return ToLower(h);
}

bool IsLoopbackHost(std::string_view host) {
  if (EqualFold(host, "localhost")) return true;
  // inet_pton needs a terminating NUL, which a string_view does not guarantee.
  std::string text(host);
  unsigned char v4[4];
  if (::inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                  0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0,    0,
                                                0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kLoopback, 16) == 0) return true;
  return std::memcmp(v6, kMapped, 12) == 0 && v6[12] == 127;
}

bool LoopbackHostAllowed(std::string_view host_header,
                         std::string_view listen_host) {
  std::string name = HostName(host_header);
  // An unusable header is refused here, before any comparison with the listen host.
  if (name.empty()) return false;
  if (IsLoopbackHost(name)) return true;
  std::string listen = HostName(listen_host);
  // A bare IPv6 listen address has no brackets.
  if (listen.empty()) listen = ToLower(TrimSpace(listen_host));
  return !listen.empty() && name == listen;
}

}  // namespace base
