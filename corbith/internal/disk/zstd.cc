/*
 * Unpacks zstd files into sparse targets, optionally as fixed disks with a VHD footer, and holds
 * the space, copy, completeness and checksum helpers used around disk images. The decompression
 * entry points share one path: the size is read from the frame header, free space is checked, the
 * data is decoded into a temporary file, and that file is committed under the target's name last.
 * Decoding runs on its own thread while the caller's thread writes, with a fixed set of buffers
 * circulating between them over two channels. A failure before the commit is returned without
 * reaching it.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zstd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/thread.h"
#include "corbith/internal/disk/image.h"
#include "corbith/internal/disk/log.h"
#include "corbith/internal/types/errors.h"

namespace corbith::internal::disk {

namespace fs = std::filesystem;

// Kept in a variable so that the query can be replaced. It counts the blocks open to unprivileged
// users (f_bavail), in units of f_frsize, and gives nullopt when the file system cannot be asked.
std::function<std::optional<uint64_t>(const std::string&)> freeSpaceQuery =
    [](const std::string& path) -> std::optional<uint64_t> {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
};

namespace {

// Only the cause's message survives, not its kind. Errors whose kind matters to callers, such as
// too little disk space, must be returned without this wrapper.
base::Error internal(std::string_view what, const base::Error& cause) {
  return types::NewInternalError(fmt::format("{}: {}", what, cause.message()));
}

std::string baseName(const std::string& p) {
  return fs::path(p).filename().string();
}

// A bare file name has an empty parent, which statvfs could not look up, so it becomes ".".
std::string folderOf(const std::string& p) {
  fs::path parent = fs::path(p).parent_path();
  return parent.empty() ? "." : parent.string();
}

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};
using DCtx = std::unique_ptr<ZSTD_DCtx, DCtxDeleter>;

// Frames with windows of up to 2^30 bytes (1 GiB) are accepted; by default the library's streaming
// decoder refuses those above 2^27. The window is held in memory during decoding.
base::Result<DCtx> newDecoder() {
  DCtx d(ZSTD_createDCtx());
  if (!d) return base::Fail("out of memory");
  size_t rc = ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, 30);
  if (ZSTD_isError(rc)) return base::Fail(ZSTD_getErrorName(rc));
  return d;
}

constexpr size_t kBlock = 4096;
// Must stay a multiple of kBlock (here 1024 blocks): each full piece then ends on a block
// boundary, and the next one starts aligned as writeNonZero requires.
constexpr size_t kPiece = size_t(4) << 20;
// Pieces decoded ahead of the writer: enough to keep both sides busy.
constexpr size_t kPiecesAhead = 3;

// `n` must not exceed kBlock, the length of the zero array compared against.
bool allZero(const char* p, size_t n) {
  static const char zeros[kBlock] = {};
  return std::memcmp(p, zeros, n) == 0;
}

// Loops because pwrite may take fewer bytes than asked. The descriptor's own position does not
// move, so skipping a hole needs no seek.
base::Status pwriteAll(int fd, const char* p, size_t n, uint64_t at) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, off_t(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("write", "output", errno));
    }
    p += w;
    n -= size_t(w);
    at += uint64_t(w);
  }
  return base::Ok();
}

// Writes `n` bytes meant for offset `at` of a new file, leaving every
// all-zero block (of kBlock bytes, counted from `at`, which is block-aligned)
// unwritten: a hole reads as zeros. Runs of data blocks go in one write.
base::Status writeNonZero(int fd, const char* p, size_t n, uint64_t at) {
  size_t run = 0, len = 0;  // the pending run of data blocks
  // Example: 10000 bytes at 0 are blocks of 4096, 4096 and 1808. If only the middle one is zero,
  // two writes follow: 4096 bytes at 0 and 1808 at 8192. Only the last block can be short, so a
  // run has no gaps.
  for (size_t off = 0; off < n; off += kBlock) {
    size_t b = std::min(kBlock, n - off);
    if (allZero(p + off, b)) {
      if (len > 0) TRY_STATUS(pwriteAll(fd, p + run, len, at + run));
      len = 0;
      continue;
    }
    if (len == 0) run = off;
    len += b;
  }
  if (len > 0) TRY_STATUS(pwriteAll(fd, p + run, len, at + run));
  return base::Ok();
}

struct Decoded {
  uint64_t bytes = 0;
  // Which side failed: the source or its decoding, or the target.
  bool write_failed = false;
};

// Decodes `in` into the new file `out` from its start as a sparse file with
// the same bytes (the caller sets the final length). The decoder runs on a
// thread of its own, a few pieces ahead of the writes.
base::Result<Decoded> decodeSparse(int in, ZSTD_DCtx* d, int out) {
  struct Piece {
    std::unique_ptr<char[]> buf;
    size_t len = 0;
  };
  const base::Context& bg = base::Context::Background();
  // Four buffers circulate: the decoder fills one and sends it through `filled`, and the writer
  // returns it through `spare`. This caps the memory for pieces at 16 MiB, and the decoder waits
  // when all are in use. `spare` has room for all four, so returning one finds a free slot.
  base::Channel<Piece> filled(kPiecesAhead), spare(kPiecesAhead + 1);
  for (size_t i = 0; i <= kPiecesAhead; ++i)
    (void)spare.TrySend(Piece{std::make_unique<char[]>(kPiece)});

  // Set by the decoder thread and read only after the join, so it needs no lock.
  base::Status decoded = base::Ok();
  auto decoder = base::StartThread([&] {
    auto give = [&](Piece p) { return bool(filled.Send(bg, std::move(p))); };
    decoded = [&]() -> base::Status {
      std::vector<char> src(size_t(1) << 20);
      std::optional<Piece> cur = spare.Recv(bg);
      if (!cur) return base::Ok();  // the writer gave up
      ZSTD_outBuffer ob{cur->buf.get(), kPiece, 0};
      size_t last = 0;  // 0 once a frame is complete
      bool any = false;
      for (;;) {
        ssize_t n = ::read(in, src.data(), src.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Failf("read: {}", std::strerror(errno));
        if (n == 0) break;
        any = true;
        ZSTD_inBuffer ib{src.data(), size_t(n), 0};
        // Until the input is used up and the decoder holds nothing more.
        for (;;) {
          // Frames placed one after another decode as a single stream: after a 0, the next call
          // with input starts a new frame. `last` therefore tells about the latest frame only.
          last = ZSTD_decompressStream(d, &ob, &ib);
          if (ZSTD_isError(last)) return base::Fail(ZSTD_getErrorName(last));
          // A full buffer may mean that more output waits inside the decoder, so the piece is
          // handed on and the loop goes round again even with no input left.
          bool full = ob.pos == ob.size;
          if (full) {
            cur->len = ob.pos;
            // Either channel being closed means the writer stopped. That is no decoding error; the
            // writer's own status reports the cause.
            if (!give(std::move(*cur)) || !(cur = spare.Recv(bg)))
              return base::Ok();
            ob = {cur->buf.get(), kPiece, 0};
          }
          // A finished frame holds nothing back, even when it filled `ob`.
          if (ib.pos == ib.size && (last == 0 || !full)) break;
        }
      }
      // Catches an empty source as well as one cut off inside a frame. Earlier pieces may be
      // written by now, so the target must not be used after this error.
      if (!any || last != 0) return base::Fail("unexpected EOF");
      cur->len = ob.pos;
      // The only piece that may be short. Nothing follows it, so no later offset becomes
      // unaligned.
      if (cur->len > 0) give(std::move(*cur));
      return base::Ok();
    }();
    // Reached on every way out of the decoding, success or failure; without it the writer would
    // wait for pieces for ever.
    filled.Close();
  });
  if (!decoder) return std::unexpected(decoder.error());

  Decoded r;
  base::Status written = base::Ok();
  while (auto p = filled.Recv(bg)) {
    // `r.bytes` is both the total so far and the file offset of this piece, since pieces arrive in
    // the order they were decoded.
    written = writeNonZero(out, p->buf.get(), p->len, r.bytes);
    if (!written) break;
    r.bytes += p->len;
    (void)spare.TrySend(std::move(*p));
  }
  // Either side ending early ends the other.
  filled.Close();
  spare.Close();
  decoder->join();
  // A write failure makes the decoder stop with Ok, so it is not hidden here. If both sides failed
  // by themselves, the decoding error is the one reported.
  if (!decoded) return std::unexpected(decoded.error());
  if (!written) {
    r.write_failed = true;
    return std::unexpected(written.error());
  }
  return r;
}

// Only kVHD changes the output, by padding and a footer; the other two differ just in their log
// line.
enum class Form { kFile, kFileSized, kVHD };

base::Status decompress(const std::string& src_path,
                        const std::string& dst_path, Form form,
                        DecompressTimes* times = nullptr) {
  base::Fd in(::open(src_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    return base::Fail(internal("failed to open compressed file",
                               base::PathError("open", src_path, errno)));
  }
  uint64_t size = readZstdFrameContentSize(in.get());
  // Reading the header moved the position, and the decoder needs the frame from its first byte.
  // The source must therefore be seekable.
  if (::lseek(in.get(), 0, SEEK_SET) != 0) {
    return base::Fail(internal("failed to seek source file",
                               base::PathError("seek", src_path, errno)));
  }
  // Asks about the folder, because the target itself need not exist yet. The size is what the
  // header says, or a default, not a measured one. The error goes back unwrapped so that its kind
  // is kept.
  TRY_STATUS(CheckDiskSpace(folderOf(dst_path),
                            form == Form::kVHD ? size + 512 : size));
  auto decoder = newDecoder();
  if (!decoder) {
    return base::Fail(
        internal("failed to create zstd decoder", decoder.error()));
  }
  // The target appears under its name only when complete.
  auto out = base::AtomicFile::Create(dst_path, 0644);
  if (!out) {
    return base::Fail(internal(form == Form::kVHD
                                   ? "failed to create output VHD file"
                                   : "failed to create output file",
                               out.error()));
  }
  auto start = base::Clock::now();
  auto decoded = decodeSparse(in.get(), decoder->get(), out->fd());
  if (!decoded) {
    return base::Fail(internal("zstd decompression error", decoded.error()));
  }
  uint64_t written = decoded->bytes;
  uint64_t data = written;
  // Zero blocks at the end were left as a hole: the length is set here.
  if (form != Form::kVHD && ::ftruncate(out->fd(), off_t(written)) != 0) {
    return base::Fail(
        internal("zstd decompression error",
                 base::PathError("truncate", out->temp_path(), errno)));
  }
  // The footer must start on a 512-byte boundary. With 1000 bytes written, the remainder is 488,
  // 24 are added, and the footer goes to 1024. With no remainder no truncate is needed: writing
  // the footer at `data` stretches the file over any hole before it.
  if (form == Form::kVHD) {
    if (uint64_t rem = written % 512; rem != 0) {
      data += 512 - rem;
      if (::ftruncate(out->fd(), off_t(data)) != 0) {
        return base::Fail(
            internal("failed to write alignment padding",
                     base::PathError("truncate", out->temp_path(), errno)));
      }
    }
    // Built from the padded length, so that the footer agrees with its own place in the file.
    VHDFooter footer = buildVHDFooter(data);
    if (auto st =
            pwriteAll(out->fd(), reinterpret_cast<const char*>(footer.data()),
                      footer.size(), data);
        !st) {
      return base::Fail(internal("failed to write VHD footer", st.error()));
    }
  }
  auto synced = base::Clock::now();
  if (auto st = out->Commit(); !st) {
    return base::Fail(internal("zstd decompression error", st.error()));
  }
  // Filled in only on success. `decode` also covers setting the length and writing the footer,
  // `sync` is the commit, and `bytes` leaves out padding and footer.
  if (times) {
    times->decode = synced - start;
    times->sync = base::Clock::now() - synced;
    times->bytes = written;
  }
  switch (form) {
    case Form::kFile:
      kLog.Info("zstd decompressed: {} -> {}", baseName(src_path),
                baseName(dst_path));
      break;
    case Form::kFileSized:
      kLog.Info("zstd\u2192file: {} -> {} ({:.1f} MB)", baseName(src_path),
                baseName(dst_path), double(written) / 1048576.0);
      break;
    case Form::kVHD:
      kLog.Info("zstd\u2192VHD: {} -> {} ({:.1f} MB + footer)",
                baseName(src_path), baseName(dst_path),
                double(data) / 1048576.0);
      break;
  }
  return base::Ok();
}

}  // namespace

// Reads from the current position and moves it, so callers must seek back before decoding.
// Anything that is not a zstd frame with a stated size, including a failed or short read, gives
// the default. Only the first frame is looked at.
uint64_t readZstdFrameContentSize(int fd) {
  // The longest header: 4 bytes of magic, 1 descriptor, 1 window, 4 dictionary ID and 8 content
  // size.
  uint8_t h[18];
  ssize_t n;
  do {
    n = ::read(fd, h, sizeof h);
  } while (n < 0 && errno == EINTR);
  if (n < 5) return kDefaultContentSize;
  uint32_t magic = uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 |
                   uint32_t(h[3]) << 24;
  if (magic != 0xFD2FB528) return kDefaultContentSize;
  uint8_t desc = h[4];
  bool single = desc & 0x20;
  size_t fcs_len;
  switch (desc >> 6) {
    case 3:
      fcs_len = 8;
      break;
    case 2:
      fcs_len = 4;
      break;
    case 1:
      fcs_len = 2;
      break;
    default:
      // Without the single-segment flag, a zero size code means that the size is not stated; with
      // it, the size takes one byte.
      fcs_len = single ? 1 : 0;
  }
  if (fcs_len == 0) return kDefaultContentSize;
  static constexpr size_t kDictLen[] = {0, 1, 2, 4};
  // The window byte is present only when the single-segment flag is clear; the low two bits of the
  // descriptor give the length of the dictionary ID.
  size_t start = 5 + (single ? 0 : 1) + kDictLen[desc & 3];
  if (start + fcs_len > size_t(n)) return kDefaultContentSize;
  uint64_t v = 0;
  for (size_t i = 0; i < fcs_len; ++i) v |= uint64_t(h[start + i]) << (8 * i);
  // The two-byte form is stored less 256. Descriptor 0x60 followed by 00 01 reads as 256 and means
  // 512.
  if (fcs_len == 2) v += 256;
  return v;
}

// Writes at the descriptor's current position and seeks over whole zero blocks, so the skipped
// range must already read as zeros. `block` must be above 0, and blocks over 65536 bytes are
// written even when zero. A seek does not lengthen a file: if the last block is skipped, the
// caller has to set the length. A short last block is always written.
base::Status writeSparse(int fd, std::string_view data, size_t block) {
  static const char zeros[65536] = {};
  for (size_t off = 0; off < data.size(); off += block) {
    size_t n = std::min(block, data.size() - off);
    const char* p = data.data() + off;
    if (n == block && block <= sizeof zeros &&
        std::memcmp(p, zeros, block) == 0) {
      if (::lseek(fd, off_t(block), SEEK_CUR) < 0) {
        return base::Failf("seek: {}", std::strerror(errno));
      }
      continue;
    }
    TRY_STATUS(base::WriteAll(fd, p, n, "output"));
  }
  return base::Ok();
}

base::Status DecompressZstFile(const std::string& src, const std::string& dst) {
  return decompress(src, dst, Form::kFile);
}

base::Status DecompressZst(const std::string& src, const std::string& dst) {
  return decompress(src, dst, Form::kFileSized);
}

base::Status DecompressZstToVHD(const std::string& src,
                                const std::string& dst) {
  return decompress(src, dst, Form::kVHD);
}

// `times` is left untouched when decompression fails.
base::Status DecompressZstTimed(const std::string& src, const std::string& dst,
                                bool vhd, DecompressTimes& times) {
  return decompress(src, dst, vhd ? Form::kVHD : Form::kFileSized, &times);
}

base::Status CheckDiskSpace(const std::string& path, uint64_t needed) {
  auto free = freeSpaceQuery(path);
  // Unknown free space does not block the work; a full disk then shows up as a write error.
  if (!free) return base::Ok();
  uint64_t required = needed + kDiskSpaceMargin;
  if (*free < required) {
    return base::Fail(
        types::NewInsufficientDiskSpaceError(required, *free, path));
  }
  return base::Ok();
}

base::Status copyFile(const std::string& src, const std::string& dst) {
  // The source is read whole, into memory, before the target is opened, so an unreadable source
  // leaves an existing target as it was.
  TRY(std::string data, base::ReadFile(src));
  base::Fd out(
      ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.valid()) return base::Fail(base::PathError("open", dst, errno));
  return base::WriteAll(out.get(), data.data(), data.size(), dst);
}

// A cheap test for files cut short, not a check of their contents. Any failure to open or read
// counts as incomplete.
bool IsDiskComplete(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  uint64_t size = uint64_t(st.st_size);
  std::string ext = base::ToLower(fs::path(path).extension().string());
  // A VHDX keeps the partition table inside its virtual disk, not at byte 512, so only its
  // signature and a minimum size of 4 MiB are checked.
  if (ext == ".vhdx") {
    char head[8];
    return size >= 4194304 && ::pread(fd.get(), head, 8, 0) == 8 &&
           std::memcmp(head, "vhdxfile", 8) == 0;
  }
  uint8_t gpt[48];
  if (::pread(fd.get(), gpt, sizeof gpt, 512) != ssize_t(sizeof gpt) ||
      std::memcmp(gpt, "EFI PART", 8) != 0) {
    return false;
  }
  // The header names the sector of its backup copy, normally the disk's last, so the file must
  // reach past it. A 12 MiB disk has its backup at sector 24575 and needs 24576 * 512 = 12582912
  // bytes.
  uint64_t backup = 0;
  for (int i = 0; i < 8; ++i) backup |= uint64_t(gpt[32 + i]) << (8 * i);
  // A backup LBA this large cannot be in any file; guard the product.
  if (backup >= (uint64_t(1) << 54) || size < (backup + 1) * 512) return false;
  // The footer is written last and sits in the final 512 bytes, so its cookie there shows that the
  // end of the file arrived.
  if (ext == ".vhd") {
    char cookie[8];
    if (size < 512 || ::pread(fd.get(), cookie, 8, off_t(size - 512)) != 8 ||
        std::memcmp(cookie, "conectix", 8) != 0) {
      return false;
    }
  }
  return true;
}

base::Result<std::string> SHA256File(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                              EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::Fail("sha256: cannot start digest");
  }
  // Hashing in 64 KiB steps keeps memory use the same for images of any size.
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), size_t(n));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

}  // namespace corbith::internal::disk
