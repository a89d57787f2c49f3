// The browser-use configuration: whether the extension should be used and
// the stored reminder, in one small JSON file under the base directory that
// every relay instance shares.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace plexor::extension {

struct BrowserUseConfig {
  struct ExtensionNotice {
    bool notice = true;
    std::string ttl;  // the reminder's quiet date, meant as YYYYMMDD
  };
  bool extension_enabled = true;
  std::optional<ExtensionNotice> extension_notice;
};
using ExtensionNotice = BrowserUseConfig::ExtensionNotice;

std::filesystem::path getExtensionConfigDir(const std::filesystem::path& base);
std::filesystem::path getBrowserUseConfigFile(
    const std::filesystem::path& base);
// Never fails: a missing or unreadable file gives the defaults.
BrowserUseConfig loadBrowserUseConfig(const std::filesystem::path& base);
base::Status saveBrowserUseConfig(const std::filesystem::path& base,
                                  const BrowserUseConfig& cfg);
base::Status saveExtensionEnabled(const std::filesystem::path& base,
                                  bool enabled);
base::Status SetExtensionNotice(const std::filesystem::path& base, bool on,
                                const std::string& ttl);
// The "ttl" of a reminder request's body (its first JSON value; what follows
// is ignored): the key matched without regard to letter case, "" when
// absent; fails on a body that is not such an object.
base::Result<std::string> DecodeNoticeTTL(std::string_view body);
// Decodes a configuration as the file holds it.
base::Result<BrowserUseConfig> DecodeBrowserUseConfig(std::string_view text);
std::string EncodeBrowserUseConfig(const BrowserUseConfig& cfg);

}  // namespace plexor::extension
