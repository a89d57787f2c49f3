#include "halvorn/apis/handler/inbox.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/fd.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "halvorn/apis/service/workspace/workspace.h"
#include "halvorn/apis/webservice/multipart.h"
#include "halvorn/mods/workspace.h"

namespace halvorn::apis::handler {

namespace fs = std::filesystem;
namespace wsvc = apis::service::workspace;

namespace {

bool within(const std::string& clean_path, const std::string& clean_root) {
  return clean_path == clean_root || clean_path.starts_with(clean_root + "/");
}

std::string_view mimeType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".pdf", "application/pdf"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".json", "application/json"},
      {".csv", "text/csv; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".zip", "application/zip"},
      {".xml", "text/xml; charset=utf-8"},
      {".doc", "application/msword"},
      {".docx",
       "application/"
       "vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx",
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  auto slash = name.find_last_of('/');
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos ||
      (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext = base::ToLower(name.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace

base::Result<std::string> ResolveInboxRoot(webservice::RequestContext& c) {
  TRY(std::string workspace,
      wsvc::ResolveWorkspacePath(c.Param("workspaceId")));
  std::string base = base::CleanPath(workspace);
  std::string directory = base::TrimmedSpace(c.Query("directory"));
  if (!directory.empty()) {
    std::string clean = base::CleanPath(directory);
    if (!clean.starts_with("/") || !within(clean, base)) {
      return base::Fail("invalid path");
    }
    base = clean;
  }
  std::string root = (fs::path(base) / ".kestov" / "inbox").string();
  // The text check above cannot see links: a link inside the workspace may
  // lead anywhere, so the resolved inbox must lie in the resolved workspace.
  if (!base::RealPathBelow(root, workspace)) return base::Fail("invalid path");
  return root;
}

webservice::core::APIResult ListInbox(webservice::RequestContext& c) {
  TRY(std::string root, ResolveInboxRoot(c));
  TRY(auto items, wsvc::ListInboxItems(root));
  return mods::InboxListResponse{std::move(items)};
}

webservice::core::APIResult UploadInbox(webservice::RequestContext& c) {
  TRY(std::string root, ResolveInboxRoot(c));
  TRY(std::string_view body, c.ReadBody());
  TRY(auto parts,
      webservice::ParseMultipart(c.GetHeader("Content-Type"), body));
  const webservice::FormPart* file = nullptr;
  std::string form_path;
  for (const auto& p : parts) {
    if (p.name == "file" && file == nullptr) file = &p;
    if (p.name == "path" && p.filename.empty() && form_path.empty()) {
      form_path = std::string(base::TrimSpace(p.data));
    }
  }
  if (file == nullptr) return base::Fail("form field 'file' is required");

  std::string requested = base::TrimmedSpace(c.Query("path"));
  if (requested.empty()) requested = form_path;
  std::string rel = requested;
  if (rel.empty()) {
    TRY(rel, wsvc::ResolveAvailableInboxPath(root, file->filename));
  }
  TRY(rel, wsvc::NormalizeInboxPath(rel));

  const std::string clean_root = base::CleanPath(root);
  const std::string dest = base::CleanPath(root + "/" + rel);
  if (!dest.starts_with(clean_root + "/")) return base::Fail("invalid path");
  std::error_code ec;
  fs::create_directories(fs::path(dest).parent_path(), ec);
  if (ec)
    return base::Failf("mkdir {}: {}", fs::path(dest).parent_path().string(),
                       ec.message());
  if (!base::RealPathBelow(dest, clean_root)) return base::Fail("invalid path");

  TRY(base::AtomicFile out, base::AtomicFile::Create(dest));
  TRY_STATUS(out.Write(file->data));
  TRY_STATUS(out.Commit());
  return mods::InboxUploadResponse{
      .OK = true,
      .Path = rel,
      .Bytes = static_cast<int64_t>(file->data.size())};
}

webservice::core::APIResult DownloadInboxItem(webservice::RequestContext& c) {
  TRY(std::string root, ResolveInboxRoot(c));
  TRY(std::string rel, wsvc::DecodeInboxID(c.Param("inboxId")));
  const std::string clean_root = base::CleanPath(root);
  const std::string abs = base::CleanPath(root + "/" + rel);
  std::error_code ec;
  if (!abs.starts_with(clean_root + "/") || !fs::exists(abs, ec) ||
      fs::is_directory(abs, ec) || !base::RealPathBelow(abs, clean_root)) {
    return base::Fail("inbox item not found");
  }
  base::Fd in(::open(abs.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::Fail(base::PathError("open", abs, errno));
  auto size = fs::file_size(abs, ec);
  if (ec) return base::Failf("stat {}: {}", abs, ec.message());

  c.Header("Content-Type", mimeType(abs));
  // A name is the user's own file name; quotes and line breaks in it must
  // not end the header value.
  std::string name = fs::path(rel).filename().string();
  for (char& ch : name) {
    if (ch == '"' || ch == '\r' || ch == '\n' || ch == '\\') ch = '_';
  }
  c.Header("Content-Disposition",
           fmt::format("attachment; filename=\"{}\"", name));
  c.Header("Content-Length", std::to_string(size));
  c.Status(200);
  c.Writer().WriteHeaderNow();
  char buf[64 * 1024];
  while (true) {
    auto n = base::ReadSome(in.get(), buf, sizeof buf, abs);
    if (!n || *n == 0) break;
    if (!c.Write(std::string_view(buf, *n))) break;
  }
  c.Abort();
  return std::nullopt;
}

}  // namespace halvorn::apis::handler
