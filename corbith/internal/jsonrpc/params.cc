/*
 * Turns the members of a request's params into typed values, and packs VM and snapshot records
 * into JSON for the answers. Readers look a key up with Find, then narrow it with Text or Number,
 * whose empty result covers both a missing member and one of the wrong type. parseString, parseID
 * and checkID report errors; the other readers skip what does not fit or fall back to a default.
 * Nothing is kept between calls.
 */
#include "corbith/internal/jsonrpc/params.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "corbith/internal/types/errors.h"

namespace corbith::internal::jsonrpc {

using types::NewInvalidConfigError;

namespace {

// The result points into params, so it lasts only while that object is left unchanged. A member
// that is present but null gives a non-null pointer, so parseString reports it as not a string and
// not as missing.
const base::OrderedJson* Find(const Params* params, const char* key) {
  if (params == nullptr || !params->is_object()) return nullptr;
  auto it = params->find(key);
  return it == params->end() ? nullptr : &*it;
}

const std::string* Text(const base::OrderedJson* v) {
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>()
                                        : nullptr;
}

int64_t Truncate(double f) {
  // JSON numbers are read as reals and truncated toward zero; values beyond
  // the integer range saturate instead of wrapping.
  double t = std::trunc(f);
  // As a double the literal rounds to 2^63, so the test also catches 2^63 itself, which the cast
  // below could not hold.
  if (t >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(t);
}

std::optional<double> Number(const base::OrderedJson* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

bool IDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

base::Result<std::string> parseString(const Params* params, const char* key) {
  // Null params get a message without the key; params of another non-object kind pass on to Find
  // and are reported as missing the key.
  if (params == nullptr || params->is_null()) {
    return base::Fail(NewInvalidConfigError("Missing required parameters"));
  }
  const base::OrderedJson* v = Find(params, key);
  if (v == nullptr) {
    return base::Fail(NewInvalidConfigError(
        std::string("Missing required parameter: ") + key));
  }
  const std::string* s = Text(v);
  if (s == nullptr) {
    return base::Fail(NewInvalidConfigError(
        fmt::format("Parameter {} must be a string", key)));
  }
  if (s->size() > kMaxStringParam) {
    return base::Fail(NewInvalidConfigError(
        fmt::format("Parameter {} exceeds maximum length of {} bytes", key,
                    kMaxStringParam)));
  }
  return *s;
}

std::optional<std::string> parseOptionalString(const Params* params,
                                               const char* key) {
  if (const std::string* s = Text(Find(params, key))) return *s;
  return std::nullopt;
}

base::Status checkID(const char* key, const std::string& value) {
  // The empty test comes first, so value[0] is read only when there is one. A length of 63 is the
  // leading character plus the 62 of the pattern.
  bool ok = !value.empty() && value.size() <= 63 && value[0] != '_' &&
            value[0] != '-';
  for (char c : value) ok = ok && IDChar(c);
  if (ok) return base::Ok();
  return base::Fail(NewInvalidConfigError(fmt::format(
      "Parameter {} must match ^[a-zA-Z0-9][a-zA-Z0-9_-]{{0,62}}$", key)));
}

base::Result<std::string> parseID(const Params* params, const char* key) {
  TRY(std::string id, parseString(params, key));
  TRY_STATUS(checkID(key, id));
  return id;
}

types::VMResourceConfig parseVMConfig(const Params* params) {
  types::VMResourceConfig c{2, 1ull << 30, 10ull << 30, 30000, ""};
  // Zero and negative numbers replace the default here and for executionTimeout, whereas the two
  // sizes below keep their default unless the number is above zero.
  if (auto n = Number(Find(params, "cpuCount"))) c.CPUCount = Truncate(*n);
  if (auto n = Number(Find(params, "memorySize")); n && *n > 0) {
    // The literal rounds to 2^64, the first value a uint64_t cannot hold, so larger requests
    // saturate before the cast.
    c.MemorySize = *n >= 18446744073709551615.0
                       ? std::numeric_limits<uint64_t>::max()
                       : uint64_t(*n);
  }
  if (auto n = Number(Find(params, "diskSize")); n && *n > 0) {
    c.DiskSize = *n >= 18446744073709551615.0
                     ? std::numeric_limits<uint64_t>::max()
                     : uint64_t(*n);
  }
  if (auto n = Number(Find(params, "executionTimeout"))) {
    c.ExecutionTimeout = Truncate(*n);
  }
  if (const std::string* s = Text(Find(params, "name"))) c.Name = *s;
  return c;
}

std::optional<types::VMPortRange> parsePortRange(const Params* params) {
  const base::OrderedJson* range = Find(params, "allowedPortRange");
  if (range == nullptr || !range->is_object()) return std::nullopt;
  auto min = Number(Find(range, "min"));
  auto max = Number(Find(range, "max"));
  if (!min || !max) return std::nullopt;
  // Truncated to an integer of which the low 16 bits are kept.
  auto lo = uint16_t(uint64_t(Truncate(*min)) & 0xFFFF);
  auto hi = uint16_t(uint64_t(Truncate(*max)) & 0xFFFF);
  // The order is tested on the wrapped values: min 100 with max 65536 gives hi 0 and so no range,
  // while 8000.9 to 9000 gives 8000 to 9000. Equal ends make a range of one port.
  if (hi < lo) return std::nullopt;
  return types::VMPortRange{lo, hi};
}

std::vector<types::MountPathItem> parseMountPathItems(const Params* params,
                                                      const char* key) {
  std::vector<types::MountPathItem> items;
  const base::OrderedJson* list = Find(params, key);
  if (list == nullptr || !list->is_array()) return items;
  for (const auto& el : *list) {
    if (el.is_string()) {
      items.push_back({el.get<std::string>(), "rw", ""});
      continue;
    }
    if (!el.is_object()) continue;
    const std::string* path = Text(Find(&el, "path"));
    if (path == nullptr || path->empty()) continue;
    types::MountPathItem item{*path, "rw", ""};
    if (const std::string* perm = Text(Find(&el, "perm"));
        perm && !perm->empty()) {
      item.Perm = *perm;
    }
    const std::string* share = Text(Find(&el, "sharePath"));
    // A non-empty sharePath wins; share_path is read only when the first is missing, empty or not
    // a text.
    if (share == nullptr || share->empty())
      share = Text(Find(&el, "share_path"));
    if (share != nullptr && !share->empty()) item.SharePath = *share;
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<std::string> parseStringList(const Params* params,
                                         const char* key) {
  std::vector<std::string> out;
  const base::OrderedJson* list = Find(params, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& el : *list) {
    // Skipped elements leave no gap: ["a", 1, "b"] gives "a", "b", so positions may differ from
    // the request's.
    if (el.is_string()) out.push_back(el.get<std::string>());
  }
  return out;
}

std::optional<int64_t> parseInteger(const Params* params, const char* key) {
  if (auto n = Number(Find(params, key))) return Truncate(*n);
  return std::nullopt;
}

base::Json makeVMInfoDict(const types::VMInstanceInfo& info) {
  // Made an array up front, so a VM without mounts answers with an empty list and not null.
  base::Json mounts = base::Json::array();
  for (const auto& m : info.Mounts) {
    mounts.push_back({{"hostPath", m.HostPath},
                      {"guestPath", m.GuestPath},
                      {"readOnly", m.ReadOnly}});
  }
  base::Json d = {
      {"id", info.ID},
      {"state", info.State},
      {"createdAt", base::FormatRFC3339(info.CreatedAt)},
      {"config",
       {{"cpuCount", info.Config.CPUCount},
        {"memorySize", info.Config.MemorySize},
        {"diskSize", info.Config.DiskSize},
        {"executionTimeout", info.Config.ExecutionTimeout},
        {"name", info.Config.Name}}},
      {"mounts", std::move(mounts)},
  };
  // The top-level name is left out when empty, while config.name above is present even then.
  if (!info.Name.empty()) d["name"] = info.Name;
  return d;
}

base::Json makeSnapshotDict(const types::VMSnapshot& snap) {
  return {{"id", snap.ID},
          {"name", snap.Name},
          {"createdAt", base::FormatRFC3339(snap.CreatedAt)},
          {"description", snap.Description}};
}

}  // namespace corbith::internal::jsonrpc
