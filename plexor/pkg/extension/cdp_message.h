// The wire of the relay: a client's CDP command, the extension's messages,
// the relay's CDP messages, and the member readers the decoders share.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace plexor::extension {

// The JSON type of the wire, as relay_types.h names it; this header stays
// free of Asio so that the wire builds on its own.
using OJson = nlohmann::ordered_json;

struct CDPCommand {
  std::optional<int64_t> id;
  std::string session_id;
  std::string method;
  OJson params;
};

// A client frame as a command; fails on a member of the wrong type, on text
// that is not JSON and on JSON nested deeper than the JSON entry accepts
// (base::JsonTooDeep tells that case apart).
base::Result<CDPCommand> DecodeCDPCommand(std::string_view text);

// A message from the extension: a reply to a numbered request (id not 0),
// or an event (id 0, `method` and `params`).
struct ExtensionResponse {
  int64_t id = 0;
  std::string method;
  OJson params;  // null when absent
  OJson result;  // null when absent
  bool has_result = false;
  std::string error;
};

// Decodes with the member types the protocol fixes: a message whose id is not
// an integer or whose error is not text does not decode.
base::Result<ExtensionResponse> DecodeExtensionResponse(std::string_view text);

// Encodes a CDP message with members in the order id, sessionId, method,
// params, result, error, each left out when empty.
std::string EncodeCDPResponse(const std::optional<int64_t>& id,
                              const std::string& session_id,
                              const std::string& method, const OJson* params,
                              const OJson* result, const std::string* error);

// Readers of members whose JSON type the protocol fixes. A null member reads
// as absent.
base::Result<std::optional<int64_t>> readIdMember(const OJson& v);
base::Status readTextMember(const OJson& v, std::string_view name,
                            std::string& out);

}  // namespace plexor::extension
