/*
 * Stores header values under canonical names, so every lookup and change canonicalizes its
 * argument first and spelling variants of a name share one entry. RedactedString prints the set
 * for logs, asking IsSensitiveHeader which values to hide.
 */
#include "halvorn/clients/rererora/client/header.h"

#include "base/strings.h"

namespace halvorn::clients::rererora::client {

void Header::Set(std::string_view name, std::string value) {
  auto& v = values_[base::CanonicalHeaderKey(name)];
  v.clear();
  v.push_back(std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  values_[base::CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Del(std::string_view name) {
  values_.erase(base::CanonicalHeaderKey(name));
}

// Returns "" for an absent header and for one whose first value is empty; Has tells them apart.
std::string Header::Get(std::string_view name) const {
  auto* v = Values(name);
  return v && !v->empty() ? v->front() : std::string();
}

bool Header::Has(std::string_view name) const {
  return Values(name) != nullptr;
}

// The pointer refers into the map, so it dangles once Del removes that name.
const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = values_.find(base::CanonicalHeaderKey(name));
  return it == values_.end() ? nullptr : &it->second;
}

bool IsSensitiveHeader(std::string_view name) {
  std::string n = base::ToLower(name);
  if (n == "authorization" || n == "proxy-authorization" || n == "cookie" ||
      n == "set-cookie") {
    return true;
  }
  // Matches anywhere in the lowercased name, so "X-Api-Key" is caught by "key".
  for (std::string_view word :
       {"token", "secret", "password", "key", "credential", "signature"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string Header::RedactedString() const {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, vals] : values_) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ":[";
    if (IsSensitiveHeader(name)) {
      // One marker replaces the whole list, however many values there are.
      out += "<redacted>";
    } else {
      out += base::Join(vals, " ");
    }
    out += ']';
  }
  out += ']';
  return out;
}

}  // namespace halvorn::clients::rererora::client
