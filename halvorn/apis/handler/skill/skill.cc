/*
 * Turns the skill routes into calls on the local skill catalogue, the skill service and the cloud
 * console's skill square. A handler first binds its input with NameParam, JsonBody and Field, and
 * the first error ends the request before the main call is made. Enabling, disabling, importing
 * and deleting finish with RefreshAgent, once the change is done, so the agent reads the new
 * state. Failures of listing, switching and of the file and URL imports are also pushed as events.
 * The square's list and detail calls are given maps of the local skills along with the request.
 */
#include "halvorn/apis/handler/skill/skill.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "base/json/json.h"
#include "base/strings.h"
#include "halvorn/apis/service/skill/categorize.h"
#include "halvorn/apis/service/skill/files.h"
#include "halvorn/apis/service/skill/import.h"
#include "halvorn/apis/service/skill/local_import.h"
#include "halvorn/apis/service/skill/security.h"
#include "halvorn/apis/webservice/error/api_error.h"
#include "halvorn/apis/webservice/multipart.h"
#include "halvorn/clients/cloudconsole/skill_square.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/eventpush/eventpush.h"
#include "halvorn/mods/skill/catalogue.h"
#include "halvorn/mods/skill/category.h"
#include "halvorn/mods/skill/locks.h"
#include "halvorn/mods/skill/preferences.h"
#include "halvorn/mods/skill/roots.h"

namespace halvorn::apis::handler::skill {

namespace fs = std::filesystem;
namespace ms = mods::skill;
namespace svc = service::skill;
namespace cc = clients::cloudconsole;
using base::OrderedJson;
using ms::types::Item;
using webservice::error::FailAPI;

namespace {

// Trims Unicode blanks as well as ASCII ones, so a name made of blanks is refused here and not
// looked up.
base::Result<std::string> NameParam(RequestContext& c) {
  std::string name = base::TrimmedUnicodeSpace(c.Param("name"));
  if (name.empty()) return base::Fail("skill name is required");
  return name;
}

// The body as a JSON object; an empty body is one only when `allow_empty`.
base::Result<OrderedJson> JsonBody(RequestContext& c, bool allow_empty) {
  TRY(std::string_view body, c.ReadBody());
  // Blanks alone count as an empty body.
  if (base::TrimSpace(body).empty()) {
    if (allow_empty) return OrderedJson::object();
    return base::Fail("EOF");
  }
  TRY(OrderedJson j, base::ParseOrderedJson(body));
  // A literal null is treated as {} whatever `allow_empty` says; required fields are then reported
  // missing by the handler itself.
  if (j.is_null()) return OrderedJson::object();
  if (!j.is_object()) {
    return base::Failf("json: cannot unmarshal {} into the request",
                       base::JsonKindName(j.type()));
  }
  return j;
}

// Reads one optional member and leaves `out` untouched when it is missing or null. The type is
// chosen at compile time: bool, string, or else an array whose elements must be strings. Nothing
// is converted, so {"force": "true"} gives an error about a string in the field "force". Testing
// first also means get() is not called on a value of the wrong kind.
template <typename T>
base::Status Field(const OrderedJson& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  bool ok = false;
  if constexpr (std::is_same_v<T, bool>) {
    ok = it->is_boolean();
  } else if constexpr (std::is_same_v<T, std::string>) {
    ok = it->is_string();
  } else {
    // An empty array passes. One wrong element refuses the whole array, and the message then names
    // the array, not the element.
    ok = it->is_array() &&
         std::all_of(it->begin(), it->end(),
                     [](const auto& e) { return e.is_string(); });
  }
  if (!ok) {
    return base::Failf("json: cannot unmarshal {} into field {}",
                       base::JsonKindName(it->type()), key);
  }
  out = it->template get<T>();
  return base::Ok();
}

// The result is dropped on purpose: a failed event must not change the reply to the request.
void PushEvent(RequestContext& c, std::string_view sub, std::string msg) {
  (void)mods::eventpush::PushEventBatchDedup(c.Ctx(), "app.skill", sub, msg);
}

// Asks the agent to re-read its skill directories; a failure only logs.
void RefreshAgent(RequestContext& c) {
  const auto* client = clients::rererora::RereroraClient();
  // Without a client there is nobody to tell, and the request still succeeds.
  if (client == nullptr) return;
  if (auto r = client->App.SkillRefresh(c.Ctx()); !r) {
    infra::dlog::APP(c.Ctx()).Warn(
        fmt::format("skill cache refresh failed: {}", r.error().message()));
  }
}

OrderedJson ItemsReply(const std::vector<Item>& items) {
  // Starts as an explicit array, so that no items give [] and not null.
  OrderedJson list = OrderedJson::array();
  for (const auto& i : items) list.push_back(i);
  return OrderedJson{{"items", std::move(list)}};
}

// Compares names exactly and returns the first match as a copy, which the caller may change
// without touching the list. A miss carries the API error code for an unknown skill.
base::Result<Item> FindListed(const std::vector<Item>& items,
                              const std::string& name) {
  for (const auto& i : items) {
    if (i.Name == name) return i;
  }
  return FailAPI(svc::kCodeSkillNotFound, "",
                 base::Error(fmt::format("skill not found: {}", name)));
}

// After an import that overwrites in the global scope, saves the preference of each imported
// global skill as true. Other imports leave the preferences alone. The skills are in place by now,
// so a failed save is logged and the loop goes on with the next one.
void PersistEnabledGlobalSkillPreferences(RequestContext& c,
                                          const std::string& scope,
                                          bool overwrite,
                                          const std::vector<Item>& items) {
  if (scope != ms::kScopeGlobal || !overwrite) return;
  for (const auto& i : items) {
    if (i.Scope != ms::kScopeGlobal) continue;
    if (auto st = ms::SaveSkillPreference(i.Name, true); !st) {
      infra::dlog::APP(c.Ctx()).Warn(fmt::format(
          "save skill preference failed: {}", st.error().message()));
    }
  }
}

// An empty filter lists the local skills without narrowing them by name. A failure here ends the
// square request, with the reason put in front of the message.
base::Result<ms::types::LocalSkillMaps> LocalMaps(RequestContext& c) {
  auto local = ms::ListGroupedSkills(c.Ctx(), "");
  if (!local) {
    return base::Fail(
        base::Wrap(std::move(local).error(), "list local skills failed"));
  }
  return ms::SkillListToMap(*local);
}

}  // namespace

// Blank text means false, so a form without the field does not overwrite. The spellings are
// matched exactly: "True" and "t" pass, "tRUE" and "yes" are errors. The message quotes the text
// as it was sent.
base::Result<bool> parseOverwriteFormValue(std::string_view text) {
  const std::string v = base::TrimmedUnicodeSpace(text);
  if (v.empty()) return false;
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return base::Failf("invalid overwrite value: {}", text);
}

APIResult ListSkill(RequestContext& c) {
  const std::string filter = base::TrimmedUnicodeSpace(c.Query("nameFilter"));
  const std::string view = base::TrimmedUnicodeSpace(c.Query("view"));
  // Grouped is the default: an unknown or missing view gives it as well.
  auto items = view == "flat" ? ms::ListSkills(c.Ctx(), filter)
                              : ms::ListGroupedSkills(c.Ctx(), filter);
  if (!items) {
    PushEvent(c, "list", "error=" + items.error().message());
    return base::Fail(std::move(items).error());
  }
  return ItemsReply(*items);
}

APIResult GetSkill(RequestContext& c) {
  TRY(std::string name, NameParam(c));
  // Searches the grouped list, while GetSkillFile searches the flat one, so the names the two
  // accept follow from different lists.
  TRY(auto items, ms::ListGroupedSkills(c.Ctx(), ""));
  TRY(Item item, FindListed(items, name));
  TRY(auto files, svc::ListSkillFiles(ms::GetSkillDir(item)));
  if (item.IsCombinationSkill) {
    // Has to happen before the item is turned into JSON below, since that conversion copies the
    // item as it is then.
    TRY(item.EmbeddedSkills, svc::ListEmbeddedSkillFiles(item));
  }
  OrderedJson j = item;
  j["files"] = files.Files;
  // 0 stands for an unknown time and is left out of the reply.
  if (files.UpdatedAt != 0) j["updatedAt"] = files.UpdatedAt;
  return j;
}

APIResult GetSkillFile(RequestContext& c) {
  TRY(std::string name, NameParam(c));
  const std::string path = base::TrimmedUnicodeSpace(c.Query("path"));
  if (path.empty()) return base::Fail("skill file path is required");
  TRY(auto items, ms::ListSkills(c.Ctx(), ""));
  TRY(Item item, FindListed(items, name));
  // The item's Path names a file in the skill's directory, so its parent is the root for the
  // requested path: /s/a/SKILL.md gives /s/a.
  TRY(std::string content,
      svc::ReadSkillFile(fs::path(item.Path).parent_path().string(), path));
  return OrderedJson{{"content", std::move(content)}};
}

APIResult DownloadSkill(RequestContext& c) {
  TRY(std::string name, NameParam(c));
  TRY(std::string path,
      svc::DownloadSkillToLocal(c.Ctx(), name, c.Query("directory")));
  OrderedJson j = OrderedJson::object();
  // An empty path is left out, which makes the reply {}.
  if (!path.empty()) j["path"] = path;
  return j;
}

APIResult EnableSkill(RequestContext& c) {
  TRY(std::string name, NameParam(c));
  // The body may be left out altogether; `force` is then false.
  TRY(OrderedJson body, JsonBody(c, true));
  bool force = false;
  TRY_STATUS(Field(body, "force", force));
  if (auto st = ms::EnableSkill(c.Ctx(), name, force); !st) {
    PushEvent(c, "switch", "error=" + st.error().message());
    return base::Fail(std::move(st).error());
  }
  // Must follow the switch: an earlier refresh would make the agent read the old state.
  RefreshAgent(c);
  return OrderedJson{{"success", true}};
}

APIResult DisableSkill(RequestContext& c) {
  TRY(std::string name, NameParam(c));
  if (auto st = ms::DisableSkill(c.Ctx(), name); !st) {
    PushEvent(c, "switch", "error=" + st.error().message());
    return base::Fail(std::move(st).error());
  }
  RefreshAgent(c);
  return OrderedJson{{"success", true}};
}

APIResult RetrySkillSecurity(RequestContext& c) {
  TRY(std::string name, NameParam(c));
  TRY_STATUS(svc::RetrySkillSecurityCheck(c.Ctx(), name));
  return OrderedJson{{"success", true}};
}

// Reads the multipart form once, as a stream, and imports after the last part. The fields may come
// in any order, since "overwrite" is kept as text and parsed after the loop. The first named file
// and the first "overwrite" count; later ones are skipped.
APIResult ImportLocalSkill(RequestContext& c) {
  TRY(webservice::FormReader form,
      webservice::FormReader::Open(
          c.GetHeader("Content-Type"),
          [&c](char* buf, size_t size) { return c.ReadBodyPart(buf, size); }));
  // The first file is taken in as it is read; only it is imported.
  std::optional<svc::UploadedFile> file;
  std::string overwrite_text;
  // A flag and not a test for empty text, so that a first field sent empty still counts as the one
  // given.
  bool have_overwrite = false;
  for (;;) {
    TRY(auto p, form.Next());
    if (!p) break;
    if (p->name == "files" && !p->filename.empty() && !file) {
      // The file's bytes have to be taken here, because form.Read reads from the current part and
      // the next call of Next() moves on.
      TRY(svc::UploadedFile got,
          svc::ReceiveUpload(p->filename, [&form](char* buf, size_t n) {
            return form.Read(buf, n);
          }));
      file.emplace(std::move(got));
    } else if (p->name == "overwrite" && p->filename.empty() &&
               !have_overwrite) {
      TRY(overwrite_text, form.Text());
      have_overwrite = true;
    }
  }
  // A missing file is reported before a bad overwrite value when both are wrong.
  if (!file) return base::Fail("no files uploaded");
  TRY(bool overwrite, parseOverwriteFormValue(overwrite_text));
  auto items = svc::ImportSkillFromLocal(c.Ctx(), *file, overwrite);
  if (!items) {
    PushEvent(c, "install",
              "install skill from local error=" + items.error().message());
    return base::Fail(std::move(items).error());
  }
  RefreshAgent(c);
  return ItemsReply(*items);
}

APIResult ImportURLSkill(RequestContext& c) {
  TRY(OrderedJson body, JsonBody(c, false));
  std::string url, scope;
  bool overwrite = false;
  TRY_STATUS(Field(body, "url", url));
  TRY_STATUS(Field(body, "overwrite", overwrite));
  TRY_STATUS(Field(body, "scope", scope));
  ms::types::Metadata meta;
  // A missing or null "meta" leaves the default metadata; anything else has to convert or the
  // request fails.
  if (auto it = body.find("meta"); it != body.end() && !it->is_null()) {
    TRY(meta, ms::types::MetadataFromJson(*it));
  }
  // The trimming serves this test alone; the import below gets the URL as it was sent.
  if (base::TrimmedUnicodeSpace(url).empty())
    return base::Fail("url is required");
  auto items = svc::ImportSkillFromURL(c.Ctx(), url, overwrite, scope, meta);
  if (!items) {
    PushEvent(c, "install",
              "install skill from url error=" + items.error().message());
    return base::Fail(std::move(items).error());
  }
  // The preferences are saved before the refresh, so they are in place when the agent reads its
  // skills again.
  PersistEnabledGlobalSkillPreferences(c, scope, overwrite, *items);
  RefreshAgent(c);
  return ItemsReply(*items);
}

APIResult ImportSkillFromSquare(RequestContext& c) {
  TRY(OrderedJson body, JsonBody(c, false));
  std::string code, scope;
  bool overwrite = false;
  TRY_STATUS(Field(body, "code", code));
  TRY_STATUS(Field(body, "overwrite", overwrite));
  TRY_STATUS(Field(body, "scope", scope));
  // Any scope other than the global one, a missing one included, installs into the official
  // subdirectory of the user's skills.
  const std::string dir =
      scope == ms::kScopeGlobal
          ? ms::GlobalSkillDir()
          : ms::JoinPath(ms::UserSkillDir(), ms::kSourceOfficial);
  TRY(auto items,
      svc::ImportSkillFromSquare(c.Ctx(), code, overwrite, true, scope, dir));
  // Reached after a successful import only, as TRY returns on failure and leaves preferences and
  // agent alone.
  PersistEnabledGlobalSkillPreferences(c, scope, overwrite, items);
  RefreshAgent(c);
  return ItemsReply(items);
}

APIResult DeleteSkill(RequestContext& c) {
  TRY(std::string name, NameParam(c));
  // Two ways to fail: an error while deleting is passed on as it is, and a plain false means there
  // was no such skill. The agent is refreshed in neither case.
  TRY(bool deleted, svc::DeleteSkill(c.Ctx(), name));
  if (!deleted) return base::Failf("skill not found: {}", name);
  RefreshAgent(c);
  return OrderedJson{{"success", true}};
}

// Runs the security check over the named skills in one batch. Despite the name it does not make
// the agent re-read its directories.
APIResult RefreshSkill(RequestContext& c) {
  TRY(OrderedJson body, JsonBody(c, false));
  std::vector<std::string> names;
  TRY_STATUS(Field(body, "skillNames", names));
  // A missing list, a null and an empty array all end here.
  if (names.empty()) return base::Fail("skill name is required");
  TRY_STATUS(svc::BatchCheckConversationSkillSecurity(c.Ctx(), names));
  return OrderedJson{{"success", true}};
}

// ---- The skill square.

APIResult ListSquareSkill(RequestContext& c) {
  // The filters are optional but the body is not: {} is the least a client can send.
  TRY(OrderedJson body, JsonBody(c, false));
  cc::ListSkillsRequest req;
  TRY_STATUS(Field(body, "keyword", req.Keyword));
  TRY_STATUS(Field(body, "labelCode", req.LabelCode));
  TRY_STATUS(Field(body, "labelCodes", req.LabelCodes));
  TRY_STATUS(Field(body, "appVersion", req.AppVersion));
  // Collected before the console is asked, because the call takes the maps as an argument; if the
  // local listing fails, no request goes out.
  TRY(auto maps, LocalMaps(c));
  TRY(auto reply, cc::ListSkills(c.Ctx(), req, maps));
  // Runs after the console call has succeeded. The categories are a side task: a failed rebuild is
  // logged, and the list still goes back to the caller.
  if (auto st = ms::RebuildOfficialSkillCategoriesFromCache(c.Ctx()); !st) {
    infra::dlog::APP(c.Ctx()).Warn(fmt::format(
        "rebuild official skill categories failed: {}", st.error().message()));
  }
  svc::ReconcileMissingSkillCategories(c.Ctx());
  return cc::ToJson(reply);
}

APIResult GetSquareSkill(RequestContext& c) {
  cc::GetSkillRequest req{.SkillCode = c.Query("skillCode")};
  // The detail call takes the same local maps as the list call, so it too depends on the local
  // listing working.
  TRY(auto maps, LocalMaps(c));
  TRY(auto reply, cc::GetSkillDetail(c.Ctx(), req, maps));
  return cc::ToJson(reply);
}

APIResult GetLabelList(RequestContext& c) {
  TRY(auto reply, cc::GetLabelList(c.Ctx(), {.Scene = c.Query("scene")}));
  return reply;
}

APIResult GetSquareSkillFile(RequestContext& c) {
  TRY(OrderedJson body, JsonBody(c, false));
  cc::GetSkillFileRequest req;
  TRY_STATUS(Field(body, "skillCode", req.SkillCode));
  TRY_STATUS(Field(body, "fileNameList", req.FileNameList));
  TRY(auto reply, cc::GetSkillFile(c.Ctx(), req));
  return reply;
}

APIResult GetSquareSkillArtifact(RequestContext& c) {
  TRY(auto reply,
      cc::GetSkillArtifact(c.Ctx(), {.SkillCode = c.Query("skillCode")}));
  return reply;
}

}  // namespace halvorn::apis::handler::skill
