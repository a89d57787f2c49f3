// Readers of a pipe request's "params" object and builders of the result
// objects. A params pointer is null when the request had none (or null).
// Faults are invalid-configuration errors (code -32602).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "corbith/internal/types/records.h"

namespace corbith::internal::jsonrpc {

using Params = base::OrderedJson;

inline constexpr size_t kMaxStringParam = 65536;

// A required text of at most 64 KiB.
base::Result<std::string> parseString(const Params* params, const char* key);
// A text, or nothing when absent, null or not a text.
std::optional<std::string> parseOptionalString(const Params* params,
                                               const char* key);
// A required id that later names folders, compute systems or pipes: one to
// 63 letters, digits, "_" or "-", beginning with a letter or digit.
base::Result<std::string> parseID(const Params* params, const char* key);
// Checks a text already read against the id rule.
base::Status checkID(const char* key, const std::string& value);

// The resource settings with their defaults (2 processors, 1 GiB, 10 GiB,
// 30000 ms, no name).
types::VMResourceConfig parseVMConfig(const Params* params);
// "allowedPortRange" {min, max}; nothing when absent, malformed or reversed.
std::optional<types::VMPortRange> parsePortRange(const Params* params);
// A list of texts and {path, perm, sharePath|share_path} objects.
std::vector<types::MountPathItem> parseMountPathItems(const Params* params,
                                                      const char* key);
// The text elements of a list, in order; nothing else.
std::vector<std::string> parseStringList(const Params* params, const char* key);
// A JSON number truncated toward zero, saturating at the int64 range.
std::optional<int64_t> parseInteger(const Params* params, const char* key);

base::Json makeVMInfoDict(const types::VMInstanceInfo& info);
base::Json makeSnapshotDict(const types::VMSnapshot& snap);

}  // namespace corbith::internal::jsonrpc
