/*
 * Keeps handlers by name in two maps, one for functions returning an APIResult and one for
 * functions that write their own answer. Binding checks that the function is of the kind its name
 * declares, and a name may be used once across both maps. Lookups give null for an unbound name,
 * and Unbound compares the maps with the route tables.
 */
#include "halvorn/apis/router/registry.h"

#include <fmt/format.h>

#include <algorithm>

#include "halvorn/apis/webservice/engine.h"
#include "halvorn/apis/webservice/error/api_error.h"

namespace halvorn::apis::router {

void Registry::bindAPI(HandlerName name, webservice::core::APIHandler h) {
  if (name.own()) {
    webservice::Fatal(fmt::format(
        "handler {} writes its own answer: bind a function returning void",
        name.name()));
  }
  // IsBound looks in both maps, so the check covers the whole registry and not just the map
  // written below.
  if (!h || IsBound(name.name())) {
    webservice::Fatal(
        fmt::format("handler {} bound twice or to nothing", name.name()));
  }
  api_.emplace(std::string(name.name()), std::move(h));
}

void Registry::bindOwn(HandlerName name, webservice::HandlerFunc h) {
  if (!name.own()) {
    webservice::Fatal(fmt::format(
        "handler {} goes through a processor: bind a function returning "
        "APIResult",
        name.name()));
  }
  if (!h || IsBound(name.name())) {
    webservice::Fatal(
        fmt::format("handler {} bound twice or to nothing", name.name()));
  }
  own_.emplace(std::string(name.name()), std::move(h));
}

// Null also when the name is bound as the other kind, so a caller must ask the map that fits the
// handler.
const webservice::core::APIHandler* Registry::API(std::string_view name) const {
  auto it = api_.find(name);
  return it == api_.end() ? nullptr : &it->second;
}

const webservice::HandlerFunc* Registry::Own(std::string_view name) const {
  auto it = own_.find(name);
  return it == own_.end() ? nullptr : &it->second;
}

bool Registry::IsBound(std::string_view name) const {
  return api_.contains(name) || own_.contains(name);
}

std::vector<std::string_view> Registry::Unbound() const {
  std::vector<std::string_view> out;
  auto note = [&](std::string_view name) {
    // Several rows may share a handler; the search in out lists it once, at its first place in the
    // tables.
    if (!IsBound(name) && std::find(out.begin(), out.end(), name) == out.end())
      out.push_back(name);
  };
  for (const auto& g : kRouteGroups) {
    for (const auto& r : g.rows) note(r.handler);
  }
  for (const auto& r : kDelegateHandlers) note(r.handler);
  return out;
}

Registry& DefaultRegistry() {
  // Allocated once and never deleted, so the reference stays valid even while other static objects
  // are being destroyed at exit.
  static Registry* registry = new Registry();
  return *registry;
}

base::Error NotImplemented(std::string_view handler) {
  return webservice::error::NewAPIError(
      "NOT_IMPLEMENTED", fmt::format("not implemented: {}", handler));
}

}  // namespace halvorn::apis::router
