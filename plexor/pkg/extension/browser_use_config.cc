/*
 * Loads, changes and stores one small JSON settings file under the caller's base directory. Text
 * is decoded into a struct with a type check on each known member, and the struct is encoded back
 * with its keys in a fixed order. The two single-setting changers load the file, alter one field
 * and save the whole struct, so the other field is carried along. Decoding and saving report their
 * failures, while loading turns them into defaults.
 */
#include "plexor/pkg/extension/browser_use_config.h"

#include <mutex>

#include "base/files.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "plexor/pkg/extension/log.h"

namespace plexor::extension {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

// Serialises load-change-save: two changes at once must not undo each other.
std::mutex& configMutex() {
  static std::mutex mu;
  return mu;
}

// An exact match wins; otherwise keys match without regard to case.
const Json* findFold(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  // nlohmann::json keeps its keys sorted, so with several spellings and no exact one the lowest in
  // byte order wins: "TTL" is taken before "Ttl".
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (base::EqualFold(i.key(), key)) return &*i;
  }
  return nullptr;
}

}  // namespace

fs::path getExtensionConfigDir(const fs::path& base) {
  return base / "kestov-browser";
}
fs::path getBrowserUseConfigFile(const fs::path& base) {
  return getExtensionConfigDir(base) / ".browser-use-config.json";
}

base::Result<BrowserUseConfig> DecodeBrowserUseConfig(std::string_view text) {
  TRY(Json j, base::ParseJson(text));
  BrowserUseConfig cfg;
  cfg.extension_enabled = false;  // a missing key reads as its zero value
  // A file holding null reads like {}: disabled, no notice. A missing file differs, since
  // loadBrowserUseConfig then returns the struct's own default, enabled.
  if (j.is_null()) return cfg;
  if (!j.is_object()) return base::Fail("config is not a JSON object");
  if (auto* v = findFold(j, "extensionEnabled"); v && !v->is_null()) {
    if (!v->is_boolean()) return base::Fail("extensionEnabled is not a bool");
    cfg.extension_enabled = v->get<bool>();
  }
  // An object here always yields a notice, even an empty one: {"extensionNotice":{}} gives notice
  // false with an empty ttl, while null or no key leaves the optional unset.
  if (auto* v = findFold(j, "extensionNotice"); v && !v->is_null()) {
    if (!v->is_object()) return base::Fail("extensionNotice is not an object");
    ExtensionNotice n;
    n.notice = false;
    if (auto* x = findFold(*v, "notice"); x && !x->is_null()) {
      if (!x->is_boolean()) return base::Fail("notice is not a bool");
      n.notice = x->get<bool>();
    }
    if (auto* x = findFold(*v, "ttl"); x && !x->is_null()) {
      if (!x->is_string()) return base::Fail("ttl is not text");
      n.ttl = x->get<std::string>();
    }
    cfg.extension_notice = n;
  }
  return cfg;
}

base::Result<std::string> DecodeNoticeTTL(std::string_view body) {
  TRY(Json j, base::ParseFirstJson(body));
  std::string ttl;
  // A null body counts as one without a ttl, but an array or a number fails.
  if (j.is_null()) return ttl;
  if (!j.is_object()) return base::Fail("body is not a JSON object");
  if (auto* v = findFold(j, "ttl"); v && !v->is_null()) {
    if (!v->is_string()) return base::Fail("ttl is not text");
    ttl = v->get<std::string>();
  }
  return ttl;
}

std::string EncodeBrowserUseConfig(const BrowserUseConfig& cfg) {
  OJson j;
  j["extensionEnabled"] = cfg.extension_enabled;
  if (cfg.extension_notice) {
    OJson n;
    n["notice"] = cfg.extension_notice->notice;
    n["ttl"] = cfg.extension_notice->ttl;
    j["extensionNotice"] = std::move(n);
  } else {
    // Written out as null, which the decoder reads back as no notice.
    j["extensionNotice"] = nullptr;
  }
  // With the replace handler, invalid UTF-8 in ttl becomes U+FFFD; the default handler would throw
  // from dump.
  return j.dump(2, ' ', false, OJson::error_handler_t::replace);
}

BrowserUseConfig loadBrowserUseConfig(const fs::path& base) {
  auto text = base::ReadFile(getBrowserUseConfigFile(base));
  if (!text) return BrowserUseConfig{};
  auto cfg = DecodeBrowserUseConfig(*text);
  if (!cfg) {
    Log("Failed to parse browser-use config, using defaults: {}",
        cfg.error().message());
    return BrowserUseConfig{};
  }
  return *cfg;
}

base::Status saveBrowserUseConfig(const fs::path& base,
                                  const BrowserUseConfig& cfg) {
  fs::path dir = getExtensionConfigDir(base);
  std::error_code ec;
  // An existing directory is no error here, so repeated saves pass.
  fs::create_directories(dir, ec);
  if (ec) {
    return base::Failf("failed to create config directory: {}", ec.message());
  }
  fs::path file = getBrowserUseConfigFile(base);
  if (auto st = base::WriteFileAtomic(file, EncodeBrowserUseConfig(cfg), 0644);
      !st) {
    return base::Fail(base::Wrap(st.error(), "failed to write config file"));
  }
  Log("Saved browser-use config: {}", file.string());
  return {};
}

base::Status saveExtensionEnabled(const fs::path& base, bool enabled) {
  // Held until return, so it covers the save too. std::mutex is not recursive: the load and save
  // helpers must not take it themselves.
  std::lock_guard l(configMutex());
  BrowserUseConfig cfg = loadBrowserUseConfig(base);
  cfg.extension_enabled = enabled;
  return saveBrowserUseConfig(base, cfg);
}

base::Status SetExtensionNotice(const fs::path& base, bool on,
                                const std::string& ttl) {
  std::lock_guard l(configMutex());
  BrowserUseConfig cfg = loadBrowserUseConfig(base);
  if (on) {
    cfg.extension_notice = ExtensionNotice{true, ttl};
  } else {
    // Turning the reminder off discards the stored date as well, and the ttl argument goes unused.
    cfg.extension_notice.reset();
  }
  return saveBrowserUseConfig(base, cfg);
}

}  // namespace plexor::extension
