/*
 * Serves a workspace's audit entries by reading a line-delimited JSON file from local disk on each
 * request, with no cache in between. ListWorkspaceAudit resolves the workspace first, then the
 * limit, then the file, and walks the tail of the file backwards so that the last lines come out
 * first. Lines that do not decode as entries are dropped instead of failing the request. A file
 * that does not exist gives an empty list, while other read failures are returned as errors.
 */
#include "halvorn/apis/handler/audit.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "halvorn/apis/service/workspace/workspace.h"

namespace halvorn::apis::handler {

namespace fs = std::filesystem;

namespace {

constexpr int kDefaultAuditLimit = 50;
constexpr int kMaxAuditLimit = 200;

base::Result<std::string> homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    return std::string(h);
  }
  if (const passwd* pw = ::getpwuid(::getuid());
      pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
    return std::string(pw->pw_dir);
  }
  return base::Fail("$HOME is not defined");
}

bool isText(const base::OrderedJson& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() || it->is_string();
}

std::string text(const base::OrderedJson& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || !it->is_string() ? "" : it->get<std::string>();
}

// One line as an audit entry in its documented keys, or none when the line
// is not such an entry.
std::optional<base::OrderedJson> decodeEntry(std::string_view line) {
  auto j = base::ParseOrderedJson(line);
  if (!j || !j->is_object()) return std::nullopt;
  // Types are checked before anything is copied because text() turns a wrong type into "". Without
  // this pass {"id": 5} would come out as an entry with an empty id instead of being dropped.
  for (const char* key : {"id", "workspaceId", "action", "target", "summary"}) {
    if (!isText(*j, key)) return std::nullopt;
  }
  int64_t timestamp = 0;
  if (auto it = j->find("timestamp"); it != j->end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    timestamp = it->get<int64_t>();
  }
  base::OrderedJson actor{{"type", ""}};
  if (auto it = j->find("actor"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (const char* key : {"type", "clientId", "tokenHash", "scope"}) {
      if (!isText(*it, key)) return std::nullopt;
    }
    actor["type"] = text(*it, "type");
    for (const char* key : {"clientId", "tokenHash", "scope"}) {
      if (std::string v = text(*it, key); !v.empty()) actor[key] = v;
    }
  }
  return base::OrderedJson{
      {"id", text(*j, "id")},         {"workspaceId", text(*j, "workspaceId")},
      {"actor", std::move(actor)},    {"action", text(*j, "action")},
      {"target", text(*j, "target")}, {"summary", text(*j, "summary")},
      {"timestamp", timestamp}};
}

}  // namespace

int parseAuditLimit(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole trimmed text has to be a positive int: "12x", "0" and an overflowing "99999999999"
  // give 50, whereas "500" parses and is capped at 200.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n <= 0) {
    return kDefaultAuditLimit;
  }
  return n > kMaxAuditLimit ? kMaxAuditLimit : n;
}

base::Result<std::string> resolveDadorazaDataDir() {
  const char* env = std::getenv("DADORAZA_DATA_DIR");
  std::string dir(base::TrimSpace(env ? env : ""));
  if (!dir.empty()) {
    if (dir.starts_with("~/")) {
      TRY(std::string home, homeDir());
      // substr(2) drops the slash as well; joining "/data" would discard the home directory, since
      // an absolute right-hand path replaces the left one.
      return (fs::path(home) / dir.substr(2)).string();
    }
    return dir;
  }
  TRY(std::string home, homeDir());
  return (fs::path(home) / ".dadoraza" / "dadoraza-server").string();
}

base::Result<std::string> resolveAuditFilePath(const std::string& workspace_id,
                                               const std::string& workspace) {
  TRY(std::string data_dir, resolveDadorazaDataDir());
  std::error_code ec;
  for (fs::path candidate :
       {fs::path(data_dir) / "audit" / (workspace_id + ".jsonl"),
        fs::path(workspace) / ".rererora" / "dadoraza" / "audit.jsonl"}) {
    // The error_code overload reports failure without throwing, so a path that cannot be examined
    // counts as absent and the next candidate is tried.
    if (fs::exists(candidate, ec)) return candidate.string();
  }
  return std::string();
}

webservice::core::APIResult ListWorkspaceAudit(webservice::RequestContext& c) {
  std::string id = c.Param("workspaceId");
  TRY(std::string workspace,
      apis::service::workspace::ResolveWorkspacePath(id));
  int limit = parseAuditLimit(c.Query("limit"));
  TRY(std::string path, resolveAuditFilePath(id, workspace));
  base::OrderedJson items = base::OrderedJson::array();
  if (!path.empty()) {
    auto content = base::ReadFile(path);
    if (!content) {
      // The file can vanish between the exists check and this read; that case ends as an empty
      // list.
      if (content.error().kind() != &base::kNotFound) {
        return base::Fail(std::move(content).error());
      }
    } else {
      std::vector<std::string> lines =
          base::Split(base::TrimSpace(*content), "\n");
      // The limit counts raw lines before blank or undecodable ones are skipped, so fewer entries
      // can come back. With 120 lines and a limit of 50, first is 70 and i runs from 120 down to
      // 71, reading indexes 119 to 70.
      size_t first = lines.size() > static_cast<size_t>(limit)
                         ? lines.size() - static_cast<size_t>(limit)
                         : 0;
      for (size_t i = lines.size(); i > first; --i) {
        std::string_view line = base::TrimSpace(lines[i - 1]);
        if (line.empty()) continue;
        if (auto entry = decodeEntry(line)) items.push_back(std::move(*entry));
      }
    }
  }
  return base::OrderedJson{{"items", std::move(items)}};
}

}  // namespace halvorn::apis::handler
