// Halvorn's configuration: defaults, then the YAML file, then the flags and a
// few environment variables. Filled once at start-up, read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "halvorn/infra/dlog/dlogcore/log_config.h"

namespace halvorn::cfg {

// The origins the packaged desktop interface and its development server call
// the API from.
std::vector<std::string> DefaultAllowOrigins();

struct WebServiceConfig {
  std::string Host = "127.0.0.1";
  int64_t Port = 8980;
  std::string RunMode = "debug";  // YAML "runmode": debug, release or test
  // Origins of the desktop interface (YAML "allowOrigins", a list): the only
  // web origins that may call the API.
  std::vector<std::string> AllowOrigins = DefaultAllowOrigins();
};

struct Cfg {
  WebServiceConfig Web;
  infra::dlog::dlogcore::LogConfigStruct Log;
  std::string RereroraBaseURL;
  std::string RereroraWorkspaceDir;
  std::string SystemAppDataDirname = "orvane-desktop-app";
  std::string XdgHomeDirname = "orvane_desk_xdg";
  int64_t ProxyPort = 20880;
  std::string ProxyTargetDomain;  // default: the deployment's console origin
  std::string RereroraRouterURL = "http://127.0.0.1:3005";
  std::string RereroraRouterConfigPath;
  std::string DeskGatewayDomain;  // default: the deployment's gateway origin
  std::string VarnelUserID = "global";

  Cfg();
};

// Deployment settings fixed at build time.
const std::string& DefaultConsoleOrigin();
const std::string& DefaultDeskGatewayOrigin();

// The process-wide configuration.
const Cfg& AppCfg();
// For the entry and tests only: mutable access before other tasks start.
Cfg& MutableAppCfg();
void ResetAppCfgForTest();

// What the command line hands over; an absent value leaves the file's value.
struct StartupOptions {
  std::optional<std::string> host;
  std::optional<int64_t> port;
  std::optional<std::string> rererora_base_url;
  std::optional<std::string> router_url;
  std::optional<std::string> router_config_path;
  std::optional<std::string> workspace_path;
  std::optional<std::string> log_level;
  std::optional<std::string> log_dir;
  std::optional<bool> log_to_std;
  std::optional<int64_t> proxy_port;
  // The console origin given on the command line; without it
  // $KESTOV_TREVIK_CONSOLE_API_DOMAIN applies, else `console_origin_default`
  // (the flag's default), else the file's value.
  std::optional<std::string> console_origin;
  std::optional<std::string> console_origin_default;
  std::optional<std::string> user_id;
  std::optional<std::string> desk_gateway_domain;
};

// Loads `path` (when it exists) over the defaults, applies `opts` and the
// environment. A file that exists but cannot be read or decoded is an error.
// Keys of the file that the configuration does not know are skipped and,
// given `unknown_keys`, named there ("web.prot"), each once.
base::Status Startup(const std::string& path, const StartupOptions& opts,
                     std::vector<std::string>* unknown_keys = nullptr);

// Decodes YAML text over `cfg` (keys absent keep their values; unknown keys
// are skipped and, given `unknown_keys`, named there).
base::Status DecodeYaml(const std::string& text, Cfg& cfg,
                        std::vector<std::string>* unknown_keys = nullptr);

// Maps a level word: INFO 1, WARN/WARNING 0, anything else 2.
int64_t LogLevelFromName(const std::string& name);
std::string NormalizeRouterURL(const std::string& url);

// The per-user configuration directory: $XDG_CONFIG_HOME (absolute), else
// $HOME/.config.
base::Result<std::string> UserConfigDir();
// UserConfigDir, SystemAppDataDirname, XdgHomeDirname.
std::string SystemUserDataDir();
std::string XDGConfigDir();
std::string XDGDataDir();
std::string KestovAppVersion();
std::string KestovAppDistributionSource();
bool IsQASandbox();

// The whole record as JSON with field names as keys.
std::string ToJson(const Cfg& cfg);

}  // namespace halvorn::cfg
