/*
 * Imitates the host's network service on top of a directory, with networks and endpoints kept in
 * hcn.json. Calls that need the state take the lock and reload the whole file, and those that
 * change it write it back before reporting success, so edits made between calls are seen. Handles
 * live only in memory and map to ids; closing one leaves the stored record alone. The enumerate,
 * open, create and delete calls first look in faults.json for a forced result.
 */
#include "corbith/internal/hcs/sim_hcn.h"

#include "base/files.h"
#include "base/json/json.h"
#include "base/strings.h"

namespace corbith::internal::hcs {

namespace {

using Json = base::OrderedJson;

// The state file; a missing one is empty, a damaged one fails every call.
std::optional<Json> load(const std::filesystem::path& dir, std::string* err) {
  auto text = base::ReadFile(dir / "hcn.json");
  Json state = Json::object();
  if (text) {
    auto j = base::ParseOrderedJson(*text);
    if (!j || !j->is_object()) {
      *err = "hcn.json is not a JSON object";
      return std::nullopt;
    }
    state = std::move(*j);
  } else if (!text.error().Is(base::kNotFound)) {
    *err = text.error().message();
    return std::nullopt;
  }
  // Afterwards both members are arrays, so callers index them unchecked. A member of another type
  // is replaced by an empty array, and the next save makes that permanent.
  for (const char* key : {"networks", "endpoints"}) {
    if (!state.contains(key) || !state[key].is_array())
      state[key] = Json::array();
  }
  return state;
}

bool save(const std::filesystem::path& dir, const Json& state) {
  return base::WriteFileAtomic(dir / "hcn.json", state.dump(2)).has_value();
}

// An empty result means the entry has no usable ID. Only the stored side is lowered, so ids passed
// in for comparison must already be lower case.
std::string idOf(const Json& v) {
  if (!v.is_object() || !v.contains("ID") || !v["ID"].is_string()) return "";
  return base::ToLower(v["ID"].get<std::string>());
}

// The pointer leads into `state` and holds only while that object lives and its networks array is
// unchanged.
Json* findNetwork(Json& state, const std::string& id) {
  for (auto& n : state["networks"])
    if (idOf(n) == id) return &n;
  return nullptr;
}

// A fault from faults.json for `call`.
std::optional<uint32_t> fault(const std::filesystem::path& dir,
                              const char* call,
                              std::optional<std::string>* error) {
  // Read anew on each call, so faults can be switched between calls. Unlike a damaged hcn.json, a
  // missing or unreadable fault file just means no fault.
  auto text = base::ReadFile(dir / "faults.json");
  if (!text) return std::nullopt;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object() || !j->contains(call)) return std::nullopt;
  const auto& f = (*j)[call];
  if (!f.is_object() || !f.contains("code")) return std::nullopt;
  uint64_t code = 0;
  if (f["code"].is_number_unsigned()) {
    code = f["code"].get<uint64_t>();
  } else if (f["code"].is_string()) {
    // Base 0 lets the prefix choose: "0x803B0011" is read as hexadecimal, "5" as decimal.
    code = std::strtoull(f["code"].get<std::string>().c_str(), nullptr, 0);
  }
  if (f.contains("result") && f["result"].is_string() && error)
    *error = f["result"].get<std::string>();
  return uint32_t(code);
}

}  // namespace

uint32_t SimulatedNetworkService::EnumerateNetworks(
    const std::string&, std::optional<std::string>* networks,
    std::optional<std::string>* error) {
  if (auto f = fault(dir_, "hcnEnumerate", error)) return *f;
  std::lock_guard l(mu_);
  std::string err;
  auto state = load(dir_, &err);
  if (!state) {
    *error = err;
    return kInvalidArgument;
  }
  Json ids = Json::array();
  for (const auto& n : (*state)["networks"]) {
    // idOf serves only as a filter here; the ID goes out as the file spells it, not lowered.
    if (!idOf(n).empty()) ids.push_back(n["ID"]);
  }
  *networks = ids.dump();
  return 0;
}

uint32_t SimulatedNetworkService::OpenNetwork(
    const std::string& id, HcnNetwork* network,
    std::optional<std::string>* error) {
  if (auto f = fault(dir_, "hcnOpenNetwork", error)) return *f;
  std::lock_guard l(mu_);
  std::string err;
  auto state = load(dir_, &err);
  // An unreadable state file gives the same code as an unknown network; only the error text tells
  // them apart.
  if (!state || findNetwork(*state, id) == nullptr) {
    *error = state ? "network not found" : err;
    return kNetworkNotFound;
  }
  *network = next_handle_++;
  // The handle keeps the id, not the record, so later queries see the file as it is then. Networks
  // and endpoints draw from one counter, so no number is issued for both.
  networks_[*network] = id;
  return 0;
}

uint32_t SimulatedNetworkService::CloseNetwork(HcnNetwork network) {
  std::lock_guard l(mu_);
  // erase returns the number of entries removed, so closing the same handle twice fails the second
  // time.
  return networks_.erase(network) ? 0 : kInvalidArgument;
}

uint32_t SimulatedNetworkService::CreateNetwork(
    const std::string& id, const std::string& document, HcnNetwork* network,
    std::optional<std::string>* error) {
  if (auto f = fault(dir_, "hcnCreateNetwork", error)) return *f;
  std::lock_guard l(mu_);
  std::string err;
  auto state = load(dir_, &err);
  auto doc = base::ParseOrderedJson(document);
  if (!state || !doc || !doc->is_object()) {
    *error = state ? "the network document is not a JSON object" : err;
    return kInvalidArgument;
  }
  // Only the ID has to be unique; two networks may share a name.
  if (findNetwork(*state, id)) {
    *error = "network already exists";
    return kAlreadyExists;
  }
  Json n = Json::object();
  n["ID"] = id;
  n["Name"] = doc->value("Name", "");
  n["Type"] = doc->value("Type", "");
  Json subnets = Json::array();
  if (doc->contains("Ipams") && (*doc)["Ipams"].is_array()) {
    for (const auto& ipam : (*doc)["Ipams"]) {
      if (!ipam.is_object() || !ipam.contains("Subnets")) continue;
      for (const auto& sn : ipam["Subnets"]) {
        if (sn.is_object() && sn.contains("IpAddressPrefix"))
          subnets.push_back(sn["IpAddressPrefix"]);
      }
    }
  }
  n["Subnets"] = std::move(subnets);
  n["Document"] = std::move(*doc);
  (*state)["networks"].push_back(std::move(n));
  // The handle is issued only after the write, so a failed save leaves neither a handle nor a
  // stored network.
  if (!save(dir_, *state)) {
    *error = "cannot write hcn.json";
    return kInvalidArgument;
  }
  *network = next_handle_++;
  networks_[*network] = id;
  return 0;
}

uint32_t SimulatedNetworkService::QueryNetworkProperties(
    HcnNetwork network, const std::string&, std::optional<std::string>* props,
    std::optional<std::string>* error) {
  std::lock_guard l(mu_);
  auto h = networks_.find(network);
  std::string err;
  auto state = load(dir_, &err);
  // Null for an unknown handle, an unreadable file or a network since removed from the file; all
  // three end in the same error. The result points into `state`, which therefore has to outlive
  // it.
  Json* n =
      h != networks_.end() && state ? findNetwork(*state, h->second) : nullptr;
  if (n == nullptr) {
    *error = "network not found";
    return kNetworkNotFound;
  }
  Json p = Json::object();
  p["ID"] = (*n)["ID"];
  p["Name"] = n->value("Name", "");
  p["Type"] = n->value("Type", "");
  Json subnets = Json::array();
  if (n->contains("Subnets") && (*n)["Subnets"].is_array()) {
    for (const auto& s : (*n)["Subnets"]) {
      Json e = Json::object();
      e["IpAddressPrefix"] = s;
      subnets.push_back(std::move(e));
    }
  }
  // Wraps the flat list in the nested form that CreateNetwork accepts. The type is fixed, whatever
  // the stored document says.
  Json ipam = Json::object();
  ipam["Type"] = "Static";
  ipam["Subnets"] = std::move(subnets);
  p["Ipams"] = Json::array({ipam});
  *props = p.dump();
  return 0;
}

uint32_t SimulatedNetworkService::CreateEndpoint(
    HcnNetwork network, const std::string& id, const std::string& document,
    HcnEndpoint* endpoint, std::optional<std::string>* error) {
  if (auto f = fault(dir_, "hcnCreateEndpoint", error)) return *f;
  std::lock_guard l(mu_);
  auto h = networks_.find(network);
  std::string err;
  auto state = load(dir_, &err);
  auto doc = base::ParseOrderedJson(document);
  if (h == networks_.end() || !state || !doc || !doc->is_object()) {
    *error = "invalid network handle or endpoint document";
    return kInvalidArgument;
  }
  // Endpoint ids are unique across all networks, not just within this one.
  for (const auto& e : (*state)["endpoints"]) {
    if (idOf(e) == id) {
      *error = "endpoint already exists";
      return kAlreadyExists;
    }
  }
  Json e = Json::object();
  e["ID"] = id;
  // Stores the network's id because a handle means nothing once this object is gone.
  e["Network"] = h->second;
  e["Name"] = doc->value("Name", "");
  e["MacAddress"] = doc->value("MacAddress", "");
  e["Document"] = std::move(*doc);
  (*state)["endpoints"].push_back(std::move(e));
  if (!save(dir_, *state)) {
    *error = "cannot write hcn.json";
    return kInvalidArgument;
  }
  *endpoint = next_handle_++;
  endpoints_[*endpoint] = id;
  return 0;
}

uint32_t SimulatedNetworkService::CloseEndpoint(HcnEndpoint endpoint) {
  std::lock_guard l(mu_);
  return endpoints_.erase(endpoint) ? 0 : kInvalidArgument;
}

uint32_t SimulatedNetworkService::DeleteEndpoint(
    const std::string& id, std::optional<std::string>* error) {
  if (auto f = fault(dir_, "hcnDeleteEndpoint", error)) return *f;
  std::lock_guard l(mu_);
  std::string err;
  auto state = load(dir_, &err);
  if (!state) {
    *error = err;
    return kInvalidArgument;
  }
  Json& eps = (*state)["endpoints"];
  for (auto it = eps.begin(); it != eps.end(); ++it) {
    if (idOf(*it) == id) {
      // Erasing invalidates the iterator, so the function returns at once instead of going on with
      // the loop. No open handle is needed, and any that exist stay in endpoints_ until closed.
      eps.erase(it);
      return save(dir_, *state) ? 0 : kInvalidArgument;
    }
  }
  *error = "endpoint not found";
  return kEndpointNotFound;
}

}  // namespace corbith::internal::hcs
