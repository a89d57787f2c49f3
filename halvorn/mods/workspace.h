// The one workspace Halvorn serves: its directory, id and description.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace halvorn::mods {

struct WorkspaceMetaRererora {
  std::string BaseURL;    // "baseUrl", left out when empty
  std::string Directory;  // "directory", left out when empty
};

struct WorkspaceMeta {
  std::string ID;
  std::string Name;
  std::string Path;
  std::string WorkspaceType = "local";
  WorkspaceMetaRererora Rererora;
};

struct InboxItem {
  std::string ID;         // base64url (no padding) of Path
  std::string Name;       // left out when empty
  std::string Path;       // "/"-separated, relative to the inbox root
  int64_t Size = 0;       // left out when 0
  int64_t UpdatedAt = 0;  // ms since the epoch, left out when 0
};

struct InboxListResponse {
  std::vector<InboxItem> Items;
};

struct InboxUploadResponse {
  bool OK = false;
  std::string Path;
  int64_t Bytes = 0;
};

void to_json(nlohmann::json& j, const WorkspaceMeta& m);
// In the documented key order.
void to_json(nlohmann::ordered_json& j, const WorkspaceMeta& m);
void to_json(nlohmann::json& j, const InboxItem& i);
void to_json(nlohmann::json& j, const InboxListResponse& r);
void to_json(nlohmann::json& j, const InboxUploadResponse& r);

// The configured workspace directory, trimmed; else the working directory.
std::string WorkspaceDefaultPath();
// "ws_" + the first 12 hex digits of SHA-256 of the default path.
std::string WorkspaceDefaultID();
WorkspaceMeta ActiveWorkspace();

}  // namespace halvorn::mods
