// Reading console answers: lenient about missing keys, strict about types.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"

namespace halvorn::clients::cloudconsole::internal {

// Missing or null keys leave `out` as it is; a value of another type throws
// nlohmann's type_error, which Decode turns into an error.
template <typename T>
void Field(const base::OrderedJson& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<T>();
}

void ExpectObject(const base::OrderedJson& j, std::string_view what);

// Parses `body` and reads it with `read(json, out)`; every failure is one
// error whose text names the cause (never the body).
// JSON parsing whose error text carries no bytes of the body (answers may
// hold tokens and credentials).
base::Result<base::OrderedJson> ParseQuiet(std::string_view body);

template <typename T, typename Read>
base::Result<T> Decode(std::string_view body, Read&& read) {
  auto j = ParseQuiet(body);
  if (!j) return base::Fail(std::move(j).error());
  T out{};
  try {
    if (!j->is_null()) read(*j, out);
  } catch (const std::exception& e) {
    return base::Fail(base::Error(e.what()));
  }
  return out;
}

// The code envelope's own fields.
struct Envelope {
  int64_t code = 0;
  std::string message;
};
void ReadEnvelope(const base::OrderedJson& j, Envelope& e);

// RFC 3339 date-time with optional fraction and a zone ("Z" or an offset).
base::Result<std::chrono::system_clock::time_point> ParseRFC3339(
    std::string_view text);
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

// At most 200 bytes of a trimmed body, "..." marking a cut.
std::string BodySnippet(std::string_view body);

// A failed proxy call: "proxy request failed: <cause>".
base::Error ProxyFailed(base::Error cause);

}  // namespace halvorn::clients::cloudconsole::internal
