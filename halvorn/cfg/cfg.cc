/*
 * Builds the one configuration of the process and derives folder names from it. Startup starts
 * from the defaults, reads the YAML file if there is one, and then lays start options and
 * environment variables over it. Decoding fills a copy through small typed helpers that remember
 * which keys they asked for; what remains in the file is reported as unknown. The folder functions
 * and the JSON dump only read the record, so they give the final values only after Startup.
 */
#include "halvorn/cfg/cfg.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/files.h"
#include "base/strings.h"

#ifndef HALVORN_DEFAULT_CONSOLE_ORIGIN
// Names under .invalid are reserved and never resolve, so a build that sets no origin fails to
// connect instead of reaching a stranger's host.
#define HALVORN_DEFAULT_CONSOLE_ORIGIN "https://console.invalid"
#endif
#ifndef HALVORN_DEFAULT_DESK_GATEWAY_ORIGIN
#define HALVORN_DEFAULT_DESK_GATEWAY_ORIGIN "https://gateway.invalid"
#endif

namespace halvorn::cfg {
namespace {

// Made on first use, so it is ready even for code that runs during static initialization. The
// record has no lock of its own: changes to it must be finished before other threads read it.
Cfg& Global() {
  static Cfg cfg;
  return cfg;
}

// Empty counts as unset.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// yaml-cpp counts lines from 0 and messages count from 1, so the first line is reported as 1. A
// node without a position gives "?".
std::string Mark(const YAML::Node& node) {
  return node.Mark().is_null() ? std::string("?")
                               : std::to_string(node.Mark().line + 1);
}

// A map of the file with the keys the decoder asked it for; the keys it
// holds beyond those are unknown to the record.
class Map {
 public:
  explicit Map(YAML::Node node = {}) : node_(std::move(node)) {}

  // A copy, not an assignment: assigning a missing key's node throws, while
  // a copy of it simply tests false.
  YAML::Node Get(const char* key) {
    // Noted even when the file lacks the key: a key is known because the decoder reads it, not
    // because it is present.
    asked_.insert(key);
    // An absent section answers each key with a null node, which the decoders take as nothing to
    // set.
    if (!node_ || !node_.IsMap()) return YAML::Node();
    return node_[key];
  }

  // Appends the keys nobody asked for, after `prefix`, each once, in file
  // order.
  void AddUnknown(const std::string& prefix,
                  std::vector<std::string>& out) const {
    if (!node_ || !node_.IsMap()) return;
    for (const auto& entry : node_) {
      const YAML::Node& key = entry.first;
      if (key.IsScalar() && asked_.contains(key.Scalar())) continue;
      // With the prefix "web." a stray key `prot` is listed as "web.prot". A key that is not a
      // scalar can't have been asked for, so it is listed in its dumped form.
      std::string name =
          prefix + (key.IsScalar() ? key.Scalar() : YAML::Dump(key));
      if (std::find(out.begin(), out.end(), name) == out.end()) {
        out.push_back(std::move(name));
      }
    }
  }

 private:
  YAML::Node node_;
  std::set<std::string, std::less<>> asked_;
};

// A missing key and an explicit null both leave `out` as it was, so the earlier value stands. The
// text is converted into a local value first: `port: abc` fails with line, type and key, and the
// port is not touched.
template <typename T>
base::Status Assign(Map& parent, const char* key, T& out,
                    const char* type_name) {
  YAML::Node node = parent.Get(key);
  if (!node || node.IsNull()) return {};
  if (!node.IsScalar()) {
    return base::Failf(
        "yaml: line {}: cannot unmarshal a collection into {} ({})", Mark(node),
        type_name, key);
  }
  T value{};
  // Reports bad text by returning false, where `as<T>()` would throw; that is what lets the
  // message name the key and the type.
  if (!YAML::convert<T>::decode(node, value)) {
    return base::Failf("yaml: line {}: cannot unmarshal `{}` into {} ({})",
                       Mark(node), node.Scalar(), type_name, key);
  }
  out = value;
  return {};
}

base::Status Str(Map& m, const char* key, std::string& out) {
  return Assign(m, key, out, "string");
}
base::Status Int(Map& m, const char* key, int64_t& out) {
  return Assign(m, key, out, "int64");
}
base::Status Bool(Map& m, const char* key, bool& out) {
  return Assign(m, key, out, "bool");
}

// Replaces the list as a whole and never adds to it: an empty sequence clears it, while null keeps
// the old one. Items are trimmed, and one that is not a scalar fails the whole list before `out`
// changes.
base::Status StrList(Map& m, const char* key, std::vector<std::string>& out) {
  YAML::Node node = m.Get(key);
  if (!node || node.IsNull()) return {};
  if (!node.IsSequence()) {
    return base::Failf(
        "yaml: line {}: cannot unmarshal into a list of strings ({})",
        Mark(node), key);
  }
  std::vector<std::string> values;
  for (const auto& item : node) {
    if (!item.IsScalar()) {
      return base::Failf(
          "yaml: line {}: cannot unmarshal a collection into string ({})",
          Mark(item), key);
    }
    values.push_back(std::string(base::TrimSpace(item.Scalar())));
  }
  out = std::move(values);
  return {};
}

// A bare `web:` with nothing below it is null and counts as a missing section; a scalar or a list
// in its place is an error.
base::Result<Map> Section(Map& root, const char* key) {
  YAML::Node out = root.Get(key);
  if (out && !out.IsNull() && !out.IsMap()) {
    return base::Failf("yaml: line {}: cannot unmarshal into a section ({})",
                       Mark(out), key);
  }
  return Map(std::move(out));
}

}  // namespace

std::vector<std::string> DefaultAllowOrigins() {
  return {"app://kestov", "http://localhost:5173", "http://127.0.0.1:5173"};
}

Cfg::Cfg()
    : ProxyTargetDomain(DefaultConsoleOrigin()),
      DeskGatewayDomain(DefaultDeskGatewayOrigin()) {}

const std::string& DefaultConsoleOrigin() {
  static const std::string v = HALVORN_DEFAULT_CONSOLE_ORIGIN;
  return v;
}
const std::string& DefaultDeskGatewayOrigin() {
  static const std::string v = HALVORN_DEFAULT_DESK_GATEWAY_ORIGIN;
  return v;
}

const Cfg& AppCfg() { return Global(); }
Cfg& MutableAppCfg() { return Global(); }
// Assigns into the same object, so references handed out earlier stay valid and see the defaults.
void ResetAppCfgForTest() { Global() = Cfg(); }

base::Status DecodeYaml(const std::string& text, Cfg& cfg,
                        std::vector<std::string>* unknown_keys) {
  // Cleared up front, so a failed decode doesn't leave the names of an earlier call behind.
  if (unknown_keys != nullptr) unknown_keys->clear();
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return base::Fail(std::string("yaml: ") + e.what());
  }
  // An empty text, or one with comments only, succeeds and changes nothing.
  if (!root || root.IsNull()) return {};
  if (!root.IsMap()) {
    return base::Failf("yaml: line {}: cannot unmarshal into the configuration",
                       Mark(root));
  }
  // Decode into a copy so a bad value leaves the configuration untouched.
  Cfg out = cfg;
  Map top(root);
  // Declared outside the try because their leftover keys are read after it.
  Map web, log;
  try {
    // Keys match by exact letter case: `logMaxSize` is not `logmaxsize`, so it sets nothing and is
    // reported as "log.logMaxSize". A new setting needs its line here, or its key counts as
    // unknown, and one in ToJson to show up there.
    TRY(web, Section(top, "web"));
    TRY_STATUS(Str(web, "host", out.Web.Host));
    TRY_STATUS(Int(web, "port", out.Web.Port));
    TRY_STATUS(Str(web, "runmode", out.Web.RunMode));
    TRY_STATUS(StrList(web, "allowOrigins", out.Web.AllowOrigins));
    TRY(log, Section(top, "log"));
    auto& l = out.Log;
    TRY_STATUS(Int(log, "loglevel", l.LogLevel));
    TRY_STATUS(Int(log, "libLoglevel", l.LibLogLevel));
    TRY_STATUS(Str(log, "logdir", l.LogDir));
    TRY_STATUS(Bool(log, "logToStd", l.LogToStd));
    TRY_STATUS(Int(log, "logmaxsize", l.LogMaxSize));
    TRY_STATUS(Int(log, "logbackup", l.LogBackup));
    TRY_STATUS(Int(log, "logMaxAgeDays", l.LogMaxAgeDays));
    TRY_STATUS(Str(log, "logDefModName", l.LogDefModName));
    TRY_STATUS(Str(top, "rererora_base_url", out.RereroraBaseURL));
    TRY_STATUS(Str(top, "rererora_workspace_path", out.RereroraWorkspaceDir));
    TRY_STATUS(Str(top, "systemAppDataDirname", out.SystemAppDataDirname));
    TRY_STATUS(Str(top, "xdgHomeDir", out.XdgHomeDirname));
    TRY_STATUS(Int(top, "proxyPort", out.ProxyPort));
    TRY_STATUS(Str(top, "proxyTargetDomain", out.ProxyTargetDomain));
    TRY_STATUS(Str(top, "rererora_router_url", out.RereroraRouterURL));
    TRY_STATUS(
        Str(top, "rererora_router_config_path", out.RereroraRouterConfigPath));
    TRY_STATUS(Str(top, "deskGatewayDomain", out.DeskGatewayDomain));
    TRY_STATUS(Str(top, "varnelUserID", out.VarnelUserID));
  } catch (const YAML::Exception& e) {
    return base::Fail(std::string("yaml: ") + e.what());
  }
  cfg = std::move(out);
  // Reached only on success, and unknown keys never fail the decode. Section has asked `top` for
  // `web` and `log`, so those two names are not listed themselves.
  if (unknown_keys != nullptr) {
    top.AddUnknown("", *unknown_keys);
    web.AddUnknown("web.", *unknown_keys);
    log.AddUnknown("log.", *unknown_keys);
  }
  return {};
}

// Ignores letter case and never fails: any name besides these three, such as "debug" or an empty
// one, gives 2.
int64_t LogLevelFromName(const std::string& name) {
  std::string up = base::ToUpper(name);
  if (up == "INFO") return 1;
  if (up == "WARN" || up == "WARNING") return 0;
  return 2;
}

std::string NormalizeRouterURL(const std::string& url) {
  std::string v(base::TrimSpace(url));
  if (v.empty()) return v;
  if (v.find("://") == std::string::npos) return "http://" + v;
  return v;
}

base::Status Startup(const std::string& path, const StartupOptions& opts,
                     std::vector<std::string>* unknown_keys) {
  if (unknown_keys != nullptr) unknown_keys->clear();
  Cfg& cfg = Global();
  std::error_code ec;
  // A missing file is no error, and one whose status can't be read is skipped likewise. A file
  // that is seen to exist must be readable and valid, or the start fails before any option is
  // applied.
  if (std::filesystem::status(path, ec).type() !=
          std::filesystem::file_type::not_found &&
      !ec) {
    TRY(std::string text, base::ReadFile(path));
    TRY_STATUS(DecodeYaml(text, cfg, unknown_keys));
  }

  // Options come after the file and so win over it; an option that was not given leaves the value
  // alone.
  if (opts.host) cfg.Web.Host = *opts.host;
  if (opts.port) cfg.Web.Port = *opts.port;
  if (opts.rererora_base_url) cfg.RereroraBaseURL = *opts.rererora_base_url;
  if (opts.router_url) cfg.RereroraRouterURL = *opts.router_url;
  if (opts.router_config_path)
    cfg.RereroraRouterConfigPath = *opts.router_config_path;
  if (opts.workspace_path) cfg.RereroraWorkspaceDir = *opts.workspace_path;
  if (opts.log_dir) cfg.Log.LogDir = *opts.log_dir;
  if (opts.log_to_std) cfg.Log.LogToStd = *opts.log_to_std;
  if (opts.proxy_port) cfg.ProxyPort = *opts.proxy_port;
  // The explicit option comes first, even when empty, then the environment, then the default
  // passed in the options. The value of the file stands only when none of the three is set.
  if (opts.console_origin) {
    cfg.ProxyTargetDomain = *opts.console_origin;
  } else if (std::string v = Env("KESTOV_TREVIK_CONSOLE_API_DOMAIN");
             !v.empty()) {
    std::printf("[Cfg] reset _AppCfg.ProxyTargetDomain from %s to %s\n",
                cfg.ProxyTargetDomain.c_str(), v.c_str());
    cfg.ProxyTargetDomain = v;
  } else if (opts.console_origin_default) {
    cfg.ProxyTargetDomain = *opts.console_origin_default;
  }
  if (opts.user_id) cfg.VarnelUserID = *opts.user_id;
  if (opts.log_level) cfg.Log.LogLevel = LogLevelFromName(*opts.log_level);

  // Here an empty option counts as not given and falls through to the environment, unlike the
  // console origin above.
  if (opts.desk_gateway_domain && !opts.desk_gateway_domain->empty()) {
    cfg.DeskGatewayDomain = *opts.desk_gateway_domain;
  } else if (std::string v = Env("KESTOV_TREVIK_GATEWAY_DOMAIN"); !v.empty()) {
    std::printf("[Cfg] reset _AppCfg.DeskGatewayDomain from %s to %s\n",
                cfg.DeskGatewayDomain.c_str(), v.c_str());
    cfg.DeskGatewayDomain = v;
  }
  // Done after all the sources have been applied, so a bare host gets its scheme whichever of them
  // it came from; the router URL below waits for the same reason.
  if (!cfg.DeskGatewayDomain.starts_with("http")) {
    cfg.DeskGatewayDomain = "http://" + cfg.DeskGatewayDomain;
  }
  cfg.RereroraRouterURL = NormalizeRouterURL(cfg.RereroraRouterURL);
  std::fflush(stdout);
  return {};
}

// A relative $XDG_CONFIG_HOME is an error and not a reason to fall back to $HOME.
base::Result<std::string> UserConfigDir() {
  if (std::string xdg = Env("XDG_CONFIG_HOME"); !xdg.empty()) {
    if (!std::filesystem::path(xdg).is_absolute())
      return base::Fail("path in $XDG_CONFIG_HOME is relative");
    return xdg;
  }
  if (std::string home = Env("HOME"); !home.empty())
    return (std::filesystem::path(home) / ".config").string();
  return base::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

std::string SystemUserDataDir() {
  // Starts from an empty text when the configuration directory is unknown.
  std::filesystem::path base = UserConfigDir().value_or("");
  const Cfg& cfg = AppCfg();
  // The path operator drops everything on its left when the right side is absolute, so both names
  // must be relative to stay below the base.
  return (base / cfg.SystemAppDataDirname / cfg.XdgHomeDirname).string();
}

// The variable is returned as it stands, with no check that it is absolute and no folder per user;
// only the fallback adds the user id.
std::string XDGConfigDir() {
  if (std::string v = Env("XDG_CONFIG_HOME"); !v.empty()) return v;
  return (std::filesystem::path(SystemUserDataDir()) / AppCfg().VarnelUserID /
          "config")
      .string();
}

// The fallback still follows $XDG_CONFIG_HOME through UserConfigDir: with that at /x, the
// directory names a and b and the user id u, the result is /x/a/b/u/data.
std::string XDGDataDir() {
  if (std::string v = Env("XDG_DATA_HOME"); !v.empty()) return v;
  return (std::filesystem::path(SystemUserDataDir()) / AppCfg().VarnelUserID /
          "data")
      .string();
}

std::string KestovAppVersion() { return Env("KESTOV_APP_VER"); }
std::string KestovAppDistributionSource() {
  return Env("KESTOV_APP_DISTRIBUTION_SOURCE");
}
// Judged by the console origin in force at the call, so an answer taken before Startup speaks for
// the default.
bool IsQASandbox() {
  return AppCfg().ProxyTargetDomain.find("zerorezudi") != std::string::npos;
}

std::string ToJson(const Cfg& c) {
  // The ordered kind keeps the members as inserted; the plain one would sort them by name. Names
  // are those of the fields and not the YAML keys (`LogDir`, not `logdir`), so the text can't be
  // loaded back as a configuration.
  nlohmann::ordered_json j;
  j["Web"] = {{"Host", c.Web.Host},
              {"Port", c.Web.Port},
              {"RunMode", c.Web.RunMode},
              {"AllowOrigins", c.Web.AllowOrigins}};
  const auto& l = c.Log;
  j["Log"] = {{"LogLevel", l.LogLevel},
              {"LibLogLevel", l.LibLogLevel},
              {"LogDir", l.LogDir},
              {"LogToStd", l.LogToStd},
              {"LogMaxSize", l.LogMaxSize},
              {"LogBackup", l.LogBackup},
              {"LogMaxAgeDays", l.LogMaxAgeDays},
              {"LogDefModName", l.LogDefModName}};
  j["RereroraBaseURL"] = c.RereroraBaseURL;
  j["RereroraWorkspaceDir"] = c.RereroraWorkspaceDir;
  j["SystemAppDataDirname"] = c.SystemAppDataDirname;
  j["XdgHomeDirname"] = c.XdgHomeDirname;
  j["ProxyPort"] = c.ProxyPort;
  j["ProxyTargetDomain"] = c.ProxyTargetDomain;
  j["RereroraRouterURL"] = c.RereroraRouterURL;
  j["RereroraRouterConfigPath"] = c.RereroraRouterConfigPath;
  j["DeskGatewayDomain"] = c.DeskGatewayDomain;
  j["VarnelUserID"] = c.VarnelUserID;
  // An indent of -1 gives a single line. Bytes that are not valid UTF-8, as a path may hold, are
  // replaced, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace halvorn::cfg
