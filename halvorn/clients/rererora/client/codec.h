// How request bodies are encoded and reply bodies decoded: records of the
// agent wire model through its own reader and writer, nlohmann values as
// they are, pre-encoded text unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "halvorn/clients/rererora/model/wire.h"

namespace halvorn::clients::rererora::client {

// No request body at all (not even "null").
struct NoBody {};
// No result target: the reply body is not looked at.
struct NoResult {};
// JSON text that is sent unchanged.
struct JsonText {
  std::string text;
};

template <typename T>
inline constexpr bool kIsNlohmann =
    std::is_same_v<T, base::Json> || std::is_same_v<T, base::OrderedJson>;

template <typename B>
base::Result<std::optional<std::string>> EncodeBody(const B& body) {
  if constexpr (std::is_same_v<B, NoBody>) {
    return std::optional<std::string>();
  } else if constexpr (std::is_same_v<B, JsonText>) {
    return std::optional<std::string>(body.text);
  } else if constexpr (kIsNlohmann<B>) {
    return std::optional<std::string>(base::DumpJson(body));
  } else {
    TRY(std::string text, model::Encode(body));
    return std::optional<std::string>(std::move(text));
  }
}

template <typename T>
base::Status DecodeResult(std::string_view text, T& out) {
  if constexpr (kIsNlohmann<T>) {
    if (base::TrimSpace(text).empty()) {
      return base::Fail("unexpected end of JSON input",
                        &base::kInvalidArgument);
    }
    if constexpr (std::is_same_v<T, base::Json>) {
      TRY(out, base::ParseJson(text));
    } else {
      TRY(out, base::ParseOrderedJson(text));
    }
    return {};
  } else {
    return model::DecodeInto(text, out);
  }
}

}  // namespace halvorn::clients::rererora::client
