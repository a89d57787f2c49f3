/*
 * Converts skill records to and from ordered JSON and fills a security record from a task row.
 * Encoding goes through the to_json overloads, which the JSON library finds by argument type, so a
 * listed item pulls in its nested security state and group members by plain assignment. Decoding
 * goes through the FromJson functions: each checks the shape of the value, starts from a default
 * record and lets the Read overloads overwrite the fields that are present. Keys left out on
 * writing decode to the same defaults, which is what makes a round trip stable.
 */
#include "halvorn/mods/skill/types/types.h"

#include "halvorn/mods/skill/types/sectask.h"

namespace halvorn::mods::skill::types {

using base::OrderedJson;

namespace {

// Takes the offending value for its JSON type name and tags the error with kInvalidArgument.
// {"name":1} gives "json: cannot unmarshal number into field name of type string".
base::Error TypeError(const OrderedJson& v, std::string_view key,
                      std::string_view want) {
  return base::Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}",
                  v.type_name(), key, want),
      &base::kInvalidArgument);
}

// Absent and null members leave the target unchanged.
const OrderedJson* Member(const OrderedJson& j, std::string_view key) {
  // The returned pointer refers into j, so it must not outlive j or any change to it.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// Writes out only after the type check, so on an error or a missing key the caller's default
// stands.
base::Status Read(const OrderedJson& j, std::string_view key,
                  std::string& out) {
  const OrderedJson* v = Member(j, key);
  if (!v) return {};
  if (!v->is_string()) return base::Fail(TypeError(*v, key, "string"));
  out = v->get<std::string>();
  return {};
}

base::Status Read(const OrderedJson& j, std::string_view key, bool& out) {
  const OrderedJson* v = Member(j, key);
  if (!v) return {};
  if (!v->is_boolean()) return base::Fail(TypeError(*v, key, "bool"));
  out = v->get<bool>();
  return {};
}

base::Status Read(const OrderedJson& j, std::string_view key, int64_t& out) {
  const OrderedJson* v = Member(j, key);
  if (!v) return {};
  // The library counts unsigned values as integers too, so this branch is narrowed to the signed
  // ones. Parsed text stores -1 as signed and 3 as unsigned, hence the second branch for ordinary
  // non-negative numbers.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  // The bound is tested before the cast: 9223372036854775807 is accepted and 9223372036854775808
  // is refused instead of wrapping to a negative. A fraction such as 1.5 matches neither branch
  // and also fails.
  if (v->is_number_unsigned() &&
      v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  return base::Fail(TypeError(*v, key, "int64"));
}

base::Status Read(const OrderedJson& j, std::string_view key,
                  std::vector<std::string>& out) {
  const OrderedJson* v = Member(j, key);
  if (!v) return {};
  if (!v->is_array()) return base::Fail(TypeError(*v, key, "[]string"));
  // The list is replaced, not appended to. Cleared only once the value is known to be an array.
  out.clear();
  for (const auto& e : *v) {
    // A null element is an error here, although a null member is not. Elements read before the bad
    // one are already in out, so callers must drop the record on failure.
    if (!e.is_string()) return base::Fail(TypeError(e, key, "string"));
    out.push_back(e.get<std::string>());
  }
  return {};
}

base::Status RequireObject(const OrderedJson& j, std::string_view what) {
  // Null passes as well as an object, so each decoder follows this call with its own null test and
  // returns a default record. An array or a scalar is refused.
  if (j.is_object() || j.is_null()) return {};
  return base::Failf("json: cannot unmarshal {} into {}", j.type_name(), what);
}

// A key is added at the moment of the call and the object keeps insertion order, so the order of
// calls in the encoders is the order of the output.
void PutIf(OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutIf(OrderedJson& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

}  // namespace

// Needs the full definition of SecTask, which the header only forward declares; that is why
// sectask.h is included here.
SecurityInfo SecurityInfoFromTask(const SecTask& task) {
  SecurityInfo s;
  s.TaskID = task.TaskID;
  s.Status = task.Status;
  s.Confidence = task.Confidence;
  s.Describe = task.Describe;
  s.Decision = task.Decision;
  s.RetryCount = task.RetryCount;
  s.MaxRetry = task.MaxRetry;
  s.LastError = task.LastError;
  s.UpdatedAt = task.UpdatedAt;
  return s;
}

void to_json(OrderedJson& j, const SecurityInfo& v) {
  j = OrderedJson::object();
  PutIf(j, "taskId", v.TaskID);
  // Status and decision are written even when empty, so a reader can count on both keys.
  j["status"] = v.Status;
  PutIf(j, "confidence", v.Confidence);
  PutIf(j, "describe", v.Describe);
  j["decision"] = v.Decision;
  PutIf(j, "retryCount", v.RetryCount);
  PutIf(j, "maxRetry", v.MaxRetry);
  PutIf(j, "lastError", v.LastError);
  PutIf(j, "updatedAt", v.UpdatedAt);
  // Presence decides, not content: a Detail holding JSON null is written as "detail":null, and the
  // decoder then reads it back as absent.
  if (v.Detail) j["detail"] = *v.Detail;
  if (v.IsLegacyPassed) j["isLegacyPassed"] = true;
}

// Leaves out SkillPath, so a decoded member has that field empty.
void to_json(OrderedJson& j, const EmbeddedSkill& v) {
  j = OrderedJson::object();
  j["name"] = v.Name;
  j["displayName"] = v.DisplayName;
  j["remark"] = v.Remark;
  j["description"] = v.Description;
  if (!v.Files.empty()) j["files"] = v.Files;
}

void to_json(OrderedJson& j, const Item& v) {
  j = OrderedJson::object();
  j["name"] = v.Name;
  PutIf(j, "description", v.Description);
  j["path"] = v.Path;
  j["scope"] = v.Scope;
  PutIf(j, "trigger", v.Trigger);
  j["source"] = v.Source;
  j["enabled"] = v.Enabled;
  j["varnelInternalOnly"] = v.VarnelInternalOnly;
  j["version"] = v.Version;
  PutIf(j, "latestVersion", v.LatestVersion);
  // Written without a test, so unset labels appear as "labels":null, while a null authorInfo below
  // drops its key.
  j["labels"] = v.Labels;
  if (!v.AuthorInfo.is_null()) j["authorInfo"] = v.AuthorInfo;
  j["displayName"] = v.DisplayName;
  j["icon"] = v.Icon;
  j["remark"] = v.Remark;
  PutIf(j, "stovikZipURL", v.StovikZipURL);
  PutIf(j, "skillCode", v.SkillCode);
  j["installStatus"] = v.InstallStatus;
  // The assignment runs the SecurityInfo encoder. An engaged but default record still gives an
  // object with status and decision.
  if (v.Security) j["security"] = *v.Security;
  PutIf(j, "contentSha256", v.ContentSha256);
  PutIf(j, "groupName", v.GroupName);
  PutIf(j, "groupVersion", v.GroupVersion);
  j["isCombinationSkill"] = v.IsCombinationSkill;
  if (!v.EmbeddedSkills.empty()) j["embeddedSkills"] = v.EmbeddedSkills;
}

void to_json(OrderedJson& j, const Metadata& v) {
  j = OrderedJson::object();
  PutIf(j, "version", v.Version);
  if (v.VarnelInternalOnly) j["varnelInternalOnly"] = true;
  PutIf(j, "contentSha256", v.ContentSha256);
  PutIf(j, "groupName", v.GroupName);
  PutIf(j, "groupVersion", v.GroupVersion);
}

// Stops at the first field of the wrong type and returns that error, so no half-filled record
// reaches the caller.
base::Result<SecurityInfo> SecurityInfoFromJson(const OrderedJson& j) {
  TRY_STATUS(RequireObject(j, "SecurityInfo"));
  SecurityInfo v;
  if (j.is_null()) return v;
  TRY_STATUS(Read(j, "taskId", v.TaskID));
  TRY_STATUS(Read(j, "status", v.Status));
  TRY_STATUS(Read(j, "confidence", v.Confidence));
  TRY_STATUS(Read(j, "describe", v.Describe));
  TRY_STATUS(Read(j, "decision", v.Decision));
  TRY_STATUS(Read(j, "retryCount", v.RetryCount));
  TRY_STATUS(Read(j, "maxRetry", v.MaxRetry));
  TRY_STATUS(Read(j, "lastError", v.LastError));
  TRY_STATUS(Read(j, "updatedAt", v.UpdatedAt));
  // Kept as raw JSON of whatever type; null counts as absent and leaves the optional empty.
  if (const OrderedJson* d = Member(j, "detail")) v.Detail = *d;
  TRY_STATUS(Read(j, "isLegacyPassed", v.IsLegacyPassed));
  return v;
}

base::Result<EmbeddedSkill> EmbeddedSkillFromJson(const OrderedJson& j) {
  TRY_STATUS(RequireObject(j, "EmbeddedSkill"));
  EmbeddedSkill v;
  if (j.is_null()) return v;
  TRY_STATUS(Read(j, "name", v.Name));
  TRY_STATUS(Read(j, "displayName", v.DisplayName));
  TRY_STATUS(Read(j, "remark", v.Remark));
  TRY_STATUS(Read(j, "description", v.Description));
  TRY_STATUS(Read(j, "files", v.Files));
  return v;
}

// Nested records are decoded by their own functions, and an error in one of them fails the whole
// item.
base::Result<Item> ItemFromJson(const OrderedJson& j) {
  TRY_STATUS(RequireObject(j, "Item"));
  Item v;
  if (j.is_null()) return v;
  TRY_STATUS(Read(j, "name", v.Name));
  TRY_STATUS(Read(j, "description", v.Description));
  TRY_STATUS(Read(j, "path", v.Path));
  TRY_STATUS(Read(j, "scope", v.Scope));
  TRY_STATUS(Read(j, "trigger", v.Trigger));
  TRY_STATUS(Read(j, "source", v.Source));
  TRY_STATUS(Read(j, "enabled", v.Enabled));
  TRY_STATUS(Read(j, "varnelInternalOnly", v.VarnelInternalOnly));
  TRY_STATUS(Read(j, "version", v.Version));
  TRY_STATUS(Read(j, "latestVersion", v.LatestVersion));
  // Uses find and not Member because both fields hold raw JSON: there is no type to check, and
  // null is a value they can carry.
  if (auto it = j.find("labels"); it != j.end()) v.Labels = *it;
  if (auto it = j.find("authorInfo"); it != j.end()) v.AuthorInfo = *it;
  TRY_STATUS(Read(j, "displayName", v.DisplayName));
  TRY_STATUS(Read(j, "icon", v.Icon));
  TRY_STATUS(Read(j, "remark", v.Remark));
  TRY_STATUS(Read(j, "stovikZipURL", v.StovikZipURL));
  TRY_STATUS(Read(j, "skillCode", v.SkillCode));
  TRY_STATUS(Read(j, "installStatus", v.InstallStatus));
  // A null or missing "security" leaves the optional empty, while {} engages it with default
  // fields.
  if (const OrderedJson* s = Member(j, "security")) {
    TRY(SecurityInfo sec, SecurityInfoFromJson(*s));
    v.Security = std::move(sec);
  }
  TRY_STATUS(Read(j, "contentSha256", v.ContentSha256));
  TRY_STATUS(Read(j, "groupName", v.GroupName));
  TRY_STATUS(Read(j, "groupVersion", v.GroupVersion));
  TRY_STATUS(Read(j, "isCombinationSkill", v.IsCombinationSkill));
  if (const OrderedJson* list = Member(j, "embeddedSkills")) {
    if (!list->is_array()) {
      return base::Fail(TypeError(*list, "embeddedSkills", "[]EmbeddedSkill"));
    }
    for (const auto& e : *list) {
      // A null element passes the object check and adds a default member, so the list keeps the
      // length of the array.
      TRY(EmbeddedSkill es, EmbeddedSkillFromJson(e));
      v.EmbeddedSkills.push_back(std::move(es));
    }
  }
  return v;
}

base::Result<Metadata> MetadataFromJson(const OrderedJson& j) {
  TRY_STATUS(RequireObject(j, "Metadata"));
  Metadata v;
  if (j.is_null()) return v;
  TRY_STATUS(Read(j, "version", v.Version));
  TRY_STATUS(Read(j, "varnelInternalOnly", v.VarnelInternalOnly));
  TRY_STATUS(Read(j, "contentSha256", v.ContentSha256));
  TRY_STATUS(Read(j, "groupName", v.GroupName));
  TRY_STATUS(Read(j, "groupVersion", v.GroupVersion));
  return v;
}

}  // namespace halvorn::mods::skill::types
