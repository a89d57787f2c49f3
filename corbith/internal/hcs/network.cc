/*
 * Finds or creates the virtual network for guests and makes endpoints on it through a process-wide
 * NetworkService. Ids are checked and brought to one form before they reach the service, and
 * network handles are closed before the public functions that use them return. Creating the
 * network first collects the subnets in use and takes the first candidate that does not clash. MAC
 * and IP addresses are computed from a hash of the endpoint id, so the same id gives the same
 * addresses again without stored state.
 */
#include "corbith/internal/hcs/network.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <mutex>

#include "base/json/json.h"
#include "base/strings.h"
#include "corbith/internal/hcs/sim_hcn.h"
#include "corbith/internal/logger/logger.h"

namespace corbith::internal::hcs {

namespace {

const logger::Logger kHcnLog{"HCN"};

constexpr char kQuery[] = R"({"SchemaVersion":{"Major":2,"Minor":0})";

std::mutex network_mu;
std::shared_ptr<NetworkService> network;
// Tells "not looked yet" from "looked and found none", so a missing service is remembered as well.
bool network_chosen = false;

// The 64-bit FNV-1a hash: xor in a byte, then multiply, with overflow wrapping. Any change here
// gives existing endpoint ids new MAC and IP addresses. Bytes are taken as unsigned, so the result
// does not depend on the sign of char.
uint64_t fnv1a(const std::string& s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Turns a missing service into an error. The pointer is borrowed, and the service stays owned by
// the variable above.
base::Result<NetworkService*> service() {
  NetworkService* s = NetworkPlatform();
  if (s == nullptr) {
    return base::Fail(
        "computenetwork.dll not available: no network service on this host "
        "(set CORBITH_SIM_DIR)");
  }
  return s;
}

base::OrderedJson schema20() {
  base::OrderedJson v = base::OrderedJson::object();
  v["Major"] = 2;
  v["Minor"] = 0;
  return v;
}

// The properties of network `id` as JSON, or null on any failure.
base::Json networkProperties(const std::string& id) {
  auto h = openNetwork(id);
  if (!h) return nullptr;
  // Not tested for failure, because openNetwork has just succeeded with the same service.
  auto s = service();
  std::optional<std::string> props, err;
  uint32_t code = (*s)->QueryNetworkProperties(*h, kQuery, &props, &err);
  // Closed before the answer is examined, so the early returns below cannot leak the handle.
  closeNetwork(*h);
  if (code != 0 || !props) return nullptr;
  auto j = base::ParseJson(*props);
  if (!j || !j->is_object()) return nullptr;
  return *j;
}

}  // namespace

// The environment is read once. Later changes to the variable count only after
// SetNetworkPlatform(nullptr).
NetworkService* NetworkPlatform() {
  std::lock_guard l(network_mu);
  if (!network_chosen) {
    network_chosen = true;
    const char* dir = std::getenv("CORBITH_SIM_DIR");
    if (dir && *dir) network = std::make_shared<SimulatedNetworkService>(dir);
  }
  return network.get();
}

void SetNetworkPlatform(std::shared_ptr<NetworkService> service) {
  std::lock_guard l(network_mu);
  network = std::move(service);
  // The parameter has been moved from, so the stored pointer is tested. Passing nullptr clears the
  // flag and lets the next call choose again.
  network_chosen = network != nullptr;
}

// Accepts a GUID with or without braces and returns it bare and in lower case, so different
// spellings of one id reach the service alike.
base::Result<std::string> guidFromString(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.front() == '{') {
    // The size test catches a lone "{", and an opening brace needs its closing one.
    if (t.size() < 2 || t.back() != '}')
      return base::Fail("invalid GUID syntax");
    t = t.substr(1, t.size() - 2);
  }
  static constexpr size_t kDashes[] = {8, 13, 18, 23};
  // 36 characters are 32 hex digits and 4 dashes. With any other length the loop does not run at
  // all.
  bool ok = t.size() == 36;
  for (size_t i = 0; ok && i < t.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    ok = dash ? t[i] == '-' : std::isxdigit(static_cast<unsigned char>(t[i]));
  }
  (void)kDashes;
  if (!ok) return base::Fail("invalid GUID syntax", &base::kInvalidArgument);
  return base::ToLower(t);
}

// Returns all ids or an error, never a partial list. An empty array is a success with no ids.
base::Result<std::vector<std::string>> EnumerateHcnNetworkIDs() {
  TRY(NetworkService * s, service());
  std::optional<std::string> nets, err;
  uint32_t code = s->EnumerateNetworks(kQuery, &nets, &err);
  if (code != 0)
    return base::Failf("HcnEnumerateNetworks failed: 0x{:08X}", code);
  // A success code without a document is still an error, and the text must not be read when it is
  // absent.
  if (!nets) return base::Fail("HcnEnumerateNetworks returned nil document");
  kHcnLog.Info("HcnEnumerateNetworks raw response: {}", *nets);
  auto j = base::ParseJson(*nets);
  std::vector<std::string> ids;
  bool ok = j && j->is_array();
  // The first element that is not a string ends the loop and fails the whole answer.
  for (size_t i = 0; ok && i < j->size(); ++i) {
    ok = (*j)[i].is_string();
    if (ok) ids.push_back((*j)[i].get<std::string>());
  }
  if (!ok) {
    return base::Failf("failed to parse networks: {} (raw: {})",
                       j ? "not an array of texts" : j.error().message(),
                       *nets);
  }
  return ids;
}

// The caller owns the returned handle and must pass it to closeNetwork. A malformed id is refused
// before the service is asked.
base::Result<HcnNetwork> openNetwork(const std::string& id) {
  auto guid = guidFromString(id);
  if (!guid) {
    return base::Fail(
        base::Wrap(guid.error(), fmt::format("invalid network ID {}", id)));
  }
  TRY(NetworkService * s, service());
  HcnNetwork h = 0;
  std::optional<std::string> err;
  uint32_t code = s->OpenNetwork(*guid, &h, &err);
  if (code != 0) {
    return base::Failf("HcnOpenNetwork failed: 0x{:08X} {}", code,
                       err.value_or(""));
  }
  return h;
}

void closeNetwork(HcnNetwork network) {
  if (network == 0) return;
  if (auto s = service()) (void)(*s)->CloseNetwork(network);
}

// A network that cannot be read gives an empty list, just like one without subnets, so callers
// cannot tell the two apart.
std::vector<std::string> queryNetworkSubnets(const std::string& id) {
  std::vector<std::string> out;
  base::Json props = networkProperties(id);
  if (!props.is_object()) return out;
  auto ipams = props.find("Ipams");
  if (ipams == props.end() || !ipams->is_array()) return out;
  // Entries of an unexpected shape are skipped one by one, and the rest still count.
  for (const auto& ipam : *ipams) {
    if (!ipam.is_object() || !ipam.contains("Subnets") ||
        !ipam["Subnets"].is_array())
      continue;
    for (const auto& sn : ipam["Subnets"]) {
      if (sn.is_object() && sn.contains("IpAddressPrefix") &&
          sn["IpAddressPrefix"].is_string() &&
          !sn["IpAddressPrefix"].get_ref<const std::string&>().empty()) {
        out.push_back(sn["IpAddressPrefix"].get<std::string>());
      }
    }
  }
  return out;
}

// Any failure gives an empty name, which FindDefaultNetwork treats as just another name that does
// not match.
std::string queryNetworkName(const std::string& id) {
  base::Json props = networkProperties(id);
  if (!props.is_object() || !props.contains("Name") ||
      !props["Name"].is_string())
    return "";
  return props["Name"].get<std::string>();
}

std::string subnetPrefix16(const std::string& subnet) {
  std::string cut = subnet.substr(0, subnet.find('/'));
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 2) {
    size_t dot = cut.find('.', start);
    if (dot == std::string::npos) break;
    parts.push_back(cut.substr(start, dot - start));
    start = dot + 1;
  }
  parts.push_back(cut.substr(start));  // the rest (split into at most three)
  if (parts.size() >= 2) return parts[0] + "." + parts[1];
  return cut;
}

bool isSubnetConflict(const std::string& candidate,
                      const std::vector<std::string>& existing) {
  std::string want = subnetPrefix16(candidate);
  for (const auto& e : existing)
    if (subnetPrefix16(e) == want) return true;
  return false;
}

base::Result<std::string> subnetGateway(const std::string& subnet) {
  std::string cut = subnet.substr(0, subnet.find('/'));
  std::vector<std::string> parts = base::Split(cut, ".");
  if (parts.size() != 4) return base::Failf("invalid IPv4 address: {}", cut);
  return parts[0] + "." + parts[1] + "." + parts[2] + ".1";
}

// Does not fail: when the networks cannot be listed, or each candidate conflicts, it logs a
// warning and returns the first candidate. The order of kSubnetCandidates is therefore the order
// of preference.
std::string pickAvailableSubnet() {
  auto ids = EnumerateHcnNetworkIDs();
  if (!ids) {
    kHcnLog.Warn(
        "pickAvailableSubnet: EnumerateHcnNetworkIDs failed, using default "
        "subnet: {}",
        ids.error().message());
    return kSubnetCandidates[0];
  }
  std::vector<std::string> existing;
  for (const auto& id : *ids) {
    for (auto& s : queryNetworkSubnets(id)) existing.push_back(std::move(s));
  }
  for (const char* c : kSubnetCandidates) {
    if (!isSubnetConflict(c, existing)) return c;
    kHcnLog.Info(
        "pickAvailableSubnet: {} conflicts with existing networks, trying next",
        c);
  }
  kHcnLog.Warn(
      "pickAvailableSubnet: all candidates conflict with existing networks, "
      "using {} as fallback",
      kSubnetCandidates[0]);
  return kSubnetCandidates[0];
}

// Can be called repeatedly, because the network has a fixed id and is reused if it opens. Any
// failure to open leads to the creation path, which then reports its own error if the service is
// missing.
base::Result<NetworkInfo> EnsureKestovNetwork() {
  if (auto h = openNetwork(kKestovNetworkID)) {
    closeNetwork(*h);
    kHcnLog.Info("Reusing existing kestov-nat network: {}", kKestovNetworkID);
    NetworkInfo info{kKestovNetworkID, kKestovNetworkName, "", ""};
    auto subnets = queryNetworkSubnets(kKestovNetworkID);
    if (!subnets.empty()) {
      // Only the first subnet is used. The gateway is worked out from it, not read from the
      // network's routes, and both stay empty when no subnet can be read.
      info.Subnet = subnets.front();
      if (auto gw = subnetGateway(info.Subnet)) info.Gateway = *gw;
    }
    return info;
  }
  std::string subnet = pickAvailableSubnet();
  kHcnLog.Info("Creating kestov-nat network with subnet {}", subnet);
  auto gateway = subnetGateway(subnet);
  if (!gateway) {
    return base::Fail(base::Wrap(
        gateway.error(),
        fmt::format("EnsureKestovNetwork: invalid subnet {}", subnet)));
  }
  base::OrderedJson route = base::OrderedJson::object();
  route["NextHop"] = *gateway;
  route["DestinationPrefix"] = "0.0.0.0/0";
  base::OrderedJson sn = base::OrderedJson::object();
  sn["IpAddressPrefix"] = subnet;
  sn["Routes"] = base::OrderedJson::array({route});
  base::OrderedJson ipam = base::OrderedJson::object();
  ipam["Type"] = "Static";
  ipam["Subnets"] = base::OrderedJson::array({sn});
  base::OrderedJson doc = base::OrderedJson::object();
  doc["SchemaVersion"] = schema20();
  doc["Name"] = kKestovNetworkName;
  doc["Type"] = "NAT";
  doc["Ipams"] = base::OrderedJson::array({ipam});

  auto guid = guidFromString(kKestovNetworkID);
  if (!guid) {
    return base::Fail(
        base::Wrap(guid.error(), "EnsureKestovNetwork: invalid GUID"));
  }
  TRY(NetworkService * s, service());
  HcnNetwork h = 0;
  std::optional<std::string> err;
  uint32_t code = s->CreateNetwork(*guid, base::DumpJson(doc), &h, &err);
  if (code != 0) {
    return base::Failf("HcnCreateNetwork failed: 0x{:08X} {}", code,
                       err.value_or(""));
  }
  // The handle is not kept. Later calls open the network again by its id.
  closeNetwork(h);
  kHcnLog.Info("Created kestov-nat network (subnet={}, GUID={})", subnet,
               kKestovNetworkID);
  // The gateway comes before the subnet. Both are texts, so swapping them would still compile.
  return NetworkInfo{kKestovNetworkID, kKestovNetworkName, *gateway, subnet};
}

// Prefers the network named "Default Switch" in any letter case, else takes the first one listed.
// Gateway and subnet are left empty, so callers must not count on them.
base::Result<NetworkInfo> FindDefaultNetwork() {
  TRY(std::vector<std::string> ids, EnumerateHcnNetworkIDs());
  if (ids.empty()) {
    return base::Fail(
        "HCN returned zero networks. HNS service is running but no virtual "
        "networks are registered");
  }
  for (const auto& id : ids) {
    std::string name = queryNetworkName(id);
    kHcnLog.Info("Found network: {} ({})", base::QuoteText(name), id);
    if (base::EqualFold(name, "Default Switch")) {
      kHcnLog.Info("Using Default Switch: {}", id);
      return NetworkInfo{id, "Default Switch", "", ""};
    }
  }
  kHcnLog.Info("Default Switch not found, using first available network: {}",
               ids.front());
  return NetworkInfo{ids.front(), "default", "", ""};
}

// The leading 02 marks a locally administered address for a single station. The other five bytes
// are bits 47 to 8 of the hash: 0x1122334455667788 would give 02-33-44-55-66-77. The id is hashed
// as written, so other letter case or added braces change the address.
std::string macFromGUID(const std::string& id) {
  uint64_t h = fnv1a(id);
  return fmt::format("02-{:02X}-{:02X}-{:02X}-{:02X}-{:02X}", (h >> 40) & 0xFF,
                     (h >> 32) & 0xFF, (h >> 24) & 0xFF, (h >> 16) & 0xFF,
                     (h >> 8) & 0xFF);
}

// On success the caller owns the returned endpoint handle and releases it with CloseEndpoint. The
// network is opened only for the length of this call.
base::Result<std::pair<EndpointInfo, HcnEndpoint>> CreateEndpoint(
    const std::string& network_id, const std::string& endpoint_id,
    const std::string& name) {
  auto net = openNetwork(network_id);
  if (!net) {
    return base::Fail(base::Wrap(
        net.error(), fmt::format("failed to open network {}", network_id)));
  }
  // Closes the network on every return below, and not before CreateEndpoint has used the handle.
  struct Closer {
    HcnNetwork h;
    ~Closer() { closeNetwork(h); }
  } closer{*net};
  std::string mac = macFromGUID(endpoint_id);
  base::OrderedJson doc = base::OrderedJson::object();
  doc["HostComputeNetwork"] = network_id;
  doc["MacAddress"] = mac;
  doc["Name"] = name;
  doc["SchemaVersion"] = schema20();
  auto guid = guidFromString(endpoint_id);
  if (!guid) {
    return base::Fail(base::Wrap(
        guid.error(), fmt::format("invalid endpoint ID {}", endpoint_id)));
  }
  TRY(NetworkService * s, service());
  HcnEndpoint ep = 0;
  std::optional<std::string> err;
  uint32_t code =
      s->CreateEndpoint(*net, *guid, base::DumpJson(doc), &ep, &err);
  if (code != 0) {
    return base::Failf("HcnCreateEndpoint failed: 0x{:08X} {}", code,
                       err.value_or(""));
  }
  // Only the id and the MAC address are filled in here; no IP address is chosen.
  EndpointInfo info;
  info.ID = endpoint_id;
  info.MacAddress = mac;
  return std::pair{info, ep};
}

// Gives back the handle only. Removing the endpoint itself is a separate call, DeleteEndpoint,
// which goes by id.
void CloseEndpoint(HcnEndpoint endpoint) {
  if (endpoint == 0) return;
  if (auto s = service()) (void)(*s)->CloseEndpoint(endpoint);
}

base::Status DeleteEndpoint(const std::string& endpoint_id) {
  auto guid = guidFromString(endpoint_id);
  if (!guid) return base::Fail(base::Wrap(guid.error(), "invalid endpoint ID"));
  TRY(NetworkService * s, service());
  std::optional<std::string> err;
  uint32_t code = s->DeleteEndpoint(*guid, &err);
  if (code != 0) return base::Failf("HcnDeleteEndpoint failed: 0x{:08X}", code);
  return base::Ok();
}

// Picks a host address inside the subnet from the hash of the id and returns it with the prefix
// length. No service is asked, so the result depends on the two arguments alone.
base::Result<std::pair<std::string, int>> IPFromEndpointID(
    const std::string& endpoint_id, const std::string& subnet) {
  size_t slash = subnet.find('/');
  std::string addr = subnet.substr(0, slash);
  // Without a slash this is empty, the prefix stays -1 and the subnet is refused below.
  std::string bits = slash == std::string::npos ? "" : subnet.substr(slash + 1);
  in_addr v4{};
  in6_addr v6{};
  bool is4 = ::inet_pton(AF_INET, addr.c_str(), &v4) == 1;
  // IPv6 is recognized only so that a well-formed IPv6 subnet gets its own message instead of
  // being called invalid.
  bool is6 = !is4 && ::inet_pton(AF_INET6, addr.c_str(), &v6) == 1;
  int prefix = -1;
  // Digits only and at most three of them, so signs and spaces are refused and atoi cannot
  // overflow.
  if (!bits.empty() && bits.size() <= 3 &&
      bits.find_first_not_of("0123456789") == std::string::npos) {
    prefix = std::atoi(bits.c_str());
  }
  if ((!is4 && !is6) || prefix < 0 || prefix > (is4 ? 32 : 128)) {
    return base::Failf("invalid subnet {}: invalid CIDR address: {}", subnet,
                       subnet);
  }
  if (!is4) return base::Fail("only IPv4 subnets supported");
  int host_bits = 32 - prefix;
  // The smallest subnet accepted is a /29, with 3 host bits and 8 addresses.
  if (host_bits < 3) {
    return base::Failf("subnet too small ({} host bits)", host_bits);
  }
  // Shifting a 32-bit value by 32 is undefined in C++, so the prefix 0 is handled apart. A /24 has
  // 8 host bits and gives 0xFFFFFF00.
  uint32_t mask = host_bits == 32 ? 0 : ~uint32_t(0) << host_bits;
  uint32_t network = ntohl(v4.s_addr) & mask;
  // Leaves out the network address, the gateway at 1 and the broadcast address: a /24 has 256 - 3
  // = 253 choices. The shift is done in 64 bits because a /0 needs 2 to the power of 32.
  uint32_t span = uint32_t((uint64_t(1) << host_bits) - 3);
  uint32_t offset = uint32_t(fnv1a(endpoint_id)) % span;
  in_addr out{};
  out.s_addr = htonl(network + 2 + offset);
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &out, text, sizeof text);
  return std::pair{std::string(text), prefix};
}

}  // namespace corbith::internal::hcs
