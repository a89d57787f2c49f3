/*
 * Builds credentials and signs requests with two chained HMAC-SHA256 steps. Sign settles the time,
 * adds the token header, joins method, path, query and headers into one canonical text, then
 * hashes it with a key derived from the secret and a prefix of version, access key id, date and
 * lifetime. Prefix, signed header names and signature become the Authorization header. The
 * canonical helpers depend only on their arguments, so a fixed Timestamp gives a repeatable
 * signature.
 */
#include "cloudsdk/auth/auth.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"
#include "cloudsdk/util/log/logger.h"
#include "cloudsdk/util/util.h"

namespace cloudsdk::auth {

namespace log = util::log;

std::string NimbraCredentials::String() const { return "ak: " + AccessKeyId; }

base::Result<NimbraCredentials> NewNimbraCredentials(std::string accessKeyId,
                                                     std::string secretKey) {
  if (accessKeyId.empty()) return base::Fail("accessKeyId should not be empty");
  if (secretKey.empty()) return base::Fail("secretKey should not be empty");
  return NimbraCredentials{std::move(accessKeyId), std::move(secretKey), ""};
}

// The token is checked before the two keys, so three empty arguments report the token; the key
// checks are left to NewNimbraCredentials.
base::Result<NimbraCredentials> NewSessionNimbraCredentials(
    std::string accessKeyId, std::string secretKey, std::string sessionToken) {
  if (sessionToken.empty())
    return base::Fail("sessionToken should not be empty");
  TRY(NimbraCredentials c,
      NewNimbraCredentials(std::move(accessKeyId), std::move(secretKey)));
  c.SessionToken = std::move(sessionToken);
  return c;
}

std::string SignOptions::String() const {
  return fmt::format(
      "SignOptions [\n        HeadersToSign={};\n        Timestamp={};\n"
      "        ExpireSeconds={}\n    ]",
      fmt::format(
          "[{}]",
          base::Join({HeadersToSign.begin(), HeadersToSign.end()}, " ")),
      Timestamp, ExpireSeconds);
}

const std::set<std::string>& DEFAULT_HEADERS_TO_SIGN() {
  static const std::set<std::string> kHeaders = {
      base::ToLower("Host"), base::ToLower("Content-Length"),
      base::ToLower("Content-Type"), base::ToLower("Content-Md5")};
  return kHeaders;
}

// One leading slash is removed and put back, so "a/b" and "/a/b" both give "/a/b", while "//x"
// keeps its second slash.
std::string getCanonicalURIPath(std::string_view uri) {
  if (uri.empty()) return "/";
  if (uri.front() == '/') uri.remove_prefix(1);
  return "/" + util::UriEncode(uri, false);
}

std::string getCanonicalQueryString(const http::Params& params) {
  std::vector<std::string> items;
  items.reserve(params.size());
  for (const auto& [k, v] : params) {
    if (base::EqualFold(k, "authorization")) continue;
    std::string item = util::UriEncode(k, true);
    item.push_back('=');
    item += util::UriEncode(v, true);
    items.push_back(std::move(item));
  }
  // Sorting the encoded key=value items makes the signature independent of the order in which
  // parameters were added.
  std::sort(items.begin(), items.end());
  return base::Join(items, "&");
}

std::string getCanonicalHeaders(const http::Headers& headers,
                                const std::set<std::string>& headers_to_sign,
                                std::string* signed_names) {
  std::vector<std::string> entries;
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) {
    std::string lower = base::ToLower(name);
    if (lower == "authorization") continue;
    // The prefix rule skips x-nimbra-request-id, but naming it in headers_to_sign would still sign
    // it.
    bool take =
        headers_to_sign.contains(lower) ||
        (lower.starts_with("x-nimbra-") && lower != "x-nimbra-request-id");
    if (!take) continue;
    std::string_view trimmed = base::TrimSpace(value);
    // A value that trims to nothing drops the header from both lists, so a signed name always has
    // an entry.
    if (trimmed.empty()) continue;
    std::string entry = util::UriEncode(lower, true);
    entry.push_back(':');
    entry += util::UriEncode(trimmed, true);
    entries.push_back(std::move(entry));
    names.push_back(std::move(lower));
  }
  // The two lists are sorted apart: "x-nimbra-a-b:" comes before "x-nimbra-a:" because '-' is
  // below ':', yet the bare name x-nimbra-a comes first, so positions need not match.
  std::sort(entries.begin(), entries.end());
  std::sort(names.begin(), names.end());
  *signed_names = base::Join(names, SIGN_HEADER_JOINER);
  return base::Join(entries, SIGN_JOINER);
}

void NimbraV1Signer::Sign(http::Request* request,
                          const NimbraCredentials* credentials,
                          const SignOptions* options) const {
  if (request == nullptr) {
    log::Fatal("request should not be null for sign");
    return;
  }
  if (credentials == nullptr) {
    log::Fatal("credentials should not be null for sign");
    return;
  }
  // Null options sign x-nimbra- headers only, use the current time and put 0 as the lifetime;
  // DEFAULT_HEADERS_TO_SIGN is not applied.
  static const SignOptions kNoOptions;
  if (options == nullptr) options = &kNoOptions;

  int64_t ts =
      options->Timestamp != 0 ? options->Timestamp : util::NowUTCSeconds();
  std::string sign_date = util::FormatISO8601Date(ts);

  // The token header must be set before the canonical headers are built, or the signature would
  // not cover it. A token already in the query is signed there and gets no header.
  if (!credentials->SessionToken.empty() &&
      request->Param("x-nimbra-security-token").empty()) {
    request->SetHeader("x-nimbra-security-token", credentials->SessionToken);
  }

  std::string prefix =
      fmt::format("{}/{}/{}/{}", NIMBRA_AUTH_VERSION, credentials->AccessKeyId,
                  sign_date, options->ExpireSeconds);
  // The hex text of this HMAC, not its raw bytes, keys the second one. The prefix holds date and
  // lifetime, so changing either changes the key too.
  std::string signing_key =
      util::HmacSha256Hex(credentials->SecretAccessKey, prefix);

  std::string signed_names;
  std::string canonical = request->Method();
  canonical += SIGN_JOINER;
  canonical += getCanonicalURIPath(request->Uri());
  canonical += SIGN_JOINER;
  canonical += getCanonicalQueryString(request->Params());
  canonical += SIGN_JOINER;
  canonical += getCanonicalHeaders(request->Headers(), options->HeadersToSign,
                                   &signed_names);

  if (log::gDefaultLogger().Enabled(log::Level::DEBUG)) {
    // The token entry's value stays out of the log.
    std::string shown;
    for (std::string_view line : base::Split(canonical, "\n")) {
      if (!shown.empty()) shown.push_back('\n');
      if (line.starts_with("x-nimbra-security-token:")) {
        shown += "x-nimbra-security-token:";
      } else {
        shown.append(line);
      }
    }
    log::Debugf("CanonicalRequest data:\n{}", shown);
  }

  std::string signature = util::HmacSha256Hex(signing_key, canonical);
  request->SetHeader("Authorization",
                     prefix + "/" + signed_names + "/" + signature);
}

}  // namespace cloudsdk::auth
