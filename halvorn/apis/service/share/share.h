// The share uploads: a local file or a JSON snapshot put into object storage
// under the console's temporary share credential, with object keys made of
// safe segments only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"

namespace halvorn::apis::service::share {

inline constexpr int64_t kMaxShareFileSize = 104857600;
inline constexpr int64_t kMaxShareJSONSize = 5242880;

struct UploadFileParams {
  std::string FilePath;
  std::string Filename;  // display name; may be empty
  std::string MessageID;
  std::string PartID;
};

struct UploadFileResult {
  std::string URL;
  std::string Filename;
  int64_t Size = 0;
  std::string ObjectKey;
  std::string MessageID;  // left out of the JSON when empty
  std::string PartID;     // left out of the JSON when empty
  std::string Endpoint;   // for the log line only
};

struct UploadJSONResult {
  std::string ContentURL;
  std::string ObjectKey;
  int64_t Size = 0;
  std::string Endpoint;  // for the log line only
};

base::OrderedJson ToJson(const UploadFileResult& r);
base::OrderedJson ToJson(const UploadJSONResult& r);

// Shares a file the caller names. Only a regular file (not a link, device
// or folder) below the user's home folder or the workspace is read: the API
// is reachable from the local machine, and must not hand any file of the
// user to the cloud.
base::Result<UploadFileResult> UploadShareFile(const base::Context& ctx,
                                               const UploadFileParams& params);

// Shares a JSON snapshot (the request body).
base::Result<UploadJSONResult> UploadShareJSON(const base::Context& ctx,
                                               std::string_view body);

// --- Name rules ---

// The last path element with every run of characters other than ASCII
// letters, digits, ".", "_" and "-" made one "_"; may be empty.
std::string safeFilename(std::string_view name);
// One key segment: never empty, ".", ".." or holding a separator.
std::string safePathSegment(std::string_view value);
// The key root: the credential's prefix, else its session id, else the
// account id.
std::string resolveObjectKeyRoot(std::string_view prefix,
                                 std::string_view session_uniq_id,
                                 std::string_view account_id);
// The account id: the console's user id, else the configured one, else
// "unknown"; a failing console is no error.
std::string resolveAccountID(const base::Context& ctx);
// "stovik:/<bucket>/<key>".
std::string stovikObjectURL(std::string_view bucket, std::string_view key);

}  // namespace halvorn::apis::service::share
