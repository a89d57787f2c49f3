// An HTTP header set keyed by canonical names ("Content-Type"), each name
// holding its values in order.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn::clients::rererora::client {

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string value);
  // Appends `value` after the values already there.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;

  bool empty() const { return values_.empty(); }
  size_t size() const { return values_.size(); }
  Map::const_iterator begin() const { return values_.begin(); }
  Map::const_iterator end() const { return values_.end(); }
  const Map& map() const { return values_; }

  // "map[Name:[v1 v2] Other:[v]]" with the values of credential-bearing
  // headers (Authorization, cookies, tokens, keys, secrets) left out.
  std::string RedactedString() const;

  bool operator==(const Header&) const = default;

 private:
  Map values_;
};

// Whether a header of this name carries a credential and must never be logged.
bool IsSensitiveHeader(std::string_view name);

}  // namespace halvorn::clients::rererora::client
