/*
 * Turns the file mentions in a session's messages into a sorted list of files that exist.
 * CollectSessionFiles walks the parts in order and hands each candidate to a Collector, which
 * resolves it, drops repeats, missing files and directories, and sorts the rest at the end. Names
 * in file parts are offered whole, while tool inputs, titles and outputs are first scanned for
 * paths. The compiled pattern is the one piece of state shared between calls.
 */
#include "halvorn/mods/session/files.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "base/encoding.h"
#include "base/path.h"
#include "base/strings.h"

namespace halvorn::mods::session {

namespace model = clients::rererora::model;

namespace {

// A path starts at the beginning of the text or after one of the boundary
// characters, which is not part of it. Three forms, tried in order: rooted,
// with a directory part, a bare name; each ends in a lowercase extension.
constexpr char kPattern[] =
    R"((?:^|[\t\n\f\r "'`(\[{]))"
    R"(((?:[A-Za-z]:[/\\]|\.\.?[/\\]|~[/\\]|[/\\])[\pL\pN\-_./\\]*\.[a-z][a-z0-9]{0,9})"
    R"(|[\pL\pN\-_.]+[/\\][\pL\pN\-_./\\]*\.[a-z][a-z0-9]{0,9})"
    R"(|[\pL\pN\-_.]+\.[a-z][a-z0-9]{0,9}))";

// Built once, on first use; initialization of a local static is thread-safe. It is never deleted,
// so threads still running at exit can keep using it.
const RE2& sessionFilePathPattern() {
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingUTF8);
    opts.set_log_errors(false);
    return new RE2(kPattern, opts);
  }();
  return *re;
}

constexpr std::string_view kFileTools[] = {"read", "write", "edit",
                                           "file_download", "apply_patch"};

bool isFileTool(std::string_view tool) {
  return std::find(std::begin(kFileTools), std::end(kFileTools), tool) !=
         std::end(kFileTools);
}

// The value goes through the same scan as free text, so it may yield no path or several. A missing
// or null entry, and array elements that are not strings, add nothing.
void pathsFromValue(const model::Map<model::Any>& input, std::string_view key,
                    std::vector<std::string>& out) {
  auto it = input.find(key);
  if (it == input.end() || !it->second.has_value()) return;
  const nlohmann::json& v = it->second.json();
  auto add = [&](const std::string& text) {
    for (auto& p : scanPathsFromText(text)) out.push_back(std::move(p));
  };
  if (v.is_string()) {
    add(v.get_ref<const std::string&>());
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (e.is_string()) add(e.get_ref<const std::string&>());
    }
  }
}

void inputPaths(const model::Map<model::Any>& input,
                std::vector<std::string>& out) {
  if (input.empty()) return;
  pathsFromValue(input, "file", out);
  pathsFromValue(input, "filePath", out);
}

void textPaths(std::string_view text, std::vector<std::string>& out) {
  for (auto& p : scanPathsFromText(text)) out.push_back(std::move(p));
}

// What is available depends on the state: a pending call has only its input, a running one also a
// title, a completed one also output and attachments. A state outside these three, such as an
// error, gives no candidates.
std::vector<std::string> extractFilePartCandidates(const model::ToolPart& t) {
  std::vector<std::string> out;
  if (!isFileTool(t.tool)) return out;
  if (const auto* p = t.state.get<model::ToolStatePending>()) {
    inputPaths(p->input, out);
  } else if (const auto* r = t.state.get<model::ToolStateRunning>()) {
    inputPaths(r->input, out);
    textPaths(r->title, out);
  } else if (const auto* c = t.state.get<model::ToolStateCompleted>()) {
    inputPaths(c->input, out);
    textPaths(c->title, out);
    textPaths(c->output, out);
    for (const auto& a : c->attachments) out.push_back(a.filename);
  }
  return out;
}

std::string homeDir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

bool isAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

std::string joinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  out += '/';
  out += b;
  return out;
}

// Returns "" only if a relative path needs the working directory and getcwd fails, for example
// because the directory was removed or its name does not fit the buffer.
std::string absolute(std::string_view p) {
  if (isAbs(p)) return base::CleanPath(p);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return base::CleanPath(joinPath(buf, p));
}

class Collector {
 public:
  explicit Collector(std::string root) : root_(std::move(root)) {}

  void Offer(std::string_view raw) {
    std::string path = resolveSessionFilePath(root_, raw);
    if (path.empty()) return;
    std::string key = base::ToLower(path);
    if (seen_.contains(key)) return;
    // The key is recorded only after the file is found, so a missing "b.md" does not block a later
    // "B.md" that exists. The first spelling that exists is the one kept.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
    seen_.insert(std::move(key));
    InboxItem item;
    item.ID = base::Base64URLEncode(path);
    // The path is absolute, so there is a slash: "/w/a.txt" gives "a.txt".
    auto slash = path.rfind('/');
    item.Name = path.substr(slash + 1);
    item.Path = path;
    item.Size = static_cast<int64_t>(st.st_size);
    // Milliseconds since the epoch: 1000 s and 250,000,000 ns become 1,000,000 + 250 = 1,000,250.
    item.UpdatedAt = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 +
                     st.st_mtim.tv_nsec / 1'000'000;
    items_.push_back(std::move(item));
  }

  std::vector<InboxItem> Take() {
    // Paths are unique here, so the second comparison settles every tie and the order does not
    // depend on the order of the messages.
    std::stable_sort(items_.begin(), items_.end(),
                     [](const InboxItem& a, const InboxItem& b) {
                       if (a.UpdatedAt != b.UpdatedAt)
                         return a.UpdatedAt > b.UpdatedAt;
                       return a.Path < b.Path;
                     });
    // Empties the collector, so call it once, after the last Offer.
    return std::move(items_);
  }

 private:
  std::string root_;
  std::set<std::string, std::less<>> seen_;
  std::vector<InboxItem> items_;
};

}  // namespace

void WarmUp() { (void)sessionFilePathPattern(); }

std::vector<std::string> scanPathsFromText(std::string_view text) {
  std::vector<std::string> out;
  if (base::TrimSpace(text).empty()) return out;
  const RE2& re = sessionFilePathPattern();
  // The groups point into text itself, which is what makes the pointer subtraction below valid.
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  // Match with a start offset keeps "^" at the text's real beginning.
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    out.emplace_back(groups[1].data(), groups[1].size());
    // groups[0] includes the boundary character before the path but not the one after it, so that
    // one can open the next match. In "a.md b.txt" the first match ends at 4 and the next begins
    // with the space there.
    size_t end =
        static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    // A match holds at least a name and an extension, so end is past pos; the other branch only
    // rules out an endless loop.
    pos = end > pos ? end : pos + 1;
  }
  return out;
}

// With root "/w", "sub/a.txt" becomes "/w/sub/a.txt"; with HOME set to "/home/u", "~/x.md" becomes
// "/home/u/x.md".
std::string resolveSessionFilePath(std::string_view root,
                                   std::string_view raw) {
  std::string_view text = base::TrimSpace(raw);
  if (text.empty()) return "";
  std::string path(text);
  // Only a "~" followed by a slash is expanded; "~name/x" stays a relative path.
  if (text.size() >= 2 && text[0] == '~' &&
      (text[1] == '/' || text[1] == '\\')) {
    std::string home = homeDir();
    // Without HOME the text keeps its "~" and is placed below root like other relative mentions.
    if (!home.empty()) path = joinPath(home, text.substr(2));
  }
  if (!isAbs(path)) path = joinPath(root, path);
  return absolute(path);
}

base::Result<std::vector<InboxItem>> CollectSessionFiles(
    std::string_view session_root,
    const std::vector<model::MessageWithParts>& messages) {
  // Made absolute once, so resolving the mentions no longer depends on the working directory. An
  // empty root stands for the working directory.
  std::string root = absolute(session_root);
  if (root.empty()) {
    return base::Fail("abs session root: working directory unavailable");
  }
  Collector c(std::move(root));
  for (const auto& m : messages) {
    for (const auto& part : m.parts) {
      if (const auto* f = part.get<model::FilePart>()) {
        c.Offer(f->filename);
      } else if (const auto* b = part.get<model::FileBlockPart>()) {
        for (const auto& item : b->files) c.Offer(item.path);
      } else if (const auto* t = part.get<model::ToolPart>()) {
        for (const auto& p : extractFilePartCandidates(*t)) c.Offer(p);
      }
    }
  }
  return c.Take();
}

}  // namespace halvorn::mods::session
