#include "halvorn/apis/service/skill/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8_locale.h"

namespace halvorn::apis::service::skill {

namespace {

using ReadPtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// What an entry name means inside the target: a cleaned relative path, or
// nothing to write ("." and the bare separator), or a refusal.
enum class NameKind { kPath, kSkip, kUnsafe };

NameKind CleanEntryName(std::string_view raw, std::string& out) {
  std::string slashed = base::ReplaceAll(raw, "\\", "/");
  if (slashed.starts_with("/")) return NameKind::kUnsafe;
  out = base::CleanPath(slashed);
  if (out == "." || out == "/") return NameKind::kSkip;
  if (out == ".." || out.starts_with("../") || out.starts_with("/")) {
    return NameKind::kUnsafe;
  }
  return NameKind::kPath;
}

// Whether a link at `entry` (a cleaned relative name) pointing to `target`
// stays inside the archive's tree. Symbolic link targets are relative to the
// link's folder; hard link targets are names of the archive.
bool LinkStaysInside(const std::string& entry, std::string_view target,
                     bool symbolic) {
  std::string t = base::ReplaceAll(target, "\\", "/");
  if (t.empty() || t.starts_with("/")) return false;
  if (symbolic) {
    size_t slash = entry.rfind('/');
    if (slash != std::string::npos) t = entry.substr(0, slash) + "/" + t;
  }
  std::string clean = base::CleanPath(t);
  return clean != ".." && !clean.starts_with("../") && !clean.starts_with("/");
}

class Extractor {
 public:
  Extractor(const std::string& target, ArchiveFormat format,
            const ArchiveLimits& limits)
      : target_(base::CleanPath(target)), format_(format), limits_(limits) {}

  base::Result<ExtractResult> Run(const std::string& path) {
    // From the reader's first use to its last.
    const base::Utf8ArchiveNames utf8_names;
    ReadPtr a(archive_read_new(), archive_read_free);
    if (!a) return base::Fail("open archive failed: out of memory");
    if (format_ == ArchiveFormat::kZip) {
      archive_read_support_format_zip(a.get());
    } else {
      archive_read_support_filter_gzip(a.get());
      archive_read_support_format_tar(a.get());
    }
    if (archive_read_open_filename(a.get(), path.c_str(), 128 * 1024) !=
        ARCHIVE_OK) {
      return Fail(a.get(), format_ == ArchiveFormat::kZip ? "open zip failed"
                                                          : "open tarball");
    }
    for (;;) {
      archive_entry* e = nullptr;
      int r = archive_read_next_header(a.get(), &e);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return Fail(a.get(), "read archive");
      if (++result_.entries > limits_.max_entries) {
        return base::Failf("archive has too many entries: more than {}",
                           limits_.max_entries);
      }
      TRY_STATUS(Entry(a.get(), e));
    }
    return result_;
  }

 private:
  static base::Error Error(archive* a, std::string_view what) {
    const char* text = archive_error_string(a);
    return base::Error(
        fmt::format("{}: {}", what, text ? text : "unreadable archive"));
  }
  static std::unexpected<base::Error> Fail(archive* a, std::string_view what) {
    return base::Fail(Error(a, what));
  }

  base::Status Entry(archive* a, archive_entry* e) {
    const char* raw_c = archive_entry_pathname(e);
    if (raw_c == nullptr) {
      const char* why = archive_error_string(a);
      return base::Failf("invalid archive entry: no name{}{}", why ? ": " : "",
                         why ? why : "");
    }
    // Measured before any copy: the work on a name must not grow past it.
    const std::string_view raw(raw_c, ::strnlen(raw_c, kMaxEntryNameBytes + 1));
    if (raw.size() > kMaxEntryNameBytes) {
      return base::Failf("archive entry name too long: more than {} bytes",
                         kMaxEntryNameBytes);
    }
    const bool zip = format_ == ArchiveFormat::kZip;

    std::string name;
    switch (CleanEntryName(raw, name)) {
      case NameKind::kSkip:
        return base::Ok();
      case NameKind::kUnsafe:
        return zip ? base::Failf("invalid zip entry path: {}", raw)
                   : base::Failf("unsafe tar path: {}", raw);
      case NameKind::kPath:
        break;
    }
    if (static_cast<size_t>(std::ranges::count(name, '/')) >= kMaxEntryDepth) {
      return base::Failf("archive entry {} is nested deeper than {} levels",
                         base::QuoteText(raw), kMaxEntryDepth);
    }
    // A pax global header that libarchive did not consume itself.
    if (!zip && base::ToLower(name) == "pax_global_header") return base::Ok();
    if (result_.top_level.empty()) {
      std::string first = name.substr(0, name.find('/'));
      if (base::ToLower(first) != "pax_global_header")
        result_.top_level = first;
    }

    if (const char* hard = archive_entry_hardlink(e)) {
      if (!LinkStaysInside(name, hard, false)) {
        return base::Failf("archive entry {} links outside the skill folder",
                           base::QuoteText(raw));
      }
      return base::Ok();  // kept out: a skill needs no hard links
    }

    const mode_t type = archive_entry_filetype(e);
    const unsigned perm = archive_entry_perm(e) & 0777;
    if (type == AE_IFDIR) {
      return MakeDirs(name, zip ? "create dir failed" : "create dir");
    }
    if (type == AE_IFLNK) {
      const char* to = archive_entry_symlink(e);
      if (to == nullptr || !LinkStaysInside(name, to, true)) {
        return base::Failf("archive entry {} links outside the skill folder",
                           base::QuoteText(raw));
      }
      if (!zip) return base::Ok();
      // Zip keeps a link as a file holding its target; so do we, and never
      // create a link that a later entry could write through.
      return WriteText(raw, name, to);
    }
    if (type != AE_IFREG) return base::Ok();  // devices, pipes, sockets

    Declared declared{.set = archive_entry_size_is_set(e) != 0};
    if (declared.set) {
      declared.size = static_cast<uint64_t>(archive_entry_size(e));
      // Only a sparse tar entry may hold less than its size: the rest are
      // holes, made by placing its data and stretching the file.
      declared.sparse = !zip && archive_entry_sparse_count(e) > 0;
      // The whole declared size counts before a byte is written, holes of a
      // sparse entry too.
      TRY_STATUS(Count(declared.size));
    }
    return WriteData(a, raw, name, perm == 0 ? 0644 : perm, declared);
  }

  struct Declared {
    bool set = false;
    uint64_t size = 0;
    bool sparse = false;
  };

  // Adds `n` unpacked bytes to the archive's total, refused past the cap.
  base::Status Count(uint64_t n) {
    if (n > limits_.max_total_bytes - result_.bytes) {
      return base::Fail(format_ == ArchiveFormat::kZip
                            ? "zip content too large after extraction"
                            : "archive content too large after extraction");
    }
    result_.bytes += n;
    return base::Ok();
  }

  // Creates the folder `rel` (a cleaned name below the target) and its
  // missing parents, top down. Each is made or found to be a real folder:
  // an earlier file of that name makes the path unusable. Entries of one
  // folder mostly come together, so the last folder made is remembered.
  base::Status MakeDirs(std::string_view rel, std::string_view what) {
    if (rel == last_dir_) return base::Ok();
    std::string dir = target_;
    dir.reserve(target_.size() + 1 + rel.size());
    for (size_t begin = 0; begin < rel.size();) {
      size_t end = rel.find('/', begin);
      if (end == std::string_view::npos) end = rel.size();
      dir += '/';
      dir.append(rel, begin, end - begin);
      begin = end + 1;
      if (::mkdir(dir.c_str(), 0755) == 0) continue;
      if (errno != EEXIST) {
        return base::Fail(
            base::Wrap(base::PathError("mkdir", dir, errno), what));
      }
      struct stat st {};
      if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return base::Fail(
            base::Wrap(base::PathError("mkdir", dir, ENOTDIR), what));
      }
    }
    last_dir_ = rel;
    return base::Ok();
  }

  // Opens the file at `rel` below the target, made with its parents.
  base::Result<int> Open(const std::string& rel, unsigned perm) {
    const bool zip = format_ == ArchiveFormat::kZip;
    const size_t slash = rel.rfind('/');
    if (slash != std::string::npos) {
      TRY_STATUS(
          MakeDirs(std::string_view(rel).substr(0, slash),
                   zip ? "create parent dir failed" : "create parent dir"));
    }
    const std::string dest = target_ + "/" + rel;
    // The target starts empty, so a file already there is a name given
    // twice, perhaps in two spellings that the reader composed into one:
    // refused, never one entry silently replacing another. Never through a
    // link either: nothing in the tree is one.
    int fd = ::open(dest.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    perm | 0600);
    if (fd < 0 && errno == EEXIST) {
      return base::Failf(
          "archive has two entries named {} (names that differ only in their "
          "Unicode composition count as one)",
          base::QuoteText(rel));
    }
    if (fd < 0) {
      base::Error err = base::PathError("open", dest, errno);
      return base::Fail(format_ == ArchiveFormat::kZip
                            ? base::Wrap(err, "create extracted file failed")
                            : err);
    }
    return fd;
  }

  base::Status WriteText(std::string_view raw, const std::string& rel,
                         std::string_view text) {
    TRY_STATUS(Count(text.size()));
    TRY(int fd, Open(rel, 0644));
    base::Status st = WriteAll(fd, text.data(), text.size(), 0, raw);
    ::close(fd);
    return st;
  }

  base::Status WriteAll(int fd, const void* buf, size_t n, int64_t offset,
                        std::string_view raw) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      ssize_t w = ::pwrite(fd, p, n, offset);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Wrap(base::PathError("write", raw, errno),
                                     "extract file failed"));
      }
      p += w;
      n -= static_cast<size_t>(w);
      offset += w;
    }
    return base::Ok();
  }

  base::Status WriteData(archive* a, std::string_view raw,
                         const std::string& rel, unsigned perm,
                         const Declared& declared) {
    TRY(int fd, Open(rel, perm));
    const int64_t packed_start = archive_filter_bytes(a, -1);
    uint64_t end = 0;   // where the data reached, holes included
    uint64_t data = 0;  // bytes the archive held
    std::string damage;
    base::Status st = base::Ok();
    for (;;) {
      const void* buf = nullptr;
      size_t n = 0;
      la_int64_t offset = 0;
      int r = archive_read_data_block(a, &buf, &n, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) {
        st = base::Fail(
            base::Wrap(Error(a, "read entry"), "extract file failed"));
        break;
      }
      if (r == ARCHIVE_WARN) {  // a wrong size or checksum, seen at its end
        const char* text = archive_error_string(a);
        damage = text ? text : "damaged data";
        // The last block comes with the warning and counts like the others,
        // so that a size lie is told from a bad checksum.
        if (n == 0) break;
      }
      const uint64_t block_end = static_cast<uint64_t>(offset) + n;
      if (declared.set && block_end > declared.size) {
        st = base::Failf("archive entry {} is longer than it declares",
                         base::QuoteText(raw));
        break;
      }
      if (block_end > end) {
        // A declared size was counted whole already.
        if (!declared.set) {
          st = Count(block_end - end);
          if (!st) break;
        }
        end = block_end;
      }
      data += n;
      st = WriteAll(fd, buf, n, offset, raw);
      if (!st || !damage.empty()) break;
    }
    if (st && declared.set && end < declared.size && !declared.sparse) {
      st = base::Failf("archive entry {} is shorter than it declares",
                       base::QuoteText(raw));
    }
    if (st && !damage.empty()) {
      st = base::Failf("archive entry {} is damaged: {}", base::QuoteText(raw),
                       base::TrimmedSpace(damage));
    }
    // A trailing hole: the declared size, counted before the first byte.
    if (st && declared.sparse && end < declared.size &&
        ::ftruncate(fd, static_cast<off_t>(declared.size)) != 0) {
      st = base::Fail(base::Wrap(base::PathError("truncate", raw, errno),
                                 "extract file failed"));
    }
    ::close(fd);
    TRY_STATUS(st);
    // Holes cost no space and were counted against the cap; what may expand
    // only so far is the data, wherever the holes lie.
    const int64_t packed = archive_filter_bytes(a, -1) - packed_start;
    if (data > limits_.ratio_floor_bytes &&
        data > limits_.max_ratio *
                   static_cast<uint64_t>(std::max<int64_t>(packed, 0))) {
      return base::Failf(
          "archive entry {} expands more than {} times its packed size",
          base::QuoteText(raw), limits_.max_ratio);
    }
    return base::Ok();
  }

  const std::string target_;
  const ArchiveFormat format_;
  const ArchiveLimits limits_;
  ExtractResult result_;
  std::string last_dir_;  // the last folder MakeDirs made, below the target
};

}  // namespace

base::Result<ExtractResult> ExtractArchive(const std::string& archive_path,
                                           const std::string& target_dir,
                                           ArchiveFormat format,
                                           const ArchiveLimits& limits) {
  return Extractor(target_dir, format, limits).Run(archive_path);
}

}  // namespace halvorn::apis::service::skill
