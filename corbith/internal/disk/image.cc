/*
 * Turns raw disk images into fixed VHDs by adding a 512-byte footer after the sectors. EnsureVHD
 * is the entry point: it asks DetectImageFormat what the file is, returns VHD and VHDX paths
 * untouched, refuses qcow2, and sends a raw image to one of two converters. Small images are
 * copied and the source kept; larger ones, or one already bearing the target name, are extended in
 * place. Both converters end in padAndFooter, which relies on buildVHDFooter and calculateCHS for
 * the footer bytes.
 */
#include "corbith/internal/disk/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/random.h"
#include "corbith/internal/disk/log.h"

namespace corbith::internal::disk {

namespace {

constexpr uint64_t kCopyLimit = 104857600;  // larger raw images: in place

// Stores the low `bytes` bytes of v, most significant first; higher bits are dropped. putBE(p,
// 0x1234, 2) writes 0x12, then 0x34.
void putBE(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = uint8_t(v);
    v >>= 8;
  }
}

// Writes at the descriptor's current end, so the caller must have written exactly `size` bytes
// before. For 1000 bytes rem is 488, 24 zeros follow, and the footer records 1024.
base::Status padAndFooter(int fd, uint64_t size, const std::string& path) {
  uint64_t rem = size % 512;
  if (rem != 0) {
    static const char zeros[512] = {};
    if (auto st = base::WriteAll(fd, zeros, 512 - rem, path); !st) {
      return base::Fail(base::Wrap(st.error(), "failed to write padding"));
    }
    // The footer must describe the padded size, so this comes before buildVHDFooter.
    size += 512 - rem;
  }
  VHDFooter footer = buildVHDFooter(size);
  if (auto st = base::WriteAll(fd, footer.data(), footer.size(), path); !st) {
    return base::Fail(base::Wrap(st.error(), "failed to write VHD footer"));
  }
  return base::Ok();
}

base::Result<uint64_t> statSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(base::PathError("stat", path, errno));
  }
  return uint64_t(st.st_size);
}

}  // namespace

base::Result<ImageFormat> DetectImageFormat(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return base::Fail(base::PathError("stat", path, errno));
  }
  char head[16];
  ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
  if (n < 0) return base::Fail(base::PathError("read", path, errno));
  // Files under 16 bytes are an error and not "raw", even when they hold a whole signature.
  if (n < 16)
    return base::Fail("read " + path + ": unexpected EOF", &base::kEof);
  if (std::memcmp(head, "vhdxfile", 8) == 0) return ImageFormat("vhdx");
  if (std::memcmp(head, "QFI\xfb", 4) == 0) return ImageFormat("qcow2");
  // A fixed VHD has its signature only in the last 512 bytes, so the end is examined after the
  // leading signatures have failed to match. A failed read here falls through to "raw".
  if (st.st_size >= 512) {
    char cookie[8];
    if (::pread(fd.get(), cookie, 8, st.st_size - 512) == 8 &&
        std::memcmp(cookie, "conectix", 8) == 0) {
      return ImageFormat("vhd");
    }
  }
  return ImageFormat("raw");
}

std::string vhdTargetName(const std::string& path) {
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  // A dot counts only after the last separator: "/a.b/c" becomes "/a.b/c.vhd", not "/a.vhd".
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) {
    return path.substr(0, dot) + ".vhd";
  }
  return path + ".vhd";
}

base::Result<std::string> EnsureVHD(const std::string& path) {
  auto format = DetectImageFormat(path);
  if (!format) {
    return base::Fail(
        base::Wrap(format.error(), "failed to detect image format"));
  }
  if (*format == "vhd" || *format == "vhdx") return path;
  if (*format == "qcow2") {
    return base::Fail(
        "qcow2 format not supported, please convert to raw or vhdx first");
  }
  std::string target = vhdTargetName(path);
  // A missing or unreadable target is no error here; it just means the conversion has to run. The
  // source's size and age are not compared with an existing VHD.
  if (auto f = DetectImageFormat(target); f && *f == "vhd") return target;
  auto size = statSize(path);
  if (!size)
    return base::Fail(base::Wrap(size.error(), "failed to stat image"));
  // Copying onto its own name would truncate the source before reading it:
  // such an image is converted in place.
  if (*size <= kCopyLimit && target != path) {
    TRY_STATUS(convertRawToVHDCopy(path, target));
  } else {
    TRY_STATUS(convertRawToVHDInPlace(path, target));
  }
  return target;
}

// Needs no room for a second copy, but the raw file itself changes: after success with a different
// target, the old name is gone.
base::Status convertRawToVHDInPlace(const std::string& raw,
                                    const std::string& target) {
  auto size = statSize(raw);
  if (!size) {
    return base::Fail(base::Wrap(size.error(), "failed to stat raw image"));
  }
  // O_APPEND puts the padding and footer after the existing data without a seek; without it,
  // writing would start at offset 0 and overwrite the first sectors.
  base::Fd fd(::open(raw.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.valid()) {
    return base::Fail(base::Wrap(base::PathError("open", raw, errno),
                                 "failed to open raw image for append"));
  }
  TRY_STATUS(padAndFooter(fd.get(), *size, raw));
  // The descriptor is closed before the file gets its new name.
  fd.Reset();
  kLog.Debug("appended VHD footer (512 bytes) to raw image");
  if (target != raw) {
    if (::rename(raw.c_str(), target.c_str()) != 0) {
      return base::Fail(base::Wrap(base::PathError("rename", raw, errno),
                                   "failed to rename to .vhd"));
    }
    kLog.Debug("renamed: {} -> {}",
               std::filesystem::path(raw).filename().string(),
               std::filesystem::path(target).filename().string());
  }
  return base::Ok();
}

base::Status convertRawToVHDCopy(const std::string& raw,
                                 const std::string& target) {
  base::Fd in(::open(raw.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    return base::Fail(base::Wrap(base::PathError("open", raw, errno),
                                 "failed to open source image"));
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) {
    return base::Fail(base::Wrap(base::PathError("stat", raw, errno),
                                 "failed to stat source image"));
  }
  base::Fd out(
      ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) {
    return base::Fail(base::Wrap(base::PathError("open", target, errno),
                                 "failed to create VHD file"));
  }
  // Shared exit for failures once the target exists: closes it, then removes it. The error is
  // built before the call, so errno is read before close and unlink can change it.
  auto fail = [&](base::Error err) -> base::Status {
    out.Reset();
    ::unlink(target.c_str());
    return base::Fail(std::move(err));
  };
  std::vector<char> buf(4194304);
  uint64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return fail(base::Wrap(base::PathError("read", raw, errno),
                             "failed to copy raw data"));
    }
    if (n == 0) break;
    if (auto w = base::WriteAll(out.get(), buf.data(), size_t(n), target); !w) {
      return fail(base::Wrap(w.error(), "failed to copy raw data"));
    }
    // The footer size comes from the bytes really copied, so it agrees with what precedes it in
    // the target.
    copied += uint64_t(n);
  }
  if (auto st2 = padAndFooter(out.get(), copied, target); !st2) {
    return fail(st2.error());
  }
  // Closed by hand because a write error can show up as late as close. Release hands over the
  // descriptor first, so `out` does not close it a second time.
  if (::close(out.Release()) != 0) {
    ::unlink(target.c_str());
    return base::Fail(base::Wrap(base::PathError("close", target, errno),
                                 "failed to write VHD footer"));
  }
  return base::Ok();
}

// Picks a geometry from the sector count, rounding down, so it may cover less than the disk. For
// 104857600 bytes: 204800 sectors at 17 per track give 12047 tracks, (12047 + 1023) / 1024 = 12
// heads, and 12047 / 12 = 1003 cylinders.
CHS calculateCHS(uint64_t size) {
  uint64_t total = size / 512;
  if (total > 65535ull * 16 * 255) total = 65535ull * 16 * 255;
  uint64_t spt, heads, cth;
  if (total >= 65535ull * 16 * 63) {
    spt = 255;
    heads = 16;
    cth = total / spt;
  } else {
    spt = 17;
    cth = total / spt;
    heads = (cth + 1023) / 1024;
    if (heads < 4) heads = 4;
    // Moves to 31, then 63 sectors per track while the cylinder count would reach 1024. 10 GiB
    // goes through both steps and ends at 332881 tracks / 16 heads = 20805 cylinders.
    if (cth >= heads * 1024 || heads > 16) {
      spt = 31;
      heads = 16;
      cth = total / spt;
    }
    if (cth >= heads * 1024) {
      spt = 63;
      heads = 16;
      cth = total / spt;
    }
  }
  uint64_t cyl = cth / heads;
  if (cyl > 65535) cyl = 65535;
  return {uint16_t(cyl), uint8_t(heads), uint8_t(spt)};
}

VHDFooter buildVHDFooter(uint64_t size) {
  VHDFooter f{};
  uint8_t* p = f.data();
  std::memcpy(p, "conectix", 8);
  putBE(p + 8, 2, 4);
  putBE(p + 12, 0x00010000, 4);
  putBE(p + 16, 0xFFFFFFFFFFFFFFFFull, 8);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  putBE(p + 24, uint64_t(now - 946684800), 4);  // since 2000-01-01 UTC
  std::memcpy(p + 28, "Vlrz", 4);
  putBE(p + 32, 0x00010000, 4);
  std::memcpy(p + 36, "Wi2k", 4);
  putBE(p + 40, size, 8);
  putBE(p + 48, size, 8);
  CHS chs = calculateCHS(size);
  putBE(p + 56, chs.cylinders, 2);
  p[58] = chs.heads;
  p[59] = chs.sectors_per_track;
  putBE(p + 60, 2, 4);
  base::RandomBytes(p + 68, 16);
  // The checksum is the complement of the byte sum, taken with its own four bytes at zero, so it
  // must be computed after all other fields, the random id included.
  uint32_t sum = 0;
  for (size_t i = 0; i < f.size(); ++i) sum += p[i];  // checksum still zero
  putBE(p + 64, ~sum, 4);
  return f;
}

}  // namespace corbith::internal::disk
