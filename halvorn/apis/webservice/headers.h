// HTTP header sets as handlers see them: names in canonical form
// ("Content-Type"), several values per name, insertion order kept.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorn::apis::webservice {

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // First value of `name` (any letter case), or "" when absent.
  std::string Get(std::string_view name) const;
  // The same without a copy: null when absent.
  const std::string* Find(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every value of `name`.
  void Set(std::string_view name, std::string_view value);
  // Appends one more value.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace halvorn::apis::webservice
