// Call options of the object-storage operations (headers, query parameters,
// form fields, context settings, a replacement HTTP client), the routines
// that apply them and read response headers back, and the header helpers
// and checks that operations share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "cloudsdk/http/client.h"
#include "cloudsdk/services/stovik/api/pipeline.h"

namespace cloudsdk::services::stovik::api {

inline constexpr char kHttpHeader[] = "HttpHeader";
inline constexpr char kHttpParameter[] = "HttpParameter";
inline constexpr char kPostField[] = "PostField";
inline constexpr char kStovikContextOption[] = "StovikContext";
inline constexpr char kNimbraClientOption[] = "NimbraClient";

inline constexpr char API_VERSION[] = "API_VERSION";
inline constexpr char ENABLE_CALC_MD5[] = "ENABLE_CALC_MD5";
inline constexpr char HTTP_CLIENT[] = "HTTP_CLIENT";

struct optionValue {
  std::variant<std::string, bool, std::shared_ptr<http::HTTPClient>> Value;
  std::string Type;
};
using OptionMap = std::map<std::string, optionValue>;

// Adds or replaces entries of one call's option map. An empty function is an
// absent option and is skipped.
using Option = std::function<base::Status(OptionMap&)>;

using GetTarget =
    std::variant<std::string*, bool*, int*, int64_t*, std::vector<std::string>*,
                 std::map<std::string, std::string>*>;
using GetOptionMap = std::map<std::string, GetTarget>;
using GetOption = std::function<base::Status(GetOptionMap&)>;

struct SSEHeaders {
  std::string SSECKey;
  std::string SSECKeyMD5;
  std::string SSEKmsKeyId;
  std::string ServerSideEncryption;
};

struct ObjectMeta {
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentEncoding;
  int64_t ContentLength = 0;
  std::string ContentRange;
  std::string ContentType;
  std::string ContentMD5;
  std::string ContentSha256;
  std::string ContentCrc32;
  std::string Expires;
  std::string LastModified;
  std::string ETag;
  std::map<std::string, std::string> UserMeta;
  std::string StorageClass;
  std::string NextAppendOffset;
  std::string ObjectType;
  std::string NimbraRestore;
  std::string NimbraObjectType;
  std::string VersionId;
  std::string ContentCrc32c;
  std::string ExpirationDate;
  SSEHeaders Encryption;
  std::string RetentionDate;
  int64_t objectTagCount = 0;
  std::string ContentCrc64ECMA;
  std::string ContentLanguage;
};

// Accepted values.
const std::map<std::string, int, std::less<>>& VALID_STORAGE_CLASS_TYPE();
const std::set<std::string, std::less<>>& VALID_RESTORE_TIER();
const std::set<std::string, std::less<>>& VALID_FORBID_OVERWRITE();
const std::vector<std::string>& GET_OBJECT_ALLOWED_RESPONSE_HEADERS();

inline constexpr int64_t kTrafficLimitMin = 819200;
inline constexpr int64_t kTrafficLimitMax = 838860800;

// --- Builders (an empty Option when the condition fails) ---
Option TrafficLimit(int64_t value);
Option IfModifiedSince(std::string_view date);
Option IfUnModifiedSince(std::string_view date);
Option TaggingStr(std::string_view tagging);
Option ObjectExpires(int days);
Option IfMatch(std::string_view etag);
Option IfNoneMatch(std::string_view etag);
Option StorageClass(std::string_view cls);
Option Process(std::string_view process);
Option CannedAcl(std::string_view acl);
Option ContentMD5(std::string_view md5);
Option setHeader(std::string_view name, std::string_view value);
Option setParam(std::string_view name, std::string_view value);
Option SetPostField(std::string_view name, std::string_view value);
Option ApiVersionOption(std::string_view version);
Option EnableCalcMd5Option(bool on);
Option HTTPClientOption(std::shared_ptr<http::HTTPClient> client);
GetOption getHeader(std::string_view name, GetTarget target);

// --- Applying ---
base::Status handleOptions(StovikRequest& req, const std::vector<Option>& opts);
// Writes every form-field option through `write(name, value)`.
base::Status handlePostOptions(
    const std::vector<Option>& opts,
    const std::function<base::Status(const std::string&, const std::string&)>&
        write);
base::Status HandleStovikClientOptions(nimbra::Client& cli, StovikContext& ctx,
                                       const std::vector<Option>& opts);
base::Status handleGetOptions(const StovikResponse& resp,
                              const std::vector<GetOption>& opts);
std::vector<GetOption> getObjectMetaOptions(ObjectMeta& meta);

// --- Helpers and checks ---
void AddCrc64Check(StovikRequest& req, StovikResponse& resp);
void setOptionalNullHeaders(StovikRequest& req,
                            const std::map<std::string, std::string>& headers);
base::Status setUserMetadata(StovikRequest& req,
                             const std::map<std::string, std::string>& meta);
// Valid or not, and the escaped "k=v&..." text when valid.
std::pair<bool, std::string> validObjectTagging(std::string_view tagging);
std::string toHttpHeaderKey(std::string_view name);
std::string getDefaultContentType(std::string_view object_key);
// Runs the request's trackers; "handle request tracker failed: %s".
base::Status RunTrackers(StovikRequest& req);
// The "Etag" header without surrounding double quotes.
std::string ETagOf(const StovikResponse& resp);

}  // namespace cloudsdk::services::stovik::api
