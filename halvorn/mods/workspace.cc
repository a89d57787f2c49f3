/*
 * Describes the single workspace and turns the workspace and inbox records into JSON. The path
 * comes from the configuration or else the working directory, and the id is derived from that
 * path, so no id has to be stored.
 */
#include "halvorn/mods/workspace.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/strings.h"
#include "halvorn/cfg/cfg.h"

namespace halvorn::mods {

// "rererora" is built separately so that it is always present, as an empty object when both of its
// fields are empty.
void to_json(nlohmann::json& j, const WorkspaceMeta& m) {
  nlohmann::json r = nlohmann::json::object();
  if (!m.Rererora.BaseURL.empty()) r["baseUrl"] = m.Rererora.BaseURL;
  if (!m.Rererora.Directory.empty()) r["directory"] = m.Rererora.Directory;
  j = {{"id", m.ID},
       {"name", m.Name},
       {"path", m.Path},
       {"workspaceType", m.WorkspaceType},
       {"rererora", std::move(r)}};
}

// Same content as the overload above; this type keeps insertion order, where plain nlohmann::json
// sorts its keys.
void to_json(nlohmann::ordered_json& j, const WorkspaceMeta& m) {
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  if (!m.Rererora.BaseURL.empty()) r["baseUrl"] = m.Rererora.BaseURL;
  if (!m.Rererora.Directory.empty()) r["directory"] = m.Rererora.Directory;
  j = {{"id", m.ID},
       {"name", m.Name},
       {"path", m.Path},
       {"workspaceType", m.WorkspaceType},
       {"rererora", std::move(r)}};
}

void to_json(nlohmann::json& j, const InboxItem& i) {
  j = {{"id", i.ID}};
  if (!i.Name.empty()) j["name"] = i.Name;
  if (!i.Path.empty()) j["path"] = i.Path;
  if (i.Size != 0) j["size"] = i.Size;
  if (i.UpdatedAt != 0) j["updatedAt"] = i.UpdatedAt;
}

void to_json(nlohmann::json& j, const InboxListResponse& r) {
  j = {{"items", r.Items}};
}

void to_json(nlohmann::json& j, const InboxUploadResponse& r) {
  j = {{"ok", r.OK}, {"path", r.Path}, {"bytes", r.Bytes}};
}

std::string WorkspaceDefaultPath() {
  std::string configured(base::TrimSpace(cfg::AppCfg().RereroraWorkspaceDir));
  if (!configured.empty()) return configured;
  char buf[4096];
  // Fails when the directory has been removed or its path does not fit the buffer; callers then
  // get an empty path.
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

// The id depends on the exact path text: it is stable across restarts, but "/a" and "/a/" give
// different ids. Twelve hex digits are the first 6 of the digest's 32 bytes.
std::string WorkspaceDefaultID() {
  std::string path = WorkspaceDefaultPath();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(path.data(), path.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex =
      base::HexEncode(std::string_view(reinterpret_cast<char*>(digest), len));
  return "ws_" + hex.substr(0, 12);
}

WorkspaceMeta ActiveWorkspace() {
  WorkspaceMeta m;
  m.ID = WorkspaceDefaultID();
  m.Name = m.ID;
  m.Path = WorkspaceDefaultPath();
  m.Rererora.BaseURL = cfg::AppCfg().RereroraBaseURL;
  m.Rererora.Directory = m.Path;
  return m;
}

}  // namespace halvorn::mods
