#include "corbith/internal/dnsproxy/resolver.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

namespace corbith::internal::dnsproxy {
namespace {

using namespace std::chrono_literals;

base::Error GaiError(const std::string& what, const std::string& name, int rc) {
  bool not_found = rc == EAI_NONAME;
  return MakeLookupError(
      fmt::format("lookup {} {}: {}", what, name,
                  not_found ? "no such host" : ::gai_strerror(rc)),
      not_found);
}

}  // namespace

base::Error MakeLookupError(std::string message, bool not_found) {
  auto detail = std::make_shared<LookupError>();
  detail->not_found = not_found;
  return base::Error(std::move(message), nullptr, std::move(detail));
}

SystemResolver::~SystemResolver() {
  std::lock_guard lock(mu_);
  stragglers_.clear();  // joins
}

template <typename T>
base::Result<T> SystemResolver::Bounded(const base::Context& ctx,
                                        std::function<base::Result<T>()> fn) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  auto task =
      std::make_shared<std::packaged_task<base::Result<T>()>>(std::move(fn));
  std::future<base::Result<T>> result = task->get_future();
  std::jthread worker([task] { (*task)(); });
  while (result.wait_for(20ms) != std::future_status::ready) {
    if (auto err = ctx.Err()) {
      std::lock_guard lock(mu_);
      stragglers_.push_back(std::move(worker));
      return std::unexpected(
          base::WrapAs(*err, "lookup timed out: " + err->message()));
    }
  }
  worker.join();
  return result.get();
}

base::Result<std::vector<std::vector<uint8_t>>> SystemResolver::LookupIP(
    const base::Context& ctx, const std::string& network,
    const std::string& host) {
  return Bounded<std::vector<std::vector<uint8_t>>>(
      ctx,
      [network, host]() -> base::Result<std::vector<std::vector<uint8_t>>> {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
        if (rc == EAI_NODATA) return std::vector<std::vector<uint8_t>>{};
        if (rc != 0) return std::unexpected(GaiError("ip", host, rc));
        std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> own(
            res, &::freeaddrinfo);
        std::vector<std::vector<uint8_t>> out;
        for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
          std::vector<uint8_t> v4, v6;
          if (ai->ai_family == AF_INET) {
            auto* sa = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
            auto* b = reinterpret_cast<uint8_t*>(&sa->sin_addr);
            v4.assign(b, b + 4);
          } else if (ai->ai_family == AF_INET6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
            auto* b = reinterpret_cast<uint8_t*>(&sa->sin6_addr);
            if (IN6_IS_ADDR_V4MAPPED(&sa->sin6_addr))
              v4.assign(b + 12, b + 16);
            else
              v6.assign(b, b + 16);
          }
          std::vector<uint8_t>& pick = network == "ip4" ? v4 : v6;
          // getaddrinfo repeats an address once per socket type it allows.
          if (!pick.empty() &&
              std::find(out.begin(), out.end(), pick) == out.end())
            out.push_back(pick);
        }
        return out;
      });
}

base::Result<std::vector<std::string>> SystemResolver::LookupAddr(
    const base::Context& ctx, const std::string& addr) {
  return Bounded<std::vector<std::string>>(
      ctx, [addr]() -> base::Result<std::vector<std::string>> {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1)
          return std::unexpected(MakeLookupError(
              fmt::format("lookup addr {}: unrecognized address", addr),
              false));
        char host[NI_MAXHOST];
        int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa,
                               host, sizeof host, nullptr, 0, NI_NAMEREQD);
        if (rc != 0) return std::unexpected(GaiError("addr", addr, rc));
        return std::vector<std::string>{std::string(host) + "."};
      });
}

base::Result<std::vector<base::dns::Record>> SystemResolver::Query(
    const base::Context& ctx, const std::string& name, uint16_t type) {
  std::string nameserver = options_.nameserver;
  return Bounded<std::vector<base::dns::Record>>(
      ctx,
      [nameserver, name,
       type]() -> base::Result<std::vector<base::dns::Record>> {
        struct __res_state st {};
        if (::res_ninit(&st) != 0)
          return std::unexpected(
              MakeLookupError("lookup " + name + ": resolver init", false));
        struct Close {
          res_state s;
          ~Close() { ::res_nclose(s); }
        } close{&st};
        if (!nameserver.empty()) {
          size_t colon = nameserver.rfind(':');
          sockaddr_in sa{};
          sa.sin_family = AF_INET;
          sa.sin_port = htons(static_cast<uint16_t>(
              std::atoi(nameserver.substr(colon + 1).c_str())));
          ::inet_pton(AF_INET, nameserver.substr(0, colon).c_str(),
                      &sa.sin_addr);
          for (int i = 0; i < MAXNS; ++i) {
            std::free(st._u._ext.nsaddrs[i]);
            st._u._ext.nsaddrs[i] = nullptr;
          }
          st.nscount = 1;
          st.nsaddr_list[0] = sa;
          st.retrans = 2;
          st.retry = 1;
        }
        std::vector<uint8_t> buf(65535);
        int n = ::res_nquery(&st, name.c_str(), C_IN, type, buf.data(),
                             static_cast<int>(buf.size()));
        if (n < 0) {
          switch (st.res_h_errno) {
            case HOST_NOT_FOUND:
              return std::unexpected(
                  MakeLookupError("lookup " + name + ": no such host", true));
            case NO_DATA:
              return std::vector<base::dns::Record>{};
            default:
              return std::unexpected(
                  MakeLookupError(fmt::format("lookup {}: {}", name,
                                              ::hstrerror(st.res_h_errno)),
                                  false));
          }
        }
        buf.resize(static_cast<size_t>(n));
        auto msg = base::dns::Parse(buf);
        if (!msg)
          return std::unexpected(MakeLookupError(
              "lookup " + name + ": " + msg.error().message(), false));
        std::vector<base::dns::Record> out;
        for (base::dns::Record& r : msg->answers)
          if (r.type == type) out.push_back(std::move(r));
        return out;
      });
}

base::Result<std::string> SystemResolver::LookupCNAME(const base::Context& ctx,
                                                      const std::string& host) {
  TRY(auto records, Query(ctx, host, base::dns::kTypeCNAME));
  if (records.empty()) return std::string();
  return records[0].target;
}

base::Result<std::vector<MX>> SystemResolver::LookupMX(
    const base::Context& ctx, const std::string& name) {
  TRY(auto records, Query(ctx, name, base::dns::kTypeMX));
  std::vector<MX> out;
  for (const auto& r : records) out.push_back({r.target, r.preference});
  return out;
}

base::Result<std::vector<std::string>> SystemResolver::LookupNS(
    const base::Context& ctx, const std::string& name) {
  TRY(auto records, Query(ctx, name, base::dns::kTypeNS));
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.target);
  return out;
}

base::Result<std::vector<std::string>> SystemResolver::LookupTXT(
    const base::Context& ctx, const std::string& name) {
  TRY(auto records, Query(ctx, name, base::dns::kTypeTXT));
  std::vector<std::string> out;
  // The strings of one record are one text.
  for (const auto& r : records) {
    std::string joined;
    for (const auto& s : r.txt) joined += s;
    out.push_back(joined);
  }
  return out;
}

}  // namespace corbith::internal::dnsproxy
