/*
 * Turns a skill's web address into a local folder and finds the skills in it. ResolveSource sorts
 * the address by host into a kind of source, fetchSourceRoot downloads and unpacks the archive
 * that kind calls for, and DiscoverSkills reads the SKILL.md files under the resulting root.
 * Downloads go through DownloadClient::Fetch, which streams into a scratch file and follows
 * redirects itself so that it can check each target. Results carry a path together with a Cleanup
 * that holds the scratch behind it, so the path is to be used before that Cleanup is run.
 */
#include "halvorn/apis/service/skill/sources.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/curl/curl.h"
#include "base/curl/url.h"
#include "base/endpoint.h"
#include "base/file_lock.h"
#include "base/files.h"
#include "base/host.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/url.h"
#include "halvorn/apis/service/skill/names.h"
#include "halvorn/clients/rererora/client/http_client.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/skill/catalogue.h"
#include "halvorn/mods/workspace.h"

namespace halvorn::apis::service::skill {

namespace fs = std::filesystem;
namespace ms = mods::skill;
namespace rc = clients::rererora::client;
using namespace std::chrono_literals;

namespace {

// Redirects followed, not requests made: Fetch may send six requests, the first one and five more.
constexpr int kMaxRedirects = 5;
// Used twice: as the connect timeout of the HTTP client and as the watchdog's limit in Fetch,
// which counts from before the request and so includes connecting.
constexpr auto kHeaderTimeout = 30s;
// Bytes of an error reply kept for the message; the transfer is stopped once they are reached.
constexpr size_t kMaxErrorBody = 2048;

// ---- Source hosts.

struct Role {
  const char* env;  // KESTOV_ENDPOINT_<env>
  const char* build_default;
};
constexpr Role kGitHub{"GITHUB", HALVORN_DEFAULT_GITHUB_ORIGIN};
constexpr Role kGitHubArchive{"GITHUB_ARCHIVE",
                              HALVORN_DEFAULT_GITHUB_ARCHIVE_ORIGIN};
constexpr Role kSkillsSite{"SKILLS_SITE", HALVORN_DEFAULT_SKILLS_SITE_ORIGIN};
constexpr Role kClawHub{"CLAWHUB", HALVORN_DEFAULT_CLAWHUB_ORIGIN};
constexpr Role kClawHubFallback{"CLAWHUB_FALLBACK",
                                HALVORN_DEFAULT_CLAWHUB_FALLBACK_ORIGIN};
constexpr Role kStovik{"STOVIK_SKILLS", HALVORN_DEFAULT_STOVIK_SKILLS_ORIGIN};

base::Result<base::Origin> Endpoint(const Role& role) {
  return base::OutsideEndpoint(role.env, role.build_default);
}

// The port that an address without an explicit one stands for: 80 for http, 443 for any other
// scheme.
int DefaultPort(std::string_view scheme) { return scheme == "http" ? 80 : 443; }

bool PortMatches(const base::Origin& o, int url_port) {
  // An origin with port 0 names no port and accepts all of them. With port 8443 set, only
  // addresses on 8443 match, so an https address without a port (443) does not.
  return o.port == 0 || o.port == url_port;
}

// The host itself, or with the customary web label in front.
bool IsRoleHost(const base::Origin& o, const std::string& host, int port) {
  return (host == o.host || host == "www." + o.host) && PortMatches(o, port);
}

bool IsStovikHost(const base::Origin& o, const std::string& host, int port) {
  // Accepts subdomains at any depth. The dot is part of the suffix: for the host example.org,
  // a.example.org matches but aexample.org does not.
  return (host == o.host || host.ends_with("." + o.host)) &&
         PortMatches(o, port);
}

// Downloads go only over https, or plain http to a loopback address.
base::Status CheckDownloadURL(const std::string& url) {
  // Fetch calls this for the first address and again for each redirect target, so an https start
  // cannot lead on to plain http on a remote host.
  base::curl::ParsedURL u;
  if (!u.Parse(url)) return base::Failf("invalid download url: {}", url);
  const std::string scheme = base::ToLower(u.Get(CURLUPART_SCHEME));
  const std::string host = base::HostName(u.Get(CURLUPART_HOST));
  if (scheme == "https") return base::Ok();
  if (scheme == "http" && base::IsLoopbackHost(host)) return base::Ok();
  return base::Failf("download refused: {} is neither https nor loopback", url);
}

// ---- Temporary files.

std::string ScratchDir() {
  return base::CleanPath(mods::WorkspaceDefaultPath()) + "/" +
         kImportScratchDir;
}

// The scratch folder, made (private) when missing.
std::string MadeScratchDir() {
  std::string dir = ScratchDir();
  std::error_code ec;
  // Only the parents are made here, with default permissions. The last level is left to mkdir so
  // that it is created with mode 0700; a folder that already exists keeps the mode it has.
  fs::create_directories(fs::path(dir).parent_path(), ec);
  ::mkdir(dir.c_str(), 0700);  // a failure shows as the scratch's own error
  return dir;
}

}  // namespace

base::Result<base::Scratch> MakeWorkspaceTempDir(const std::string& prefix) {
  return base::Scratch::MakeDir(MadeScratchDir(), prefix);
}

size_t RemoveStaleImportScratch() {
  // Takes ScratchDir rather than MadeScratchDir, so a cleanup does not create the folder when
  // there is none.
  return base::RemoveStaleScratch(ScratchDir(), kImportScratchPrefix);
}

// ---- Download client.

namespace {

// Receives one reply: a 200 body goes to the file descriptor, the body of any other status to a
// short text buffer. Returning false from a callback asks for the transfer to end; when the cause
// is a failure of its own, error_ holds the reason. The descriptor is borrowed and is not closed
// here. One sink serves one hop, since status, location and byte count are not reset.
class FileSink : public rc::ResponseHandler {
 public:
  explicit FileSink(int fd) : fd_(fd) {}

  bool OnResponse(int status, const rc::Header& header) override {
    {
      // mu_ guards responded_ alone, the one field the watchdog thread reads. The other fields are
      // not locked, so the watchdog must not touch them.
      std::lock_guard lock(mu_);
      responded_ = true;
    }
    cv_.notify_all();
    status_ = status;
    location_ = header.Get("Location");
    if (status != 200) return true;  // the body of an error is read below
    const std::string len = header.Get("Content-Length");
    if (!len.empty()) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
      // An early refusal that spares the transfer. A missing, unreadable or overflowing length
      // passes here, because OnBody counts the real bytes and applies the same limit.
      if (ec == std::errc() && n > kMaxDownloadBytes) return TooLarge();
    }
    return true;
  }
  bool OnBody(std::string_view chunk) override {
    if (status_ != 200) {
      if (error_body_.size() < kMaxErrorBody) {
        // Cuts the last chunk to fit: with 2000 bytes held and 100 arriving, 48 are added, the
        // buffer is at 2048 and the transfer is stopped.
        error_body_.append(chunk.substr(
            0, std::min(chunk.size(), kMaxErrorBody - error_body_.size())));
      }
      // Enough of an error's body is read; a redirect's is not wanted.
      return error_body_.size() < kMaxErrorBody && !IsRedirect();
    }
    // Counted before writing, so the chunk that crosses the limit is not written. A file of
    // exactly kMaxDownloadBytes is accepted.
    written_ += chunk.size();
    if (written_ > kMaxDownloadBytes) return TooLarge();
    // write may take only part of a chunk, so the rest is offered again; a call interrupted by a
    // signal is repeated with nothing removed.
    while (!chunk.empty()) {
      ssize_t w = ::write(fd_, chunk.data(), chunk.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        error_ = base::PathError("write", "download", errno);
        return false;
      }
      chunk.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }

  bool IsRedirect() const {
    // A redirect status without a Location counts as an ordinary error, and Fetch reports it
    // through StatusError.
    return (status_ == 301 || status_ == 302 || status_ == 303 ||
            status_ == 307 || status_ == 308) &&
           !location_.empty();
  }
  // Waits until the headers came or `limit` passed; true when they came.
  bool WaitResponded(std::stop_token stop, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // Returns early when a stop is requested. A false result therefore means either timeout or
    // stop, and the watchdog checks stop_requested to tell them apart.
    cv_.wait_for(lock, stop, limit, [&] { return responded_; });
    return responded_;
  }

  int status_ = 0;
  std::string location_;
  std::string error_body_;
  uint64_t written_ = 0;
  std::optional<base::Error> error_;

 private:
  bool TooLarge() {
    error_ = base::Error(fmt::format("download too large: more than {} bytes",
                                     kMaxDownloadBytes));
    return false;
  }

  int fd_;
  std::mutex mu_;
  // The _any variant is required: std::condition_variable has no wait that takes a stop_token.
  std::condition_variable_any cv_;
  bool responded_ = false;
};

// Attaches the status and body as a DownloadStatusError, which downloadGitHubRepoTarball reads
// back to word its own message. Status 404 with body "gone" gives "download archive failed: 404
// Not Found: gone"; with a blank body the last part is dropped.
base::Error StatusError(int code, std::string body) {
  auto d = std::make_shared<DownloadStatusError>();
  d->StatusCode = code;
  d->Status = std::to_string(code);
  if (auto phrase = base::curl::ReasonPhrase(code); !phrase.empty()) {
    d->Status += " ";
    d->Status += phrase;
  }
  d->Body = base::TrimmedUnicodeSpace(body);
  std::string text =
      d->Body.empty()
          ? fmt::format("download archive failed: {}", d->Status)
          : fmt::format("download archive failed: {}: {}", d->Status, d->Body);
  // Only 429 gets the kDownloadRateLimited mark, which downloadSkillArchiveWithFallbacks looks for
  // before it tries another address.
  if (code == 429) {
    return base::Error(fmt::format("{}: {}", kDownloadRateLimited.name, text),
                       &kDownloadRateLimited, std::move(d));
  }
  return base::Error(std::move(text), nullptr, std::move(d));
}

}  // namespace

DownloadClient::DownloadClient()
    : http_(std::make_shared<rc::HttpClient>(
          rc::HttpClient::Options{.connect_timeout = kHeaderTimeout})) {}
DownloadClient::~DownloadClient() = default;

DownloadClient& DefaultDownloadClient() {
  // Created on first use, which the language makes thread-safe for a local static, and never
  // deleted, so it stays usable while other statics are destroyed at exit.
  static DownloadClient* client = new DownloadClient();
  return *client;
}

// Each pass of the loop is one request with its own sink, context and watchdog. A 200 ends it with
// the body in `fd`, a redirect moves `url` on, and anything else is an error. `fd` stays the
// caller's and may hold a partial body after a failure. The watchdog limits only the wait for
// headers; once they have arrived, it leaves the body to run as long as it takes.
base::Status DownloadClient::Fetch(const base::Context& ctx,
                                   const std::string& start_url, int fd) {
  std::string url = start_url;
  for (int hop = 0;; ++hop) {
    TRY_STATUS(CheckDownloadURL(url));
    // Each hop starts with an empty file and the offset at zero, so the content is that of one
    // reply alone, whatever the descriptor held before.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
      return base::Fail(base::PathError("truncate", "download", errno));
    }
    FileSink sink(fd);
    // A child context per hop lets the watchdog end this request without cancelling the caller's
    // context. The guard cancels it on every way out of the pass.
    auto [dctx, cancel] = base::Context::WithCancel(ctx);
    base::ScopedCancel end_download(cancel);
    bool timed_out = false;
    auto watchdog = base::StartThread([&,
                                       cancel = cancel](std::stop_token stop) {
      if (!sink.WaitResponded(stop, kHeaderTimeout) && !stop.stop_requested()) {
        timed_out = true;
        cancel();
      }
    });
    // Without it a server that never answers would hold the download.
    if (!watchdog) return base::Fail(base::Wrap(watchdog.error(), "download"));
    rc::Request req;
    req.ctx = dctx;
    req.method = "GET";
    req.url = url;
    req.header.Set("User-Agent", kDownloadUserAgent);
    base::Status st = http_->Stream(req, sink);
    // The thread refers to sink and timed_out, so it must have ended before timed_out is read and
    // before both go out of scope. The stop request wakes it at once; without it, a request that
    // failed before any headers would hold join for the rest of the 30 seconds.
    watchdog->request_stop();
    watchdog->join();
    // The order of these checks picks the clearest message. A timeout cancels the request, so st
    // may then hold only the cancellation; likewise a sink that stopped the transfer knows the
    // reason better than st does.
    if (timed_out) {
      return base::Failf("download {}: no reply headers within {}s", url,
                         kHeaderTimeout.count());
    }
    if (sink.error_) return base::Fail(*sink.error_);
    if (!st) return st;
    if (sink.status_ == 200) return base::Ok();
    if (!sink.IsRedirect()) {
      return base::Fail(StatusError(sink.status_, sink.error_body_));
    }
    // hop counts the redirects already followed. The reply to the sixth request (hop 5) may still
    // be a 200, but if it redirects again the download fails.
    if (hop >= kMaxRedirects) {
      return base::Failf("download {}: stopped after {} redirects", start_url,
                         kMaxRedirects);
    }
    // The next target relative to this one, checked before it is asked.
    base::curl::ParsedURL next;
    if (!next.Parse(url) || !next.Set(CURLUPART_URL, sink.location_.c_str())) {
      return base::Failf("download {}: invalid redirect to {}", url,
                         sink.location_);
    }
    url = next.Get(CURLUPART_URL);
  }
}

// ---- Resolution.

std::vector<std::string> splitPath(std::string_view path) {
  std::string_view p = base::TrimUnicodeSpace(path);
  while (p.starts_with('/')) p.remove_prefix(1);
  while (p.ends_with('/')) p.remove_suffix(1);
  std::vector<std::string> out;
  // Blank parts are dropped, so doubled slashes do not shift the positions ResolveSource relies
  // on: "/a// b /" gives "a" and "b", and "/" gives an empty list.
  for (const auto& part : base::Split(p, "/")) {
    std::string t = base::TrimmedUnicodeSpace(part);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

namespace {

std::vector<std::string> PathElements(const base::curl::ParsedURL& u) {
  std::vector<std::string> out;
  for (auto& e : splitPath(u.Get(CURLUPART_PATH))) {
    // Decoding follows the split, so an encoded slash stays inside its element instead of making a
    // new one. An element that cannot be decoded is kept as written.
    auto decoded = base::PathUnescape(e);
    out.push_back(decoded ? *decoded : e);
  }
  return out;
}

std::string RepoURL(const std::string& owner, const std::string& repo) {
  auto o = Endpoint(kGitHub);
  const std::string origin = o ? o->origin : "https://github.com";
  return origin + "/" + owner + "/" + repo;
}

}  // namespace

// Works on the text alone and makes no request, so a result does not mean that the source exists.
// The exact host checks come before the suffix check for stovik, so a configured host that is also
// a subdomain of stovik's keeps its own role. An origin that cannot be determined fails the call,
// whichever host the address names.
base::Result<ResolvedSource> ResolveSource(const std::string& text) {
  const std::string url = base::TrimmedUnicodeSpace(text);
  if (url.empty()) return base::Fail("empty url");
  base::curl::ParsedURL u;
  if (auto st = u.Parse(url); !st) {
    return base::Fail(base::Wrap(std::move(st).error(), "parse source url"));
  }
  const std::string scheme =
      base::ToLower(base::TrimmedUnicodeSpace(u.Get(CURLUPART_SCHEME)));
  const std::string host = base::ToLower(
      base::TrimmedUnicodeSpace(base::HostName(u.Get(CURLUPART_HOST))));
  const std::string port_text = u.Get(CURLUPART_PORT);
  const int port =
      port_text.empty() ? DefaultPort(scheme) : std::atoi(port_text.c_str());
  ResolvedSource src;
  // For stovik this is the address that fetchSourceRoot downloads; the other kinds build theirs
  // from the fields set below.
  src.CanonicalURL = u.Get(CURLUPART_URL);
  const auto p = PathElements(u);

  TRY(base::Origin github, Endpoint(kGitHub));
  TRY(base::Origin site, Endpoint(kSkillsSite));
  TRY(base::Origin clawhub, Endpoint(kClawHub));
  TRY(base::Origin stovik, Endpoint(kStovik));

  if (IsRoleHost(github, host, port)) {
    if (p.size() < 2) return base::Failf("invalid github url: {}", url);
    src.Kind = kKindGitHub;
    src.Owner = p[0];
    src.Repo = p[1];
    src.Ref = "main";
    src.RepoURL = RepoURL(src.Owner, src.Repo);
    // Six elements are the least that name a skill: /o/r/tree/dev/skills/foo gives Ref "dev",
    // SkillPath "skills/foo" and SkillName "foo". A path outside skills/ still sets Ref but leaves
    // the name and path empty.
    if (p.size() >= 6 && p[2] == "tree") {
      src.Ref = p[3];
      std::vector<std::string> rest(p.begin() + 4, p.end());
      const std::string joined = base::Join(rest, "/");
      if (joined.starts_with("skills/")) {
        src.SkillPath = joined;
        src.SkillName = rest.back();
      }
    }
    return src;
  }
  if (IsRoleHost(site, host, port)) {
    if (p.size() < 3) {
      return base::Failf(
          "invalid skills directory url: {} (want /<owner>/<repo>/<skill>)",
          base::QuoteText(url));
    }
    src.Kind = kKindSkillsSite;
    src.Owner = p[0];
    src.Repo = p[1];
    src.SkillName = p[2];
    // The address has no folder in it, so the skill is taken to lie in skills/ of the repository's
    // main branch.
    src.SkillPath = "skills/" + p[2];
    src.Ref = "main";
    src.RepoURL = RepoURL(src.Owner, src.Repo);
    return src;
  }
  if (IsRoleHost(clawhub, host, port)) {
    if (p.size() < 2) return base::Failf("invalid clawhub url: {}", url);
    src.Kind = kKindClawHub;
    src.Owner = p[0];
    src.SkillName = p[1];
    return src;
  }
  if (IsStovikHost(stovik, host, port)) {
    // https, or plain http to loopback (a stand-in of the storage).
    if (scheme != "https" &&
        !(scheme == "http" && base::IsLoopbackHost(host))) {
      return base::Fail("invalid stovik url: https is required");
    }
    if (p.size() < 2) return base::Failf("invalid stovik url: {}", url);
    src.Kind = kKindStovik;
    return src;
  }
  return base::Failf("unsupported source host: {}", host);
}

// ---- Fetching.

base::Result<DownloadedFile> downloadURLToTempFile(const base::Context& ctx,
                                                   DownloadClient& client,
                                                   const std::string& url,
                                                   const std::string& suffix) {
  TRY(base::Scratch made,
      base::Scratch::MakeFile(MadeScratchDir(), ".import_skill_download_",
                              suffix));
  // Shared so that the Cleanup can own the scratch: its copy of the pointer keeps the file's
  // descriptor open, on which fd_path relies, after this function returns.
  auto file = std::make_shared<base::Scratch>(std::move(made));
  TRY_STATUS(client.Fetch(ctx, url, file->fd()));
  return DownloadedFile{file->fd_path(), Cleanup([file] { file->Remove(); })};
}

base::Result<base::Scratch> unzipSkillArchive(const std::string& zip_path) {
  // Checked before the folder is made, so an unreadable archive gets its own message and leaves no
  // scratch behind.
  if (::access(zip_path.c_str(), R_OK) != 0) {
    return base::Fail(base::Wrap(base::PathError("open", zip_path, errno),
                                 "open zip failed"));
  }
  auto dir = MakeWorkspaceTempDir(".import_skill_unzip_");
  if (!dir)
    return base::Fail(base::Wrap(dir.error(), "create temp dir failed"));
  TRY_STATUS(ExtractArchive(zip_path, dir->fd_path(), ArchiveFormat::kZip));
  return std::move(*dir);
}

base::Result<FetchedSource> downloadSkillArchive(const base::Context& ctx,
                                                 DownloadClient& client,
                                                 const std::string& url) {
  TRY(auto file, downloadURLToTempFile(ctx, client, url, ".zip"));
  TRY(base::Scratch unpacked, unzipSkillArchive(file.Path));
  file.Clean.Run();  // the unpacked copy is all that is needed
  auto dir = std::make_shared<base::Scratch>(std::move(unpacked));
  return FetchedSource{dir->fd_path(), Cleanup([dir] { dir->Remove(); })};
}

// Tries the addresses in order and moves on only after a rate limit; success or any other failure
// is returned at once. If the first answers 429 and the second 404, the caller gets the 404; if
// both answer 429, it gets the closing message. The context is checked before the first attempt
// and after each limited one, so a cancelled import does not go on to the next address.
base::Result<FetchedSource> downloadSkillArchiveWithFallbacks(
    const base::Context& ctx, DownloadClient& client,
    const std::vector<std::string>& urls) {
  if (urls.empty()) return base::Fail("no download URLs provided");
  if (auto err = ctx.Err()) return base::Fail(*err);
  for (size_t i = 0; i < urls.size(); ++i) {
    auto r = downloadSkillArchive(ctx, client, urls[i]);
    if (r) return r;
    if (!r.error().Is(kDownloadRateLimited)) return r;
    if (i + 1 < urls.size()) {
      infra::dlog::APP(ctx).Info(fmt::format(
          "download from URL[{}] {} rate limited, trying fallback URL: {}", i,
          urls[i], r.error().message()));
    } else {
      infra::dlog::APP(ctx).Warn(
          fmt::format("download from URL[{}] {} failed: {}", i, urls[i],
                      r.error().message()));
    }
    if (auto err = ctx.Err()) return base::Fail(*err);
  }
  return base::Fail("all download URLs rate limited");
}

base::Result<FetchedSource> downloadGitHubRepoTarball(
    const base::Context& ctx, DownloadClient& client,
    const ResolvedSource& src) {
  const std::string ref = src.Ref.empty() ? "main" : src.Ref;
  TRY(base::Origin archive_host, Endpoint(kGitHubArchive));
  const std::string url =
      archive_host.origin + "/" + src.Owner + "/" + src.Repo + "/tar.gz/" + ref;
  auto file = downloadURLToTempFile(ctx, client, url, ".tar.gz");
  if (!file) {
    // An HTTP failure is reworded for a tarball from its status and body; others, such as a
    // timeout or a refused address, pass unchanged.
    if (auto* se = file.error().As<DownloadStatusError>()) {
      return base::Failf("download tarball failed: {}: {}", se->Status,
                         se->Body);
    }
    return base::Fail(std::move(file).error());
  }
  TRY(base::Scratch dir, MakeWorkspaceTempDir(kImportScratchPrefix));
  TRY(ExtractResult r,
      ExtractArchive(file->Path, dir.fd_path(), ArchiveFormat::kTarGz));
  if (r.top_level.empty()) return base::Fail("empty tarball");
  // The repository sits in one folder inside the archive, so the root handed out lies a level
  // below the scratch. The Cleanup still removes the whole scratch, not just that root.
  const std::string root = dir.fd_path() + "/" + r.top_level;
  if (!dirExists(root)) {
    return base::Failf("expected extracted repo root not found: {}", root);
  }
  auto held = std::make_shared<base::Scratch>(std::move(dir));
  return FetchedSource{root, Cleanup([held] { held->Remove(); })};
}

base::Result<FetchedSource> fetchSourceRoot(const base::Context& ctx,
                                            DownloadClient& client,
                                            const ResolvedSource& src) {
  if (src.Kind == kKindStovik) {
    return downloadSkillArchive(ctx, client, src.CanonicalURL);
  }
  if (src.Kind == kKindClawHub) {
    TRY(base::Origin primary, Endpoint(kClawHub));
    TRY(base::Origin fallback, Endpoint(kClawHubFallback));
    const std::string query =
        "/api/v1/download?slug=" + base::QueryEscape(src.SkillName);
    // Both hosts are asked for the same path and query, and the slug is only the skill's name: the
    // owner in the address plays no part in the download.
    return downloadSkillArchiveWithFallbacks(
        ctx, client, {primary.origin + query, fallback.origin + query});
  }
  // Reached by the GitHub and skills site kinds, both of which have Owner, Repo and Ref filled in.
  return downloadGitHubRepoTarball(ctx, client, src);
}

// ---- Discovery.

bool fileExists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link counts as what it points to and a dangling one as
  // missing. Whatever is not a directory passes as a file.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool dirExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Result<Item> buildSkillItem(const std::string& skill_dir) {
  // Cleaned first because filename() is empty for a path that ends in a slash, and the folder's
  // name is handed to the parser below.
  const std::string dir = base::CleanPath(skill_dir);
  const std::string md = dir + "/" + ms::kSkillFile;
  auto item = ms::parseSkillEntry(md, fs::path(dir).filename().string());
  if (!item) {
    return base::Fail(base::WrapAs(
        item.error(), fmt::format("read {}: {}", md, item.error().message())));
  }
  if (!validSkillName(item->Name)) {
    return base::Fail(CodedError(kCodeInvalidName,
                                 fmt::format("invalid skill name {} in {}",
                                             base::QuoteText(item->Name), md)));
  }
  if (base::TrimmedUnicodeSpace(item->Description).empty()) {
    return base::Fail(CodedError(kCodeNoDescription,
                                 fmt::format("missing description in {}", md)));
  }
  return item;
}

// A SKILL.md directly in `root` makes it a single skill: nested ones are not looked for, and a
// fault in that file is returned. Otherwise the tree is searched, and a faulty skill is skipped so
// that it does not block the others. An empty `requested` takes all that are valid. Names are not
// made unique, so two folders with the same skill name give two items. Success means at least one
// item.
base::Result<std::vector<Item>> DiscoverSkills(const std::string& root,
                                               const std::string& requested) {
  const std::string want = base::TrimmedUnicodeSpace(requested);
  if (fileExists(root + "/" + ms::kSkillFile)) {
    TRY(Item item, buildSkillItem(root));
    if (want.empty() || item.Name == want) return std::vector<Item>{item};
    return base::Fail(CodedError(
        kCodeNoSkill, fmt::format("SKILL.md {} not found in local directory",
                                  base::QuoteText(want))));
  }
  TRY(auto files, ms::findSkillFiles(root));
  std::vector<Item> out;
  for (const auto& md : files) {
    auto item = buildSkillItem(fs::path(md).parent_path().string());
    if (!item) continue;
    if (want.empty() || item->Name == want) out.push_back(std::move(*item));
  }
  // Also reached when files were found but each was faulty or had another name than the one
  // requested.
  if (out.empty()) {
    return base::Fail(
        CodedError(kCodeNoSkill, fmt::format("no SKILL.md found in {}", root)));
  }
  return out;
}

}  // namespace halvorn::apis::service::skill
