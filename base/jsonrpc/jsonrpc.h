// JSON-RPC 2.0 messages, one object per line (see base/net/line_conn.h for
// the lines). Which members a program reads, how it matches their names and
// what it answers stay with the program; this layer writes the envelopes and
// keeps an id as raw JSON text, so that an answer echoes it exactly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base::jsonrpc {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

inline constexpr std::string_view kNullId = "null";

// The raw text of the top-level member `name` of `object_text`, with the
// white space between tokens removed; the last one when the name repeats (as
// decoders keep the last). nullopt when there is no such member or the text
// is not an object. Call it on text that base::ParseJson has accepted.
// `fold_case` matches the name without regard to ASCII case.
std::optional<std::string> RawMember(std::string_view object_text,
                                     std::string_view name,
                                     bool fold_case = false);

// {"jsonrpc":"2.0","method":M,"params":P,"id":I}; "params" is left out when
// `raw_params` is empty, "id" when `raw_id` is (a notification).
std::string EncodeRequest(std::string_view method, std::string_view raw_params,
                          std::string_view raw_id);

// {"jsonrpc":"2.0","result":R,"id":I}
std::string EncodeResult(std::string_view raw_result, std::string_view raw_id);

// {"jsonrpc":"2.0","error":E,"id":I}
std::string EncodeError(std::string_view raw_error, std::string_view raw_id);

// {"code":C,"message":M,"data":D}; "data" is left out when `raw_data` is
// empty.
std::string ErrorObject(int code, std::string_view message,
                        std::string_view raw_data = {});

}  // namespace base::jsonrpc
