/*
 * Writes a context and an output limit into the models listed in an agent's JSON configuration,
 * editing the text in place instead of dumping a parsed document. Startup takes the limits from
 * the stored preferences, so those must be loaded before it runs; with none loaded it returns
 * success and does nothing. The request then goes through the file update, which holds one
 * process-wide mutex from stat to rename, and PatchModelLimits, which touches no file and can be
 * tested on plain strings.
 */
#include "halvorn/mods/openc/openc.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "base/rawjson/rawjson.h"
#include "halvorn/cfg/cfg.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/pref/pref.h"

namespace halvorn::mods::openc {

namespace fs = std::filesystem;
namespace rawjson = base::rawjson;
namespace dlog = infra::dlog;

namespace {

// Also the answer when the root is not an object, since PatchModelLimits then treats the provider
// member as absent.
constexpr char kMissingProvider[] =
    "invalid rererora.json: missing provider object";

// Read-modify-write of the file by two handlers must not interleave.
std::mutex g_file_mu;

}  // namespace

base::Result<std::string> PatchModelLimits(std::string_view text,
                                           int64_t context_limit,
                                           int64_t output_limit) {
  auto doc = rawjson::Parse(text);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "invalid rererora.json"));
  const rawjson::Member* provider =
      doc->is_object() ? doc->Find("provider") : nullptr;
  if (provider == nullptr || !provider->value.is_object()) {
    return base::Fail(kMissingProvider);
  }
  std::string ctx_text = std::to_string(context_limit);
  std::string out_text = std::to_string(output_limit);

  // The parsed tree says where to edit, while the edits apply to the original text, which is how
  // comments and spacing survive.
  rawjson::Edits edits(text);
  for (const auto& prov : provider->value.members) {
    const rawjson::Member* models = prov.value.Find("models");
    if (models == nullptr || !models->value.is_object()) continue;
    for (const auto& model : models->value.members) {
      // A model that is not an object has nowhere to hold limits; it is left
      // as the user wrote it.
      if (!model.value.is_object()) continue;
      const rawjson::Member* limit = model.value.Find("limit");
      // Other members of an existing limit stay, and a missing one is added at the end: with 7 and
      // 3, {"output":1} becomes {"output":3,"context":7}.
      if (limit != nullptr && limit->value.is_object()) {
        edits.SetMembers(limit->value,
                         {{"context", ctx_text}, {"output", out_text}});
        continue;
      }
      // The new object copies the spacing the model already uses after its colons: {"x":1} gains
      // "limit":{"context":7,"output":3}, while a separator ending in a space also puts one after
      // the comma.
      std::string sep = edits.SeparatorOf(model.value);
      std::string comma = sep.ends_with(' ') ? ", " : ",";
      std::string object = "{" + rawjson::Quote("context") + sep + ctx_text +
                           comma + rawjson::Quote("output") + sep + out_text +
                           "}";
      // Reached with no limit or with one that is not an object, such as null, which is replaced
      // whole.
      edits.SetMembers(model.value, {{"limit", object}});
    }
  }
  auto patched = edits.Apply();
  if (!patched)
    return base::Fail(
        base::Wrap(patched.error(), "update rererora.json failed"));
  return patched;
}

base::Status UpdateRereroraCfgProviderIn(const base::Context& ctx,
                                         const std::string& config_dir,
                                         int64_t context_limit,
                                         int64_t output_limit) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  fs::path path = fs::path(config_dir) / "rererora" / "rererora.json";

  std::lock_guard lock(g_file_mu);
  struct stat st {};
  // stat follows symbolic links, so st_mode is that of the real file, and it is reused for the
  // rewritten one.
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means a parent in the path is a plain file, which is reported like a missing
    // configuration.
    if (errno == ENOENT || errno == ENOTDIR) {
      return base::Failf("rererora.json not exist under {}", config_dir);
    }
    return base::Fail(base::Wrap(
        base::Error(
            fmt::format("stat {}: {}", path.string(), std::strerror(errno)),
            &base::kIo),
        "stat rererora.json failed"));
  }
  auto text = base::ReadFile(path);
  if (!text)
    return base::Fail(base::Wrap(text.error(), "read rererora.json failed"));

  // A parse or patch error returns here, before anything is written.
  TRY(std::string patched,
      PatchModelLimits(*text, context_limit, output_limit));

  // Written through a temporary file and a rename, so a failed write leaves
  // the agent's old file; a symbolic link keeps pointing at the real file.
  std::error_code ec;
  // Renaming onto the link itself would replace it with a regular file, so the link is resolved
  // first.
  fs::path target = fs::canonical(path, ec);
  if (ec) target = path;
  if (auto w = base::WriteFileAtomic(target, patched, st.st_mode & 07777); !w) {
    return base::Fail(base::Wrap(w.error(), "write rererora.json failed"));
  }
  dlog::APP(ctx).Infof(
      "update {} provider success, contextLimit: {}, outputLimit: {}",
      path.string(), context_limit, output_limit);
  return {};
}

base::Status UpdateRereroraCfgProvider(const base::Context& ctx,
                                       int64_t context_limit,
                                       int64_t output_limit) {
  return UpdateRereroraCfgProviderIn(ctx, cfg::XDGConfigDir(), context_limit,
                                     output_limit);
}

base::Status Startup(const base::Context& ctx) {
  auto provider = pref::GetCustomLLMProvider();
  // A loaded preference file may hold zero or negative limits, because decoding does not validate
  // them.
  if (!provider || provider->ContextLimit <= 0 || provider->OutputLimit <= 0)
    return {};
  return UpdateRereroraCfgProvider(ctx, provider->ContextLimit,
                                   provider->OutputLimit);
}

}  // namespace halvorn::mods::openc
