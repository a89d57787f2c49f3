// The wire of the relay: a client's CDP command, the relay's CDP messages,
// and the member readers that the command and extension decoders share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "plexor/pkg/extension/relay_types.h"

namespace plexor::extension {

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
