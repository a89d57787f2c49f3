// Where a fixed outside host is reached: the build's default origin, unless
// the environment variable KESTOV_ENDPOINT_<ROLE> names another one. One rule
// for every such host, so tests and private deployments can point any of
// them at a stand-in.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// "scheme://host[:port]" taken apart; `origin` without a trailing "/".
struct Origin {
  std::string scheme;  // "https" or "http"
  std::string host;    // without brackets for IPv6
  int port = 0;        // 0: the scheme's own
  std::string origin;
};

// An origin: https, or http only for a loopback host (localhost, 127.0.0.0/8,
// ::1); no user, path, query or fragment.
Result<Origin> ParseOrigin(std::string_view text);

// KESTOV_ENDPOINT_<ROLE> when set and not empty, else `build_default`; either
// must pass ParseOrigin. `role` is upper case ("STOVIK", "LOQWEN").
Result<Origin> OutsideEndpoint(std::string_view role,
                               std::string_view build_default);

}  // namespace base
