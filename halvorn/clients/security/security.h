// Client of the maker's skill security-scan service (stored verdicts by
// skill name or content fingerprint, zip uploads, scan state) and the content
// fingerprint of a skill directory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"

namespace halvorn::clients::rererora::client {
class HttpClient;
struct Request;
}  // namespace halvorn::clients::rererora::client

namespace halvorn::clients::security {

// A deployment setting; KESTOV_TREVIK_SECURITY_BASE_URL overrides it.
const std::string& DefaultBaseURL();
inline constexpr char kCaller[] = "kestov-client";

struct SecurityResult {
  std::string Slug;
  std::string Version;
  std::string Source;
  std::string Sha256;
  std::string JwConfidence;  // "jw_confidence"
  std::string JwDescribe;    // "jw_describe"
  int64_t ScannedAt = 0;
  base::OrderedJson Detail;  // kept raw; null when absent
};
// The record with its service keys in order (`detail` null when absent).
base::OrderedJson ToJson(const SecurityResult& r);

struct SecurityResultResp {
  std::string Code;
  std::string Message;
  int64_t Ts = 0;
  std::vector<SecurityResult> Data;
};

struct SubmitSecurityTaskRes {
  std::string TaskID;
  std::string Status;
  int64_t CreatedAt = 0;
};

struct SubmitSecurityTaskResp {
  std::string Code;
  std::string Message;
  int64_t Ts = 0;
  SubmitSecurityTaskRes Data;
};

struct GetSecurityTaskRes {
  std::string TaskID;
  std::string Status;
  std::vector<SecurityResult> Results;
};

struct GetSecurityTaskResp {
  std::string Code;
  std::string Message;
  int64_t Ts = 0;
  GetSecurityTaskRes Data;
};

// The descriptive fields of an upload; SourceUrl is carried, never sent.
struct SubmitSecurityTaskReq {
  std::string SourceUrl;
  std::string Slug;
  std::string Version;
  std::string Source;
  std::string Submitter;
};

class Client {
 public:
  // `base_url` is used as given (no trailing "/" expected).
  explicit Client(std::string base_url);
  ~Client();

  const std::string& base_url() const { return base_url_; }

  // The reply body of a 2xx answer; the target is base_url + path.
  base::Result<std::string> Do(const base::Context& ctx,
                               const std::string& method,
                               const std::string& path, std::string body,
                               const std::string& content_type,
                               const std::string& caller);
  base::Result<std::string> Request(const base::Context& ctx,
                                    const std::string& method,
                                    const std::string& path, std::string body);
  base::Result<std::string> Get(const base::Context& ctx,
                                const std::string& path);
  // POSTs `file` (field `key`, "file" when empty) and the text fields as
  // multipart/form-data, read from the file as it is sent, with its length.
  base::Result<std::string> Multipart(
      const base::Context& ctx, const std::string& path, std::string key,
      const std::string& file, const std::map<std::string, std::string>& form);

 private:
  // Sends `req` (its body set) to base_url + path.
  base::Result<std::string> Send(const base::Context& ctx,
                                 const std::string& method,
                                 const std::string& path,
                                 rererora::client::Request req,
                                 const std::string& content_type,
                                 const std::string& caller);

  std::string base_url_;
  std::string caller_ = kCaller;
  std::shared_ptr<rererora::client::HttpClient> http_;
};

// The process's client, made on first use from the environment.
Client& GetSecurityClient();
// Tests: the next GetSecurityClient reads the environment again.
void ResetSecurityClientForTest();

base::Result<SecurityResultResp> GetSecurityResultBySlug(
    const base::Context& ctx, const std::string& slug,
    const std::string& version, const std::string& source);
base::Result<SecurityResultResp> GetSecurityResultBySha256(
    const base::Context& ctx, const std::string& sha256);
base::Result<SubmitSecurityTaskResp> SubmitSecurityTaskByFile(
    const base::Context& ctx, const std::string& zip_path,
    const SubmitSecurityTaskReq& req);
base::Result<GetSecurityTaskResp> GetSecurityTaskResult(
    const base::Context& ctx, const std::string& task_id);

// The fingerprint of a skill directory: 64 lower-case hex digits, or "" when
// it holds no file that counts.
base::Result<std::string> ContentSha256(const std::string& skill_dir);
// "\" to "/", cleaned, leading "/" removed.
std::string NormalizeZipEntryPath(std::string_view path);

}  // namespace halvorn::clients::security
