/*
 * Takes an origin apart from left to right, refusing it at the first rule it breaks, and picks
 * between an environment override and a built-in default. Both sources go through the same parser,
 * so an override gets no looser rules.
 */
#include "base/endpoint.h"

#include <charconv>
#include <cstdlib>

#include "base/host.h"
#include "base/strings.h"

namespace base {

Result<Origin> ParseOrigin(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Failf("invalid endpoint {}: {}", QuoteText(text), why);
  };
  Origin o;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return bad("a scheme is required");
  o.scheme = ToLower(text.substr(0, sep));
  if (o.scheme != "https" && o.scheme != "http")
    return bad("the scheme must be https");
  std::string_view rest = text.substr(sep + 3);
  // Only one slash is forgiven; a second one is still there for the character check below to
  // refuse.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return bad("a host is required");
  if (rest.find_first_of("/?#@ \t\r\n\\") != std::string_view::npos)
    return bad("only scheme, host and port are allowed");
  std::string_view port;
  // An IPv6 address contains colons itself, so its port is looked for only after the closing
  // bracket.
  if (rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 address");
    o.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("text after the address");
      port = after.substr(1);
    }
  } else {
    size_t colon = rest.rfind(':');
    o.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (o.host.empty()) return bad("a host is required");
  // The second test catches "host:", whose port is empty but was announced; from_chars then fails
  // on the empty range.
  if (!port.empty() || rest.ends_with(':')) {
    auto [p, ec] =
        std::from_chars(port.data(), port.data() + port.size(), o.port);
    // Comparing `p` with the end refuses trailing text, as in "80x", where from_chars alone would
    // succeed with 80.
    if (ec != std::errc() || p != port.data() + port.size() || o.port < 1 ||
        o.port > 65535)
      return bad("the port must be a number from 1 to 65535");
  }
  if (o.scheme == "http" && !IsLoopbackHost(o.host))
    return bad("plain http is allowed for loopback addresses only");
  // Built from `rest`, so IPv6 brackets and the port stay as written, while the scheme is in lower
  // case.
  o.origin = o.scheme + "://" + std::string(rest);
  return o;
}

Result<Origin> OutsideEndpoint(std::string_view role,
                               std::string_view build_default) {
  std::string name = "KESTOV_ENDPOINT_" + std::string(role);
  const char* env = std::getenv(name.c_str());
  if (env && *env) {
    auto o = ParseOrigin(env);
    // A bad override is an error, not a reason to use the default; the variable's name in front
    // tells the user what to correct.
    if (!o) return Fail(Wrap(std::move(o).error(), name));
    return o;
  }
  return ParseOrigin(build_default);
}

}  // namespace base
