// The configuration file is the user's to edit: any text must decode or fail
// with an error, and a failed decode must leave the configuration as it was
// and name no unknown key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.h"
#include "halvorn/cfg/cfg.h"

namespace {

std::string fingerprint(const halvorn::cfg::Cfg& c) {
  std::string out = c.Web.Host + '\n' + std::to_string(c.Web.Port) + '\n' +
                    c.Web.RunMode + '\n' + base::Join(c.Web.AllowOrigins, ",");
  const auto& l = c.Log;
  for (auto v : {l.LogLevel, l.LibLogLevel, l.LogMaxSize, l.LogBackup,
                 l.LogMaxAgeDays, c.ProxyPort}) {
    out += '\n' + std::to_string(v);
  }
  for (const auto* s :
       {&l.LogDir, &l.LogDefModName, &c.RereroraBaseURL,
        &c.RereroraWorkspaceDir, &c.SystemAppDataDirname, &c.XdgHomeDirname,
        &c.ProxyTargetDomain, &c.RereroraRouterURL, &c.RereroraRouterConfigPath,
        &c.DeskGatewayDomain, &c.VarnelUserID}) {
    out += '\n' + *s;
  }
  return out + '\n' + (l.LogToStd ? "1" : "0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  halvorn::cfg::Cfg cfg;
  const std::string before = fingerprint(cfg);
  std::vector<std::string> unknown_keys;
  auto st = halvorn::cfg::DecodeYaml(text, cfg, &unknown_keys);
  if (!st && (fingerprint(cfg) != before || !unknown_keys.empty()))
    std::abort();
  return 0;
}
