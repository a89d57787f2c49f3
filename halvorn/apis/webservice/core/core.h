// Route handlers that return a result instead of writing a response, and
// the processors that turn (result, error) into JSON.
//
// A handler returns any JSON-convertible value (records with to_json
// convert implicitly), std::nullopt or {} for "no result", or an error:
//
//   core::APIResult GetThing(webservice::RequestContext& c) {
//     TRY(auto thing, LoadThing(c.Ctx(), c.Param("id")));
//     return thing;  // a record with to_json
//   }
//
// Records declared with NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE come out with
// their keys sorted; HALVORN_ORDERED_TO_JSON keeps the field order.
#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/json/json.h"
#include "halvorn/apis/webservice/engine.h"
#include "halvorn/apis/webservice/request_context.h"
#include "halvorn/apis/webservice/webservice.h"

namespace halvorn::apis::webservice::core {

// to_json for ordered JSON: responses list the keys in field order. The
// object is sized for its fields first, so that it grows once.
#define HALVORN_ORDERED_TO_JSON_ONE(field) +1
#define HALVORN_ORDERED_TO_JSON(Type, ...)                                   \
  inline void to_json(nlohmann::ordered_json& nlohmann_json_j,               \
                      const Type& nlohmann_json_t) {                         \
    nlohmann_json_j = nlohmann::ordered_json::object();                      \
    nlohmann_json_j.get_ref<nlohmann::ordered_json::object_t&>().reserve(    \
        0 NLOHMANN_JSON_EXPAND(                                              \
            NLOHMANN_JSON_PASTE(HALVORN_ORDERED_TO_JSON_ONE, __VA_ARGS__))); \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(NLOHMANN_JSON_TO, __VA_ARGS__)) \
  }

// What a handler hands back on success: a JSON value, or nothing.
class APIValue {
 public:
  APIValue() = default;
  APIValue(std::nullopt_t) {}
  template <typename T>
  requires(!std::same_as<std::remove_cvref_t<T>, APIValue> &&
           !std::same_as<std::remove_cvref_t<T>, std::nullopt_t> &&
           (std::is_constructible_v<base::OrderedJson, T> ||
            std::is_constructible_v<base::Json, T>)) APIValue(T&& value) {
    if constexpr (std::is_constructible_v<base::OrderedJson, T>) {
      json_.emplace(std::forward<T>(value));
    } else {
      json_.emplace(base::Json(std::forward<T>(value)));
    }
  }

  bool has_value() const { return json_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const base::OrderedJson& operator*() const { return *json_; }
  const base::OrderedJson* operator->() const { return &*json_; }

 private:
  std::optional<base::OrderedJson> json_;
};

using APIResult = base::Result<APIValue>;
using APIHandler = std::function<APIResult(RequestContext& c)>;
using APIProcessor =
    std::function<void(RequestContext& c, const APIHandler& handler)>;

// The JSON envelope: {success, code?, result?, message?, redirect?}.
struct ApiResponse {
  bool Success = false;
  std::string Code;
  std::optional<base::OrderedJson> Result;
  std::string Message;
  std::string Redirect;
};
void to_json(base::OrderedJson& j, const ApiResponse& r);

// Registers one route whose handler runs `processor` (apiProcess when
// null) with `handler`. The verb must be GET, PUT, POST, PATCH or DELETE;
// anything else ends the program with "Invalid HTTP verb".
void AddRouterWithProcessor(RouterGroup& group, std::string_view verb,
                            std::string_view relative_path, APIHandler handler,
                            APIProcessor processor = nullptr,
                            BodyPlan body = kWholeBody);

// Each processor answers an error of a call refused because its peer is
// busy with 503 instead (ErrorStatus).
// Plain: errors as 400 {"success": false, "message"}; results as they are.
void apiProcess(RequestContext& c, const APIHandler& handler);
// Envelope: errors as 400 error envelope; results as {"success": true,
// "result"} ({} when there is none).
void ApiResponseProcess(RequestContext& c, const APIHandler& handler);
// Skill routes: errors as 200 error envelope; an object result flattened
// with "success": true, any other result dropped.
void SkillAPIProcess(RequestContext& c, const APIHandler& handler);

using webservice::ErrorStatus;

// The error envelope: code and message of an APIError in the error's
// chain, else code "Error" and the error's text.
ApiResponse buildApiErrorResponse(const base::Error& err);
ApiResponse buildSkillErrorResponse(const base::Error& err);

}  // namespace halvorn::apis::webservice::core
