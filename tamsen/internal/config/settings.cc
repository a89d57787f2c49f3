/*
 * Builds the settings by starting from the struct defaults and replacing a field only when its
 * variable is set and not empty. The first malformed value ends the call with an error, so partly
 * read settings are not returned. The DNS values are taken as text, without a check of their form.
 * The root takes effect later, when Paths::Under places a fixed path below it.
 */
#include "tamsen/internal/config/settings.h"

#include <cstdlib>

#include "base/path.h"
#include "base/strings.h"

namespace tamsen::config {
namespace {

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

base::Result<fs::path> AbsoluteDir(const char* name, const char* value) {
  fs::path p(value);
  if (!p.is_absolute())
    return base::Fail(fmt::format("{} {} must be an absolute path", name,
                                  base::QuoteText(value)),
                      &base::kInvalidArgument);
  return fs::path(base::CleanPath(value));
}

}  // namespace

fs::path Paths::Under(std::string_view fixed) const {
  if (root.empty()) return fs::path(fixed);
  // The leading slash has to go, because joining an absolute path would discard the root: "/t" and
  // "/usr/x" give "/t/usr/x".
  return root / fixed.substr(fixed.starts_with('/') ? 1 : 0);
}

base::Result<Settings> FromEnv() {
  Settings s;
  if (const char* v = Env("TAMSEN_ROOT")) {
    TRY(s.paths.root, AbsoluteDir("TAMSEN_ROOT", v));
    if (s.paths.root == "/") s.paths.root.clear();
  }
  if (const char* v = Env("TAMSEN_CGROUP_ROOT")) {
    TRY(s.cgroup_root, AbsoluteDir("TAMSEN_CGROUP_ROOT", v));
  }
  if (const char* v = Env("TAMSEN_MIRROR_URL")) {
    std::string_view url(v);
    if (!url.starts_with("http://") && !url.starts_with("https://"))
      return base::Fail(
          fmt::format("TAMSEN_MIRROR_URL {} must be an http or https URL",
                      base::QuoteText(url)),
          &base::kInvalidArgument);
    s.mirror_url = url;
  }
  if (const char* v = Env("TAMSEN_DNS_LISTEN")) s.dns_listen = v;
  if (const char* v = Env("TAMSEN_DNS_FALLBACKS")) {
    for (std::string_view part : base::Split(v, ",")) {
      std::string_view entry = base::TrimSpace(part);
      // Blank entries are dropped, so "a, ,b" gives two resolvers and "," gives none.
      if (!entry.empty()) s.dns_fallbacks.emplace_back(entry);
    }
  }
  if (const char* v = Env("TAMSEN_SHARED_ROOT")) {
    std::string_view spec(v);
    if (!spec.starts_with("bind:"))
      return base::Fail(
          fmt::format("TAMSEN_SHARED_ROOT {} must have the form bind:DIR",
                      base::QuoteText(spec)),
          &base::kInvalidArgument);
    // A bare "bind:" leaves an empty string, which AbsoluteDir rejects as not absolute.
    std::string dir(spec.substr(5));
    TRY(s.shared_root_bind, AbsoluteDir("TAMSEN_SHARED_ROOT", dir.c_str()));
  }
  TRY(s.vsock, base::net::VsockMapFromEnv());
  return s;
}

}  // namespace tamsen::config
