// The host lookups the DNS proxy answers with, and the host's own system
// resolver behind them.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// Every lookup runs under `ctx`, which carries its time limit.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual base::Result<std::vector<std::string>> LookupAddr(
      const base::Context& ctx, const std::string& addr) = 0;
  virtual base::Result<std::string> LookupCNAME(const base::Context& ctx,
                                                const std::string& host) = 0;
  // `network` is "ip4" or "ip6"; addresses of 4 or 16 bytes.
  virtual base::Result<std::vector<std::vector<uint8_t>>> LookupIP(
      const base::Context& ctx, const std::string& network,
      const std::string& host) = 0;
  virtual base::Result<std::vector<MX>> LookupMX(const base::Context& ctx,
                                                 const std::string& name) = 0;
  virtual base::Result<std::vector<std::string>> LookupNS(
      const base::Context& ctx, const std::string& name) = 0;
  virtual base::Result<std::vector<std::string>> LookupTXT(
      const base::Context& ctx, const std::string& name) = 0;
};

// The host's system resolver: addresses and reverse names through the
// name-service switch (hosts file, then DNS), the other types through the
// DNS servers of the resolver configuration. A name that exists without
// records of the asked type gives an empty result, not an error.
class SystemResolver : public Resolver {
 public:
  struct Options {
    // "IPv4:port": the one DNS server for the DNS lookups instead of the
    // configured ones (tests).
    std::string nameserver;
  };
  SystemResolver() = default;
  explicit SystemResolver(Options options) : options_(std::move(options)) {}
  // Waits for lookups that outlived their time limit.
  ~SystemResolver() override;

  base::Result<std::vector<std::string>> LookupAddr(
      const base::Context& ctx, const std::string& addr) override;
  base::Result<std::string> LookupCNAME(const base::Context& ctx,
                                        const std::string& host) override;
  base::Result<std::vector<std::vector<uint8_t>>> LookupIP(
      const base::Context& ctx, const std::string& network,
      const std::string& host) override;
  base::Result<std::vector<MX>> LookupMX(const base::Context& ctx,
                                         const std::string& name) override;
  base::Result<std::vector<std::string>> LookupNS(
      const base::Context& ctx, const std::string& name) override;
  base::Result<std::vector<std::string>> LookupTXT(
      const base::Context& ctx, const std::string& name) override;

 private:
  // Runs a blocking lookup, giving up when `ctx` ends; a lookup given up on
  // finishes in the background and is waited for by the destructor.
  template <typename T>
  base::Result<T> Bounded(const base::Context& ctx,
                          std::function<base::Result<T>()> fn);
  // The answer records of one DNS query of `type` for `name`.
  base::Result<std::vector<base::dns::Record>> Query(const base::Context& ctx,
                                                     const std::string& name,
                                                     uint16_t type);

  Options options_;
  std::mutex mu_;
  std::list<std::jthread> stragglers_;
};

}  // namespace corbith::internal::dnsproxy
