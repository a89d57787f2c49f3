/*
 * Uploads a local file or a JSON snapshot to object storage and returns its address and key. Both
 * uploads check their input locally first, then fetch a temporary credential, work out the account
 * and key root, build the key and send the data. For a file, the record taken by the path check is
 * kept and compared with the opened file, so that the file sent is the one checked. The name
 * helpers reduce outside text to a small ASCII set before it enters a key.
 */
#include "halvorn/apis/service/share/share.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <initializer_list>

#include "base/random.h"
#include "base/strings.h"
#include "cloudsdk/util/io.h"
#include "halvorn/cfg/cfg.h"
#include "halvorn/clients/cloudconsole/cloudconsole.h"
#include "halvorn/clients/cloudconsole/share.h"
#include "halvorn/clients/stovik/stovik.h"
#include "halvorn/mods/workspace.h"

namespace halvorn::apis::service::share {

namespace fs = std::filesystem;
namespace cc = clients::cloudconsole;

namespace {

// Plain ASCII ranges, so the locale has no say and every byte of a multi-byte UTF-8 character is
// unsafe.
bool SafeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// Each run of characters outside the safe set becomes one "_".
std::string ReplaceUnsafeRuns(std::string_view s) {
  std::string out;
  // Set while inside an unsafe run: in "a (b)" the space and "(" give one "_" and the ")" another,
  // making "a_b_".
  bool in_run = false;
  for (char c : s) {
    if (SafeChar(c)) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  return out;
}

// The result is a view into `s`, so the text behind it must outlive it. Text made only of `chars`
// gives an empty view.
std::string_view TrimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// After the last "/" or "\", without a drive prefix.
std::string_view LastElement(std::string_view p) {
  if (size_t sep = p.find_last_of("/\\"); sep != std::string_view::npos)
    p.remove_prefix(sep + 1);
  // Tested after the separators, which leaves names such as "D:report.md" to handle here: they
  // become "report.md".
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
    p.remove_prefix(2);
  return p;
}

// The day in the machine's own time zone, as eight digits.
std::string LocalDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// Joins the segments as root/day/upload id/parts. The root counts as one segment, so
// "shares/team-a" becomes "shares_team-a" and adds no level to the key.
std::string buildObjectKey(std::string_view root, std::string_view upload_id,
                           std::initializer_list<std::string_view> parts) {
  std::string_view r = TrimChars(base::TrimSpace(root), "/");
  std::string key = safePathSegment(r.empty() ? "unknown" : r);
  key += "/" + LocalDate();
  key += "/" + safePathSegment(upload_id);
  for (std::string_view p : parts) key += "/" + safePathSegment(p);
  return key;
}

std::string effectiveEndpoint(std::string_view endpoint) {
  std::string e(base::TrimSpace(endpoint));
  if (e.empty()) {
    auto d = clients::stovik::CredentialEndpoint("");
    return d ? *d : "";
  }
  // A bare host gets https, while an endpoint that already names a scheme is kept as it is.
  if (e.find("://") == std::string::npos) e = "https://" + e;
  return e;
}

base::Result<cc::ShareCredentialResult> ShareCredential(
    const base::Context& ctx) {
  auto cred = cc::GetShareCredential(ctx);
  if (!cred)
    return base::Fail(
        base::Wrap(cred.error(), "failed to get share credential"));
  return cred;
}

clients::stovik::Credential UploadCredential(
    const cc::ShareCredentialResult& c) {
  // Filled by position, so the order must follow the order Credential expects.
  return {c.AccessKeyID, c.SecretAccessKey, c.SessionToken, c.Endpoint,
          c.Bucket};
}

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // A return of 0 with `found` still null means that the user has no entry. pw_dir points into
  // `buf`, so it is copied into the returned string before `buf` goes away.
  if (getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found &&
      found->pw_dir)
    return found->pw_dir;
  return "";
}

// The real path of `dir`, or "" when it cannot be resolved or is "/".
std::string RealDir(const std::string& dir) {
  if (dir.empty()) return "";
  char buf[PATH_MAX];
  if (!::realpath(dir.c_str(), buf)) return "";
  std::string out = buf;
  // Dropping "/" keeps a home folder of "/" from counting as a shareable root, and makes a file
  // directly in "/" fail as having no parent.
  return out == "/" ? "" : out;
}

// The file's entry must be a regular file (a link is not followed) and its
// real location below the home folder or the workspace. Nothing is opened.
base::Result<struct stat> CheckShareable(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Failf("failed to stat file: lstat {}: {}", path,
                       std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) return base::Fail("filePath must be a file");
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(
        "filePath must be a regular file: links and devices are not shared");
  }
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // Only the parent is resolved, because lstat has shown that the last name is no link. Links
  // among the folders above it are followed here.
  std::string parent = RealDir(abs.parent_path().string());
  if (ec || parent.empty()) {
    return base::Fail("filePath must lie in the home folder or the workspace");
  }
  // The roots are resolved like the parent, so both sides compare without links. A root that
  // cannot be resolved is skipped.
  for (const std::string& root :
       {RealDir(HomeDir()), RealDir(mods::WorkspaceDefaultPath())}) {
    // The added "/" keeps a sibling out: "/home/me2" starts with "/home/me" but is not below it.
    if (!root.empty() && (parent == root || parent.starts_with(root + "/")))
      return st;
  }
  return base::Fail("filePath must lie in the home folder or the workspace");
}

}  // namespace

base::OrderedJson ToJson(const UploadFileResult& r) {
  base::OrderedJson j{{"url", r.URL},
                      {"filename", r.Filename},
                      {"size", r.Size},
                      {"objectKey", r.ObjectKey}};
  if (!r.MessageID.empty()) j["messageId"] = r.MessageID;
  if (!r.PartID.empty()) j["partId"] = r.PartID;
  return j;
}

base::OrderedJson ToJson(const UploadJSONResult& r) {
  return {{"contentUrl", r.ContentURL},
          {"objectKey", r.ObjectKey},
          {"size", r.Size}};
}

std::string safeFilename(std::string_view name) {
  std::string_view n = LastElement(base::TrimSpace(name));
  // Dots go before the replacement and underscores after it: "..hidden.." gives "hidden", while a
  // non-ASCII stem before ".pdf" becomes "_.pdf" and then ".pdf".
  n = TrimChars(n, ".");
  return std::string(TrimChars(ReplaceUnsafeRuns(n), "_"));
}

std::string safePathSegment(std::string_view value) {
  std::string v(base::TrimSpace(value));
  if (v.empty()) return "unknown";
  // Each separator gets its own "_", which then counts as a safe character: "a//b" gives "a__b",
  // not "a_b".
  for (char& c : v) {
    if (c == '/' || c == '\\') c = '_';
  }
  // Trimming removes what is left of dot steps: "../../etc" is ".._.._etc" by now and ends as
  // "etc".
  std::string out(TrimChars(ReplaceUnsafeRuns(v), "._"));
  return out.empty() ? "unknown" : out;
}

std::string resolveObjectKeyRoot(std::string_view prefix,
                                 std::string_view session_uniq_id,
                                 std::string_view account_id) {
  for (std::string_view v : {prefix, session_uniq_id}) {
    // Trimmed before the test for empty, so a prefix of " / " counts as missing and the session id
    // is tried next.
    std::string_view t = TrimChars(base::TrimSpace(v), "/");
    if (!t.empty()) return std::string(t);
  }
  return std::string(account_id);
}

std::string resolveAccountID(const base::Context& ctx) {
  // A blank id is tested for here because safePathSegment would turn it into "unknown" and the
  // configured id would never be tried.
  if (auto info = cc::GetUserInfo(ctx);
      info && !base::TrimSpace(info->Result.NimbraUserID).empty())
    return safePathSegment(info->Result.NimbraUserID);
  const std::string& configured = cfg::AppCfg().VarnelUserID;
  if (!configured.empty()) return safePathSegment(configured);
  return "unknown";
}

std::string stovikObjectURL(std::string_view bucket, std::string_view key) {
  return "stovik:/" + std::string(bucket) + "/" + std::string(key);
}

base::Result<UploadFileResult> UploadShareFile(const base::Context& ctx,
                                               const UploadFileParams& params) {
  const std::string path(base::TrimSpace(params.FilePath));
  if (path.empty()) return base::Fail("filePath is required");
  // Path, size and name are all checked before the credential is requested, so a refused file
  // costs no network call. A file of exactly the limit passes.
  TRY(struct stat st, CheckShareable(path));
  if (st.st_size > kMaxShareFileSize)
    return base::Fail("file size exceeds limit");
  std::string name(base::TrimSpace(params.Filename));
  if (name.empty()) name = std::string(LastElement(path));
  const std::string safe = safeFilename(name);
  // A name such as "..." has nothing left after cleaning.
  if (safe.empty()) return base::Fail("file is required");

  TRY(auto cred, ShareCredential(ctx));
  const std::string account = resolveAccountID(ctx);
  const std::string root =
      resolveObjectKeyRoot(cred.Prefix, cred.SessionUniqID, account);
  const std::string upload_id = base::NewUUID();
  const std::string file_id = base::NewUUID();
  const std::string key =
      buildObjectKey(root, upload_id, {"files", file_id + "-" + safe});

  // O_NOFOLLOW makes the open fail if a link has taken the file's place, and O_NONBLOCK keeps it
  // from waiting on a pipe put there.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return base::Failf("failed to open file: open {}: {}", path,
                       std::strerror(errno));
  }
  cloudsdk::util::File file(fd, path);
  struct stat opened {};
  // Device and inode number together identify a file, so a different file under the same name is
  // noticed.
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    // Replaced between the check and the open.
    return base::Fail("failed to open file: the file changed while shared");
  }
  if (auto up = clients::stovik::UploadReaderWithCredential(
          ctx, file, st.st_size, UploadCredential(cred), key);
      !up) {
    return base::Fail(base::Wrap(up.error(), "failed to upload share object"));
  }
  return UploadFileResult{.URL = stovikObjectURL(cred.Bucket, key),
                          .Filename = safe,
                          .Size = st.st_size,
                          .ObjectKey = key,
                          .MessageID = params.MessageID,
                          .PartID = params.PartID,
                          .Endpoint = effectiveEndpoint(cred.Endpoint)};
}

base::Result<UploadJSONResult> UploadShareJSON(const base::Context& ctx,
                                               std::string_view body) {
  // Checked before parsing, so an oversized body is never parsed.
  if (int64_t(body.size()) > kMaxShareJSONSize)
    return base::Fail("share snapshot size exceeds limit");
  // The parsed value is dropped: this only validates, and the body is uploaded byte for byte.
  if (!base::ParseJson(body)) return base::Fail("invalid share json");
  TRY(auto cred, ShareCredential(ctx));
  const std::string account = resolveAccountID(ctx);
  const std::string upload_id = base::NewUUID();
  const std::string root =
      resolveObjectKeyRoot(cred.Prefix, cred.SessionUniqID, account);
  // The file name is fixed, so the fresh upload id is what keeps snapshots apart.
  const std::string key = buildObjectKey(root, upload_id, {"snapshot.json"});
  if (auto up = clients::stovik::UploadBytesWithCredential(
          ctx, std::string(body), UploadCredential(cred), key);
      !up) {
    return base::Fail(base::Wrap(up.error(), "failed to upload share object"));
  }
  return UploadJSONResult{.ContentURL = stovikObjectURL(cred.Bucket, key),
                          .ObjectKey = key,
                          .Size = int64_t(body.size()),
                          .Endpoint = effectiveEndpoint(cred.Endpoint)};
}

}  // namespace halvorn::apis::service::share
