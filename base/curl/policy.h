// What an outbound transfer may do: the one place that sets proxy,
// redirect, TLS and time-out options on a libcurl handle. Every client of the
// tree builds its transfers through this, so none can drift from the others.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace base::curl {

class PeerGate;

struct Policy {
  // Proxy URL for this transfer; empty sends direct. Proxy settings of the
  // environment are never read either way.
  std::string proxy{};
  // Redirects followed at most this often; 0 hands the redirect back.
  long max_redirects = 0;
  // Certificates are always verified; there is no switch to turn it off.
  // Limit for opening the connection (TLS handshake included); 0: libcurl's.
  std::chrono::milliseconds connect_timeout{0};
  // Limit for the whole transfer; 0: none (contexts bound it instead).
  std::chrono::milliseconds total_timeout{0};
  // TCP keep-alive probes after this much idle time; 0: off.
  std::chrono::seconds tcp_keepalive{0};
  // Pooled connections older than this are not reused; absent: libcurl's.
  std::optional<std::chrono::seconds> max_connection_age{};
  // One connection per transfer, closed afterwards.
  bool forbid_reuse = false;
  // Receive buffer size in bytes; 0: libcurl's.
  long buffer_size = 0;
  // "host:port:address" entries that pin a name to an address.
  std::vector<std::string> resolve{};
  // The bounds on calls waiting for answers that the transfer counts in
  // (Transfer::Start); null: the process's, PeerGate::Process().
  std::shared_ptr<PeerGate> peer_gate{};
};

// Sets the policy on `easy`. `resolve_list` receives the pinned names and
// must outlive the transfer; the caller frees it.
Status Apply(CURL* easy, const Policy& policy, curl_slist** resolve_list);

}  // namespace base::curl
