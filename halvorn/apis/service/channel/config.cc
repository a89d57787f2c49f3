// The stored settings of the workspace's identity, read from the channel
// router's own configuration file. Halvorn only reads the file; nothing is
// cached, so the router's changes are seen at once. No setting is logged.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/strings.h"
#include "halvorn/apis/service/channel/channel.h"
#include "halvorn/infra/dlog/dlog.h"

namespace halvorn::apis::service::channel {

namespace {

using Settings = std::map<std::string, std::string>;
using Extractor = base::Result<Settings> (*)(const base::Json& file,
                                             const std::string& identity_id);

// HOME comes first, and an empty HOME counts as unset. After that the password entry of the real
// user id is consulted; getpwuid_r can return 0 with no entry found, so the found pointer is
// checked as well.
base::Result<std::string> userHomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    return std::string(h);
  }
  passwd pw{};
  passwd* found = nullptr;
  // The strings in pw point into this buffer, so pw_dir is copied into a std::string before the
  // function returns.
  char buf[4096];
  if (getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 &&
      found != nullptr && pw.pw_dir != nullptr && *pw.pw_dir != '\0') {
    return std::string(pw.pw_dir);
  }
  return base::Fail("$HOME is not defined");
}

// Only "~" and a leading "~/" are expanded. With a home of /home/u, "~/data" becomes /home/u/data,
// while "~bob/data" comes back unchanged.
base::Result<std::string> expandHomePath(const std::string& path) {
  if (path == "~") return userHomeDir();
  if (path.rfind("~/", 0) == 0) {
    TRY(std::string home, userHomeDir());
    return home + "/" + path.substr(2);
  }
  return path;
}

base::Result<std::string> resolveXDGDataHome() {
  const char* env = std::getenv("XDG_DATA_HOME");
  // getenv returns null for an unset variable, which must not reach a string constructor, so it is
  // replaced by "". A value of blanks then counts as unset too and leads to ~/.local/share.
  const std::string value(base::TrimSpace(env ? env : ""));
  if (!value.empty()) return expandHomePath(value);
  TRY(std::string home, userHomeDir());
  return home + "/.local/share";
}

// Worked out anew on each call from the environment. It fails only when a home directory is needed
// and none can be found; an absolute XDG_DATA_HOME needs none.
base::Result<std::string> resolveRouterConfigPath() {
  TRY(std::string home, resolveXDGDataHome());
  return home + "/rererora-router.json";
}

// The text member `key` of `obj`; absent or null reads as "". Any other
// type is a decode failure, as for a typed record.
base::Result<std::string> text(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return base::Failf("json: cannot unmarshal {} into field {} of type string",
                       it->type_name(), key);
  }
  return it->get<std::string>();
}

// Checks the types of everything the extractors read, so that a value of
// the wrong type fails every channel, as decoding the whole record would.
struct ChannelShape {
  // The entries sit at channels.<channel>.<list> in the file, and texts names the members of an
  // entry that must be strings.
  const char* channel;
  const char* list;
  std::vector<const char*> texts;
};
// Keep this table in step with the extractors below. They read a failed text() as "", so a key
// they use but this table lacks would turn a value of the wrong type into an empty setting instead
// of an error.
const std::vector<ChannelShape>& shapes() {
  static const std::vector<ChannelShape> kShapes = {
      {"telegram", "bots", {"id", "token"}},
      {"slack", "apps", {"id", "botToken", "appToken"}},
      {"feishu",
       "bots",
       {"id", "appId", "appSecret", "verificationToken", "encryptKey"}},
      {"weixin", "bots", {"id", "token", "botId", "baseUrl", "cdnBaseUrl"}},
      {"quillan", "bots", {"id", "appKey", "appSecret", "agentId"}},
      {"dingtalk", "bots", {"id", "clientId", "clientSecret"}},
  };
  return kShapes;
}

// Absent or null is accepted at each level below the file itself and ends the check of that
// branch. A wrong type fails the whole file whichever channel was asked for: a number as Slack's
// botToken also fails a request for telegram. Channels and members that the table does not name
// are not looked at.
base::Status checkShape(const base::Json& file) {
  if (!file.is_object()) {
    return base::Failf("json: cannot unmarshal {} into a config object",
                       file.type_name());
  }
  auto channels = file.find("channels");
  if (channels == file.end() || channels->is_null()) return {};
  if (!channels->is_object()) {
    return base::Fail("json: cannot unmarshal channels: not an object");
  }
  for (const auto& shape : shapes()) {
    auto ch = channels->find(shape.channel);
    if (ch == channels->end() || ch->is_null()) continue;
    if (!ch->is_object()) {
      return base::Failf("json: cannot unmarshal channels.{}: not an object",
                         shape.channel);
    }
    auto list = ch->find(shape.list);
    if (list == ch->end() || list->is_null()) continue;
    if (!list->is_array()) {
      return base::Failf("json: cannot unmarshal channels.{}.{}: not a list",
                         shape.channel, shape.list);
    }
    for (const auto& entry : *list) {
      if (entry.is_null()) continue;
      if (!entry.is_object()) {
        return base::Failf(
            "json: cannot unmarshal channels.{}.{} entry: not an object",
            shape.channel, shape.list);
      }
      // The text itself is discarded here; only a type error matters, and it ends the check.
      for (const char* key : shape.texts) TRY_STATUS(text(entry, key));
      // routeTag is the one member read as an integer, so it cannot go in the table of texts. A
      // fraction such as 1.5 or a quoted "7" is refused.
      if (std::string_view(shape.channel) == "weixin") {
        auto tag = entry.find("routeTag");
        if (tag != entry.end() && !tag->is_null() &&
            !tag->is_number_integer()) {
          return base::Failf(
              "json: cannot unmarshal {} into field routeTag of type int",
              tag->type_name());
        }
      }
    }
  }
  return {};
}

// The first entry of the channel's list whose id normalises to the identity.
const base::Json* findEntry(const base::Json& file, const char* channel,
                            const char* list, const std::string& identity_id) {
  // The levels are tested again because checkShape lets absent and null ones through. The pointer
  // returned refers into file, so file must outlive it and stay unchanged while it is used.
  if (!file.is_object()) return nullptr;
  auto channels = file.find("channels");
  if (channels == file.end() || !channels->is_object()) return nullptr;
  auto ch = channels->find(channel);
  if (ch == channels->end() || !ch->is_object()) return nullptr;
  auto entries = ch->find(list);
  if (entries == ch->end() || !entries->is_array()) return nullptr;
  // With duplicate ids the earliest entry wins. An entry without an id reads as "", which
  // normalises to "default", so it can only match a workspace whose identity is "default".
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    auto id = text(entry, "id");
    if (id && normalizeIdentityID(*id) == identity_id) return &entry;
  }
  return nullptr;
}

base::Error notFound(std::string_view channel, const std::string& identity_id) {
  return badRequest(
      "identity_config_not_found",
      std::string(channel) + " identity config not found for " + identity_id);
}

// Extractor of a channel whose settings are plain texts, all returned.
template <const char* kChannel, const char* kList, const char*... kKeys>
base::Result<Settings> extractTexts(const base::Json& file,
                                    const std::string& identity_id) {
  // The channel, list and keys are template arguments, so each instantiation is a plain function
  // that fits the Extractor pointer type.
  const base::Json* entry = findEntry(file, kChannel, kList, identity_id);
  if (entry == nullptr) return base::Fail(notFound(kChannel, identity_id));
  Settings out;
  for (const char* key : {kKeys...}) {
    // A setting absent from the entry is returned as "", so the caller finds each key of the
    // channel in the result.
    out[key] = base::TrimmedSpace(text(*entry, key).value_or(""));
  }
  return out;
}

// These names are arrays because a string literal cannot be a template argument for a pointer
// parameter, while an array with static storage can.
constexpr char kTelegram[] = "telegram", kSlack[] = "slack",
               kFeishu[] = "feishu", kWeixin[] = "weixin",
               kQuillan[] = "quillan", kDingtalk[] = "dingtalk";
constexpr char kBots[] = "bots", kApps[] = "apps";
constexpr char kToken[] = "token", kBotToken[] = "botToken",
               kAppToken[] = "appToken", kAppID[] = "appId",
               kAppSecret[] = "appSecret",
               kVerificationToken[] = "verificationToken",
               kEncryptKey[] = "encryptKey", kAppKey[] = "appKey",
               kAgentID[] = "agentId", kClientID[] = "clientId",
               kClientSecret[] = "clientSecret";

// token and botId are returned even when empty, but the two URLs only when they are not blank and
// routeTag only when it is an integer. The tag is turned into text because the result holds
// strings: 7 becomes "7".
base::Result<Settings> extractWeixinIdentityConfig(
    const base::Json& file, const std::string& identity_id) {
  const base::Json* entry = findEntry(file, kWeixin, kBots, identity_id);
  if (entry == nullptr) return base::Fail(notFound(kWeixin, identity_id));
  auto get = [&](const char* key) {
    return base::TrimmedSpace(text(*entry, key).value_or(""));
  };
  Settings out{{"token", get("token")}, {"botId", get("botId")}};
  for (const char* key : {"baseUrl", "cdnBaseUrl"}) {
    if (std::string v = get(key); !v.empty()) out[key] = v;
  }
  if (auto tag = entry->find("routeTag");
      tag != entry->end() && tag->is_number_integer()) {
    out["routeTag"] = std::to_string(tag->get<int64_t>());
  }
  return out;
}

// This map decides which channel names GetIdentityConfig accepts. A new channel needs an entry
// here and one in shapes().
const std::map<std::string, Extractor, std::less<>>&
identityConfigExtractors() {
  static const std::map<std::string, Extractor, std::less<>> kExtractors = {
      {"telegram", &extractTexts<kTelegram, kBots, kToken>},
      {"slack", &extractTexts<kSlack, kApps, kBotToken, kAppToken>},
      {"feishu", &extractTexts<kFeishu, kBots, kAppID, kAppSecret,
                               kVerificationToken, kEncryptKey>},
      {"weixin", &extractWeixinIdentityConfig},
      {"quillan",
       &extractTexts<kQuillan, kBots, kAppKey, kAppSecret, kAgentID>},
      {"dingtalk", &extractTexts<kDingtalk, kBots, kClientID, kClientSecret>},
  };
  return kExtractors;
}

// A missing file is kept apart from other failures because the caller reports it under its own
// code and with the path. When not_found is set, error is left empty.
struct ReadFailure {
  bool not_found = false;
  base::Error error;
};

std::expected<base::Json, ReadFailure> readRouterConfigFile(
    const std::string& path) {
  auto read = base::ReadFile(path);
  if (!read) {
    if (read.error().Is(base::kNotFound))
      return std::unexpected(ReadFailure{true, {}});
    return std::unexpected(ReadFailure{false, read.error()});
  }
  const std::string data = std::move(*read);
  // An empty or blank file is not valid JSON but counts as a configuration without channels, so
  // the request ends as "identity config not found" and not as a read failure.
  if (base::TrimSpace(data).empty()) return base::Json::object();
  auto parsed = base::ParseJson(data);
  if (!parsed) return std::unexpected(ReadFailure{false, parsed.error()});
  // The shape is checked before the document is handed out, so the extractors can treat what is
  // left as either absent or of the right type.
  if (auto shape = checkShape(*parsed); !shape) {
    return std::unexpected(ReadFailure{false, shape.error()});
  }
  return std::move(*parsed);
}

}  // namespace

// The arguments, the identity and the channel are checked before the path is resolved and the file
// read, so a bad request is reported the same way whether or not the router has a configuration.
base::Result<IdentityConfigResult> Service::GetIdentityConfig(
    const base::Context& ctx, const std::string& workspace_id,
    const GetIdentityConfigInput* input) const {
  if (input == nullptr) {
    return base::Fail(
        badRequest("invalid_request", "request query is required"));
  }
  TRY(WorkspaceScope scope, resolveWorkspaceScope(workspace_id));
  TRY_STATUS(validateIdentityMatch(scope.IdentityID, input->IdentityID));
  const std::string channel = normalizeChannel(input->Channel);
  const auto& extractors = identityConfigExtractors();
  auto extractor = extractors.find(channel);
  if (extractor == extractors.end()) {
    return base::Fail(badRequest("invalid_channel", kChannelMustBe));
  }
  auto path = resolveRouterConfigPath();
  if (!path) {
    return base::Fail(badRequest("resolve_router_config_path_failed",
                                 path.error().message()));
  }
  infra::dlog::APP(ctx).Infof(
      "load router identity config, channel={} identityId={} path={}", channel,
      scope.IdentityID, *path);
  auto file = readRouterConfigFile(*path);
  if (!file) {
    if (file.error().not_found) {
      return base::Fail(
          badRequest("router_config_not_found",
                     "rererora-router config file not found: " + *path));
    }
    return base::Fail(
        badRequest("read_router_config_failed", file.error().error.message()));
  }
  // The lookup uses the workspace's own id, not the requested one, which may be blank or not yet
  // normalised.
  TRY(Settings settings, extractor->second(*file, scope.IdentityID));
  IdentityConfigResult out = std::move(settings);
  // Added after extraction, so the result names the identity that was really used even when the
  // request left it blank.
  out["identityId"] = scope.IdentityID;
  return out;
}

}  // namespace halvorn::apis::service::channel
