// The VM's virtual network: its own NAT network under a fixed GUID with a
// private /20 subnet that avoids the host's other networks (or the host's
// "Default Switch"), and one endpoint per VM start whose MAC address and
// static IPv4 address derive from the endpoint id. The procedures come from
// the process-wide NetworkService (on this host the simulated one, see
// sim_hcn.h). Logs under the category "HCN".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corbith::internal::hcs {

using HcnNetwork = uint64_t;
using HcnEndpoint = uint64_t;

// The network service's procedures in the platform's form: a 32-bit code,
// 0 for success, an error record the platform may return with a failure.
// GUIDs are passed in canonical lower-case text without braces.
class NetworkService {
 public:
  virtual ~NetworkService() = default;
  virtual uint32_t EnumerateNetworks(const std::string& query,
                                     std::optional<std::string>* networks,
                                     std::optional<std::string>* error) = 0;
  virtual uint32_t OpenNetwork(const std::string& id, HcnNetwork* network,
                               std::optional<std::string>* error) = 0;
  virtual uint32_t CloseNetwork(HcnNetwork network) = 0;
  virtual uint32_t CreateNetwork(const std::string& id,
                                 const std::string& document,
                                 HcnNetwork* network,
                                 std::optional<std::string>* error) = 0;
  virtual uint32_t QueryNetworkProperties(
      HcnNetwork network, const std::string& query,
      std::optional<std::string>* props, std::optional<std::string>* error) = 0;
  virtual uint32_t CreateEndpoint(HcnNetwork network, const std::string& id,
                                  const std::string& document,
                                  HcnEndpoint* endpoint,
                                  std::optional<std::string>* error) = 0;
  virtual uint32_t CloseEndpoint(HcnEndpoint endpoint) = 0;
  virtual uint32_t DeleteEndpoint(const std::string& id,
                                  std::optional<std::string>* error) = 0;
};

// The simulated service when CORBITH_SIM_DIR is set; otherwise none (every
// operation then fails as when the platform library is missing).
NetworkService* NetworkPlatform();
void SetNetworkPlatform(std::shared_ptr<NetworkService> service);

struct NetworkInfo {
  std::string ID;
  std::string Name;
  std::string Gateway;  // omitted when empty
  std::string Subnet;   // omitted when empty
};

struct EndpointInfo {
  std::string ID;
  std::string IPAddress;
  int PrefixLength = 0;
  std::string MacAddress;
  std::string GatewayAddr;
  std::vector<std::string> DNSServers;
};

inline constexpr char kKestovNetworkID[] =
    "de0a7e00-facb-11e6-bd58-64006a7986d3";
inline constexpr char kKestovNetworkName[] = "kestov-nat";
inline constexpr const char* kSubnetCandidates[] = {
    "172.29.0.0/20", "172.30.0.0/20", "172.31.0.0/20", "10.29.0.0/20"};

base::Result<NetworkInfo> EnsureKestovNetwork();
base::Result<NetworkInfo> FindDefaultNetwork();
// The caller closes the handle (the endpoint lives on until deleted).
base::Result<std::pair<EndpointInfo, HcnEndpoint>> CreateEndpoint(
    const std::string& network_id, const std::string& endpoint_id,
    const std::string& name);
void CloseEndpoint(HcnEndpoint endpoint);
base::Status DeleteEndpoint(const std::string& endpoint_id);
// (address, prefix length)
base::Result<std::pair<std::string, int>> IPFromEndpointID(
    const std::string& endpoint_id, const std::string& subnet);
base::Result<std::vector<std::string>> EnumerateHcnNetworkIDs();

std::string macFromGUID(const std::string& id);
// The canonical form of a GUID text, with or without braces.
base::Result<std::string> guidFromString(const std::string& text);
base::Result<HcnNetwork> openNetwork(const std::string& id);
void closeNetwork(HcnNetwork network);
std::vector<std::string> queryNetworkSubnets(const std::string& id);
std::string queryNetworkName(const std::string& id);
std::string pickAvailableSubnet();
bool isSubnetConflict(const std::string& candidate,
                      const std::vector<std::string>& existing);
std::string subnetPrefix16(const std::string& subnet);
base::Result<std::string> subnetGateway(const std::string& subnet);

}  // namespace corbith::internal::hcs
