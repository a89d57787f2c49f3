// The host lookups the DNS proxy answers with, and the host's own system
// resolver behind them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/dns/message.h"
#include "base/error.h"

namespace corbith::internal::dnsproxy {

// Carried by a failed lookup: whether the name does not exist.
struct LookupError : base::ErrorDetail {
  bool not_found = false;
};
base::Error MakeLookupError(std::string message, bool not_found);

struct MX {
  std::string host;
  uint16_t pref = 0;
};

// Lookups are coroutines on the caller's event loop: one that waits for a
// DNS server holds no thread meanwhile. Every lookup runs under `ctx`, which
// carries its time limit and must outlive it.
template <typename T>
using Lookup = boost::asio::awaitable<base::Result<T>>;

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Lookup<std::vector<std::string>> LookupAddr(
      const base::Context& ctx, const std::string& addr) = 0;
  virtual Lookup<std::string> LookupCNAME(const base::Context& ctx,
                                          const std::string& host) = 0;
  // `network` is "ip4" or "ip6"; addresses of 4 or 16 bytes.
  virtual Lookup<std::vector<std::vector<uint8_t>>> LookupIP(
      const base::Context& ctx, const std::string& network,
      const std::string& host) = 0;
  virtual Lookup<std::vector<MX>> LookupMX(const base::Context& ctx,
                                           const std::string& name) = 0;
  virtual Lookup<std::vector<std::string>> LookupNS(
      const base::Context& ctx, const std::string& name) = 0;
  virtual Lookup<std::vector<std::string>> LookupTXT(
      const base::Context& ctx, const std::string& name) = 0;
};

// The host's system resolver: addresses and reverse names from the hosts
// file, then the DNS servers of the resolver configuration (with its search
// list for addresses), the other types from those DNS servers. The hosts
// file and the configuration are read again only when they change. A lookup
// waits for the DNS servers on the caller's loop, at most until `ctx` ends. A
// name that exists without records of the asked type gives an empty result,
// not an error.
class SystemResolver : public Resolver {
 public:
  struct Options {
    // "IPv4:port": the one DNS server for the DNS lookups instead of the
    // configured ones (tests, benchmarks).
    std::string nameserver;
    std::string hosts_file = "/etc/hosts";
    // How long what was read of the hosts file and of the resolver
    // configuration is used before their files are looked at again (a
    // change shows at most this late; not one stat per lookup).
    std::chrono::milliseconds recheck = std::chrono::seconds(1);
  };
  SystemResolver() = default;
  explicit SystemResolver(Options options) : options_(std::move(options)) {}

  Lookup<std::vector<std::string>> LookupAddr(const base::Context& ctx,
                                              const std::string& addr) override;
  Lookup<std::string> LookupCNAME(const base::Context& ctx,
                                  const std::string& host) override;
  Lookup<std::vector<std::vector<uint8_t>>> LookupIP(
      const base::Context& ctx, const std::string& network,
      const std::string& host) override;
  Lookup<std::vector<MX>> LookupMX(const base::Context& ctx,
                                   const std::string& name) override;
  Lookup<std::vector<std::string>> LookupNS(const base::Context& ctx,
                                            const std::string& name) override;
  Lookup<std::vector<std::string>> LookupTXT(const base::Context& ctx,
                                             const std::string& name) override;

  struct Config;
  struct Hosts;

 private:
  // The records of `type` for `name` (through CNAMEs to it), trying the
  // search list when `search` is set.
  Lookup<std::vector<base::dns::Record>> Query(const base::Context& ctx,
                                               std::string name, uint16_t type,
                                               bool search = false);
  std::shared_ptr<const Config> CurrentConfig();
  std::shared_ptr<const Hosts> CurrentHosts();

  Options options_;
  std::shared_mutex mu_;
  std::shared_ptr<const Config> config_;
  std::shared_ptr<const Hosts> hosts_;
  // When each was last compared with its file.
  std::chrono::steady_clock::time_point config_checked_, hosts_checked_;
};

}  // namespace corbith::internal::dnsproxy
