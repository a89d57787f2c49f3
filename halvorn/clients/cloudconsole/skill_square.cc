/*
 * Lists skills and reads their details, files, labels and artifacts from the console, and adds to
 * them what is known about the skills installed locally. ListSkills and GetSkillDetail decode into
 * typed structs and compute the install status; the other three calls return the parsed JSON as it
 * came, by way of GetAny. An unfiltered ListSkills also replaces a process-wide cache keyed by
 * skill name, which the GetCached functions copy from. Readers throw on a wrong type, inside the
 * callback given to internal::Decode. The cache and the test probe each have their own mutex, and
 * the two are never held together.
 */
#include "halvorn/clients/cloudconsole/skill_square.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "base/strings.h"
#include "base/url.h"
#include "halvorn/clients/cloudconsole/codec.h"
#include "halvorn/clients/cloudconsole/paths.h"
#include "halvorn/clients/proxy/proxy.h"
#include "halvorn/infra/marrowin/marrowin.h"

namespace halvorn::clients::cloudconsole {

using internal::Field;

namespace {

std::shared_mutex g_cache_mu;
// Keyed by SkillName, not by the display name. It is replaced as a whole, so a reader sees either
// the old list or the new one, never a mix.
std::map<std::string, CachedSkillSquareInfo> g_cache;

std::mutex g_probe_mu;
// When set, it takes the place of the marrowin lookup in IsInternalUser.
std::function<bool(const base::Context&)> g_probe;

// Appends to `out`. A missing or null list adds nothing, while any other non-array type throws.
void ReadLabels(const base::OrderedJson& j, std::vector<Label>& out) {
  auto it = j.find("labels");
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) throw std::runtime_error("labels is not a list");
  for (const auto& e : *it) {
    Label l;
    // A null element still yields an empty label, so the output has as many entries as the input.
    if (!e.is_null()) {
      internal::ExpectObject(e, "label");
      Field(e, "labelCode", l.LabelCode);
      Field(e, "labelName", l.LabelName);
    }
    out.push_back(std::move(l));
  }
}

// Missing or null author info leaves `a` untouched; a value of another type goes to ExpectObject.
void ReadAuthor(const base::OrderedJson& j, AuthorInfo& a) {
  auto it = j.find("authorInfo");
  if (it == j.end() || it->is_null()) return;
  internal::ExpectObject(*it, "author info");
  Field(*it, "authorId", a.AuthorId);
  Field(*it, "authorName", a.AuthorName);
}

// Returns a reference to its argument, valid only as long as the parsed document. Both callers
// assign from it at once.
const base::OrderedJson& RawJson(const base::OrderedJson& j) { return j; }

// Follows the same rules as ReadLabels: no list adds nothing, a wrong type throws, and a null
// element becomes an empty skill.
void ReadEmbedded(const base::OrderedJson& j, std::vector<EmbeddedSkill>& out) {
  auto it = j.find("embeddedSkills");
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) throw std::runtime_error("embeddedSkills is not a list");
  for (const auto& e : *it) {
    EmbeddedSkill s;
    if (!e.is_null()) {
      internal::ExpectObject(e, "embedded skill");
      Field(e, "code", s.Code);
      Field(e, "name", s.Name);
      Field(e, "skillName", s.SkillName);
      Field(e, "remark", s.Remark);
      Field(e, "description", s.Description);
      Field(e, "zipStovikUrl", s.ZipStovikUrl);
      // The file tree is carried over as JSON without any check of its shape.
      if (auto f = e.find("fileTree"); f != e.end()) s.FileTree = RawJson(*f);
    }
    out.push_back(std::move(s));
  }
}

// Fills `s` from one list entry. The caller has to filter out null entries first, since the entry
// must be an object. A field added here also needs its line in ToJson below, or it is lost when
// the list is written out again.
void ReadSkillItem(const base::OrderedJson& j, SkillItem& s) {
  internal::ExpectObject(j, "skill");
  ReadAuthor(j, s.Author);
  Field(j, "builtin", s.Builtin);
  Field(j, "stovikZipURL", s.StovikZipURL);
  Field(j, "certificationType", s.CertificationType);
  Field(j, "code", s.Code);
  Field(j, "connectorCode", s.ConnectorCode);
  Field(j, "createTime", s.CreateTime);
  Field(j, "description", s.Description);
  Field(j, "icon", s.Icon);
  Field(j, "internalOnly", s.InternalOnly);
  ReadLabels(j, s.Labels);
  Field(j, "name", s.Name);
  Field(j, "remark", s.Remark);
  Field(j, "skillName", s.SkillName);
  Field(j, "serverProtocol", s.ServerProtocol);
  Field(j, "status", s.Status);
  Field(j, "updateTime", s.UpdateTime);
  Field(j, "usedCount", s.UsedCount);
  Field(j, "version", s.Version);
  Field(j, "builtinInitStatus", s.BuiltinInitStatus);
  Field(j, "isCombinationSkill", s.IsCombinationSkill);
  ReadEmbedded(j, s.EmbeddedSkills);
  // What the console sends here lasts only until ListSkills overwrites it with the status worked
  // out from the local skills.
  Field(j, "installStatus", s.InstallStatus);
  // The console's value survives only for skills with no local entry; ListSkills replaces it for
  // the others.
  Field(j, "enabled", s.Enabled);
}

// The counterpart of ReadSkillItem for a single skill. It reads a change log and a file tree as
// well, has no enabled flag or connector code, and takes the archive URL from "zipStovikUrl",
// where list entries use "stovikZipURL".
void ReadSkillDetail(const base::OrderedJson& j, SkillDetail& s) {
  internal::ExpectObject(j, "skill detail");
  ReadAuthor(j, s.Author);
  Field(j, "builtin", s.Builtin);
  Field(j, "certificationType", s.CertificationType);
  Field(j, "changeLog", s.ChangeLog);
  Field(j, "code", s.Code);
  Field(j, "createTime", s.CreateTime);
  Field(j, "description", s.Description);
  if (auto f = j.find("fileTree"); f != j.end()) s.FileTree = RawJson(*f);
  Field(j, "icon", s.Icon);
  Field(j, "internalOnly", s.InternalOnly);
  ReadLabels(j, s.Labels);
  Field(j, "name", s.Name);
  Field(j, "remark", s.Remark);
  Field(j, "serverProtocol", s.ServerProtocol);
  Field(j, "skillName", s.SkillName);
  Field(j, "status", s.Status);
  Field(j, "updateTime", s.UpdateTime);
  Field(j, "usedCount", s.UsedCount);
  Field(j, "version", s.Version);
  Field(j, "zipStovikUrl", s.ZipStovikUrl);
  Field(j, "isCombinationSkill", s.IsCombinationSkill);
  ReadEmbedded(j, s.EmbeddedSkills);
  Field(j, "builtinInitStatus", s.BuiltinInitStatus);
  Field(j, "installStatus", s.InstallStatus);
}

base::OrderedJson LabelsJson(const std::vector<Label>& labels) {
  // Starts as an explicit array so that an empty list is written as [] and not as null.
  base::OrderedJson a = base::OrderedJson::array();
  for (const auto& l : labels) {
    a.push_back({{"labelCode", l.LabelCode}, {"labelName", l.LabelName}});
  }
  return a;
}

base::OrderedJson AuthorJson(const AuthorInfo& a) {
  return {{"authorId", a.AuthorId}, {"authorName", a.AuthorName}};
}

base::OrderedJson EmbeddedJson(const std::vector<EmbeddedSkill>& list) {
  base::OrderedJson a = base::OrderedJson::array();
  for (const auto& e : list) {
    a.push_back({{"code", e.Code},
                 {"name", e.Name},
                 {"skillName", e.SkillName},
                 {"remark", e.Remark},
                 {"description", e.Description},
                 {"zipStovikUrl", e.ZipStovikUrl},
                 {"fileTree", e.FileTree}});
  }
  return a;
}

// The path with "?key=value" when the value is not empty.
std::string WithQuery(const std::string& path, std::string_view key,
                      std::string_view value) {
  if (value.empty()) return path;
  return fmt::format("{}?{}={}", path, key, base::QueryEscape(value));
}

// Turns a dotted version into numbers after trimming blanks and a leading v: "v1.10.0" gives {1,
// 10, 0}. Nothing is returned for empty text, an empty part as in "1..2", or a part with anything
// but digits, so "1.2.0-beta" has no readable version.
std::optional<std::vector<int64_t>> ReadVersion(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.empty()) return std::nullopt;
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.starts_with('V')) v.remove_prefix(1);
  std::vector<int64_t> out;
  for (const auto& part : base::Split(v, ".")) {
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    int64_t n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // The digits are already checked, so the failure left to catch is a part too large for
    // int64_t.
    if (ec != std::errc() || p != part.data() + part.size())
      return std::nullopt;
    out.push_back(n);
  }
  return out;
}

// Puts the parser's message and a snippet of the body into one error. It is used for skill answers
// only; the credential code has its own error path, which keeps the body out.
base::Error ParseFailedRaw(base::Error cause, std::string_view body) {
  return base::WrapAs(
      cause, fmt::format("parse response failed: {}, raw response: {}",
                         cause.message(), internal::BodySnippet(body)));
}

// The pointer chooses the method: null sends a GET, anything else is posted as the body. The
// result may be any JSON value, and a "code" inside it is left for the caller to look at.
base::Result<base::OrderedJson> GetAny(const base::Context& ctx,
                                       const std::string& target,
                                       const std::string* post_body) {
  auto client = proxy::GetProxyClient();
  auto body = post_body ? client->Post(ctx, target, *post_body)
                        : client->Get(ctx, target);
  if (!body)
    return base::Fail(
        base::Wrap(std::move(body).error(), "proxy request failed"));
  auto j = base::ParseOrderedJson(*body);
  if (!j) return base::Fail(ParseFailedRaw(std::move(j).error(), *body));
  return std::move(*j);
}

// Builds the new map without holding the lock, so readers are blocked only for the final swap.
// Skills missing from `items` disappear from the cache, which is why the caller passes complete
// lists only.
void RebuildCache(const std::vector<SkillItem>& items) {
  std::map<std::string, CachedSkillSquareInfo> fresh;
  for (const auto& s : items) {
    // The skill name is the key, so an entry without one could not be looked up. When two entries
    // share a name, the later one wins.
    if (s.SkillName.empty()) continue;
    CachedSkillSquareInfo c;
    c.Code = s.Code;
    c.InstallStatus = s.InstallStatus;
    c.Name = std::string(base::TrimSpace(s.Name));
    c.Remark = std::string(base::TrimSpace(s.Remark));
    c.Icon = std::string(base::TrimSpace(s.Icon));
    c.StovikZipURL = s.StovikZipURL;
    c.LatestVersion = s.Version;
    c.Labels = s.Labels;
    c.Author = s.Author;
    c.Builtin = s.Builtin;
    c.InternalOnly = s.InternalOnly;
    c.BuiltinInitStatus = s.BuiltinInitStatus;
    c.IsCombinationSkill = s.IsCombinationSkill;
    // The map stays unset for a skill without embedded skills, which lets a reader tell that case
    // apart. Embedded skills are keyed by their own skill name, and a repeated name keeps the last
    // entry.
    if (!s.EmbeddedSkills.empty()) {
      c.EmbeddedSkillMap.emplace();
      for (const auto& e : s.EmbeddedSkills)
        (*c.EmbeddedSkillMap)[e.SkillName] = e;
    }
    fresh[s.SkillName] = std::move(c);
  }
  std::unique_lock lock(g_cache_mu);
  g_cache = std::move(fresh);
}

}  // namespace

// Writes every field, empty ones included, under the same keys that ReadSkillItem reads.
base::OrderedJson ToJson(const SkillItem& s) {
  return {{"authorInfo", AuthorJson(s.Author)},
          {"builtin", s.Builtin},
          {"stovikZipURL", s.StovikZipURL},
          {"certificationType", s.CertificationType},
          {"code", s.Code},
          {"connectorCode", s.ConnectorCode},
          {"createTime", s.CreateTime},
          {"description", s.Description},
          {"icon", s.Icon},
          {"internalOnly", s.InternalOnly},
          {"labels", LabelsJson(s.Labels)},
          {"name", s.Name},
          {"remark", s.Remark},
          {"skillName", s.SkillName},
          {"serverProtocol", s.ServerProtocol},
          {"status", s.Status},
          {"updateTime", s.UpdateTime},
          {"usedCount", s.UsedCount},
          {"version", s.Version},
          {"builtinInitStatus", s.BuiltinInitStatus},
          {"isCombinationSkill", s.IsCombinationSkill},
          {"embeddedSkills", EmbeddedJson(s.EmbeddedSkills)},
          {"installStatus", s.InstallStatus},
          {"enabled", s.Enabled}};
}

// Mirrors ReadSkillDetail key for key; the file tree goes out as it was read.
base::OrderedJson ToJson(const SkillDetail& s) {
  return {{"authorInfo", AuthorJson(s.Author)},
          {"builtin", s.Builtin},
          {"certificationType", s.CertificationType},
          {"changeLog", s.ChangeLog},
          {"code", s.Code},
          {"createTime", s.CreateTime},
          {"description", s.Description},
          {"fileTree", s.FileTree},
          {"icon", s.Icon},
          {"internalOnly", s.InternalOnly},
          {"labels", LabelsJson(s.Labels)},
          {"name", s.Name},
          {"remark", s.Remark},
          {"serverProtocol", s.ServerProtocol},
          {"skillName", s.SkillName},
          {"status", s.Status},
          {"updateTime", s.UpdateTime},
          {"usedCount", s.UsedCount},
          {"version", s.Version},
          {"zipStovikUrl", s.ZipStovikUrl},
          {"isCombinationSkill", s.IsCombinationSkill},
          {"embeddedSkills", EmbeddedJson(s.EmbeddedSkills)},
          {"builtinInitStatus", s.BuiltinInitStatus},
          {"installStatus", s.InstallStatus}};
}

base::OrderedJson ToJson(const ListSkillsResponse& r) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& s : r.Result) list.push_back(ToJson(s));
  return {
      {"code", r.Code}, {"message", r.Message}, {"result", std::move(list)}};
}

base::OrderedJson ToJson(const GetSkillDetailResponse& r) {
  return {
      {"code", r.Code}, {"message", r.Message}, {"result", ToJson(r.Result)}};
}

// Leaves out empty filters, so a request without any becomes {} and not a set of empty strings.
base::OrderedJson ToJson(const ListSkillsRequest& r) {
  base::OrderedJson j = base::OrderedJson::object();
  if (!r.Keyword.empty()) j["keyword"] = r.Keyword;
  if (!r.LabelCode.empty()) j["labelCode"] = r.LabelCode;
  if (!r.LabelCodes.empty()) j["labelCodes"] = r.LabelCodes;
  if (!r.AppVersion.empty()) j["appVersion"] = r.AppVersion;
  return j;
}

// Compares part by part as numbers, so "1.10" is greater than "1.9", which a text comparison would
// get wrong. If either side cannot be read the answer is false, so an odd version string never
// offers an update.
bool IsVersionGreater(std::string_view square, std::string_view local) {
  auto a = ReadVersion(square);
  auto b = ReadVersion(local);
  if (!a || !b) return false;
  const size_t n = std::max(a->size(), b->size());
  for (size_t i = 0; i < n; ++i) {
    // The shorter version is padded with zeros: "1.2" equals "1.2.0", and "1.2.1" is greater than
    // "1.2".
    int64_t x = i < a->size() ? (*a)[i] : 0;
    int64_t y = i < b->size() ? (*b)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string GetInstallStatus(
    const std::string& name, const std::string& square_version,
    const std::map<std::string, mods::skill::types::Item>& local) {
  // A local skill from a source other than "official" counts as not installed, even when its name
  // matches the console's skill.
  auto it = local.find(name);
  if (it == local.end() || it->second.Source != "official")
    return kNotInstalled;
  const std::string& local_version = it->second.Version;
  // With no version on one side there is nothing to compare, and the skill counts as installed.
  if (!local_version.empty() && !square_version.empty() &&
      IsVersionGreater(square_version, local_version)) {
    return kUpdatable;
  }
  return kInstalled;
}

// The order of steps matters: decode, add the local state, refresh the cache, and only then hide
// internal skills. A transport or decode failure returns before the cache is touched.
base::Result<ListSkillsResponse> ListSkills(
    const base::Context& ctx, ListSkillsRequest req,
    const mods::skill::types::LocalSkillMaps& maps) {
  const char* v = std::getenv("KESTOV_APP_VER");
  // Overwrites whatever version the caller put in the request. When the variable is unset the
  // field is empty, and ToJson leaves it out.
  req.AppVersion = v ? v : "";
  const std::string payload = base::DumpJson(ToJson(req));
  auto body = proxy::GetProxyClient()->Post(ctx, APIPath(kSkillList), payload);
  if (!body)
    return base::Fail(
        base::Wrap(std::move(body).error(), "proxy request failed"));
  auto resp = internal::Decode<ListSkillsResponse>(
      *body, [](const base::OrderedJson& j, ListSkillsResponse& r) {
        internal::ExpectObject(j, "answer");
        Field(j, "code", r.Code);
        Field(j, "message", r.Message);
        auto it = j.find("result");
        if (it == j.end() || it->is_null()) return;
        if (!it->is_array()) throw std::runtime_error("result is not a list");
        for (const auto& e : *it) {
          SkillItem s;
          // A null entry becomes an empty SkillItem. It stays in the returned list, but
          // RebuildCache skips it for want of a name.
          if (!e.is_null()) ReadSkillItem(e, s);
          r.Result.push_back(std::move(s));
        }
      });
  if (!resp) return base::Fail(ParseFailedRaw(std::move(resp).error(), *body));

  for (auto& s : resp->Result) {
    // Combination skills are looked up in a different local map from ordinary ones, so the map has
    // to be chosen per skill.
    const auto& local = maps.Select(s.IsCombinationSkill);
    s.InstallStatus = GetInstallStatus(s.SkillName, s.Version, local);
    if (auto it = local.find(s.SkillName); it != local.end()) {
      s.Enabled = it->second.Enabled;
    }
  }
  // Only an unfiltered list may replace the cache; a search for one keyword would otherwise drop
  // all other skills from it. This runs after the loop above, so the cached status is the locally
  // computed one.
  if (req.Keyword.empty() && req.LabelCode.empty() && req.LabelCodes.empty()) {
    RebuildCache(resp->Result);
  }
  // Filtering comes after the cache is filled, so the cache holds internal skills whoever asked.
  // Code that reads the cache has to look at InternalOnly itself.
  if (!IsInternalUser(ctx)) {
    std::erase_if(resp->Result,
                  [](const SkillItem& s) { return s.InternalOnly; });
  }
  return resp;
}

base::Result<GetSkillDetailResponse> GetSkillDetail(
    const base::Context& ctx, const GetSkillRequest& req,
    const mods::skill::types::LocalSkillMaps& maps) {
  // An empty skill code sends the request without a query string.
  const std::string target =
      WithQuery(APIPath(kSkillDetail), "skillCode", req.SkillCode);
  auto body = proxy::GetProxyClient()->Get(ctx, target);
  if (!body)
    return base::Fail(
        base::Wrap(std::move(body).error(), "proxy request failed"));
  auto resp = internal::Decode<GetSkillDetailResponse>(
      *body, [](const base::OrderedJson& j, GetSkillDetailResponse& r) {
        internal::ExpectObject(j, "answer");
        Field(j, "code", r.Code);
        Field(j, "message", r.Message);
        auto it = j.find("result");
        // Without a result the detail keeps its default values, and the caller has Code and
        // Message to tell why.
        if (it != j.end() && !it->is_null()) ReadSkillDetail(*it, r.Result);
      });
  if (!resp) return base::Fail(ParseFailedRaw(std::move(resp).error(), *body));
  // Uses the same status rule as the list, so both views agree for the same local state. The cache
  // is neither read nor updated here.
  resp->Result.InstallStatus =
      GetInstallStatus(resp->Result.SkillName, resp->Result.Version,
                       maps.Select(resp->Result.IsCombinationSkill));
  return resp;
}

base::Result<base::OrderedJson> GetSkillFile(const base::Context& ctx,
                                             const GetSkillFileRequest& req) {
  base::OrderedJson j = {{"skillCode", req.SkillCode},
                         {"fileNameList", req.FileNameList}};
  const std::string payload = base::DumpJson(j);
  // A non-null payload makes GetAny post it; the local string outlives the call.
  return GetAny(ctx, APIPath(kSkillFileList), &payload);
}

base::Result<base::OrderedJson> GetLabelList(const base::Context& ctx,
                                             const GetLabelRequest& req) {
  return GetAny(ctx, WithQuery(APIPath(kSkillLabelList), "scene", req.Scene),
                nullptr);
}

base::Result<base::OrderedJson> GetSkillArtifact(
    const base::Context& ctx, const GetSkillArtifactRequest& req) {
  return GetAny(ctx,
                WithQuery(APIPath(kSkillArtifact), "skillCode", req.SkillCode),
                nullptr);
}

bool IsInternalUser(const base::Context& ctx) {
  // The probe is copied out so that it runs without the lock. A probe that is slow, or that sets
  // another probe, then cannot block or deadlock on g_probe_mu.
  std::function<bool(const base::Context&)> probe;
  {
    std::lock_guard lock(g_probe_mu);
    probe = g_probe;
  }
  return probe ? probe(ctx) : infra::marrowin::IsInternalUser(ctx);
}

std::pair<CachedSkillSquareInfo, bool> GetCachedSkillSquareInfoBySkillName(
    std::string_view name) {
  // Blanks around the name are ignored. An empty name returns early, without taking the lock.
  name = base::TrimSpace(name);
  if (name.empty()) return {{}, false};
  std::shared_lock lock(g_cache_mu);
  auto it = g_cache.find(std::string(name));
  if (it == g_cache.end()) return {{}, false};
  // Returns a copy made under the lock, so it stays usable after the next rebuild. The flag
  // separates a miss from an entry whose fields are all empty.
  return {it->second, true};
}

// A snapshot of the whole cache: later rebuilds do not show in it, and each call copies every
// entry. It is empty until an unfiltered ListSkills has succeeded.
std::map<std::string, CachedSkillSquareInfo> GetCachedSkillSquareInfo() {
  std::shared_lock lock(g_cache_mu);
  return g_cache;
}

// Passing an empty function removes the probe and brings back the marrowin lookup. The probe is
// global, so a test that sets one affects later tests until it is removed.
void SetInternalUserProbeForTest(
    std::function<bool(const base::Context&)> probe) {
  std::lock_guard lock(g_probe_mu);
  g_probe = std::move(probe);
}

void ResetSkillSquareCacheForTest() {
  std::unique_lock lock(g_cache_mu);
  g_cache.clear();
}

}  // namespace halvorn::clients::cloudconsole
