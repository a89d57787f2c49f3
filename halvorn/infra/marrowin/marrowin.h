// Whether this machine belongs to the maker's staff, as told by the maker's
// PC-manager agent on a few local HTTPS ports. A positive answer is sticky
// (kept in the preference file); any answer is cached for a minute; callers
// that miss the cache together share one probe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base::curl {
class SlotPool;
}

namespace halvorn::infra::marrowin {

// Deployment settings: the name the agent answers under (URL host and Host
// header) and its web origin (Origin header).
const std::string& AgentHost();
const std::string& AgentOrigin();

inline constexpr char kDeviceInfoPath[] = "/security/query/device/info";

// https://<AgentHost()>:<port>/security/query/device/info
std::string DefaultURL(int port);

struct ClientOptions {
  std::vector<int> ports = {50001, 50003, 50005, 50007, 50009};
  base::Clock::duration cache_ttl = std::chrono::seconds(60);
  // Limit of one whole probe, and of each request in it.
  base::Clock::duration probe_timeout = std::chrono::milliseconds(800);
  base::Clock::duration request_timeout = std::chrono::milliseconds(800);
  std::function<base::Clock::time_point()> now = [] {
    return base::Clock::now();
  };
  std::function<std::string(int port)> build_url = DefaultURL;
  std::string host = AgentHost();
  std::string origin = AgentOrigin();
  // The agent is local by definition: its host name is resolved to
  // 127.0.0.1 whatever DNS says, so the probe never leaves the machine.
  bool pin_host_to_loopback = true;
  // The sticky flag; either may be left empty.
  std::function<base::Result<bool>()> load_persisted_internal_user;
  std::function<base::Status()> persist_internal_user;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  // Ends a probe in flight and waits for its tasks.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Never fails: any trouble reads as false. Waits at most for the probe's
  // limit, or less when `ctx` ends first (the probe then runs on and fills
  // the cache).
  bool IsInternalUser(const base::Context& ctx);

 private:
  struct InFlightProbe {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool result = false;
  };

  bool persistedInternalUser(const base::Context& ctx);
  bool cachedResultLocked(bool* value) const;
  std::shared_ptr<InFlightProbe> beginProbe(const base::Context& ctx,
                                            bool* cached, bool* value);
  void runProbe(const base::Context& log_ctx,
                std::shared_ptr<InFlightProbe> probe);
  bool detectInternalUser(const base::Context& log_ctx,
                          const base::Context& ctx,
                          std::vector<std::jthread>& workers);
  bool queryDeviceInfo(const base::Context& log_ctx, const base::Context& ctx,
                       int port);
  void persistInternalUserDetected(const base::Context& ctx);
  void finishProbe(const std::shared_ptr<InFlightProbe>& probe, bool result);

  const ClientOptions opts_;
  std::shared_ptr<base::curl::SlotPool> pool_;
  // Ends the probe when the client goes away.
  base::Context life_;
  base::CancelFunc end_life_;

  mutable std::shared_mutex mu_;
  bool cache_value_ = false;
  base::Clock::time_point cache_expires_at_{};
  bool cache_ready_ = false;
  std::shared_ptr<InFlightProbe> in_flight_;
  bool persistent_flag_value_ = false;
  std::jthread probe_task_;
};

// The process's client, with the sticky flag in the preference file.
Client& DefaultClient();
bool IsInternalUser(const base::Context& ctx);

}  // namespace halvorn::infra::marrowin
