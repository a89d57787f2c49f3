/*
 * Loads, validates and saves the user's preferences as one JSON file, with the provider's API key
 * sealed on disk and held in clear in memory. Store keeps the decoded preferences, plus a sealed
 * key it could not open, under one shared mutex; a change updates memory and then rewrites the
 * whole file while still holding the write lock. The free functions forward to one process-wide
 * Store, which reads as empty until Startup has loaded it. The agent provider and model are
 * separate from this: they come from built-in defaults and the environment and are not stored.
 */
#include "halvorn/mods/pref/pref.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/file_lock.h"
#include "base/files.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "halvorn/cfg/cfg.h"
#include "halvorn/infra/dlog/dlog.h"

namespace halvorn::mods::pref {

namespace fs = std::filesystem;
namespace dlog = infra::dlog;
using base::OrderedJson;

namespace {

// Sealed values are bound to this text as well as to the key file. Changing it makes keys already
// on disk impossible to open, and users would have to enter them again.
constexpr char kKeyPurpose[] = "kestov-app.json:customLLMProvider.apiKey";

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Characters a host name may hold without escaping, as request-address
// parsers accept them.
bool HostChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  // The colon and square brackets are in the set because the host is checked with its port and
  // IPv6 brackets still attached.
  return std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) !=
         std::string_view::npos;
}

// The parts of an address that Validate needs. The host keeps its port but not the user
// information before "@", and is empty when no "//" follows the scheme.
struct RequestAddress {
  std::string scheme;  // lower case
  std::string host;
};

// Parses an absolute request address the way a strict HTTP client does:
// scheme, "//", authority; no control characters, a numeric port.
std::optional<RequestAddress> ParseRequestAddress(std::string_view raw) {
  for (char c : raw) {
    // The cast matters where char is signed: UTF-8 bytes would be negative there and would pass
    // for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  size_t colon = std::string_view::npos;
  // Finds the colon that ends the scheme. The scan stops at the first character a scheme cannot
  // hold, so "llm.example/v1" stops at "/" with no colon found and is refused; a leading digit or
  // colon is refused too.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (IsAlpha(c)) continue;
    if (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) colon = i;
    break;
  }
  if (colon == std::string_view::npos) return std::nullopt;
  RequestAddress out;
  out.scheme = base::ToLower(raw.substr(0, colon));
  std::string_view rest = raw.substr(colon + 1);
  // The query goes first, so that a "/" or "@" inside it cannot be mistaken for part of the
  // authority.
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//")) return out;  // opaque: no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view host = authority;
  // The last "@" separates user information from the host, so an earlier one counts as part of the
  // user information.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    host = authority.substr(at + 1);
  }
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for after the bracket:
  // "[::1]:8080" gives ":8080". Text other than a port after the bracket is an error.
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    if (!port.empty() && !port.starts_with(":")) return std::nullopt;
  } else if (size_t c = host.find(':'); c != std::string_view::npos) {
    port = host.substr(c);
  }
  // Starts at 1 to skip the colon. "h:" passes with an empty port, while "h:port" fails at the
  // "p".
  for (size_t i = 1; i < port.size(); ++i) {
    if (!IsDigit(port[i])) return std::nullopt;
  }
  // Bytes from 0x80 up are let through, so names in UTF-8 are accepted; a space, as in "bad host",
  // is not.
  for (char c : host) {
    if (static_cast<unsigned char>(c) < 0x80 && !HostChar(c))
      return std::nullopt;
  }
  out.host = std::string(host);
  return out;
}

void TrimInPlace(std::string& s) { s = std::string(base::TrimSpace(s)); }

// ---- file format ----

base::Status ReadString(const OrderedJson& obj, const char* key,
                        std::string& out) {
  auto it = obj.find(key);
  // A missing or null member leaves the caller's default in place and is not an error. ReadInt
  // does the same.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return base::Failf("json: cannot unmarshal {} into field {} of type string",
                       it->type_name(), key);
  }
  out = it->get<std::string>();
  return {};
}

base::Status ReadInt(const OrderedJson& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // An unsigned value above INT64_MAX would not fit the signed result, so it is refused, as is a
  // fraction such as 1.5; both are reported as "number".
  if (it->is_number_integer() &&
      (!it->is_number_unsigned() || it->get<uint64_t>() <= INT64_MAX)) {
    out = it->get<int64_t>();
    return {};
  }
  return base::Failf("json: cannot unmarshal {} into field {} of type int",
                     it->is_number() ? "number" : it->type_name(), key);
}

base::Result<Prefs> DecodePrefs(std::string_view text) {
  TRY(OrderedJson doc, base::ParseOrderedJson(text));
  // Checks types, not meaning: Validate is not called here, so a provider from disk can have an
  // empty model or a zero limit, and callers that depend on such values must check them. Unknown
  // members are ignored.
  Prefs p;
  if (doc.is_null()) return p;
  if (!doc.is_object()) {
    return base::Failf("json: cannot unmarshal {} into preferences",
                       doc.type_name());
  }
  if (auto it = doc.find("varnelInternalUserEverDetected");
      it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return base::Failf(
          "json: cannot unmarshal {} into field varnelInternalUserEverDetected "
          "of type "
          "bool",
          it->type_name());
    }
    p.VarnelInternalUserEverDetected = it->get<bool>();
  }
  if (auto it = doc.find("customLLMProvider");
      it != doc.end() && !it->is_null()) {
    if (!it->is_object()) {
      return base::Failf(
          "json: cannot unmarshal {} into field customLLMProvider",
          it->type_name());
    }
    CustomLLMProvider c;
    TRY_STATUS(ReadString(*it, "baseURL", c.BaseURL));
    TRY_STATUS(ReadString(*it, "apiKey", c.APIKey));
    TRY_STATUS(ReadString(*it, "model", c.Model));
    TRY_STATUS(ReadInt(*it, "contextLimit", c.ContextLimit));
    TRY_STATUS(ReadInt(*it, "outputLimit", c.OutputLimit));
    p.CustomLLMProvider = std::move(c);
  }
  return p;
}

}  // namespace

// ---- CustomLLMProvider ----

base::Status Validate(CustomLLMProvider* p) {
  if (p == nullptr) return base::Fail("customLLMProvider is required");
  // Spaces go before slashes, since a trailing space would hide the slash. "///" ends up empty and
  // is reported as missing, not as invalid.
  TrimInPlace(p->BaseURL);
  while (p->BaseURL.ends_with('/')) p->BaseURL.pop_back();
  TrimInPlace(p->APIKey);
  TrimInPlace(p->Model);
  if (p->BaseURL.empty()) return base::Fail("baseURL is required");
  auto addr = ParseRequestAddress(p->BaseURL);
  if (!addr || addr->host.empty()) {
    return base::Failf("baseURL is invalid: {}", base::QuoteText(p->BaseURL));
  }
  if (addr->scheme != "http" && addr->scheme != "https") {
    return base::Fail("baseURL must start with http:// or https://");
  }
  constexpr std::string_view kSuffix = "/chat/completions";
  // Works for ".../v1/chat/completions/" too, because the trailing slash has already been dropped,
  // and leaves ".../v1".
  if (p->BaseURL.ends_with(kSuffix))
    p->BaseURL.resize(p->BaseURL.size() - kSuffix.size());
  if (p->Model.empty()) return base::Fail("model is required");
  if (p->ContextLimit <= 0) return base::Fail("contextLimit must be > 0");
  if (p->OutputLimit <= 0) return base::Fail("outputLimit must be > 0");
  return {};
}

// The namespace is needed: a plain Validate would find this member, which takes no argument.
base::Status CustomLLMProvider::Validate() { return pref::Validate(this); }

// ---- Store ----

Store::Store(fs::path file, std::shared_ptr<DataProtector> protector)
    : file_(std::move(file)), protector_(std::move(protector)) {}

base::Status Store::Load(const base::Context& ctx) {
  std::error_code ec;
  // An existing directory is not an error. Making it here means that later saves have a place to
  // write to.
  fs::create_directories(file_.parent_path(), ec);
  if (ec) {
    return base::Fail(base::Error(
        fmt::format("mkdir {}: {}", file_.parent_path().string(), ec.message()),
        &base::kIo));
  }
  // A save cut short by a kill leaves its temporary file behind; the file
  // itself is whole (the old one or the new one).
  base::RemoveStaleTemporaries(file_);
  auto text = base::ReadFile(file_);
  std::unique_lock lock(mu_);
  // Both fields are cleared before decoding, so a reload that fails leaves empty preferences and
  // not a mix of old and new.
  prefs_ = Prefs{};
  unopened_key_.reset();
  if (!text)
    return {};  // unreadable counts as absent; the next save rewrites it
  // Returns on malformed content without saving, so the user's file stays as it was.
  TRY(Prefs loaded, DecodePrefs(*text));

  bool plain_key_on_disk = false;
  if (loaded.CustomLLMProvider) {
    std::string& key = loaded.CustomLLMProvider->APIKey;
    if (IsSealed(key)) {
      auto opened = protector_->Unprotect(key);
      if (opened) {
        key = std::move(*opened);
      } else {
        dlog::APP(ctx).Warnf(
            "custom LLM provider key in {} cannot be opened ({}); it must be "
            "set again",
            file_.string(), opened.error().message());
        // Kept apart so that SaveLocked can write it back. The clear() makes sure the moved-from
        // string is really empty, which is what SaveLocked tests.
        unopened_key_ = std::move(key);
        key.clear();
      }
    } else if (!key.empty()) {
      plain_key_on_disk = true;
    }
  }
  // Must come before the save below, which writes prefs_ and not the local copy.
  prefs_ = std::move(loaded);

  // A key written in clear by an older version is sealed right away.
  if (plain_key_on_disk) {
    // A failure here is only logged: the key is usable in memory, and the next successful save
    // seals it.
    if (auto st = SaveLocked(); !st) {
      dlog::APP(ctx).Warnf("sealing the custom LLM provider key failed: {}",
                           st.error().message());
    }
  }
  return {};
}

// Rewrites the whole file from memory. The caller must hold mu_ for writing; the mutex is not
// recursive, so this function cannot take it itself. Members that DecodePrefs does not know are
// not carried over.
base::Status Store::SaveLocked() {
  OrderedJson doc = OrderedJson::object();
  if (prefs_.VarnelInternalUserEverDetected) {
    doc["varnelInternalUserEverDetected"] =
        *prefs_.VarnelInternalUserEverDetected;
  }
  if (const auto& c = prefs_.CustomLLMProvider) {
    std::string stored_key;
    if (!c->APIKey.empty()) {
      // A sealing error returns before the write, so the clear key does not reach the file and the
      // old content stays.
      TRY(stored_key, protector_->Protect(c->APIKey));
    } else if (unopened_key_) {
      stored_key = *unopened_key_;
    }
    OrderedJson p = OrderedJson::object();
    p["baseURL"] = c->BaseURL;
    p["apiKey"] = stored_key;
    p["model"] = c->Model;
    p["contextLimit"] = c->ContextLimit;
    p["outputLimit"] = c->OutputLimit;
    doc["customLLMProvider"] = std::move(p);
  }
  return base::WriteFileAtomic(file_, base::DumpJson(doc), 0644);
}

base::Result<bool> Store::IsVarnelInternalUserEverDetected() const {
  std::shared_lock lock(mu_);
  // A flag that was never stored reads as false.
  return prefs_.VarnelInternalUserEverDetected.value_or(false);
}

base::Status Store::SetVarnelInternalUserEverDetected() {
  std::unique_lock lock(mu_);
  prefs_.VarnelInternalUserEverDetected = true;
  return SaveLocked();
}

std::optional<CustomLLMProvider> Store::GetCustomLLMProvider() const {
  std::shared_lock lock(mu_);
  // Returns a copy made under the lock, so the caller can use it while another thread replaces the
  // provider.
  return prefs_.CustomLLMProvider;
}

base::Status Store::SetCustomLLMProvider(std::string base_url,
                                         std::string api_key, std::string model,
                                         int64_t context_limit,
                                         int64_t output_limit) {
  CustomLLMProvider c{std::move(base_url), std::move(api_key), std::move(model),
                      context_limit, output_limit};
  // Validation runs before the lock and before prefs_ is touched, so a refused provider changes
  // neither memory nor file.
  TRY_STATUS(c.Validate());
  std::unique_lock lock(mu_);
  prefs_.CustomLLMProvider = std::move(c);
  // An empty API key passes validation. Without this reset, SaveLocked would then store the old
  // sealed key with the new provider.
  unopened_key_.reset();
  return SaveLocked();
}

base::Status Store::RemoveCustomLLMProvider() {
  std::unique_lock lock(mu_);
  prefs_.CustomLLMProvider.reset();
  unopened_key_.reset();
  return SaveLocked();
}

// ---- the process's preferences ----

fs::path PrefsFilePath() {
  return fs::path(cfg::XDGConfigDir()) / "halvorn" / "kestov-app.json";
}

Store& DefaultStore() {
  // Initialised once, even when threads race for it. Store holds a mutex and cannot be moved, so
  // the lambda has to return it as a temporary that is built directly in place.
  static Store store = [] {
    fs::path file = PrefsFilePath();
    return Store(file, std::make_shared<KeyFileAesGcmProtector>(
                           file.parent_path() / "kestov-app.key", kKeyPurpose));
  }();
  return store;
}

namespace {

struct CurrentModel {
  std::string provider = "OrvanePersonalQuota";
  std::string model = "glm-5";
};

const CurrentModel& Current() {
  // The environment is read on the first call, so later changes to it have no effect in this
  // process. An empty variable counts as unset.
  static const CurrentModel current = [] {
    CurrentModel c;
    const char* env = std::getenv("KESTOV_TREVIK_LLM_PROVIER");
    if (env != nullptr && *env != '\0') {
      std::printf("[Cfg] reset LLM provider from %s to %s\n",
                  c.provider.c_str(), env);
      // Flushed because stdout may be buffered when it is not a terminal, which would delay the
      // message.
      std::fflush(stdout);
      c.provider = env;
    }
    return c;
  }();
  return current;
}

}  // namespace

// The provider choice is settled first, so its message appears even when loading the file then
// fails.
base::Status Startup(const base::Context& ctx) {
  (void)Current();
  return DefaultStore().Load(ctx);
}

base::Result<bool> IsVarnelInternalUserEverDetected() {
  return DefaultStore().IsVarnelInternalUserEverDetected();
}
base::Status SetVarnelInternalUserEverDetected() {
  return DefaultStore().SetVarnelInternalUserEverDetected();
}
std::optional<CustomLLMProvider> GetCustomLLMProvider() {
  return DefaultStore().GetCustomLLMProvider();
}
base::Status SetCustomLLMProvider(std::string base_url, std::string api_key,
                                  std::string model, int64_t context_limit,
                                  int64_t output_limit) {
  return DefaultStore().SetCustomLLMProvider(
      std::move(base_url), std::move(api_key), std::move(model), context_limit,
      output_limit);
}
base::Status RemoveCustomLLMProvider() {
  return DefaultStore().RemoveCustomLLMProvider();
}

const std::string& CurLlmProvider() { return Current().provider; }
const std::string& CurLlmModelName() { return Current().model; }

std::pair<std::string, std::string> GetCurLLMProvider() {
  const auto& c = Current();
  if (!c.provider.empty() && !c.model.empty()) return {c.provider, c.model};
  return {"Orvane", "glm-5"};
}

}  // namespace halvorn::mods::pref
