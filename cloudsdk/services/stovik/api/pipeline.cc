/*
 * Works out the host and path of a storage request, sends it, and after certain failures sends it
 * again to a backup endpoint before the response handlers run. SendRequest drives this: it saves
 * the path, has setUriAndEndpoint rewrite host and path by the shape of the host, and repeats that
 * from the saved path for the backup. The host tests compare against a domain taken from the
 * default endpoint. The retry policy and the object key check are not called on this path.
 */
#include "cloudsdk/services/stovik/api/pipeline.h"

#include <arpa/inet.h>

#include "base/endpoint.h"
#include "base/strings.h"
#include "cloudsdk/nimbra/body.h"
#include "cloudsdk/nimbra/errors.h"
#include "cloudsdk/util/log/logger.h"

namespace cloudsdk::services::stovik::api {

namespace log = util::log;

namespace {

// The returned views point into host, whose text must outlive them. An empty host gives one empty
// label.
std::vector<std::string_view> Labels(std::string_view host) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    out.push_back(host.substr(start, dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::string_view WithoutPort(std::string_view host) {
  return host.substr(0, host.find(':'));
}

// bucket.region.<domain>
bool isVirtualHost(std::string_view host) {
  // The size tests come before any indexing. With the domain a.b, pics.r1.a.b:80 splits into pics,
  // r1, a and b and matches.
  auto l = Labels(WithoutPort(host));
  auto d = Labels(StorageDomain());
  return l.size() == 4 && !l[0].empty() && l[0].size() <= 64 && d.size() == 2 &&
         l[2] == d[0] && l[3] == d[1];
}

// region.<domain>
bool isStovikHost(std::string_view host) {
  auto l = Labels(WithoutPort(host));
  auto d = Labels(StorageDomain());
  return l.size() == 3 && d.size() == 2 && l[1] == d[0] && l[2] == d[1];
}

// The virtual host with its first label replaced by the bucket.
std::string replaceEndpointByBucket(std::string_view host,
                                    std::string_view bucket) {
  // Needs a dot in host, as substr would throw on npos; the isVirtualHost test made beforehand
  // ensures one. The port stays: old.r1.a.b:80 becomes new.r1.a.b:80.
  size_t dot = host.find('.');
  return std::string(bucket) + std::string(host.substr(dot));
}

bool needCompatibleBucketAndEndpoint(std::string_view bucket,
                                     std::string_view host) {
  if (bucket.empty() || !isVirtualHost(host)) return false;
  return host.substr(0, host.find('.')) != bucket;
}

// Errors after which the backup endpoint is tried.
bool BackupDue(const base::Error& err) {
  if (err.As<nimbra::NimbraClientError>()) return true;
  if (const auto* svc = err.As<nimbra::NimbraServiceError>()) {
    int s = svc->StatusCode;
    return s == 500 || s == 502 || s == 503 ||
           (s == 400 && svc->Code == "Http400");
  }
  return false;
}

base::Status Send(nimbra::Client& cli, StovikRequest& req, StovikResponse& resp,
                  const StovikContext& ctx) {
  if (ctx.ApiVersion == "v2") return cli.SendRequestV2(&req, &resp);
  return cli.SendRequest(&req, &resp);
}

std::string DomainOfDefaultEndpoint() {
  std::string_view e = CLOUDSDK_STOVIK_DEFAULT_ENDPOINT;
  if (auto s = e.find("://"); s != std::string_view::npos)
    e.remove_prefix(s + 3);
  e = WithoutPort(e);
  size_t last = e.rfind('.');
  // With last at 0, last - 1 would wrap round and the search would start from the end again.
  if (last == std::string_view::npos || last == 0) return std::string(e);
  size_t prev = e.rfind('.', last - 1);
  return std::string(prev == std::string_view::npos ? e : e.substr(prev + 1));
}

}  // namespace

bool isCnameLikeHost(std::string_view host) {
  std::string lower = base::ToLower(WithoutPort(host));
  for (const std::string& suffix : DEFAULT_CNAME_LIKE_LIST()) {
    if (lower.ends_with(suffix)) return true;
  }
  return isVirtualHost(host);
}

bool isIpHost(std::string_view host) {
  std::string h(WithoutPort(host));
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, h.c_str(), &v4) == 1 ||
         inet_pton(AF_INET6, h.c_str(), &v6) == 1;
}

StovikContext DefaultStovikContext() {
  StovikContext c;
  c.Ctx = base::Context::Background();
  return c;
}

const std::string& StorageDomain() {
  static const std::string domain = DomainOfDefaultEndpoint();
  return domain;
}

const std::vector<std::string>& DEFAULT_CNAME_LIKE_LIST() {
  static const std::vector<std::string> list = {".cdn." + StorageDomain()};
  return list;
}

bool StovikRetryPolicy::ShouldRetry(const base::Error* err,
                                    int attempts) const {
  // A 403 is retried here while attempts are below the limit; after that, and for other errors,
  // the base policy decides.
  if (err && attempts < MaxErrorRetry()) {
    if (const auto* svc = err->As<nimbra::NimbraServiceError>();
        svc && svc->StatusCode == 403) {
      log::Warn("retry for service forbidden(403)");
      return true;
    }
  }
  return BackOffRetryPolicy::ShouldRetry(err, attempts);
}

const std::shared_ptr<const nimbra::RetryPolicy>&
DEFAULT_STOVIK_RETRY_POLICY() {
  static const std::shared_ptr<const nimbra::RetryPolicy> policy =
      std::make_shared<StovikRetryPolicy>(3, 20000, 300);
  return policy;
}

bool ValidBucketName(std::string_view b) {
  // Also keeps front and back below from being called on an empty name. Dots are refused later, so
  // a valid bucket is a single host label.
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  }
  return b.front() != '-' && b.back() != '-';
}

std::string getCnameUri(std::string_view uri) {
  if (uri.empty()) return "";
  // Starts at 1 to pass the leading slash: /pics/a/b.txt becomes /a/b.txt, and /pics alone becomes
  // /.
  size_t second = uri.find('/', 1);
  if (second == std::string_view::npos) return "/";
  return std::string(uri.substr(second));
}

void setUriAndEndpoint(const nimbra::Client& cli, StovikRequest& req,
                       const StovikContext& ctx, std::string_view endpoint,
                       const std::string& uri) {
  std::string protocol = "http";
  std::string_view host = endpoint;
  if (host.starts_with("https://")) {
    protocol = "https";
    host.remove_prefix(8);
  } else if (host.starts_with("http://")) {
    host.remove_prefix(7);
  }
  const auto& cfg = cli.GetNimbraClientConfig();
  std::string final_host(host);
  std::string final_uri = uri;
  // A virtual host naming another bucket gets this request's bucket; other CNAME hosts stay as
  // configured. Either way the path loses its first segment.
  if (cfg.CnameEnabled || isCnameLikeHost(host)) {
    if (needCompatibleBucketAndEndpoint(req.BucketName, host))
      final_host = replaceEndpointByBucket(host, req.BucketName);
    final_uri = getCnameUri(uri);
  } else if (isIpHost(host)) {
    // path style
  } else if (isStovikHost(host) && !req.BucketName.empty() &&
             !ctx.PathStyleEnable) {
    // For bucket pics, host r1.a.b and path /pics/a.txt become pics.r1.a.b and /a.txt.
    final_host = req.BucketName + "." + std::string(host);
    final_uri = getCnameUri(uri);
  }
  req.SetUri(std::move(final_uri));
  req.SetEndpoint(final_host);
  req.SetProtocol(protocol);
}

base::Status SendRequest(nimbra::Client& cli, StovikRequest& req,
                         StovikResponse& resp, const StovikContext& ctx) {
  // Copied before the rewrite: stripping an already stripped path for the backup would turn
  // /a/b.txt into /b.txt.
  const std::string uri = req.Uri();
  setUriAndEndpoint(cli, req, ctx, cli.GetNimbraClientConfig().Endpoint, uri);
  if (!req.BucketName.empty() && !ValidBucketName(req.BucketName)) {
    return base::Fail(nimbra::NewNimbraClientError(
        fmt::format("invalid bucket name: {}", req.BucketName)));
  }
  if (ctx.Ctx) req.SetContext(*ctx.Ctx);
  const std::shared_ptr<util::Reader> original = req.Body();
  auto tee = std::dynamic_pointer_cast<nimbra::TeeReadNopCloser>(original);
  // Must come before the first send, so that Reset can bring the body back to this point for the
  // backup.
  if (tee) tee->Mark();

  auto sent = Send(cli, req, resp, ctx);
  if (!sent) {
    const std::string& backup = cli.GetNimbraClientConfig().BackupEndpoint;
    if (!BackupDue(sent.error()) || backup.empty()) return sent;
    // A request is repeated only if it has no body or a tee that resets. Another body may be
    // partly consumed, so the first error is returned instead.
    bool rewound = !original || (tee && tee->Reset().has_value());
    if (!rewound) return sent;
    setUriAndEndpoint(cli, req, ctx, backup, uri);
    // The plain send put its own copy in place of the body.
    if (tee && ctx.ApiVersion != "v2") req.http::Request::SetBody(tee);
    // The backup gets one call, and its error replaces the first one.
    TRY_STATUS(Send(cli, req, resp, ctx));
  }
  // Handlers run in order after a successful send, and the first failure becomes the result.
  for (auto& handler : resp.Handler) TRY_STATUS(handler(resp));
  return {};
}

// Tests a cleaned copy and leaves the caller's key as it is. Two dots in a row are refused
// anywhere, even in a..b.
base::Status validateObjectKey(std::string_view key) {
  auto invalid = [&] { return base::Failf("invalid object key: {}", key); };
  if (key.find("..") != std::string_view::npos) return invalid();
  std::string_view k = key;
  while (!k.empty() && k.front() == '/') k.remove_prefix(1);
  while (!k.empty() && k.back() == '/') k.remove_suffix(1);
  // Lexical clean of "/" + k: no empty or "." segments.
  std::vector<std::string_view> parts;
  size_t start = 0;
  // An empty k, from a key such as //, still enters once, adds no part and leaves by the break.
  while (start <= k.size()) {
    size_t slash = k.find('/', start);
    std::string_view seg = k.substr(start, slash - start);
    if (!seg.empty() && seg != ".") parts.push_back(seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string cleaned;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) cleaned += '/';
    cleaned += parts[i];
  }
  // After cleaning, /./v1/ is v1 and fails, while v1/a passes.
  if (cleaned.empty() || cleaned == "v1") return invalid();
  return {};
}

}  // namespace cloudsdk::services::stovik::api
