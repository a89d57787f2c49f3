/*
 * Runs a route's handler and turns its result or error into a JSON answer. A registered route
 * calls its processor with the handler; the three processors share process(), which runs the
 * handler and skips the answer when the context was aborted, and differ in the shape of the body
 * and the fallback status for errors. The answer is built while the handler's result is alive in
 * process(), so the callbacks may refer into it.
 */
#include "halvorn/apis/webservice/core/core.h"

#include <fmt/format.h>

#include "halvorn/apis/webservice/error/api_error.h"

namespace halvorn::apis::webservice::core {

namespace {

ApiResponse errorEnvelope(const base::Error& err) {
  ApiResponse r;
  if (const auto* api = err.As<error::APIError>()) {
    r.Code = api->Code;
    r.Message = api->Error();
  } else {
    r.Code = "Error";
    r.Message = err.message();
  }
  return r;
}

// Exceptions from the handler are left to the recovery middleware.
template <typename OnResult>
void process(RequestContext& c, const APIHandler& handler, OnResult&& write) {
  APIResult result = handler(c);
  // The handler (or a middleware) answered by itself and stopped the chain.
  if (c.IsAborted()) return;
  write(result);
}

}  // namespace

void to_json(base::OrderedJson& j, const ApiResponse& r) {
  j = base::OrderedJson::object();
  // Ordered JSON keeps insertion order, so these lines fix the key order; success is always
  // written, the others only when set.
  j["success"] = r.Success;
  if (!r.Code.empty()) j["code"] = r.Code;
  if (r.Result) j["result"] = *r.Result;
  if (!r.Message.empty()) j["message"] = r.Message;
  if (!r.Redirect.empty()) j["redirect"] = r.Redirect;
}

ApiResponse buildApiErrorResponse(const base::Error& err) {
  return errorEnvelope(err);
}

ApiResponse buildSkillErrorResponse(const base::Error& err) {
  return errorEnvelope(err);
}

void apiProcess(RequestContext& c, const APIHandler& handler) {
  process(c, handler, [&](const APIResult& result) {
    if (!result) {
      base::OrderedJson body = base::OrderedJson::object();
      body["success"] = false;
      body["message"] = result.error().message();
      c.JSON(ErrorStatus(c, result.error(), 400), body);
      return;
    }
    // No copy of the value on its way out.
    if (const APIValue& value = *result) {
      c.JSON(200, *value);
    } else {
      // A handler without a value answers with a JSON null, not an empty object.
      c.JSON(200, base::OrderedJson(nullptr));
    }
  });
}

void ApiResponseProcess(RequestContext& c, const APIHandler& handler) {
  process(c, handler, [&](const APIResult& result) {
    if (!result) {
      c.JSON(ErrorStatus(c, result.error(), 400),
             base::OrderedJson(buildApiErrorResponse(result.error())));
      return;
    }
    ApiResponse r;
    r.Success = true;
    const auto& value = result.value();
    r.Result =
        value && !value->is_null() ? *value : base::OrderedJson::object();
    c.JSON(200, base::OrderedJson(r));
  });
}

void SkillAPIProcess(RequestContext& c, const APIHandler& handler) {
  process(c, handler, [&](const APIResult& result) {
    if (!result) {
      c.JSON(ErrorStatus(c, result.error(), 200),
             base::OrderedJson(buildSkillErrorResponse(result.error())));
      return;
    }
    // One flat object with sorted keys; anything but an object is dropped.
    base::Json flat = base::Json::object();
    const auto& value = result.value();
    if (value && value->is_object()) flat = base::Json(*value);
    // Set after the copy, so it replaces a handler's own key: {"id": 1, "success": false} goes out
    // with success true.
    flat["success"] = true;
    c.JSON(200, flat);
  });
}

void AddRouterWithProcessor(RouterGroup& group, std::string_view verb,
                            std::string_view relative_path, APIHandler handler,
                            APIProcessor processor, BodyPlan body) {
  // Compared exactly, so "get" is rejected as well, when the route is registered and not on its
  // first request.
  if (verb != "GET" && verb != "PUT" && verb != "POST" && verb != "PATCH" &&
      verb != "DELETE") {
    Fatal("Invalid HTTP verb");
  }
  // Must come before the move below: an empty std::function throws when called.
  if (!processor) processor = apiProcess;
  group.Handle(
      verb, relative_path,
      [handler = std::move(handler), processor = std::move(processor)](
          RequestContext& c) { processor(c, handler); },
      body);
}

}  // namespace halvorn::apis::webservice::core
