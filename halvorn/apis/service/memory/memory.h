// The agent's memory files of a cloud user: "user.md" (who the user is) and
// "soul.md" (the agent's character) in the user's agent configuration
// folder, read together and written one at a time, never outside it.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json/json.h"

namespace halvorn::apis::service::memory {

struct FileContent {
  std::string FileName;  // "fileName": as found on disk
  std::string Content;   // "content"
};

struct Result {
  FileContent UserProfile;  // "userProfile"
  FileContent Soul;         // "soul"
};

struct SaveMemoryRequest {
  std::string FileName;  // "fileName"
  std::string Content;   // "content"
  std::string Path;      // "path": an optional folder below the memory folder
};

// {"memory": {"userProfile": {...}, "soul": {...}}}
base::OrderedJson ToJson(const Result& r);

// <SystemUserDataDir>/<user id>/config/rererora. The id must be one plain
// path element ("invalid user id" otherwise).
base::Result<std::string> GetRereroraConfigPath(const std::string& user_id);

// Both files, matched without regard to case (the last in name order wins);
// a missing folder gives empty records, an unreadable file or one whose link
// leads out of the folder is skipped.
base::Result<Result> ListSelfMemoryFileContent(const std::string& user_id);

// Writes the file (replacing it) below the memory folder, creating its
// folder; "invalid path" for anything that would land outside it, also
// through links.
base::Status SaveMemoryFile(const std::string& user_id,
                            const SaveMemoryRequest& req);

}  // namespace halvorn::apis::service::memory
