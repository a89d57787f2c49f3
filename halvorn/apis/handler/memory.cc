/*
 * Serves the memory routes for the signed-in cloud user. Both handlers resolve the user id first,
 * so without one the request fails before its body is read. The save body is then checked field by
 * field, and the memory service sees it only if it decodes and names a file.
 */
#include "halvorn/apis/handler/memory.h"

#include "base/json/json.h"
#include "halvorn/apis/service/memory/memory.h"
#include "halvorn/clients/cloudconsole/cloudconsole.h"

namespace halvorn::apis::handler {

namespace memory = apis::service::memory;

namespace {

// An absent or null key leaves `out` untouched, while a value of another type, such as {"content":
// 5}, fails with its type and the key in the message.
base::Status readText(const base::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return base::Failf("json: cannot unmarshal {} into field {} of type string",
                       it->type_name(), key);
  }
  out = it->get<std::string>();
  return {};
}

base::Result<memory::SaveMemoryRequest> bindSave(
    webservice::RequestContext& c) {
  TRY(auto body, c.ReadBody());
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return base::Fail("EOF");
  }
  TRY(auto j, base::ParseJson(body));
  if (!j.is_object()) return base::Fail("json: request body is not an object");
  memory::SaveMemoryRequest req;
  TRY_STATUS(readText(j, "fileName", req.FileName));
  TRY_STATUS(readText(j, "content", req.Content));
  TRY_STATUS(readText(j, "path", req.Path));
  return req;
}

}  // namespace

webservice::core::APIResult ListMemoryFileContent(
    webservice::RequestContext& c) {
  TRY(std::string user_id, clients::cloudconsole::GetCurrentUserID(c.Ctx()));
  TRY(auto result, memory::ListSelfMemoryFileContent(user_id));
  return base::OrderedJson{
      {"success", true}, {"code", 0}, {"result", memory::ToJson(result)}};
}

webservice::core::APIResult SaveMemoryFile(webservice::RequestContext& c) {
  TRY(std::string user_id, clients::cloudconsole::GetCurrentUserID(c.Ctx()));
  TRY(auto req, bindSave(c));
  // A missing, null or "" fileName ends here, as readText leaves the default empty string; a name
  // of blanks goes on.
  if (req.FileName.empty()) return std::nullopt;
  TRY_STATUS(memory::SaveMemoryFile(user_id, req));
  return base::OrderedJson{{"success", true}, {"code", 0}};
}

}  // namespace halvorn::apis::handler
