/*
 * Keeps headers in a flat vector that lookups scan from the front, folding letter case, so the
 * earliest added match wins. Writes go through Add, which cleans names and values before storing
 * them.
 */
#include "halvorn/apis/webservice/headers.h"

#include <algorithm>

#include "base/strings.h"

namespace halvorn::apis::webservice {

std::string Headers::Get(std::string_view name) const {
  const std::string* v = Find(name);
  // An absent header and one stored empty look the same here; Has or Find tells them apart.
  return v ? *v : std::string();
}

const std::string* Headers::Find(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    // Points into entries_, so a later Set, Add or Del can leave it dangling.
    if (base::EqualFold(k, name)) return &v;
  }
  return nullptr;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (base::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return base::EqualFold(e.first, name);
  });
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  // The new entry goes to the end, not to the replaced one's place.
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // A response usually gets a few: one allocation instead of three.
  if (entries_.capacity() == 0) entries_.reserve(4);
  // Header injection through CR/LF in a value must never reach the wire.
  std::string key = base::StripControl(name);
  base::CanonicalizeHeaderKey(key);
  entries_.emplace_back(std::move(key), base::StripControl(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_,
                [&](const Entry& e) { return base::EqualFold(e.first, name); });
}

}  // namespace halvorn::apis::webservice
