// Route handlers that return a result instead of writing a response, and
// the processors that turn (result, error) into JSON.
//
// A handler returns any JSON-convertible value (records with to_json
// convert implicitly), std::nullopt for "no result", or an error:
//
//   core::APIResult GetThing(webservice::RequestContext& c) {
//     TRY(auto thing, LoadThing(c.Ctx(), c.Param("id")));
//     return thing;  // a record with to_json
//   }
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"
#include "halvorn/apis/webservice/engine.h"
#include "halvorn/apis/webservice/request_context.h"

namespace halvorn::apis::webservice::core {

// Records with to_json (NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE) convert
// implicitly; objects come out with their keys in sorted order.
using APIResult = base::Result<std::optional<base::Json>>;
using APIHandler = std::function<APIResult(RequestContext& c)>;
using APIProcessor =
    std::function<void(RequestContext& c, const APIHandler& handler)>;

// The JSON envelope: {success, code?, result?, message?, redirect?}.
struct ApiResponse {
  bool Success = false;
  std::string Code;
  std::optional<base::Json> Result;
  std::string Message;
  std::string Redirect;
};
void to_json(base::OrderedJson& j, const ApiResponse& r);

// Registers one route whose handler runs `processor` (apiProcess when
// null) with `handler`. The verb must be GET, PUT, POST, PATCH or DELETE;
// anything else ends the program with "Invalid HTTP verb".
void AddRouterWithProcessor(RouterGroup& group, std::string_view verb,
                            std::string_view relative_path, APIHandler handler,
                            APIProcessor processor = nullptr);

// Plain: errors as 400 {"success": false, "message"}; results as they are.
void apiProcess(RequestContext& c, const APIHandler& handler);
// Envelope: errors as 400 error envelope; results as {"success": true,
// "result"} ({} when there is none).
void ApiResponseProcess(RequestContext& c, const APIHandler& handler);
// Skill routes: errors as 200 error envelope; an object result flattened
// with "success": true, any other result dropped.
void SkillAPIProcess(RequestContext& c, const APIHandler& handler);

// The error envelope: code and message of an APIError in the error's
// chain, else code "Error" and the error's text.
ApiResponse buildApiErrorResponse(const base::Error& err);
ApiResponse buildSkillErrorResponse(const base::Error& err);

}  // namespace halvorn::apis::webservice::core
