/*
 * Lists, stores and serves the files of a workspace's inbox directory. Each handler first resolves
 * the inbox root from the request and then works with paths relative to it. Uploads stream into a
 * temporary file that takes its final name once the whole form is read; downloads stream the file
 * back in chunks. A file's path is checked as cleaned text and again with links resolved before
 * the file is committed or opened.
 */
#include "halvorn/apis/handler/inbox.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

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

// The added slash keeps siblings out: /w/ab is not within /w/a, though it starts with the same
// text. Both arguments must already be cleaned, as ".." is not interpreted here.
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
  // A dot before the last slash belongs to a directory, so "a.d/readme" has no extension and gets
  // the generic type.
  auto slash = name.find_last_of('/');
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos ||
      (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // Only the last extension counts, in any case: "scan.old.PDF" gives ".pdf".
  std::string ext = base::ToLower(name.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace

// The optional "directory" query selects a folder inside the workspace that has its own inbox:
// with workspace /w, directory /w/a gives /w/a/.kestov/inbox. It must be absolute, and it is
// cleaned before the comparison, so /w/../x becomes /x and is refused.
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
  // The reader pulls the body through this callback as parts are consumed, so a large upload is
  // never held whole in memory.
  TRY(webservice::FormReader form,
      webservice::FormReader::Open(
          c.GetHeader("Content-Type"),
          [&c](char* buf, size_t size) { return c.ReadBodyPart(buf, size); }));
  // The file goes to disk as it is read, under a temporary name in the
  // inbox: where it lands may rest on a field that comes after it.
  std::optional<base::AtomicFile> out;
  std::string filename;
  int64_t bytes = 0;
  std::string form_path;
  bool have_path = false;
  for (;;) {
    TRY(auto part, form.Next());
    if (!part) break;
    // Only the first "file" part is stored; a later one matches neither branch.
    if (part->name == "file" && !out) {
      TRY(base::AtomicFile made,
          base::AtomicFile::Create(fs::path(root) / wsvc::kInboxUploadName));
      out.emplace(std::move(made));
      filename = part->filename;
      char buf[64 * 1024];
      for (;;) {
        TRY(size_t n, form.Read(buf, sizeof buf));
        if (n == 0) break;
        TRY_STATUS(out->Write(std::string_view(buf, n)));
        bytes += static_cast<int64_t>(n);
      }
    } else if (part->name == "path" && part->filename.empty() && !have_path) {
      TRY(std::string value, form.Text());
      form_path = std::string(base::TrimSpace(value));
      // A blank value does not count, so a later "path" field can still supply one.
      have_path = !form_path.empty();
    }
  }
  if (!out) return base::Fail("form field 'file' is required");

  // The query's path wins over the form's; with neither, a free name is derived from the uploaded
  // file's name.
  std::string requested = base::TrimmedSpace(c.Query("path"));
  if (requested.empty()) requested = form_path;
  std::string rel = requested;
  if (rel.empty()) {
    TRY(rel, wsvc::ResolveAvailableInboxPath(root, filename));
  }
  // Generated names pass through here too, and the normalized form is what the response reports.
  TRY(rel, wsvc::NormalizeInboxPath(rel));

  const std::string clean_root = base::CleanPath(root);
  const std::string dest = base::CleanPath(root + "/" + rel);
  // The trailing slash also refuses the inbox directory itself as a destination.
  if (!dest.starts_with(clean_root + "/")) return base::Fail("invalid path");
  std::error_code ec;
  fs::create_directories(fs::path(dest).parent_path(), ec);
  if (ec)
    return base::Failf("mkdir {}: {}", fs::path(dest).parent_path().string(),
                       ec.message());
  if (!base::RealPathBelow(dest, clean_root)) return base::Fail("invalid path");

  // Until this point the data exists only under the temporary name, so an earlier return leaves
  // any file at dest as it was.
  TRY_STATUS(out->CommitAs(dest));
  return mods::InboxUploadResponse{.OK = true, .Path = rel, .Bytes = bytes};
}

// The id decodes to a path relative to the inbox. A path outside it, a missing file, a directory
// and a link leading out all give the same error, so the reply does not tell them apart.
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
  // Each such character becomes an underscore: a"b.txt is sent as a_b.txt.
  for (char& ch : name) {
    if (ch == '"' || ch == '\r' || ch == '\n' || ch == '\\') ch = '_';
  }
  c.Header("Content-Disposition",
           fmt::format("attachment; filename=\"{}\"", name));
  c.Header("Content-Length", std::to_string(size));
  c.Status(200);
  // The status and headers go out here, so a later failure can no longer become an error reply;
  // the loop below just stops on a read error, at end of file or when the client takes no more.
  c.Writer().WriteHeaderNow();
  char buf[64 * 1024];
  while (true) {
    auto n = base::ReadSome(in.get(), buf, sizeof buf, abs);
    if (!n || *n == 0) break;
    if (!c.Write(std::string_view(buf, *n))) break;
  }
  c.Abort();
  // The body has already been written, so there is no result to return.
  return std::nullopt;
}

}  // namespace halvorn::apis::handler
