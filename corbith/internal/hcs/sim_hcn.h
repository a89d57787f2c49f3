// The network service of this host: a simulation whose state is the JSON
// file D/hcn.json (D = CORBITH_SIM_DIR), read and rewritten at each call, so
// that a test may seed it with networks before Corbith starts:
//   {"networks": [{"ID": "<guid>", "Name": "Default Switch", "Type": "ICS",
//                  "Subnets": ["172.17.0.0/20"]}],
//    "endpoints": [{"ID": "<guid>", "Network": "<guid>", "Name": "...",
//                   "MacAddress": "..."}]}
// Created networks and endpoints keep the document they were created with
// under "Document". D/faults.json may fail a call: keys "hcnEnumerate",
// "hcnOpenNetwork", "hcnCreateNetwork", "hcnCreateEndpoint",
// "hcnDeleteEndpoint", each {"code": ..., "result": "error record"}.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>

#include "corbith/internal/hcs/network.h"

namespace corbith::internal::hcs {

class SimulatedNetworkService final : public NetworkService {
 public:
  static constexpr uint32_t kNetworkNotFound = 0x803B0001;
  static constexpr uint32_t kEndpointNotFound = 0x803B0002;
  static constexpr uint32_t kAlreadyExists = 0x803B0020;
  static constexpr uint32_t kInvalidArgument = 0x80070057;

  explicit SimulatedNetworkService(std::filesystem::path dir)
      : dir_(std::move(dir)) {}

  uint32_t EnumerateNetworks(const std::string& query,
                             std::optional<std::string>* networks,
                             std::optional<std::string>* error) override;
  uint32_t OpenNetwork(const std::string& id, HcnNetwork* network,
                       std::optional<std::string>* error) override;
  uint32_t CloseNetwork(HcnNetwork network) override;
  uint32_t CreateNetwork(const std::string& id, const std::string& document,
                         HcnNetwork* network,
                         std::optional<std::string>* error) override;
  uint32_t QueryNetworkProperties(HcnNetwork network, const std::string& query,
                                  std::optional<std::string>* props,
                                  std::optional<std::string>* error) override;
  uint32_t CreateEndpoint(HcnNetwork network, const std::string& id,
                          const std::string& document, HcnEndpoint* endpoint,
                          std::optional<std::string>* error) override;
  uint32_t CloseEndpoint(HcnEndpoint endpoint) override;
  uint32_t DeleteEndpoint(const std::string& id,
                          std::optional<std::string>* error) override;

 private:
  std::filesystem::path dir_;
  std::mutex mu_;
  uint64_t next_handle_ = 1;
  std::map<uint64_t, std::string> networks_;  // open handle -> network id
  std::map<uint64_t, std::string> endpoints_;
};

}  // namespace corbith::internal::hcs
