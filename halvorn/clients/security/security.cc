/*
 * Talks to the skill security service and computes the content digest by which a skill can be
 * looked up there. The free functions check their arguments, take the shared Client, send a
 * request and decode the JSON reply into a record. All requests meet in Client::Send, which checks
 * the origin, sets the headers and turns any status outside 2xx into an error. Uploads reach it
 * through Multipart, which streams the archive from disk. ContentSha256 works on local files
 * alone: it walks the directory, hashes each file and then hashes the sorted list of paths and
 * digests.
 */
#include "halvorn/clients/security/security.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/host.h"
#include "base/path.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/url.h"
#include "halvorn/clients/rererora/client/http_client.h"
#include "halvorn/infra/dlog/dlog.h"

#ifndef HALVORN_SECURITY_BASE_URL
// The guard lets a build supply its own value. The environment variable read by
// BaseURLFromEnvironment takes precedence at run time.
#define HALVORN_SECURITY_BASE_URL "https://skill-security.invalid"
#endif

namespace halvorn::clients::security {

namespace fs = std::filesystem;
namespace rc = rererora::client;

const std::string& DefaultBaseURL() {
  static const std::string url = HALVORN_SECURITY_BASE_URL;
  return url;
}

namespace {

// Guards the creation and reset of g_client, not the use of the reference that GetSecurityClient
// hands out.
std::mutex g_client_mu;
std::unique_ptr<Client> g_client;

// An unset and an empty variable both give the default. One trailing slash is dropped because
// request paths begin with a slash and are appended directly. The flush makes the line appear at
// once even when stdout is buffered.
std::string BaseURLFromEnvironment() {
  const char* env = std::getenv("KESTOV_TREVIK_SECURITY_BASE_URL");
  if (env == nullptr || *env == '\0') return DefaultBaseURL();
  std::string url = env;
  if (url.ends_with('/')) url.pop_back();
  std::printf("[Cfg] reset security baseURL to %s\n", url.c_str());
  std::fflush(stdout);
  return url;
}

// One-shot form for data already in memory, here the path and digest list of ContentSha256.
// SHA-256 yields 32 bytes, so the text has 64 hex digits.
std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Quotes a multipart header parameter the way form writers do.
std::string EscapeQuotes(std::string_view s) {
  // Without the backslash a quote in a file name would end the parameter early: a"b is sent as
  // a\"b.
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Reads a JSON reply into a record; wrong shapes become one parse error.
template <typename T, typename Fill>
base::Result<T> Decode(const std::string& body, Fill fill) {
  // Parsing reports failure through its result, but fill reports it by throwing, so the try covers
  // the object check and fill together. A half-filled record is dropped on error. On success, keys
  // missing from the reply leave the defaults of T.
  auto j = base::ParseOrderedJson(body);
  if (!j)
    return base::Fail(
        base::Wrap(std::move(j).error(), "parse response failed"));
  T out;
  try {
    if (!j->is_object()) throw std::runtime_error("reply is not an object");
    fill(*j, out);
  } catch (const std::exception& e) {
    return base::Failf("parse response failed: {}", e.what());
  }
  return out;
}

// A missing key and a null are treated alike: out keeps the value it had. An exception from the
// conversion is left for Decode to catch.
template <typename V>
void Field(const base::OrderedJson& j, const char* key, V& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->template get<V>();
}

// A null gives a default record instead of an error. Detail is copied as raw JSON, null included,
// so it skips the conversion done by Field.
SecurityResult ReadResult(const base::OrderedJson& j) {
  SecurityResult r;
  if (j.is_null()) return r;
  if (!j.is_object()) throw std::runtime_error("result is not an object");
  Field(j, "slug", r.Slug);
  Field(j, "version", r.Version);
  Field(j, "source", r.Source);
  Field(j, "sha256", r.Sha256);
  Field(j, "jw_confidence", r.JwConfidence);
  Field(j, "jw_describe", r.JwDescribe);
  Field(j, "scanned_at", r.ScannedAt);
  if (auto it = j.find("detail"); it != j.end()) r.Detail = *it;
  return r;
}

}  // namespace

// Uses the same keys as ReadResult but writes all eight even when a field still has its default,
// so a sparse reply comes out complete.
base::OrderedJson ToJson(const SecurityResult& r) {
  base::OrderedJson j = base::OrderedJson::object();
  j["slug"] = r.Slug;
  j["version"] = r.Version;
  j["source"] = r.Source;
  j["sha256"] = r.Sha256;
  j["jw_confidence"] = r.JwConfidence;
  j["jw_describe"] = r.JwDescribe;
  j["scanned_at"] = r.ScannedAt;
  j["detail"] = r.Detail;
  return j;
}

namespace {

// A missing or null list is an empty one, while any other type throws with the key in the message.
// Null elements still take a place: a list of two nulls gives two default results.
std::vector<SecurityResult> ReadResults(const base::OrderedJson& j,
                                        const char* key) {
  std::vector<SecurityResult> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array())
    throw std::runtime_error(std::string(key) + " is not a list");
  for (const auto& e : *it) out.push_back(ReadResult(e));
  return out;
}

// Copies the service's own code without judging it. A reply with HTTP status 200 and an error code
// therefore decodes as a success, and the caller has to look at Code.
template <typename Resp>
void ReadEnvelope(const base::OrderedJson& j, Resp& r) {
  Field(j, "code", r.Code);
  Field(j, "message", r.Message);
  Field(j, "ts", r.Ts);
}

base::Result<SecurityResultResp> DecodeResults(const std::string& body) {
  return Decode<SecurityResultResp>(
      body, [](const base::OrderedJson& j, SecurityResultResp& r) {
        ReadEnvelope(j, r);
        r.Data = ReadResults(j, "data");
      });
}

// Verdicts decide what runs on the user's machine: they travel over TLS,
// or in clear only to a loopback service (a local double or relay).
std::optional<std::string> CheckOrigin(const std::string& base_url) {
  if (base_url.starts_with("https://")) return std::nullopt;
  if (base_url.starts_with("http://")) {
    std::string_view rest = std::string_view(base_url).substr(7);
    const std::string host = base::HostName(rest.substr(0, rest.find('/')));
    if (base::IsLoopbackHost(host)) return std::nullopt;
    return "plain http is allowed only to a loopback address: " +
           base::QuoteText(base_url);
  }
  return "unsupported protocol scheme in " + base::QuoteText(base_url);
}

// RelPath is the normalized name that goes into the digest, AbsPath the one used to open the file.
// They are kept apart because normalizing can alter a name. AbsPath is absolute only if the skill
// directory was given that way.
struct FileEntry {
  std::string RelPath;
  fs::path AbsPath;
};

// Lexical walk that never follows links to directories.
base::Status Walk(const fs::path& root, const fs::path& dir,
                  std::vector<FileEntry>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::Fail(base::PathError("open", dir, ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if the
  // directory were finished. Only this check tells a partial listing from a full one.
  if (ec) return base::Fail(base::PathError("readdir", dir, ec.value()));
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const auto& e : entries) {
    // Looks at the link itself, not its target, so a link cycle cannot make the recursion endless.
    auto st = e.symlink_status(ec);
    if (ec) return base::Fail(base::PathError("lstat", e.path(), ec.value()));
    if (fs::is_directory(st)) {
      TRY_STATUS(Walk(root, e.path(), out));
      continue;
    }
    fs::path rel = e.path().lexically_relative(root);
    if (rel.empty())
      return base::Fail(
          base::Error("get relative path failed: " + e.path().string()));
    out.push_back({NormalizeZipEntryPath(rel.generic_string()), e.path()});
  }
  return base::Ok();
}

// The digest of one file, read in pieces: a skill's files may be large.
base::Result<std::string> FileSha256Hex(const FileEntry& f) {
  base::Fd fd(::open(f.AbsPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return base::Fail(base::Wrap(base::PathError("open", f.AbsPath, errno),
                                 "open file " + f.RelPath + " failed"));
  }
  // The deleter frees the context on each return path, including read errors.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(),
                                                             EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return base::Failf("read file {} failed: digest unavailable", f.RelPath);
  }
  std::vector<char> buf(256 * 1024);
  for (;;) {
    // A read may return fewer bytes than asked, so only n bytes are hashed. An interrupted read is
    // retried, and 0 means end of file. An empty file skips the update and still gets a digest.
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Wrap(base::PathError("read", f.AbsPath, errno),
                                   "read file " + f.RelPath + " failed"));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Expects the normalized relative path. _meta.json and .clawhub/ count only at the top, so
// docs/_meta.json is still hashed, whereas __MACOSX folders and .DS_Store files are dropped at any
// depth. Changing these rules changes the digest of skills that hold such files.
bool Skipped(const std::string& rel) {
  if (rel == "_meta.json") return true;
  if (rel.starts_with(".clawhub/")) return true;
  if (rel.starts_with("__MACOSX/") ||
      rel.find("/__MACOSX/") != std::string::npos)
    return true;
  auto slash = rel.rfind('/');
  std::string_view last = slash == std::string::npos
                              ? std::string_view(rel)
                              : std::string_view(rel).substr(slash + 1);
  return last == ".DS_Store";
}

}  // namespace

// The base URL is stored unchecked, since a constructor has no result to return; Send checks it on
// each request.
Client::Client(std::string base_url) : base_url_(std::move(base_url)) {
  rc::HttpClient::Options o;
  o.timeout = std::chrono::seconds(60);
  o.max_idle_handles = 10;
  http_ = std::make_shared<rc::HttpClient>(o);
}

Client::~Client() = default;

base::Result<std::string> Client::Do(const base::Context& ctx,
                                     const std::string& method,
                                     const std::string& path, std::string body,
                                     const std::string& content_type,
                                     const std::string& caller) {
  rc::Request req;
  // An empty body is left unset, which is how Get sends none.
  if (!body.empty()) req.body = std::move(body);
  return Send(ctx, method, path, std::move(req), content_type, caller);
}

base::Result<std::string> Client::Send(const base::Context& ctx,
                                       const std::string& method,
                                       const std::string& path, rc::Request req,
                                       const std::string& content_type,
                                       const std::string& caller) {
  const std::string target = base_url_ + path;
  infra::dlog::APP(ctx).Infof("security-client {}: {}, targetURL: {}", method,
                              base_url_, path);
  // Refuses before anything is handed to the HTTP client, so neither a body nor a header leaves
  // for a rejected origin.
  if (auto bad = CheckOrigin(base_url_)) {
    return base::Fail("create request failed: " + *bad);
  }
  req.ctx = ctx;
  req.method = method;
  req.url = target;
  if (!content_type.empty()) req.header.Set("Content-Type", content_type);
  // An empty caller falls back to the client's own caller_; the calls in this file all take that
  // path.
  req.header.Set("X-Caller", caller.empty() ? caller_ : caller);
  auto resp = http_->Do(req);
  if (!resp) {
    // The text is chosen before the error is moved below, because te points into it. What remains
    // is a string literal, which outlives the move.
    auto* te = resp.error().As<rc::TransferError>();
    const char* what = te != nullptr && te->after_response
                           ? "read response failed"
                           : "request failed";
    return base::Fail(base::Wrap(std::move(resp).error(), what));
  }
  if (resp->status_code < 200 || resp->status_code > 299) {
    return base::Failf("unexpected status {}: {}", resp->status_code,
                       resp->body);
  }
  return std::move(resp->body);
}

base::Result<std::string> Client::Request(const base::Context& ctx,
                                          const std::string& method,
                                          const std::string& path,
                                          std::string body) {
  return Do(ctx, method, path, std::move(body), "application/json", "");
}

base::Result<std::string> Client::Get(const base::Context& ctx,
                                      const std::string& path) {
  return Request(ctx, "GET", path, "");
}

namespace {

// A multipart/form-data body read from its file as it is sent: the part
// head, the file's bytes, then the text fields and the closing boundary.
// Its length is known before the first byte goes out.
class FormBody {
 public:
  FormBody(std::string head, base::Fd file, std::string file_path,
           uint64_t file_size, std::string tail)
      : head_(std::move(head)),
        file_(std::move(file)),
        file_path_(std::move(file_path)),
        file_left_(file_size),
        tail_(std::move(tail)),
        length_(head_.size() + file_size + tail_.size()) {}

  uint64_t length() const { return length_; }

  // Each call serves one part only, so short counts are normal. With a head of 150 bytes, a file
  // of 1000 and a tail of 60, large buffers get 150, 1000, 60 and then 0, if the file read is not
  // split. An empty file goes straight to the tail.
  base::Result<size_t> Read(char* buf, size_t size) {
    if (head_off_ < head_.size()) return Copy(head_, head_off_, buf, size);
    if (file_left_ > 0) {
      // Capped at the size measured before sending, so a file that grows meanwhile cannot exceed
      // the announced length. The minimum is taken in 64 bits before narrowing.
      size_t want = static_cast<size_t>(std::min<uint64_t>(size, file_left_));
      auto n = base::ReadSome(file_.get(), buf, want, file_path_);
      if (!n) {
        return base::Fail(
            base::Wrap(std::move(n).error(), "copy form file failed"));
      }
      // An early end of file would leave the body shorter than announced, so it is an error and
      // not the end of the part.
      if (*n == 0) {
        return base::Failf("copy form file failed: {} shrank while sent",
                           file_path_);
      }
      file_left_ -= *n;
      return *n;
    }
    return Copy(tail_, tail_off_, buf, size);
  }

 private:
  static size_t Copy(const std::string& from, size_t& off, char* buf,
                     size_t size) {
    size_t n = std::min(size, from.size() - off);
    std::memcpy(buf, from.data() + off, n);
    off += n;
    return n;
  }

  std::string head_;
  size_t head_off_ = 0;
  base::Fd file_;
  std::string file_path_;
  uint64_t file_left_;
  std::string tail_;
  size_t tail_off_ = 0;
  // Must stay declared after head_ and tail_: members are initialized in declaration order, and
  // the sum reads their sizes once the strings have been moved in.
  uint64_t length_;
};

}  // namespace

base::Result<std::string> Client::Multipart(
    const base::Context& ctx, const std::string& path, std::string key,
    const std::string& file, const std::map<std::string, std::string>& form) {
  if (file.empty()) return base::Fail("file is required");
  if (key.empty()) key = "file";
  // Streamed from the file as it is sent: an archive is never held whole.
  base::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return base::Fail(
        base::Wrap(base::PathError("open", file, errno), "open file failed"));
  }
  struct stat st {};
  // Size and type come from the open descriptor, so they describe the very file that is sent even
  // if the path is replaced.
  if (::fstat(fd.get(), &st) != 0) {
    return base::Fail(base::Wrap(base::PathError("stat", file, errno),
                                 "copy form file failed"));
  }
  // A pipe or device has no st_size that could serve as the length.
  if (!S_ISREG(st.st_mode)) {
    return base::Failf("copy form file failed: {} is not a regular file", file);
  }
  // 30 random bytes make a boundary of 60 hex digits, too long to turn up in the archive by
  // chance.
  unsigned char raw[30];
  base::RandomBytes(raw, sizeof raw);
  const std::string boundary = base::HexEncode(
      std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  std::string head = "--" + boundary + "\r\n";
  head += "Content-Disposition: form-data; name=\"" + EscapeQuotes(key) +
          "\"; filename=\"" + EscapeQuotes(fs::path(file).filename().string()) +
          "\"\r\n";
  head += "Content-Type: application/octet-stream\r\n\r\n";
  // The line break before each boundary belongs to the delimiter, so the file part ends exactly at
  // its last byte. With an empty form the tail is just the closing boundary.
  std::string tail;
  for (const auto& [name, value] : form) {
    tail += "\r\n--" + boundary + "\r\n";
    tail += "Content-Disposition: form-data; name=\"" + EscapeQuotes(name) +
            "\"\r\n\r\n";
    tail += value;
  }
  tail += "\r\n--" + boundary + "--\r\n";
  auto body = std::make_shared<FormBody>(std::move(head), std::move(fd), file,
                                         static_cast<uint64_t>(st.st_size),
                                         std::move(tail));
  rc::Request req;
  req.body_length = body->length();
  // The captured shared pointer keeps the body and its open file alive as long as the reader
  // exists, copies included. The offsets only move forward, so one body serves one send.
  req.body_reader = [body](char* buf, size_t size) {
    return body->Read(buf, size);
  };
  return Send(ctx, "POST", path, std::move(req),
              "multipart/form-data; boundary=" + boundary, "");
}

// The lock covers the check and the creation, so concurrent first callers share one client. The
// environment is read only then; a later change takes effect after a reset. The reference is valid
// until that reset.
Client& GetSecurityClient() {
  std::lock_guard lock(g_client_mu);
  if (!g_client) g_client = std::make_unique<Client>(BaseURLFromEnvironment());
  return *g_client;
}

void ResetSecurityClientForTest() {
  std::lock_guard lock(g_client_mu);
  g_client.reset();
}

base::Result<SecurityResultResp> GetSecurityResultBySlug(
    const base::Context& ctx, const std::string& slug,
    const std::string& version, const std::string& source) {
  if (slug.empty()) return base::Fail("slug is required");
  // Empty version and source are left out of the query, not sent as empty values.
  base::QueryValues q{{"slug", {slug}}};
  if (!version.empty()) q["version"] = {version};
  if (!source.empty()) q["source"] = {source};
  TRY(auto body, GetSecurityClient().Get(ctx, "/v1/skill/security/results?" +
                                                  base::EncodeQuery(q)));
  return DecodeResults(body);
}

base::Result<SecurityResultResp> GetSecurityResultBySha256(
    const base::Context& ctx, const std::string& sha256) {
  // ContentSha256 returns an empty string for a skill without countable files; that value is
  // refused here before any request.
  if (sha256.empty()) return base::Fail("sha256 is required");
  TRY(auto body, GetSecurityClient().Get(
                     ctx, "/v1/skill/security/results?" +
                              base::EncodeQuery({{"sha256", {sha256}}})));
  return DecodeResults(body);
}

base::Result<SubmitSecurityTaskResp> SubmitSecurityTaskByFile(
    const base::Context& ctx, const std::string& zip_path,
    const SubmitSecurityTaskReq& req) {
  if (zip_path.empty()) return base::Fail("zipPath is required");
  // The four text fields are sent even when empty, unlike the optional query values of the slug
  // lookup.
  TRY(auto body, GetSecurityClient().Multipart(ctx, "/v1/skill/security/upload",
                                               "file", zip_path,
                                               {{"slug", req.Slug},
                                                {"version", req.Version},
                                                {"source", req.Source},
                                                {"submitter", req.Submitter}}));
  return Decode<SubmitSecurityTaskResp>(
      body, [](const base::OrderedJson& j, SubmitSecurityTaskResp& r) {
        ReadEnvelope(j, r);
        auto it = j.find("data");
        if (it == j.end() || it->is_null()) return;
        if (!it->is_object()) throw std::runtime_error("data is not an object");
        Field(*it, "task_id", r.Data.TaskID);
        Field(*it, "status", r.Data.Status);
        Field(*it, "created_at", r.Data.CreatedAt);
      });
}

base::Result<GetSecurityTaskResp> GetSecurityTaskResult(
    const base::Context& ctx, const std::string& task_id) {
  if (task_id.empty()) return base::Fail("taskID is required");
  // Escaping keeps the task id a single path segment even if it contains a slash.
  TRY(auto body, GetSecurityClient().Get(ctx, "/v1/skill/security/scan/" +
                                                  base::PathEscape(task_id)));
  return Decode<GetSecurityTaskResp>(
      body, [](const base::OrderedJson& j, GetSecurityTaskResp& r) {
        ReadEnvelope(j, r);
        auto it = j.find("data");
        if (it == j.end() || it->is_null()) return;
        if (!it->is_object()) throw std::runtime_error("data is not an object");
        Field(*it, "task_id", r.Data.TaskID);
        Field(*it, "status", r.Data.Status);
        r.Data.Results = ReadResults(*it, "results");
      });
}

std::string NormalizeZipEntryPath(std::string_view path) {
  std::string p = base::CleanPath(base::ReplaceAll(path, "\\", "/"));
  size_t i = 0;
  while (i < p.size() && p[i] == '/') ++i;
  p.erase(0, i);
  return p;
}

// The digest depends on relative paths and file contents, not on times, modes or empty
// directories. One unreadable file fails the whole call.
base::Result<std::string> ContentSha256(const std::string& skill_dir) {
  struct stat st {};
  if (::stat(skill_dir.c_str(), &st) != 0) {
    return base::Fail(base::Wrap(base::PathError("stat", skill_dir, errno),
                                 "stat skill dir failed"));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Failf("path is not a directory: {}", skill_dir);
  }
  std::vector<FileEntry> files;
  if (auto walked = Walk(skill_dir, skill_dir, files); !walked) {
    return base::Fail(
        base::Wrap(std::move(walked).error(), "walk skill dir failed"));
  }
  std::erase_if(files, [](const FileEntry& f) { return Skipped(f.RelPath); });
  // Success with an empty string, so callers can tell an empty skill from a failed walk.
  if (files.empty()) return std::string();
  // Walk's order is per directory and differs from full-path order: it visits a/x before a.txt,
  // yet a.txt sorts first because '.' is below '/'. The digest needs this one fixed order.
  std::sort(files.begin(), files.end(),
            [](const FileEntry& a, const FileEntry& b) {
              return a.RelPath < b.RelPath;
            });
  std::string buffer;
  // Each file adds its path and its digest on separate lines, so a rename changes the result as
  // surely as an edit does.
  for (const auto& f : files) {
    TRY(std::string digest, FileSha256Hex(f));
    buffer += f.RelPath;
    buffer += '\n';
    buffer += digest;
    buffer += '\n';
  }
  return Sha256Hex(buffer);
}

}  // namespace halvorn::clients::security
