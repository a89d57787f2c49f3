/*
 * Carries optional arguments into a request and response headers back into result fields. A
 * builder returns a closure that writes one tagged entry into a map; Collect runs the closures,
 * and each handler picks the entry types it owns, so one option list can serve several handlers.
 * Many builders answer an unusable value with an empty option, which Collect skips, so such input
 * disappears without an error. getHeader works in the other direction, pairing a header name with
 * a pointer that handleGetOptions fills. AddCrc64Check spans both directions through a checksum
 * shared by a request tracker and a response handler.
 */
#include "cloudsdk/services/stovik/api/options.h"

#include <charconv>

#include "base/strings.h"
#include "base/url.h"
#include "cloudsdk/nimbra/body.h"
#include "cloudsdk/nimbra/errors.h"
#include "cloudsdk/util/crc64.h"
#include "cloudsdk/util/log/logger.h"
#include "cloudsdk/util/mime.h"

namespace cloudsdk::services::stovik::api {

namespace log = util::log;

namespace {

// Used for writing in this lower-case form and for reading after toHttpHeaderKey has turned it
// into "X-Nimbra-Meta-".
constexpr std::string_view kMetaPrefix = "x-nimbra-meta-";

// The map is keyed by name alone, so a later option replaces an earlier one of the same name even
// if its type differs. The closure copies its value on each run, which lets the same option be
// collected more than once.
Option Entry(std::string name, optionValue v) {
  return [name = std::move(name), v = std::move(v)](OptionMap& m) {
    m[name] = v;
    return base::Status{};
  };
}

Option Header(std::string_view name, std::string value) {
  return Entry(std::string(name), {std::move(value), kHttpHeader});
}

base::Result<OptionMap> Collect(const std::vector<Option>& opts) {
  OptionMap m;
  for (const Option& o : opts) {
    // Builders return an empty option for values they refuse, and calling one would throw. The
    // first option that fails ends the collection.
    if (o) TRY_STATUS(o(m));
  }
  return m;
}

bool Digits(std::string_view s, size_t at, size_t n) {
  // Also keeps the loop inside the text: a field reaching past the end counts as not matching.
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// "Mon, 02 Jan 2006 15:04:05 GMT".
bool IsRFC1123GMT(std::string_view s) {
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu",
                                               "Fri", "Sat", "Sun"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                                 "May", "Jun", "Jul", "Aug",
                                                 "Sep", "Oct", "Nov", "Dec"};
  // The fixed positions read below all lie under 29, so this test must come first.
  if (s.size() != 29) return false;
  if (std::find(std::begin(kDays), std::end(kDays), s.substr(0, 3)) ==
      std::end(kDays))
    return false;
  if (s.substr(3, 2) != ", " || !Digits(s, 5, 2) || s[7] != ' ') return false;
  if (std::find(std::begin(kMonths), std::end(kMonths), s.substr(8, 3)) ==
      std::end(kMonths))
    return false;
  if (s[11] != ' ' || !Digits(s, 12, 4) || s[16] != ' ') return false;
  if (!Digits(s, 17, 2) || s[19] != ':' || !Digits(s, 20, 2) || s[22] != ':' ||
      !Digits(s, 23, 2))
    return false;
  // Fields are checked one by one, not against each other: "31 Feb" passes, and so does a weekday
  // that does not fit the date. A leap second, :60, is refused.
  int day = (s[5] - '0') * 10 + (s[6] - '0');
  int h = (s[17] - '0') * 10 + (s[18] - '0');
  int mi = (s[20] - '0') * 10 + (s[21] - '0');
  int sec = (s[23] - '0') * 10 + (s[24] - '0');
  return day >= 1 && day <= 31 && h <= 23 && mi <= 59 && sec <= 59 &&
         s.substr(25) == " GMT";
}

// Accepts these exact spellings only. Others, such as "yes" or "tRUE", give no value, which lets
// the caller keep its old one.
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

std::optional<int64_t> ParseInt(std::string_view v) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be one number: "12ab", an empty text, a leading plus or space, and values
  // beyond 64 bits give no value.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

// Names are matched with their case, so "content-type" is not found although "Content-Type" is
// listed.
const std::set<std::string, std::less<>>& OptionalHeaderAllowList() {
  static const std::set<std::string, std::less<>> list = {
      "Etag",
      "Expires",
      "Content-Md5",
      "Content-Type",
      "Cache-Control",
      "Content-Range",
      "Last-Modified",
      "Content-Encoding",
      "Content-Disposition",
      "x-nimbra-object-type",
      "x-nimbra-content-crc32",
      "x-nimbra-content-crc32c",
      "x-nimbra-content-crc32c-flag",
      "x-nimbra-content-sha256",
      "x-nimbra-object-expires",
      "x-nimbra-forbid-overwrite",
      "x-nimbra-next-append-offset",
      "x-nimbra-copy-source-range",
      "x-nimbra-copy-source-if-match",
      "x-nimbra-copy-source-if-none-match",
      "x-nimbra-copy-source-if-modified-since",
      "x-nimbra-copy-source-if-unmodified-since",
      "x-nimbra-server-side-encryption",
      "x-nimbra-server-side-encryption-customer-key",
      "x-nimbra-server-side-encryption-customer-key-md5",
      "x-nimbra-server-side-encryption-stovik-kms-key-id",
  };
  return list;
}

}  // namespace

// The key is the exact upper-case name; the lookups here test for the key and ignore the number.
const std::map<std::string, int, std::less<>>& VALID_STORAGE_CLASS_TYPE() {
  static const std::map<std::string, int, std::less<>> t = {
      {"STANDARD", 0}, {"STANDARD_IA", 1},  {"COLD", 2},
      {"ARCHIVE", 3},  {"MAZ_STANDARD", 4}, {"MAZ_STANDARD_IA", 5}};
  return t;
}

const std::set<std::string, std::less<>>& VALID_RESTORE_TIER() {
  static const std::set<std::string, std::less<>> t = {"Standard", "Expedited",
                                                       "LowCost"};
  return t;
}

const std::set<std::string, std::less<>>& VALID_FORBID_OVERWRITE() {
  static const std::set<std::string, std::less<>> t = {"false", "true"};
  return t;
}

const std::vector<std::string>& GET_OBJECT_ALLOWED_RESPONSE_HEADERS() {
  static const std::vector<std::string> t = {
      "ContentDisposition", "ContentType",    "ContentLanguage", "Expires",
      "CacheControl",       "ContentEncoding"};
  return t;
}

// --- Builders ---

Option TrafficLimit(int64_t v) {
  // An out-of-range limit is dropped here without an error, whereas SetTrafficLimit reports a
  // positive one as a client error.
  if (v < kTrafficLimitMin || v > kTrafficLimitMax) return {};
  return Header("x-nimbra-traffic-limit", std::to_string(v));
}
Option IfModifiedSince(std::string_view d) {
  if (!IsRFC1123GMT(d)) return {};
  return Header("If-Modified-Since", std::string(d));
}
Option IfUnModifiedSince(std::string_view d) {
  if (!IsRFC1123GMT(d)) return {};
  return Header("If-Unmodified-Since", std::string(d));
}
Option TaggingStr(std::string_view tagging) {
  if (tagging.empty()) return {};
  // One malformed pair makes the whole tagging invalid. What is sent is the re-encoded text, not
  // the caller's.
  auto [ok, encoded] = validObjectTagging(tagging);
  if (!ok) return {};
  return Header("x-nimbra-tagging", encoded);
}
Option ObjectExpires(int days) {
  if (days <= 0) return {};
  return Header("x-nimbra-object-expires", std::to_string(days));
}
Option IfMatch(std::string_view etag) { return setHeader("If-Match", etag); }
Option IfNoneMatch(std::string_view etag) {
  return setHeader("If-None-Match", etag);
}
Option StorageClass(std::string_view cls) {
  if (!VALID_STORAGE_CLASS_TYPE().contains(cls)) return {};
  return Header("x-nimbra-storage-class", std::string(cls));
}
Option Process(std::string_view p) { return setHeader("x-nimbra-process", p); }
Option CannedAcl(std::string_view acl) {
  if (acl != "private" && acl != "public-read" && acl != "public-read-write")
    return {};
  return Header("x-nimbra-acl", std::string(acl));
}
Option ContentMD5(std::string_view md5) {
  return setHeader("Content-Md5", md5);
}
Option setHeader(std::string_view name, std::string_view value) {
  // An empty value means "not given", so this builder cannot send a header with empty content.
  // setParam and SetPostField follow the same rule.
  if (value.empty()) return {};
  return Header(name, std::string(value));
}
Option setParam(std::string_view name, std::string_view value) {
  if (value.empty()) return {};
  return Entry(std::string(name), {std::string(value), kHttpParameter});
}
Option SetPostField(std::string_view name, std::string_view value) {
  if (value.empty()) return {};
  return Entry(std::string(name), {std::string(value), kPostField});
}
// Unlike the header builders, an empty text still makes an entry and will overwrite the context's
// version with an empty one.
Option ApiVersionOption(std::string_view version) {
  return Entry(API_VERSION, {std::string(version), kStovikContextOption});
}
Option EnableCalcMd5Option(bool on) {
  return Entry(ENABLE_CALC_MD5, {on, kStovikContextOption});
}
Option HTTPClientOption(std::shared_ptr<http::HTTPClient> client) {
  return Entry(HTTP_CLIENT, {std::move(client), kNimbraClientOption});
}
// The target is a raw pointer into the caller's data, so that data must stay in place until
// handleGetOptions has run.
GetOption getHeader(std::string_view name, GetTarget target) {
  return [name = std::string(name), target](GetOptionMap& m) {
    m[name] = target;
    return base::Status{};
  };
}

// --- Applying ---

base::Status handleOptions(StovikRequest& req,
                           const std::vector<Option>& opts) {
  TRY(OptionMap m, Collect(opts));
  int acl_settings = 0;
  for (const auto& [name, v] : m) {
    // Entries of other types belong to the other handlers and are passed over without an error.
    if (v.Type != kHttpHeader && v.Type != kHttpParameter) continue;
    const auto* text = std::get_if<std::string>(&v.Value);
    if (!text) return base::Failf("option {} does not carry a text", name);
    if (v.Type == kHttpHeader) {
      req.SetHeader(name, *text);
      // Counts how many different ways of setting an ACL are in use. A canned ACL together with
      // grant-read makes 2 and fails below, as do the two grant headers together.
      if (name == "x-nimbra-acl" || name == "x-nimbra-grant-read" ||
          name == "x-nimbra-grant-full-control")
        ++acl_settings;
    } else {
      req.SetParam(name, *text);
    }
  }
  // Tested after the loop, when the headers are already on the request, so a request that failed
  // here must not be sent.
  if (acl_settings >= 2) {
    return base::Fail(nimbra::NewNimbraClientError(
        "STOVIK only support one acl setting method at the same time"));
  }
  return {};
}

base::Status handlePostOptions(
    const std::vector<Option>& opts,
    const std::function<base::Status(const std::string&, const std::string&)>&
        write) {
  TRY(OptionMap m, Collect(opts));
  for (const auto& [name, v] : m) {
    if (v.Type != kPostField) continue;
    const auto* text = std::get_if<std::string>(&v.Value);
    if (!text) return base::Failf("option {} does not carry a text", name);
    // The first failed write ends the loop; fields written before it stay written.
    TRY_STATUS(write(name, *text));
  }
  return {};
}

base::Status HandleStovikClientOptions(nimbra::Client& cli, StovikContext& ctx,
                                       const std::vector<Option>& opts) {
  // Works in two passes over the same options: the first fills the context, the second the client.
  // A failing option is reported by the first pass under the context's label.
  auto ctx_map = Collect(opts);
  if (!ctx_map) {
    return base::Fail(nimbra::NewNimbraClientError(
        fmt::format("StovikContext Options: {}", ctx_map.error().message())));
  }
  for (const auto& [name, v] : *ctx_map) {
    if (v.Type != kStovikContextOption) continue;
    if (name == API_VERSION) {
      // A value of an unexpected type is ignored and the context keeps its setting.
      if (const auto* s = std::get_if<std::string>(&v.Value))
        ctx.ApiVersion = *s;
    } else if (name == ENABLE_CALC_MD5) {
      if (const auto* b = std::get_if<bool>(&v.Value)) ctx.EnableCalcMd5 = *b;
    }
  }
  auto client_failed = [](std::string_view why) {
    return base::Fail(nimbra::NewNimbraClientError(
        fmt::format("NimbraClient Options: {}", why)));
  };
  // The cast comes before looking for client entries, so another client type fails even when no
  // such option was given. By then the context has already been changed.
  auto* core = dynamic_cast<nimbra::NimbraClient*>(&cli);
  if (!core) return client_failed("unknown nimbraClient type");
  auto client_map = Collect(opts);
  if (!client_map) return client_failed(client_map.error().message());
  for (const auto& [name, v] : *client_map) {
    if (v.Type != kNimbraClientOption || name != HTTP_CLIENT) continue;
    // This replaces the HTTP client inside the client object itself, so it stays in force for
    // later calls made through it. A null pointer is ignored.
    if (const auto* c =
            std::get_if<std::shared_ptr<http::HTTPClient>>(&v.Value);
        c && *c)
      core->HTTPClient = *c;
  }
  return {};
}

base::Status handleGetOptions(const StovikResponse& resp,
                              const std::vector<GetOption>& opts) {
  GetOptionMap targets;
  for (const GetOption& o : opts) {
    if (o) TRY_STATUS(o(targets));
  }
  std::map<std::string, std::string> headers = resp.Headers();
  for (auto& [name, target] : targets) {
    // The requested name is capitalized first, so "x-nimbra-version-id" looks up
    // "X-Nimbra-Version-Id". A header that is absent leaves its field as it was.
    auto it = headers.find(toHttpHeaderKey(name));
    if (it == headers.end()) continue;
    const std::string& v = it->second;
    // The pointer type chooses the conversion. A map pointer matches no branch here and is filled
    // after the loop.
    std::visit(
        [&](auto* out) {
          using T = std::remove_pointer_t<decltype(out)>;
          if (!out) return;
          if constexpr (std::is_same_v<T, std::string>) {
            *out = v;
          } else if constexpr (std::is_same_v<T, bool>) {
            // Text that cannot be parsed leaves the field's old value in place; the same goes for
            // numbers below.
            if (auto b = ParseBool(v)) *out = *b;
          } else if constexpr (std::is_same_v<T, int> ||
                               std::is_same_v<T, int64_t>) {
            if (auto n = ParseInt(v)) *out = T(*n);
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            // Pieces are appended without trimming or clearing: "GET, PUT" adds "GET" and " PUT"
            // after whatever the list already held.
            for (auto& piece : base::Split(v, ",")) out->push_back(piece);
          }
        },
        target);
  }
  // The metadata entry names a prefix instead of one header, so it needs its own walk over the
  // headers.
  auto meta = targets.find(std::string(kMetaPrefix));
  if (meta != targets.end()) {
    auto** map =
        std::get_if<std::map<std::string, std::string>*>(&meta->second);
    if (map && *map) {
      const std::string prefix = toHttpHeaderKey(kMetaPrefix);
      for (const auto& [name, value] : headers) {
        // Only the prefix is cut off and the rest keeps its case: "X-Nimbra-Meta-Owner" is stored
        // under "Owner".
        if (name.starts_with(prefix))
          (**map)[name.substr(prefix.size())] = value;
      }
    }
  }
  return {};
}

std::vector<GetOption> getObjectMetaOptions(ObjectMeta& m) {
  // These options point into m, so it must neither move nor be destroyed before they are applied.
  return {
      getHeader("Cache-Control", &m.CacheControl),
      getHeader("Content-Disposition", &m.ContentDisposition),
      getHeader("Content-Encoding", &m.ContentEncoding),
      getHeader("Content-Length", &m.ContentLength),
      getHeader("Content-Range", &m.ContentRange),
      getHeader("Content-Type", &m.ContentType),
      getHeader("Content-Md5", &m.ContentMD5),
      getHeader("x-nimbra-content-sha256", &m.ContentSha256),
      getHeader("x-nimbra-content-crc32", &m.ContentCrc32),
      getHeader("Expires", &m.Expires),
      getHeader("Last-Modified", &m.LastModified),
      getHeader("Etag", &m.ETag),
      getHeader(kMetaPrefix, &m.UserMeta),
      getHeader("x-nimbra-storage-class", &m.StorageClass),
      getHeader("x-nimbra-next-append-offset", &m.NextAppendOffset),
      getHeader("x-nimbra-object-type", &m.ObjectType),
      getHeader("x-nimbra-restore", &m.NimbraRestore),
      getHeader("x-nimbra-version-id", &m.VersionId),
      getHeader("x-nimbra-content-crc32c", &m.ContentCrc32c),
      getHeader("x-nimbra-expiration-date", &m.ExpirationDate),
      getHeader("x-nimbra-server-side-encryption-customer-key",
                &m.Encryption.SSECKey),
      getHeader("x-nimbra-server-side-encryption-customer-key-md5",
                &m.Encryption.SSECKeyMD5),
      getHeader("x-nimbra-server-side-encryption-stovik-kms-key-id",
                &m.Encryption.SSEKmsKeyId),
      getHeader("x-nimbra-server-side-encryption",
                &m.Encryption.ServerSideEncryption),
      getHeader("x-nimbra-object-rentention-date", &m.RetentionDate),
      getHeader("x-nimbra-tagging-count", &m.objectTagCount),
      getHeader("x-nimbra-content-crc64ecma", &m.ContentCrc64ECMA),
      getHeader("Content-Language", &m.ContentLanguage),
  };
}

// --- Helpers and checks ---

void AddCrc64Check(StovikRequest& req, StovikResponse& resp) {
  // Owned by both closures, so the sum gathered while sending is still there when the answer is
  // checked.
  auto digest = std::make_shared<util::Crc64Writer>();
  req.Tracker.push_back([digest](StovikRequest& r) -> base::Status {
    // The checksum is attached when the trackers run, not when the check is added, so the body may
    // be set in between. Nothing is summed until the body is read.
    if (auto tee =
            std::dynamic_pointer_cast<nimbra::TeeReadNopCloser>(r.Body())) {
      tee->AddWriter(digest);
    } else if (auto body = std::dynamic_pointer_cast<nimbra::Body>(r.Body())) {
      body->SetWriter(digest);
    }
    return {};
  });
  resp.Handler.push_back([digest](StovikResponse& r) -> base::Status {
    // Read only inside the handler, because the sum is complete only once the body has been sent.
    std::string client = std::to_string(digest->Sum64());
    std::string server = r.Header("x-nimbra-content-crc64ecma");
    // Both sides are compared as decimal text. An answer without the header passes unchecked.
    if (server.empty() || server == client) return {};
    log::Warnf("crc64 mismatch, client: {}, server: {}", client, server);
    return base::Failf("crc64 is not consistent, client: {}, server: {}",
                       client, server);
  });
}

void setOptionalNullHeaders(StovikRequest& req,
                            const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) {
    // A flag turned into the text "false" is treated like an empty value and not sent.
    if (value.empty() || value == "false") continue;
    if (!OptionalHeaderAllowList().contains(name)) continue;
    req.SetHeader(name, value);
  }
}

base::Status setUserMetadata(StovikRequest& req,
                             const std::map<std::string, std::string>& meta) {
  for (const auto& [key, value] : meta) {
    if (key.empty()) continue;
    // The limit applies to each pair separately and is measured before the prefix is added: 32768
    // bytes pass, 32769 fail.
    if (key.size() + value.size() > 32768)
      return base::Fail(nimbra::NewNimbraClientError("MetadataTooLarge"));
    std::string name = std::string(kMetaPrefix) + base::ToLower(key);
    // A header already on the request wins over the metadata entry.
    if (!req.Headers().contains(name)) req.SetHeader(name, value);
  }
  return {};
}

std::pair<bool, std::string> validObjectTagging(std::string_view tagging) {
  // This limit counts the raw text, while the limits per key and value below count the escaped
  // form.
  if (tagging.size() > 4000) return {false, ""};
  std::string out;
  for (const std::string& pair : base::Split(tagging, "&")) {
    auto kv = base::Split(pair, "=");
    // Exactly one "=" is needed, so both "b" and "a=1=2" make the whole tagging invalid.
    if (kv.size() != 2) return {false, ""};
    std::string k = base::QueryEscape(kv[0]);
    std::string v = base::QueryEscape(kv[1]);
    // A character escaped as %XX counts as three, so a key of 43 such characters already has 129
    // bytes and is refused.
    if (k.size() > 128 || v.size() > 256) return {false, ""};
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return {true, out};
}

// Raises a lower-case letter at the start and after each dash, as in "x-nimbra-acl" to
// "X-Nimbra-Acl". Other letters stay as they are, so "ETAG" does not become "Etag".
std::string toHttpHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    upper = c == '-';
  }
  return out;
}

std::string getDefaultContentType(std::string_view object_key) {
  return std::string(util::DefaultContentType(object_key));
}

base::Status RunTrackers(StovikRequest& req) {
  for (auto& tracker : req.Tracker) {
    // Trackers run in the order they were added, and the first failure skips the rest. The new
    // error carries over only the message text.
    if (auto st = tracker(req); !st) {
      return base::Failf("handle request tracker failed: {}",
                         st.error().message());
    }
  }
  return {};
}

std::string ETagOf(const StovikResponse& resp) {
  std::string etag = resp.Header("Etag");
  // Strips quotes at both ends and leaves inner ones: for "abc" in quotes, b is 1 and e is 3,
  // which gives three characters. An empty tag or one made only of quotes gives an empty text.
  size_t b = etag.find_first_not_of('"');
  if (b == std::string::npos) return "";
  size_t e = etag.find_last_not_of('"');
  return etag.substr(b, e - b + 1);
}

}  // namespace cloudsdk::services::stovik::api
