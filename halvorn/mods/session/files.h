// The files a session's messages name: read, written, edited, downloaded,
// imported or exported, kept when they exist on this machine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "halvorn/clients/rererora/model/message.h"
#include "halvorn/mods/workspace.h"

namespace halvorn::mods::session {

// Items for every existing file named by the messages (file parts,
// file-import and file-export parts, and the calls of the file tools), once
// per path ignoring letter case, newest first, then by path. Relative
// mentions are taken below `session_root`. Fails only when the root cannot
// be made absolute.
base::Result<std::vector<InboxItem>> CollectSessionFiles(
    std::string_view session_root,
    const std::vector<clients::rererora::model::MessageWithParts>& messages);

// Compiles the path pattern (a large one: Unicode classes) now, so that
// the first request does not wait for it; start-up calls it off its path.
void WarmUp();

// Every path the free text names, in order of appearance.
std::vector<std::string> scanPathsFromText(std::string_view text);

// The absolute, cleaned path a mention stands for, or "" when none.
std::string resolveSessionFilePath(std::string_view root, std::string_view raw);

}  // namespace halvorn::mods::session
