/*
 * Builds the list of installed skills by walking the listing directories, turning each SKILL.md
 * and its _meta.json into an item, and adding square and security data. ListSkills takes every
 * SKILL.md at any depth, while ListGroupedSkills looks at direct subdirectories and folds one
 * without its own SKILL.md into a single combination item. Both end in FinishListing, which
 * applies the audience rule, removes duplicate names, sorts, attaches security state and applies
 * the search text last. Square data is added only once an item's name, source and group fields are
 * set, because the lookup depends on them. An unreadable skill is dropped, whereas an unreadable
 * directory fails the listing unless it has just disappeared.
 */
#include "halvorn/mods/skill/catalogue.h"

#include <sys/stat.h>
#include <utf8proc.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <unordered_map>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "halvorn/clients/cloudconsole/skill_square.h"
#include "halvorn/infra/appdb/appdb.h"
#include "halvorn/mods/skill/category.h"
#include "halvorn/mods/skill/jsonfile.h"
#include "halvorn/mods/skill/roots.h"

namespace halvorn::mods::skill {

namespace fs = std::filesystem;
namespace cc = clients::cloudconsole;
using internal::Trim;

namespace {

// stat follows links, so a link to a regular file counts, and a failed call, such as for a missing
// path, gives false.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string BaseName(const std::string& path) {
  std::string clean = base::CleanPath(path);
  auto slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// A bare name "a" gives "." and a top-level "/a" gives "/", so the result is never empty.
std::string DirName(const std::string& path) {
  std::string clean = base::CleanPath(path);
  auto slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

struct DirEntry {
  std::string name;
  bool is_dir = false;  // by lstat: a link is never a directory
};

// The entries of one directory in name order.
base::Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::Fail(base::PathError("open", dir, ec.value()));
  std::vector<DirEntry> out;
  // A failed increment turns the iterator into the end iterator, so the loop can stop with ec set.
  // The check after the loop tells that apart from a normal end.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto st = it->symlink_status(ec);
    if (ec == std::errc::no_such_file_or_directory) {  // gone meanwhile
      ec.clear();
      continue;
    }
    if (ec) break;
    out.push_back({it->path().filename().string(), fs::is_directory(st)});
  }
  if (ec) return base::Fail(base::PathError("readdir", dir, ec.value()));
  // The file system promises no order. Sorting makes it repeatable which member
  // buildGroupedSkillItem takes first and which duplicate dedupeSkillItems keeps.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// Goes depth-first in name order. Links to directories are not entered, so a cycle of links cannot
// make the recursion endless. The search also goes on below a directory that has its own SKILL.md,
// so nested skills are found too.
base::Status WalkForSkillFiles(const std::string& dir,
                               std::vector<std::string>& out) {
  TRY(auto entries, ReadDir(dir));
  for (const auto& e : entries) {
    const std::string path = JoinPath(dir, e.name);
    if (e.is_dir) {
      // A skill moved away by a task of another name since the read above
      // is simply no longer here; it must not fail every listing.
      auto sub = WalkForSkillFiles(path, out);
      if (!sub && !sub.error().Is(base::kNotFound)) return sub;
    } else if (e.name == kSkillFile) {
      out.push_back(path);
    }
  }
  return base::Ok();
}

std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return base::CleanPath(path);
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  return ec ? path : base::CleanPath(abs.string());
}

base::OrderedJson LabelsJson(const std::vector<cc::Label>& labels) {
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& l : labels) {
    out.push_back({{"labelCode", l.LabelCode}, {"labelName", l.LabelName}});
  }
  return out;
}

bool HasLabels(const Item& item) {
  return !item.Labels.is_null() && !item.Labels.empty();
}

// A missing key, a list or a map gives an empty string, so one odd field does not cost the others.
std::string YamlText(const YAML::Node& root, const char* key) {
  try {
    const YAML::Node n = root[key];
    if (n && n.IsScalar()) return n.as<std::string>();
  } catch (const std::exception&) {
  }
  return "";
}

// Full-width ASCII and the ideographic space to their narrow forms; the
// NFKC step that follows folds the remaining width variants.
std::string FoldWidth(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = base::DecodeUtf8(s, i);
    // A zero length counts as one byte, so the loop moves forward on any input.
    if (len == 0) len = 1;
    // This range lies exactly 0xFEE0 above the ASCII characters ! to ~, so the full-width A,
    // 0xFF21, becomes 0x41.
    if (cp >= 0xFF01 && cp <= 0xFF5E) {
      base::AppendUtf8(out, cp - 0xFEE0);
    } else if (cp == 0x3000) {
      out += ' ';
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// utf8proc_map allocates its result with malloc, hence the copy followed by free. A negative count
// is an error, such as invalid UTF-8; the input is then lowercased without normalisation, so such
// text can still be searched.
std::string NfkcLower(const std::string& s) {
  utf8proc_uint8_t* mapped = nullptr;
  const auto n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                   static_cast<utf8proc_ssize_t>(s.size()), &mapped,
                   static_cast<utf8proc_option_t>(
                       UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  std::string nfkc = n < 0 ? s
                           : std::string(reinterpret_cast<char*>(mapped),
                                         static_cast<size_t>(n));
  std::free(mapped);
  return internal::LowerUnicode(nfkc);
}

}  // namespace

// ---- Path rules.

std::string parseSkillScope(const std::string& path) {
  return path.starts_with(XdgGlobdataHome()) ? kScopeGlobal : kScopeProject;
}

// A path that starts with the global data home is official, which makes every item of global scope
// official as well. For other paths both the data home and the word "official" must occur, but
// anywhere and in any order.
std::string parseSkillSource(const std::string& path) {
  if (path.starts_with(XdgGlobdataHome())) return kSourceOfficial;
  if (path.find(XdgDataHome()) != std::string::npos &&
      path.find("official") != std::string::npos) {
    return kSourceOfficial;
  }
  return kSourceUser;
}

bool parseSkillEnable(const std::string& path) {
  return path.find(".skills_disabled") == std::string::npos;
}

// Recognises a skill exactly two levels below the listing directory. With the listing /s, the file
// /s/g/a/SKILL.md splits into g, a and SKILL.md and gives /s/g, while /s/a/SKILL.md has two parts
// and gives nothing. If /s/g/SKILL.md exists, g is itself a skill and not a group.
std::optional<std::string> directSkillGroupDir(const std::string& listing_dir,
                                               const std::string& skill_md) {
  fs::path rel = fs::path(skill_md).lexically_relative(listing_dir);
  if (rel.empty()) return std::nullopt;
  auto parts = base::Split(base::CleanPath(rel.string()), "/");
  if (parts.size() != 3 || parts[2] != kSkillFile) return std::nullopt;
  std::string group = JoinPath(listing_dir, parts[0]);
  if (IsRegularFile(JoinPath(group, kSkillFile))) return std::nullopt;
  return group;
}

// ---- Reading one skill.

// Walks the lines in place: a body may be an upload's whole 30 MB, and a
// vector of its lines would cost many times that.
std::string extractTriggerFromBody(std::string_view text) {
  bool in_section = false;
  // The last line sets start to size + 1, which ends the loop even when the text has no final
  // newline.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    std::string line = Trim(raw);
    if (line.empty()) continue;
    // Every heading decides the section anew, whatever its level, so a subheading below "When to
    // use" also ends it.
    if (line[0] == '#') {
      size_t i = line.find_first_not_of('#');
      std::string heading = Trim(i == std::string::npos ? "" : line.substr(i));
      in_section = base::EqualFold(heading, "when to use");
      continue;
    }
    if (!in_section) continue;
    std::string_view rest = line;
    // Drops a list marker, so "- Use for PDFs" gives "Use for PDFs". Only the first non-empty line
    // of the section is used.
    if (rest.starts_with("- ")) rest.remove_prefix(2);
    if (rest.starts_with("* ")) rest.remove_prefix(2);
    if (!rest.empty()) return std::string(rest);
  }
  return "";
}

// Splits the text into a YAML header and a body. In "---\nname: a\n---\nB" the rest after the
// first four characters has its closing mark at 7, so the header is "name: a" and the body starts
// at 12 with "B". Without an opening or closing mark the name and description stay empty, and the
// whole text is searched for a trigger.
FrontmatterFields parseSkillFrontmatter(std::string_view raw) {
  // The marks below are matched with plain newlines, so a file with Windows line ends would
  // otherwise seem to have no header.
  const std::string text = base::ReplaceAll(raw, "\r\n", "\n");
  FrontmatterFields out;
  if (text.starts_with("---\n")) {
    std::string_view rest = std::string_view(text).substr(4);
    auto end = rest.find("\n---\n");
    if (end != std::string_view::npos) {
      const std::string header(rest.substr(0, end));
      const std::string_view body = rest.substr(end + 5);
      types::Frontmatter fm;
      // A header that does not parse leaves its fields empty, but the body still gets its chance
      // to supply the trigger.
      try {
        YAML::Node root = YAML::Load(header);
        if (root.IsMap()) {
          fm.Name = YamlText(root, "name");
          fm.Description = YamlText(root, "description");
          fm.Trigger = YamlText(root, "trigger");
          fm.When = YamlText(root, "when");
        }
      } catch (const std::exception&) {
      }
      // The first non-blank value wins: the header's trigger, then its when, then the section in
      // the body.
      std::string trigger = Trim(fm.Trigger);
      if (trigger.empty()) trigger = Trim(fm.When);
      if (trigger.empty()) trigger = extractTriggerFromBody(body);
      out.Name = Trim(fm.Name);
      out.Description = Trim(fm.Description);
      out.Trigger = Trim(trigger);
      return out;
    }
  }
  out.Trigger = Trim(extractTriggerFromBody(text));
  return out;
}

// Never fails: a missing, unreadable or malformed file gives default metadata, and a field of the
// wrong type counts as absent. Callers therefore cannot tell a missing file from a broken one.
Metadata parseMetadataFile(const std::string& path) {
  Metadata m;
  auto text = base::ReadFile(path);
  if (!text) return m;
  auto j = base::ParseOrderedJson(*text);
  if (!j || !j->is_object()) return m;
  auto str = [&](const char* key) -> std::string {
    auto it = j->find(key);
    return it != j->end() && it->is_string() ? it->get<std::string>() : "";
  };
  m.Version = str("version");
  m.ContentSha256 = str("contentSha256");
  m.GroupName = str("groupName");
  m.GroupVersion = str("groupVersion");
  auto it = j->find("varnelInternalOnly");
  m.VarnelInternalOnly = it != j->end() && it->is_boolean() && it->get<bool>();
  return m;
}

// Merges the given fields into the existing file. Keys it does not know survive, and a blank value
// leaves the stored one alone, so this function cannot clear a field. If all four values are
// blank, the file is neither read nor created.
base::Status writeSkillMetadata(const std::string& skill_dir,
                                const Metadata& meta) {
  const std::pair<const char*, std::string> fields[] = {
      {"version", Trim(meta.Version)},
      {"contentSha256", Trim(meta.ContentSha256)},
      {"groupName", Trim(meta.GroupName)},
      {"groupVersion", Trim(meta.GroupVersion)},
  };
  if (std::all_of(std::begin(fields), std::end(fields),
                  [](const auto& f) { return f.second.empty(); })) {
    return base::Ok();
  }
  const std::string path = JoinPath(skill_dir, kMetaFile);
  base::Json obj = base::Json::object();
  auto text = base::ReadFile(path);
  // Only a missing file may be treated as a fresh start. After any other read error, writing would
  // replace contents that were never seen.
  if (!text && !text.error().Is(base::kNotFound)) {
    return base::Fail(base::WrapAs(
        text.error(),
        "read skill metadata " + path + ": " + text.error().message()));
  }
  if (text && !text->empty()) {
    auto j = base::ParseJson(*text);
    if (!j) {
      return base::Fail(base::WrapAs(
          j.error(),
          "parse skill metadata " + path + ": " + j.error().message()));
    }
    // An empty file or a JSON null starts from an empty object; any other non-object is refused
    // rather than overwritten.
    if (j->is_object()) {
      obj = std::move(*j);
    } else if (!j->is_null()) {
      return base::Failf(
          "parse skill metadata {}: json: cannot unmarshal {} into an object",
          path, j->type_name());
    }
  }
  for (const auto& [key, value] : fields) {
    if (!value.empty()) obj[key] = value;
  }
  if (auto st = internal::WriteJsonFile(path, internal::EncodeIndented(obj));
      !st) {
    return base::Fail(base::WrapAs(
        st.error(),
        "write skill metadata " + path + ": " + st.error().message()));
  }
  return base::Ok();
}

// Only an unreadable SKILL.md is an error. Missing metadata or header fields leave blanks, and a
// missing name is replaced by the fallback, which callers here take from the skill's directory.
base::Result<Item> parseSkillEntry(const std::string& skill_md,
                                   const std::string& fallback_name) {
  TRY(auto text, base::ReadFile(skill_md));
  const auto fm = parseSkillFrontmatter(text);
  const Metadata meta =
      parseMetadataFile(JoinPath(DirName(skill_md), kMetaFile));
  Item item;
  item.Name = fm.Name.empty() ? fallback_name : fm.Name;
  item.Description = fm.Description;
  item.Trigger = fm.Trigger;
  item.Path = skill_md;
  item.Scope = parseSkillScope(skill_md);
  item.Source = parseSkillSource(skill_md);
  item.Enabled = parseSkillEnable(skill_md);
  item.VarnelInternalOnly = meta.VarnelInternalOnly;
  item.Version = Trim(meta.Version);
  item.ContentSha256 = Trim(meta.ContentSha256);
  item.GroupName = Trim(meta.GroupName);
  item.GroupVersion = Trim(meta.GroupVersion);
  return item;
}

// Fills gaps from the _meta.json of the surrounding group. If g/_meta.json has groupVersion 2 and
// the skill names no group, the item gets group name g and version 2. Values from the skill's own
// metadata are kept, and the internal flag can only be switched on.
base::Result<Item> parseSkillEntryWithGroupFallback(
    const std::string& listing_dir, const std::string& skill_md,
    const std::string& fallback_name) {
  TRY(auto item, parseSkillEntry(skill_md, fallback_name));
  if (auto group = directSkillGroupDir(listing_dir, skill_md)) {
    const Metadata gm = parseMetadataFile(JoinPath(*group, kMetaFile));
    if (gm.VarnelInternalOnly) item.VarnelInternalOnly = true;
    const std::string gv = Trim(gm.GroupVersion);
    // Without a group version the directory name is not used as group name either, so the skill
    // stays on its own and ListSkills looks it up by its own name.
    if (!gv.empty()) {
      if (item.GroupName.empty()) item.GroupName = BaseName(*group);
      if (item.GroupVersion.empty()) item.GroupVersion = gv;
    }
  }
  return item;
}

// Folds the direct subdirectories that hold a readable SKILL.md into one item. The first member in
// name order serves as the template, so whatever is not overwritten below, such as the trigger,
// comes from it. Members that cannot be parsed are skipped, and with none left there is no group.
base::Result<std::optional<Item>> buildGroupedSkillItem(
    const std::string& group_dir) {
  TRY(auto entries, ReadDir(group_dir));
  const Metadata gm = parseMetadataFile(JoinPath(group_dir, kMetaFile));
  std::optional<Item> first;
  std::vector<EmbeddedSkill> members;
  for (const auto& e : entries) {
    if (!e.is_dir) continue;
    const std::string md = JoinPath(JoinPath(group_dir, e.name), kSkillFile);
    if (!IsRegularFile(md)) continue;
    auto member = parseSkillEntry(md, e.name);
    if (!member) continue;
    if (!first) first = *member;
    EmbeddedSkill es;
    es.Name = member->Name;
    es.Description = member->Description;
    es.SkillPath = md;
    members.push_back(std::move(es));
  }
  if (!first) return std::optional<Item>();
  Item g = *first;
  g.Name = BaseName(group_dir);
  g.Description.clear();
  g.Path = group_dir;
  g.Scope = parseSkillScope(group_dir);
  g.Source = parseSkillSource(group_dir);
  g.Enabled = parseSkillEnable(group_dir);
  g.IsCombinationSkill = true;
  g.EmbeddedSkills = std::move(members);
  g.InstallStatus = cc::kInstalled;
  g.Version = Trim(gm.GroupVersion);
  if (g.Version.empty()) g.Version = Trim(first->GroupVersion);
  // The copied hash describes the first member's content, so keeping it would tie the group to
  // that member's security record.
  g.ContentSha256.clear();
  if (gm.VarnelInternalOnly) g.VarnelInternalOnly = true;
  // Has to come last: the lookup reads the source and the combination flag and fills in the
  // embedded members.
  attachSquareInfoToSkill(g, g.Name);
  return std::optional<Item>(std::move(g));
}

// ---- Listing directories.

base::Result<std::vector<std::string>> findSkillFiles(const std::string& root) {
  std::vector<std::string> out;
  TRY_STATUS(WalkForSkillFiles(AbsolutePath(root), out));
  return out;
}

// A missing directory is checked first because findSkillFiles would report it as an error. A file
// that cannot be parsed is left out and the rest are still listed.
base::Result<std::vector<Item>> listSkillsInDir(const std::string& dir) {
  std::vector<Item> items;
  if (!IsDirectory(dir)) return items;
  TRY(auto files, findSkillFiles(dir));
  // The found files have absolute paths, so the listing directory must be absolute too for the
  // relative path in directSkillGroupDir to work out.
  const std::string listing = AbsolutePath(dir);
  for (const auto& md : files) {
    auto item =
        parseSkillEntryWithGroupFallback(listing, md, BaseName(DirName(md)));
    if (item) items.push_back(std::move(*item));
  }
  return items;
}

base::Result<std::vector<Item>> listGroupedSkillsInDir(const std::string& dir) {
  std::vector<Item> items;
  if (!IsDirectory(dir)) return items;
  TRY(auto entries, ReadDir(dir));
  for (const auto& e : entries) {
    if (!e.is_dir) continue;
    const std::string sub = JoinPath(dir, e.name);
    const std::string md = JoinPath(sub, kSkillFile);
    // A directory with its own SKILL.md is a single skill, and skills nested below it do not
    // appear in this listing. If that file cannot be parsed, the directory is skipped and not
    // tried as a group.
    if (IsRegularFile(md)) {
      auto item = parseSkillEntry(md, e.name);
      if (!item) continue;
      item->InstallStatus = cc::kInstalled;
      attachSquareInfoToSkill(*item, item->Name);
      items.push_back(std::move(*item));
      continue;
    }
    auto group = buildGroupedSkillItem(sub);
    if (!group) {
      if (group.error().Is(base::kNotFound)) continue;  // moved away meanwhile
      return base::Fail(std::move(group).error());
    }
    if (*group) items.push_back(std::move(**group));
  }
  return items;
}

// ---- Decoration.

void attachSquareInfoToSkill(Item& item, const std::string& lookup_name) {
  // Only official items are decorated, and an item without a cached entry is left as it was.
  if (item.Source != kSourceOfficial) return;
  auto [entry, found] = cc::GetCachedSkillSquareInfoBySkillName(lookup_name);
  if (!found) return;
  // The install status changes only when an update is available, so callers set it to installed
  // beforehand. The code, download URL and latest version are filled in that case alone.
  if (entry.InstallStatus == cc::kUpdatable) {
    item.SkillCode = entry.Code;
    item.InstallStatus = cc::kUpdatable;
    item.StovikZipURL = entry.StovikZipURL;
    item.LatestVersion = entry.LatestVersion;
  }
  if (entry.InternalOnly) item.VarnelInternalOnly = true;
  // For a group or a skill outside any group the entry describes the item itself. For a member of
  // a group it describes the group, so the member's own texts are looked up by its name, and they
  // stay unset if it is not there.
  if (item.IsCombinationSkill || item.GroupName.empty()) {
    item.DisplayName = entry.Name;
    item.Remark = entry.Remark;
  } else if (entry.EmbeddedSkillMap) {
    if (auto it = entry.EmbeddedSkillMap->find(item.Name);
        it != entry.EmbeddedSkillMap->end()) {
      item.DisplayName = it->second.Name;
      item.Remark = it->second.Remark;
    }
  }
  if (item.IsCombinationSkill && entry.EmbeddedSkillMap) {
    for (auto& es : item.EmbeddedSkills) {
      if (auto it = entry.EmbeddedSkillMap->find(es.Name);
          it != entry.EmbeddedSkillMap->end()) {
        es.DisplayName = it->second.Name;
        es.Remark = it->second.Remark;
      }
    }
  }
  // Icon, author and labels come from the entry in every case, so a group's member shows those of
  // its group.
  item.Icon = entry.Icon;
  item.AuthorInfo = {{"authorId", entry.Author.AuthorId},
                     {"authorName", entry.Author.AuthorName}};
  item.Labels = LabelsJson(entry.Labels);
}

// Takes the "detail" value out of a raw message. Blank text, invalid JSON, a non-object, and a
// missing or null detail all give no value, so callers need not handle a JSON null.
std::optional<base::OrderedJson> parseSecurityDetail(std::string_view raw) {
  const std::string text = Trim(raw);
  if (text.empty()) return std::nullopt;
  auto j = base::ParseOrderedJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("detail");
  if (it == j->end()) return std::nullopt;
  const std::string dumped = Trim(base::DumpJson(*it));
  if (dumped.empty() || dumped == "null") return std::nullopt;
  return *it;
}

types::SecurityInfo toSecurityInfo(const types::SecTask& row) {
  types::SecurityInfo info = types::SecurityInfoFromTask(row);
  info.Detail = parseSecurityDetail(row.RawMessage);
  info.IsLegacyPassed = false;
  return info;
}

// Gives every item a security state, using one query for all names. Official items get the fixed
// passed state. Others take a stored row if one matches; without a row, an item with a hash is
// reported as failed and one without a hash gets the passed state marked as legacy.
void attachSecurityInfo(const base::Context& ctx, std::vector<Item>& items) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& it : items) {
    // Global items are official by the path rules and never reach the row lookup, so their names
    // are not queried. The set keeps a repeated name from being sent twice.
    if (it.Scope != kScopeGlobal && !it.Name.empty() &&
        seen.insert(it.Name).second) {
      names.push_back(it.Name);
    }
  }
  std::unordered_map<std::string, types::SecTask> by_name, by_key;
  if (auto db = infra::appdb::DB(); db && !names.empty()) {
    auto rows = types::NewSecTaskStore(db).ListTasksBySkillNames(ctx, names);
    if (rows) {
      for (const auto& r : *rows) {
        // try_emplace keeps the first row for a key, so the order in which the store returns rows
        // decides between several of them.
        by_name.try_emplace(r.SkillName, r);
        const std::string sha = Trim(r.ContentSHA256);
        if (!sha.empty()) by_key.try_emplace(r.SkillName + "|" + sha, r);
      }
    }
  }
  auto legacy = [] {
    types::SecurityInfo s;
    s.Status = "done";
    s.Confidence = "safe";
    s.IsLegacyPassed = true;
    return s;
  };
  for (auto& item : items) {
    if (item.Source == kSourceOfficial) {
      item.Security = legacy();
      continue;
    }
    const std::string sha = Trim(item.ContentSha256);
    const types::SecTask* row = nullptr;
    // A row for this exact name and hash takes precedence over one found by name alone. The
    // pointers stay valid because neither map changes during this loop.
    if (!sha.empty()) {
      if (auto f = by_key.find(item.Name + "|" + sha); f != by_key.end())
        row = &f->second;
    }
    if (row == nullptr) {
      if (auto f = by_name.find(item.Name); f != by_name.end())
        row = &f->second;
    }
    if (row != nullptr) {
      item.Security = toSecurityInfo(*row);
    } else if (!sha.empty()) {
      types::SecurityInfo s;
      s.Status = "failed";
      s.LastError = "security check record not found";
      item.Security = s;
    } else {
      item.Security = legacy();
    }
  }
}

std::vector<Item> filterSkillsByAudience(std::vector<Item> items,
                                         bool include_internal) {
  if (!include_internal) {
    std::erase_if(items, [](const Item& i) { return i.VarnelInternalOnly; });
  }
  return items;
}

// The first item of a name wins, so the order in which directories are listed decides between
// copies.
std::vector<Item> dedupeSkillItems(std::vector<Item> items) {
  std::set<std::string> seen;
  std::vector<Item> out;
  for (auto& i : items) {
    if (seen.insert(i.Name).second) out.push_back(std::move(i));
  }
  return out;
}

// ---- Name search.

std::string collapseSpaces(std::string_view text) {
  std::vector<std::string> parts;
  for (auto f : base::Fields(text)) parts.emplace_back(f);
  return base::Join(parts, " ");
}

// Brings names and search words into one form: full-width letters become narrow, case is dropped
// and runs of blanks shrink to one space. Spaces are collapsed last because normalisation can
// itself turn special blanks, such as the no-break space, into plain ones.
std::string normalizeSearchText(std::string_view text) {
  const std::string t = Trim(text);
  if (t.empty()) return "";
  return collapseSpaces(NfkcLower(FoldWidth(t)));
}

// The keyword must occur within a single field; one that spans the name and the description does
// not match. An empty keyword matches everything, since an empty string is found at position 0.
bool skillSearchTextMatches(std::string_view name, std::string_view description,
                            std::string_view display_name,
                            std::string_view remark, std::string_view keyword) {
  const std::string k = normalizeSearchText(keyword);
  for (auto text : {name, description, display_name, remark}) {
    if (normalizeSearchText(text).find(k) != std::string::npos) return true;
  }
  return false;
}

std::vector<Item> filterSkillsByName(std::vector<Item> items,
                                     const std::string& filter) {
  const std::string k = normalizeSearchText(filter);
  // A filter of blanks alone normalises to nothing and keeps the whole list.
  if (k.empty()) return items;
  std::vector<Item> out;
  for (auto& i : items) {
    bool keep = skillSearchTextMatches(i.Name, i.Description, i.DisplayName,
                                       i.Remark, k);
    // One matching member keeps the whole group, with its other members still included.
    if (!keep && i.IsCombinationSkill) {
      for (const auto& es : i.EmbeddedSkills) {
        if (skillSearchTextMatches(es.Name, es.Description, es.DisplayName,
                                   es.Remark, k)) {
          keep = true;
          break;
        }
      }
    }
    if (keep) out.push_back(std::move(i));
  }
  return out;
}

// ---- Listings.

namespace {

std::vector<Item> FinishListing(const base::Context& ctx,
                                std::vector<Item> items,
                                const std::string& filter) {
  // The audience filter runs before duplicates are removed. Otherwise an internal item could
  // displace a visible one of the same name and then be dropped itself, leaving neither.
  items = filterSkillsByAudience(std::move(items), IsInternalUser(ctx));
  items = dedupeSkillItems(std::move(items));
  std::stable_sort(
      items.begin(), items.end(),
      [](const Item& a, const Item& b) { return a.Name < b.Name; });
  attachSecurityInfo(ctx, items);
  return filterSkillsByName(std::move(items), filter);
}

}  // namespace

base::Result<std::vector<Item>> ListSkills(const base::Context& ctx,
                                           const std::string& name_filter) {
  const auto labels = LoadAllLocalSkillLabels();
  std::vector<Item> all;
  for (const auto& dir : DefaultAllSkillPaths()) {
    // One directory that fails to list fails the whole call, while a missing one just adds
    // nothing.
    TRY(auto items, listSkillsInDir(dir));
    for (auto& item : items) {
      item.InstallStatus = cc::kInstalled;
      // A group's members are looked up under the group's name, which is the key
      // attachSquareInfoToSkill expects for them.
      attachSquareInfoToSkill(
          item, item.GroupName.empty() ? item.Name : item.GroupName);
      // Local labels only fill in where the square supplied none, and an empty local list leaves
      // the field unset.
      if (!HasLabels(item) && labels) {
        if (auto l = labels->find(item.Name);
            l != labels->end() && !l->second.empty()) {
          item.Labels = LabelsJson(l->second);
        }
      }
      all.push_back(std::move(item));
    }
  }
  return FinishListing(ctx, std::move(all), name_filter);
}

// Unlike ListSkills, this listing does not fall back to local labels; square data was already
// attached per directory.
base::Result<std::vector<Item>> ListGroupedSkills(
    const base::Context& ctx, const std::string& name_filter) {
  std::vector<Item> all;
  for (const auto& dir : DefaultAllSkillPaths()) {
    TRY(auto items, listGroupedSkillsInDir(dir));
    for (auto& item : items) all.push_back(std::move(item));
  }
  return FinishListing(ctx, std::move(all), name_filter);
}

// ---- Helpers.

std::string GetSkillDir(const Item& item) {
  return item.IsCombinationSkill ? item.Path : DirName(item.Path);
}

// A later item with the same name and combination flag overwrites an earlier one, the reverse of
// dedupeSkillItems. Lists from the functions above hold each name once, so there nothing is lost.
LocalSkillMaps SkillListToMap(const std::vector<Item>& items) {
  LocalSkillMaps maps;
  for (const auto& i : items) maps.Select(i.IsCombinationSkill)[i.Name] = i;
  return maps;
}

bool IsInternalUser(const base::Context& ctx) {
  return cc::IsInternalUser(ctx);
}

}  // namespace halvorn::mods::skill
