#include "plexor/pkg/extension/cdp_message.h"

#include "base/json/json.h"

namespace plexor::extension {

namespace {
std::string dumpString(std::string_view s) {
  return OJson(s).dump(-1, ' ', false, OJson::error_handler_t::replace);
}
}  // namespace

base::Result<CDPCommand> DecodeCDPCommand(std::string_view text) {
  TRY(OJson j, base::ParseOrderedJson(text));
  CDPCommand c;
  if (j.is_null()) return c;
  if (!j.is_object()) return base::Fail("command is not a JSON object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    OJson& v = it.value();
    if (k == "id") {
      TRY(auto id, readIdMember(v));
      if (id) c.id = id;
    } else if (k == "sessionId") {
      TRY_STATUS(readTextMember(v, "sessionId", c.session_id));
    } else if (k == "method") {
      TRY_STATUS(readTextMember(v, "method", c.method));
    } else if (k == "params") {
      c.params = std::move(v);
    }
  }
  return c;
}

base::Result<ExtensionResponse> DecodeExtensionResponse(std::string_view text) {
  TRY(OJson j, base::ParseOrderedJson(text));
  ExtensionResponse r;
  if (j.is_null()) return r;
  if (!j.is_object()) return base::Fail("JSON value is not an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    OJson& v = it.value();
    if (k == "id") {
      TRY(auto id, readIdMember(v));
      if (id) r.id = *id;
    } else if (k == "method") {
      TRY_STATUS(readTextMember(v, "method", r.method));
    } else if (k == "error") {
      TRY_STATUS(readTextMember(v, "error", r.error));
    } else if (k == "params") {
      r.params = std::move(v);
    } else if (k == "result") {
      r.result = std::move(v);
      r.has_result = !r.result.is_null();
    }
  }
  return r;
}

std::string EncodeCDPResponse(const std::optional<int64_t>& id,
                              const std::string& session_id,
                              const std::string& method, const OJson* params,
                              const OJson* result, const std::string* error) {
  std::string out = "{";
  auto member = [&out](std::string_view key) {
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    out.append(key);
    out.append("\":");
  };
  if (id && *id != 0) {
    member("id");
    out += std::to_string(*id);
  }
  if (!session_id.empty()) {
    member("sessionId");
    out += dumpString(session_id);
  }
  if (!method.empty()) {
    member("method");
    out += dumpString(method);
  }
  if (params && !params->is_null()) {
    member("params");
    out += base::DumpJson(*params);
  }
  if (result && !result->is_null()) {
    member("result");
    out += base::DumpJson(*result);
  }
  if (error) {
    member("error");
    out += "{\"message\":" + dumpString(*error) + "}";
  }
  out.push_back('}');
  return out;
}

base::Result<std::optional<int64_t>> readIdMember(const OJson& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return base::Fail("id out of range");
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return base::Fail("id is not an integer");
}

base::Status readTextMember(const OJson& v, std::string_view name,
                            std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::Failf("{} is not text", name);
  out = v.get<std::string>();
  return {};
}

}  // namespace plexor::extension
