// Workspace ids from request paths, and the path rules of the workspace inbox.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "halvorn/mods/workspace.h"

namespace halvorn::apis::service::workspace {

// The default workspace's directory for its exact id; else "workspace not
// found".
base::Result<std::string> ResolveWorkspacePath(const std::string& id);

// An upload is written to a temporary of this name in the inbox root
// (base::AtomicFile) and renamed into place once whole.
inline constexpr std::string_view kInboxUploadName = ".upload";

// Every file below `root`, newest first. A missing root is an empty list.
// Uploads still being written are not items, nor are entries that go away
// while the folder is read; an error names the path below `root` only.
base::Result<std::vector<mods::InboxItem>> ListInboxItems(
    const std::string& root);

// A clean relative path, or "path is required" / "invalid path".
base::Result<std::string> NormalizeInboxPath(const std::string& input);

// "docs/report.pdf", 2 -> "docs/report(2).pdf"; n <= 0 leaves it unchanged.
std::string InboxPathCandidate(const std::string& path, int n);

// The first candidate below `root` that does not exist yet.
base::Result<std::string> ResolveAvailableInboxPath(const std::string& root,
                                                    const std::string& path);

// The relative path an inbox item id stands for.
base::Result<std::string> DecodeInboxID(const std::string& id);

}  // namespace halvorn::apis::service::workspace
