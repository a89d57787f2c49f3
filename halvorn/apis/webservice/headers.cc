#include "halvorn/apis/webservice/headers.h"

#include <algorithm>

#include "base/strings.h"

namespace halvorn::apis::webservice {

namespace {
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}
}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string Headers::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v ? *v : std::string();
}

const std::string* Headers::Find(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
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
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // A response usually gets a few: one allocation instead of three.
  if (entries_.capacity() == 0) entries_.reserve(4);
  // Header injection through CR/LF in a value must never reach the wire.
  entries_.emplace_back(CanonicalHeaderKey(base::StripControl(name)),
                        base::StripControl(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_,
                [&](const Entry& e) { return base::EqualFold(e.first, name); });
}

}  // namespace halvorn::apis::webservice
