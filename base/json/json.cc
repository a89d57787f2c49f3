#include "base/json/json.h"

namespace base {

template <typename J>
static Result<J> ParseAs(std::string_view text) {
  J j = J::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    // Parse again for the precise message; only on the failure path.
    try {
      J again = J::parse(text);
      (void)again;
    } catch (const nlohmann::json::exception& e) {
      return Fail(std::string(e.what()), &kInvalidArgument);
    }
    return Fail("invalid JSON", &kInvalidArgument);
  }
  return j;
}

Result<Json> ParseJson(std::string_view text) { return ParseAs<Json>(text); }
Result<OrderedJson> ParseOrderedJson(std::string_view text) {
  return ParseAs<OrderedJson>(text);
}

std::string DumpJson(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string DumpJson(const OrderedJson& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace base
