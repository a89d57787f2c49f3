// The host end of the guest's outbound TCP relay. The guest's transparent
// proxy opens one stream per intercepted connection to vsock port 1025 and
// starts it with a 6-byte header naming the destination; the relay connects
// to that destination and copies bytes both ways with half-close. Loopback
// destinations are admitted only inside the VM's allowed port range.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/log_throttle.h"
#include "base/net/socket.h"
#include "corbith/internal/descriptors/budget.h"
#include "corbith/internal/types/records.h"

namespace corbith::internal::hostrelay {

using types::VMPortRange;

// The Hyper-V socket service of vsock port 1025.
inline constexpr std::string_view kRelayServiceGUID =
    "00000401-facb-11e6-bd58-64006a7986d3";
inline constexpr size_t kTargetPrefixSize = 6;
// Connections relayed at once for one VM unless CORBITH_RELAY_MAX_CONNECTIONS
// says otherwise; more, or more than the process's descriptor budget gives
// the relays of all VMs, are closed as they arrive.
inline constexpr int kDefaultMaxConnections = 512;

// A destination named by a relay header.
struct Target {
  uint8_t ip[4] = {};
  std::string address;  // dotted text
  uint16_t port = 0;
  bool loopback() const { return ip[0] == 127; }
  // 0.0.0.0/8: no host to reach, yet a dial of 0.0.0.0 lands on this host.
  bool unspecified() const { return ip[0] == 0; }
};
// Bytes 0-3: the IPv4 address in network order; bytes 4-5: the port,
// big-endian.
Target parseTargetPrefix(std::span<const uint8_t, kTargetPrefixSize> prefix);

// The vsock port that a Hyper-V socket service id stands for (its first
// group), when the rest is the fixed vsock suffix.
base::Result<uint32_t> parseServiceGUID(std::string_view guid);

// The relay's TCP dial (network, "address:port", time limit); replaceable
// so that tests can watch or refuse dials.
using DialFunc = std::function<base::Result<base::Fd>(
    const base::Context& ctx, std::string_view network,
    std::string_view address, base::Clock::duration timeout)>;
extern DialFunc dialTarget;

class VMHostRelay {
 public:
  // A relay for the VM with runtime id `vm_guid`, not listening yet.
  static std::shared_ptr<VMHostRelay> New(std::string vm_guid,
                                          VMPortRange range);
  // Ends the connections still relayed and waits for its thread.
  ~VMHostRelay();
  VMHostRelay(const VMHostRelay&) = delete;
  VMHostRelay& operator=(const VMHostRelay&) = delete;

  // Listens for the guest (vsock port 1025; on the TCP map of
  // KESTOV_VSOCK_TCP_BASE, 127.0.0.1 at the base plus 1025) and serves every
  // connection on one event-loop thread of its own, started here (in the
  // caller's network namespace).
  base::Status Start();
  // Closes the listener; only the first call acts. Connections being
  // relayed go on until they end.
  void Stop();
  void UpdateAllowedPortRange(uint16_t min, uint16_t max);
  VMPortRange AllowedPortRange();

  // How long the guest has to send the header (30 s).
  void SetHeaderTimeout(base::Clock::duration d) { header_timeout_ = d; }
  // How often a connection that fails the same way may log it (10 s;
  // those not logged are counted in the next line).
  void SetLogEvery(base::LogThrottle::Duration every) {
    prefix_failures_.SetEvery(every);
    dial_failures_.SetEvery(every);
  }
  // The descriptor budget its connections count against, before Start (the
  // process's by default).
  void SetBudget(std::shared_ptr<descriptors::Budget> budget) {
    budget_ = std::move(budget);
  }

 private:
  struct Loop;  // the event loop and what only its thread touches

  VMHostRelay(std::string vm_guid, VMPortRange range);

  std::string vmGUID_;
  std::atomic<base::Clock::duration> header_timeout_{std::chrono::seconds(30)};
  std::shared_ptr<descriptors::Budget> budget_;
  // A guest may fail connections at will (a connect and a reset, a dial of a
  // closed port): one line a while for each kind.
  base::LogThrottle prefix_failures_;
  base::LogThrottle dial_failures_;

  std::mutex mu_;  // guards the three fields below
  VMPortRange allowedPortRange_;
  std::unique_ptr<base::net::Listener> listener_;
  bool stopped_ = false;

  // Ended by the first Stop, so the accept loop tells a stop from a fault.
  base::Context stop_ctx_;
  base::CancelFunc stop_;
  // Last member: its thread uses every field above until it is joined.
  std::unique_ptr<Loop> loop_;
};

}  // namespace corbith::internal::hostrelay
