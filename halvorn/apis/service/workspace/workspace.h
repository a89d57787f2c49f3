// Workspace ids from request paths, and the path rules of the workspace inbox.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "halvorn/mods/workspace.h"

namespace halvorn::apis::service::workspace {

// The default workspace's directory for its exact id; else "workspace not
// found".
base::Result<std::string> ResolveWorkspacePath(const std::string& id);

// Every file below `root`, newest first. A missing root is an empty list.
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
