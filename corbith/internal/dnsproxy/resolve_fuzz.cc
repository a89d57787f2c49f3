// Every query the guest sends is parsed and answered here. Input: one query.
// Whatever it holds, the answer is a readable DNS message with the query's
// ID and QR set, built from a resolver that knows every name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/dns/message.h"
#include "corbith/internal/dnsproxy/server.h"

namespace {

using namespace corbith::internal::dnsproxy;

class Everything : public Resolver {
 public:
  Lookup<std::vector<std::string>> LookupAddr(const base::Context&,
                                              const std::string&) override {
    co_return std::vector<std::string>{"host.example"};
  }
  Lookup<std::string> LookupCNAME(const base::Context&,
                                  const std::string& host) override {
    co_return "c." + host;
  }
  Lookup<std::vector<std::vector<uint8_t>>> LookupIP(
      const base::Context&, const std::string& network,
      const std::string&) override {
    if (network == "ip4")
      co_return std::vector<std::vector<uint8_t>>{{1, 2, 3, 4}};
    co_return std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(16, 1)};
  }
  Lookup<std::vector<MX>> LookupMX(const base::Context&,
                                   const std::string& name) override {
    co_return std::vector<MX>{{"mx." + name, 10}};
  }
  Lookup<std::vector<std::string>> LookupNS(const base::Context&,
                                            const std::string& name) override {
    co_return std::vector<std::string>{"ns." + name};
  }
  Lookup<std::vector<std::string>> LookupTXT(const base::Context&,
                                             const std::string& name) override {
    co_return std::vector<std::string>{name};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Everything resolver;
  std::span<const uint8_t> query(data, size);
  Resolved r = Resolve(resolver, query);
  auto m = base::dns::Parse(r.answer);
  if (!m || !m->header.qr) std::abort();
  if (size >= 2 && m->header.id != (data[0] << 8 | data[1])) std::abort();
  if (r.answer.size() > 65535) std::abort();
  return 0;
}
