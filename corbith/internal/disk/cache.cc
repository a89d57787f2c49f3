/*
 * Provides the raw base image from the per-user cache, filling it on the first request. A file
 * already in the cache is returned without a look at the resources; otherwise the packed image is
 * tried first, then the plain one, then the last of the numbered ones. Packed images are
 * decompressed as a stream into a temporary file that takes the final name only when complete.
 * Failures come back as internal errors with their cause, except that finding no source has an
 * error of its own.
 */
#include "corbith/internal/disk/cache.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "corbith/internal/disk/image.h"
#include "corbith/internal/disk/log.h"
#include "corbith/internal/types/errors.h"

namespace corbith::internal::disk {

namespace fs = std::filesystem;

namespace {

base::Error internal(std::string_view what, std::string_view cause) {
  return types::NewInternalError(fmt::format("{}: {}", what, cause));
}

// Follows the kernel's link to the running executable, so the result does not depend on how the
// program was started. The current folder serves only when the link cannot be read.
std::string programFolder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec).string();
  return exe.parent_path().string();
}

// A path that cannot be examined counts as absent; the error_code form keeps the check from
// throwing.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

ImageManager NewImageManager(std::string application, std::string image_name,
                             std::string resource_directory) {
  if (application.empty()) application = "orvane-desk";
  if (image_name.empty()) image_name = "linux-vm";
  if (resource_directory.empty()) resource_directory = programFolder();
  std::string cache =
      (fs::path(UserDataFolder()) / application / "vm-images").string();
  return ImageManager(std::move(cache), std::move(resource_directory),
                      std::move(image_name));
}

base::Result<std::string> ImageManager::PrepareImage() const {
  std::string cached =
      (fs::path(cacheDirectory) / (imageName + ".img")).string();
  // Existence alone makes a cache hit, with no check of size or content. That is why a failed fill
  // must not leave a file under this name.
  if (present(cached)) return cached;
  std::error_code ec;
  fs::create_directories(cacheDirectory, ec);
  if (ec) {
    return base::Fail(
        internal("failed to create cache directory", ec.message()));
  }
  fs::path res(resourceDirectory);
  if (fs::path zst = res / (imageName + ".img.zst"); present(zst)) {
    TRY_STATUS(decompressZst(zst.string(), cached));
    return cached;
  }
  auto copy = [&](const fs::path& from) -> base::Result<std::string> {
    if (auto st = copyFile(from.string(), cached); !st) {
      ::unlink(cached.c_str());
      return base::Fail(internal("failed to copy image", st.error().message()));
    }
    return cached;
  };
  if (fs::path img = res / (imageName + ".img"); present(img)) return copy(img);
  std::vector<std::string> matches;
  std::string pattern = imageName + "-*.img";
  // The error_code forms keep a missing or unreadable folder from throwing: the loop ends and the
  // search goes on with the names found so far, if any.
  for (auto it = fs::directory_iterator(res, ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0) {
      matches.push_back(name);
    }
  }
  if (!matches.empty()) {
    // The order is by bytes, not by number: "linux-vm-10.img" sorts before "linux-vm-2.img", so 2
    // is chosen. The highest number wins only when all are written with the same width.
    std::sort(matches.begin(), matches.end());
    return copy(res / matches.back());
  }
  return base::Fail(types::NewImageNotFoundError(imageName + ".img or " +
                                                 imageName + ".img.zst"));
}

base::Status decompressZst(const std::string& src, const std::string& dst) {
  base::Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    return base::Fail(internal("failed to open compressed image",
                               base::PathError("open", src, errno).message()));
  }
  uint64_t size = readZstdFrameContentSize(in.get());
  // Reading the frame header moved the file position; the decoder needs the stream from its first
  // byte.
  if (::lseek(in.get(), 0, SEEK_SET) != 0) {
    return base::Fail(internal("failed to seek source file",
                               base::PathError("seek", src, errno).message()));
  }
  fs::path folder = fs::path(dst).parent_path();
  // Done before the output is created, so that a lack of space shows up before the long write. A
  // destination without a folder part is checked against the current folder.
  TRY_STATUS(CheckDiskSpace(folder.empty() ? "." : folder.string(), size));
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> d(ZSTD_createDCtx(),
                                                       ZSTD_freeDCtx);
  // Accepts windows of up to 2^30 bytes (1 GiB). By default the streaming decoder refuses those
  // above 2^27, which images packed with a long window can need.
  if (!d ||
      ZSTD_isError(ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, 30))) {
    return base::Fail(
        internal("failed to create zstd decoder", "cannot set up decoder"));
  }
  // A failed fill never leaves a cached image behind.
  auto out = base::AtomicFile::Create(dst, 0644);
  if (!out) {
    return base::Fail(
        internal("failed to create output file", out.error().message()));
  }
  std::vector<char> src_buf(size_t(1) << 20);
  std::vector<char> dst_buf(size_t(8) << 20);
  uint64_t total = 0;
  size_t last = 0;
  bool any = false;
  // Writes one decoded piece and adds it to `total`. The count includes zero blocks that were only
  // seeked over, so it gives the image's true length at the end.
  auto emit = [&](size_t n) -> base::Status {
    if (auto st = writeSparse(out->fd(), std::string_view(dst_buf.data(), n));
        !st) {
      return base::Fail(
          internal("failed to write decompressed data", st.error().message()));
    }
    total += n;
    return base::Ok();
  };
  for (;;) {
    ssize_t n = ::read(in.get(), src_buf.data(), src_buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return base::Fail(
          internal("zstd decompression error",
                   base::PathError("read", src, errno).message()));
    }
    if (n == 0) break;
    any = true;
    ZSTD_inBuffer ib{src_buf.data(), size_t(n), 0};
    // One input piece can fill the output buffer many times, so a full buffer means another round
    // even with the input used up. The exception is a finished frame (last == 0): another call
    // would begin a new frame and return non-zero, and an image of exactly 8 MiB would then be
    // taken for a truncated one. Input left after a finished frame is decoded as the next frame.
    for (;;) {
      ZSTD_outBuffer ob{dst_buf.data(), dst_buf.size(), 0};
      last = ZSTD_decompressStream(d.get(), &ob, &ib);
      if (ZSTD_isError(last)) {
        return base::Fail(
            internal("zstd decompression error", ZSTD_getErrorName(last)));
      }
      if (ob.pos > 0) TRY_STATUS(emit(ob.pos));
      // A finished frame holds nothing back, even when it filled the buffer.
      if (ib.pos == ib.size && (last == 0 || ob.pos < ob.size)) break;
    }
  }
  // The decoder returns 0 only at the end of a frame, so any other last value means that the file
  // stopped inside one. `any` catches an empty file, for which the decoder is never called.
  if (!any || last != 0) {
    return base::Fail(internal("zstd decompression error", "unexpected EOF"));
  }
  // Trailing zero blocks were only seeked over.
  if (::ftruncate(out->fd(), off_t(total)) != 0) {
    return base::Fail(internal(
        "failed to truncate output file",
        base::PathError("truncate", out->temp_path(), errno).message()));
  }
  // Must come after the length is set, because from here on the file counts as a complete cached
  // image.
  if (auto st = out->Commit(); !st) {
    return base::Fail(
        internal("failed to write decompressed data", st.error().message()));
  }
  kLog.Info("zstd decompressed: {} ({:.2f} MB)",
            fs::path(dst).filename().string(), double(total) / 1048576.0);
  return base::Ok();
}

// A variable that is set but empty counts as unset. Without HOME the result is "/.local/share".
std::string UserDataFolder() {
  if (const char* v = std::getenv("LOCALAPPDATA"); v && *v) return v;
  if (const char* v = std::getenv("XDG_DATA_HOME"); v && *v) return v;
  const char* home = std::getenv("HOME");
  return (fs::path(home && *home ? home : "/") / ".local" / "share").string();
}

}  // namespace corbith::internal::disk
