/*
 * Pulls a Linux kernel and its initrd out of a disk image without mounting it.
 * ExtractKernelFromImage opens the image and puts a DiskReader over it: plain file reads, or a
 * vhdxReader that maps virtual offsets to file blocks. findBootPartition then walks the GPT for
 * the extended boot partition, and extractFromExt4 opens the file system there through libext2fs.
 * That library reads through a custom read-only I/O manager, which turns its block requests into
 * ReadAt calls shifted by the partition offset.
 */
#include "corbith/internal/disk/kernel.h"

#include <ext2fs/ext2fs.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/files.h"
#include "corbith/internal/disk/log.h"

namespace corbith::internal::disk {

namespace fs = std::filesystem;

namespace {

using Guid = std::array<uint8_t, 16>;

// The on-disk (mixed-endian) bytes of a GUID's text form.
Guid guidBytes(std::string_view text) {
  auto hex = [](char c) {
    // Setting bit 0x20 folds upper case to lower, so both are accepted. Nothing checks the
    // characters: the text must be a well-formed GUID.
    return uint8_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '-') continue;
    b.push_back(uint8_t(hex(text[i]) << 4 | hex(text[i + 1])));
    ++i;
  }
  Guid g{};
  // The first three groups are stored with their bytes reversed, the rest as written: "BC13C2FF"
  // becomes FF C2 13 BC. All 16 entries of b are indexed, so the text must hold 32 hex digits.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) g[i] = b[order[i]];
  return g;
}

const Guid kXbootldr = guidBytes("BC13C2FF-59E6-4262-A352-B275FD6F7172");
const Guid kBatRegion = guidBytes("2DC27766-F623-4200-9D64-115E9BFD4A08");
const Guid kMetadataRegion = guidBytes("8B7CA206-4790-4B9A-B8FE-575F050F886E");
const Guid kFileParameters = guidBytes("CAA16737-FA36-4D43-B3B6-33F0AA44E76B");
const Guid kVirtualDiskSize = guidBytes("2FA54224-CD1B-4876-B211-5DBED83BF4B8");
const Guid kLogicalSectorSize =
    guidBytes("8141BF1D-A96F-4709-BA47-F233A8FAAB5F");

template <typename T>
T le(const uint8_t* p) {
  T v = 0;
  // Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
  // matters.
  for (size_t i = 0; i < sizeof(T); ++i) v |= T(p[i]) << (8 * i);
  return v;
}

bool same(const uint8_t* p, const Guid& g) {
  return std::memcmp(p, g.data(), 16) == 0;
}

// --- ext4 through libext2fs, over a DiskReader at an offset ---------------

struct Source {
  // Borrowed: the reader must live until the file system is closed.
  DiskReader* disk;
  uint64_t offset;
};
// ext2fs opens its channel by name inside ext2fs_open2, on the calling
// thread: the source to open is handed over here.
thread_local Source* opening = nullptr;

// libext2fs may share a channel, so only the last close frees it. The Source copy goes with it,
// but not the reader it points to.
errcode_t ioClose(io_channel ch) {
  if (--ch->refcount > 0) return 0;
  delete static_cast<Source*>(ch->private_data);
  ext2fs_free_mem(&ch->name);
  ext2fs_free_mem(&ch);
  return 0;
}

errcode_t ioSetBlksize(io_channel ch, int size) {
  if (size <= 0) return EXT2_ET_INVALID_ARGUMENT;
  ch->block_size = size;
  return 0;
}

errcode_t ioRead64(io_channel ch, unsigned long long block, int count,
                   void* data) {
  auto* src = static_cast<Source*>(ch->private_data);
  // By libext2fs convention a negative count is a number of bytes, a positive one a number of
  // blocks: -1024 reads 1024 bytes, 2 reads two blocks.
  uint64_t size = count < 0 ? uint64_t(-int64_t(count))
                            : uint64_t(count) * uint64_t(ch->block_size);
  // Block number times block size plus the partition offset can exceed 64 bits on a damaged image;
  // the wider type keeps the sum exact until the range check below.
  unsigned __int128 off = (unsigned __int128)block * ch->block_size;
  off += src->offset;
  if (off > UINT64_MAX - size) return EXT2_ET_SHORT_READ;
  auto n = src->disk->ReadAt(data, size, uint64_t(off));
  if (!n) return EXT2_ET_SHORT_READ;
  if (*n < size) {
    // The part that could not be read is cleared, so the library's buffer holds no stale bytes
    // even if it goes on after the error.
    std::memset(static_cast<char*>(data) + *n, 0, size - *n);
    return EXT2_ET_SHORT_READ;
  }
  return 0;
}

errcode_t ioRead(io_channel ch, unsigned long block, int count, void* data) {
  return ioRead64(ch, block, count, data);
}

// Both write callbacks refuse, so nothing in the library can alter the image.
errcode_t ioWrite(io_channel, unsigned long, int, const void*) {
  return EXT2_ET_RO_FILSYS;
}
errcode_t ioWrite64(io_channel, unsigned long long, int, const void*) {
  return EXT2_ET_RO_FILSYS;
}
errcode_t ioFlush(io_channel) { return 0; }
errcode_t ioSetOption(io_channel, const char*, const char*) {
  return EXT2_ET_INVALID_ARGUMENT;
}

// Declared early because the manager table needs ioOpen, and ioOpen stores the address of the
// table.
errcode_t ioOpen(const char* name, int, io_channel* out);

struct_io_manager readerManager = [] {
  struct_io_manager m{};
  m.magic = EXT2_ET_MAGIC_IO_MANAGER;
  m.name = "disk reader";
  m.open = ioOpen;
  m.close = ioClose;
  m.set_blksize = ioSetBlksize;
  m.read_blk = ioRead;
  m.write_blk = ioWrite;
  m.flush = ioFlush;
  m.set_option = ioSetOption;
  m.read_blk64 = ioRead64;
  m.write_blk64 = ioWrite64;
  return m;
}();

// Called by ext2fs_open2, which passes only a name; the real input is `opening`. With none set,
// the open fails.
errcode_t ioOpen(const char* name, int, io_channel* out) {
  if (opening == nullptr) return EXT2_ET_BAD_DEVICE_NAME;
  io_channel ch = nullptr;
  if (errcode_t e = ext2fs_get_memzero(sizeof(*ch), &ch)) return e;
  if (errcode_t e = ext2fs_get_mem(std::strlen(name) + 1, &ch->name)) {
    ext2fs_free_mem(&ch);
    return e;
  }
  std::strcpy(ch->name, name);
  ch->magic = EXT2_ET_MAGIC_IO_CHANNEL;
  ch->manager = &readerManager;
  // A starting value only: the library sets the file system's own block size through ioSetBlksize
  // once it knows it.
  ch->block_size = 1024;
  ch->refcount = 1;
  // Copied, because the Source handed over is a local of extractFromExt4 and `opening` is cleared
  // after the open.
  ch->private_data = new Source(*opening);
  *out = ch;
  return 0;
}

base::Error extErr(errcode_t e) { return base::Error(error_message(e)); }

struct FsCloser {
  void operator()(ext2_filsys f) const { ext2fs_close_free(&f); }
};
using Filesystem = std::unique_ptr<struct_ext2_filsys, FsCloser>;

// Copies one inode's content to `path`, piece by piece through a 1 MiB buffer. The target appears
// only at Commit, so an early return leaves whatever was there before.
base::Status extractFile(ext2_filsys fsys, ext2_ino_t ino,
                         const std::string& path) {
  ext2_inode inode{};
  if (errcode_t e = ext2fs_read_inode(fsys, ino, &inode)) {
    return base::Fail(base::Wrap(extErr(e), fmt::format("read inode {}", ino)));
  }
  if (!(inode.i_flags & EXT4_EXTENTS_FL)) {
    return base::Failf("inode does not use extents (flags=0x{:X})",
                       inode.i_flags);
  }
  ext2_file_t file = nullptr;
  if (errcode_t e = ext2fs_file_open(fsys, ino, 0, &file)) {
    return base::Fail(extErr(e));
  }
  // Closes the file on every return below. It is declared after the inode checks because nothing
  // is open before that point.
  std::unique_ptr<std::remove_pointer_t<ext2_file_t>,
                  errcode_t (*)(ext2_file_t)>
      closer(file, ext2fs_file_close);
  __u64 size = 0;
  (void)ext2fs_file_get_lsize(file, &size);
  // Written under a temporary name: no half-written file is left behind.
  TRY(base::AtomicFile out, base::AtomicFile::Create(path, 0644));
  std::vector<char> buf(1 << 20);
  uint64_t done = 0;
  while (done < size) {
    unsigned int got = 0;
    if (errcode_t e = ext2fs_file_read(file, buf.data(), buf.size(), &got)) {
      return base::Fail(extErr(e));
    }
    // No progress before the recorded size is reached means a damaged file; without this check the
    // loop would never end.
    if (got == 0) return base::Fail("read: unexpected EOF");
    // Keeps the output from growing beyond the inode's size.
    got = unsigned(std::min<uint64_t>(got, size - done));
    TRY_STATUS(out.Write(std::string_view(buf.data(), got)));
    done += got;
  }
  return out.Commit();
}

}  // namespace

// Turns a short read into an error marked with kEof, for callers that need whole structures.
base::Status DiskReader::ReadFull(void* buf, size_t n, uint64_t offset) {
  TRY(size_t got, ReadAt(buf, n, offset));
  if (got < n) return base::Fail("unexpected EOF", &base::kEof);
  return base::Ok();
}

// pread may return fewer bytes than asked, so it is repeated until n bytes are in. A result below
// n therefore means the end of the file.
base::Result<size_t> FileReader::ReadAt(void* buf, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd_, static_cast<char*>(buf) + done, n - done,
                        off_t(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Failf("read: {}", std::strerror(errno));
    if (r == 0) break;
    done += size_t(r);
  }
  return done;
}

// Reads the region table, finds the block table and the metadata region in it, then takes the
// three metadata items needed to map offsets. The descriptor is only borrowed and must stay open
// as long as the reader is used.
base::Result<std::unique_ptr<vhdxReader>> newVHDXReader(int fd) {
  FileReader file(fd);
  auto r = std::make_unique<vhdxReader>();
  r->f = fd;
  uint8_t buf[32];
  // Each call overwrites the start of `buf`, so a value has to be taken out before the next read.
  auto read = [&](size_t n, uint64_t off, std::string what) -> base::Status {
    if (auto st = file.ReadFull(buf, n, off); !st) {
      return base::Fail(base::Wrap(st.error(), "vhdx: " + what));
    }
    return base::Ok();
  };
  TRY_STATUS(read(4, 196608, "read region table sig"));
  if (std::memcmp(buf, "regi", 4) != 0) {
    return base::Fail("vhdx: bad region table signature");
  }
  TRY_STATUS(read(4, 196616, "read region entry count"));
  uint32_t count = le<uint32_t>(buf);
  // Bounds the loop below, since the count comes straight from the file.
  if (count > 2048)
    return base::Failf("vhdx: too many region entries: {}", count);
  uint64_t metadata = 0;
  for (uint32_t i = 0; i < count; ++i) {
    TRY_STATUS(
        read(32, 196624 + 32ull * i, fmt::format("read region entry {}", i)));
    uint64_t off = le<uint64_t>(buf + 16);
    // Stored as signed, so an offset with the top bit set turns negative and is rejected below, as
    // is a missing region.
    if (same(buf, kBatRegion)) r->batOffset = int64_t(off);
    if (same(buf, kMetadataRegion)) metadata = off;
  }
  if (r->batOffset <= 0 || metadata == 0) {
    return base::Fail("vhdx: missing BAT or Metadata region");
  }
  TRY_STATUS(read(8, metadata, "read metadata sig"));
  if (std::memcmp(buf, "metadata", 8) != 0) {
    return base::Fail("vhdx: bad metadata signature");
  }
  TRY_STATUS(read(2, metadata + 10, "read metadata entry count"));
  uint16_t items = le<uint16_t>(buf);
  for (uint16_t j = 0; j < items; ++j) {
    TRY_STATUS(read(32, metadata + 32 + 32ull * j,
                    fmt::format("read metadata entry {}", j)));
    // Copied out, as is `at` below, because reading the item itself reuses buf.
    Guid id;
    std::memcpy(id.data(), buf, 16);
    // Item offsets count from the start of the metadata region, not of the file.
    uint64_t at = metadata + le<uint32_t>(buf + 16);
    if (id == kFileParameters) {
      TRY_STATUS(read(4, at, "read BlockSize"));
      r->blockSize = le<uint32_t>(buf);
    } else if (id == kVirtualDiskSize) {
      TRY_STATUS(read(8, at, "read VirtualDiskSize"));
      r->virtualDiskSize = le<uint64_t>(buf);
    } else if (id == kLogicalSectorSize) {
      TRY_STATUS(read(4, at, "read LogicalSectorSize"));
      r->logicalSectorSize = le<uint32_t>(buf);
    }
  }
  // A zero covers both an absent item and one stored as zero. blockSize is a divisor below and in
  // ReadAt, so it must not be zero.
  if (r->virtualDiskSize == 0 || r->blockSize == 0 ||
      r->logicalSectorSize == 0) {
    return base::Failf(
        "vhdx: incomplete metadata (vdSize={} blockSize={} sectorSize={})",
        r->virtualDiskSize, r->blockSize, r->logicalSectorSize);
  }
  // How many data blocks share one sector bitmap entry in the table. With 512-byte sectors and 32
  // MiB blocks: 8388608 * 512 / 33554432 = 128. At least 1, because ReadAt divides by it.
  r->dataBlocksPerBitmap =
      std::max<uint64_t>(1, 8388608ull * r->logicalSectorSize / r->blockSize);
  return r;
}

// Serves a virtual range block by block. Reading past the end of the virtual disk gives a short
// count, like FileReader at the end of a file, so ReadFull works the same for both.
base::Result<size_t> vhdxReader::ReadAt(void* buf, size_t n, uint64_t offset) {
  char* out = static_cast<char*>(buf);
  size_t done = 0;
  FileReader file(f);
  while (done < n && offset < virtualDiskSize) {
    uint64_t block = offset / blockSize;
    uint64_t pos = offset % blockSize;
    // The table has a bitmap entry after each group of data blocks, which has to be stepped over.
    // With 128 per group, block 127 is entry 127, but block 128 is entry 129.
    uint64_t index = block + block / dataBlocksPerBitmap;
    uint8_t entry_bytes[8];
    if (auto st =
            file.ReadFull(entry_bytes, 8, uint64_t(batOffset) + 8 * index);
        !st) {
      return base::Fail(
          base::Wrap(st.error(), fmt::format("vhdx: read BAT[{}]", index)));
    }
    uint64_t entry = le<uint64_t>(entry_bytes);
    // A piece ends at the request's end, the block's end or the disk's end, whichever comes first,
    // so one table entry is enough for it.
    size_t piece = size_t(std::min<uint64_t>(
        {uint64_t(n - done), blockSize - pos, virtualDiskSize - offset}));
    uint64_t state = entry & 7;
    // The low three bits are the block's state. Blocks in states 6 and 7 are read from the file;
    // others have no data to fetch here and read as zeros.
    if (state == 6 || state == 7) {
      // Clears the low 20 bits, state included, which leaves the block's file offset in whole MiB.
      uint64_t at = (entry & ~uint64_t(0xFFFFF)) + pos;
      if (auto st = file.ReadFull(out + done, piece, at); !st) {
        return base::Fail(base::Wrap(
            st.error(), fmt::format("vhdx: read block {} at {}", block, at)));
      }
    } else {
      std::memset(out + done, 0, piece);
    }
    done += piece;
    offset += piece;
  }
  return done;
}

// Returns the partition's byte offset on the disk. The GPT header is expected in the second
// 512-byte sector, and LBAs are taken as 512-byte units.
base::Result<uint64_t> findBootPartition(DiskReader& disk) {
  uint8_t h[96];
  if (auto st = disk.ReadFull(h, sizeof h, 512); !st) {
    return base::Fail(base::Wrap(st.error(), "read GPT header"));
  }
  if (std::memcmp(h, "EFI PART", 8) != 0) return base::Fail("not a GPT disk");
  uint64_t start = le<uint64_t>(h + 72);
  // Read as signed: a count of 2^31 or more becomes negative, so the loop does not run and the
  // partition is reported as not found.
  int32_t count = int32_t(le<uint32_t>(h + 80));
  uint32_t entry_size = le<uint32_t>(h + 84);
  // An entry holds at least the type GUID, the unique GUID and two LBAs.
  if (entry_size < 40) {
    return base::Failf("GPT partition entry size {} too small", entry_size);
  }
  // 2^54 sectors of 512 bytes are 2^63 bytes, so below this limit the multiplication by 512 cannot
  // overflow. The same bound applies to the partition's own start further down.
  if (start >= (uint64_t(1) << 54)) {
    return base::Fail("Linux extended boot partition (BC13C2FF-...) not found");
  }
  for (int32_t i = 0; i < count; ++i) {
    uint8_t e[40];
    // An unreadable entry ends the search; the caller gets the "not found" error rather than a
    // read error.
    if (!disk.ReadFull(e, sizeof e, start * 512 + uint64_t(entry_size) * i)) {
      break;
    }
    if (same(e, kXbootldr)) {
      uint64_t lba = le<uint64_t>(e + 32);
      if (lba >= (uint64_t(1) << 54)) break;
      return lba * 512;
    }
  }
  return base::Fail("Linux extended boot partition (BC13C2FF-...) not found");
}

// Checks the superblock by hand before libext2fs sees it, which gives clearer messages for a wrong
// file system or one without extents. The two files are then written to out_dir under fixed names.
base::Status extractFromExt4(DiskReader& disk, uint64_t offset,
                             const std::string& out_dir) {
  uint8_t sb[256];
  // The superblock lies 1024 bytes into the partition, whatever the block size.
  if (auto st = disk.ReadFull(sb, sizeof sb, offset + 1024); !st) {
    return base::Fail(base::Wrap(st.error(), "read superblock"));
  }
  if (le<uint16_t>(sb + 56) != 0xEF53) {
    return base::Fail("not ext2/3/4 filesystem (bad magic)");
  }
  if (!(le<uint32_t>(sb + 96) & 0x40)) {
    return base::Fail("ext4 extents feature not enabled");
  }
  Source src{&disk, offset};
  ext2_filsys raw = nullptr;
  // Set only around the open, on this thread: ioOpen picks it up during the call, and clearing it
  // makes a later open without a source fail.
  opening = &src;
  errcode_t e = ext2fs_open2("image", nullptr, 0, 0, 0, &readerManager, &raw);
  opening = nullptr;
  if (e) return base::Fail(base::Wrap(extErr(e), "read superblock"));
  // Takes ownership at once, so the file system is closed on each return that follows.
  Filesystem fsys(raw);

  struct Listing {
    std::vector<std::pair<std::string, ext2_ino_t>> kernels, initrds;
  } list;
  // A plain callback without captures, as the C library requires; the lists arrive through priv.
  // Returning 0 continues the walk.
  auto each = [](ext2_ino_t, int, ext2_dir_entry* d, int, int, char*,
                 void* priv) -> int {
    auto* l = static_cast<Listing*>(priv);
    // Names in a directory entry are not zero-terminated, so the length has to come from the
    // entry.
    std::string name(d->name, ext2fs_dirent_name_len(d));
    if (d->inode == 0 || name.empty()) return 0;
    if (name.starts_with("vmlinuz-")) {
      l->kernels.emplace_back(name, d->inode);
    } else if (name.starts_with("initrd.img-")) {
      l->initrds.emplace_back(name, d->inode);
    }
    return 0;
  };
  if (errcode_t de = ext2fs_dir_iterate2(fsys.get(), EXT2_ROOT_INO, 0, nullptr,
                                         each, &list)) {
    return base::Fail(base::Wrap(extErr(de), "read root directory"));
  }
  // Both lists are checked before anything is written, so a partition with only one of the two
  // files leaves out_dir untouched.
  if (list.kernels.empty()) {
    return base::Fail("vmlinuz-* not found in boot partition");
  }
  if (list.initrds.empty()) {
    return base::Fail("initrd.img-* not found in boot partition");
  }
  std::sort(list.kernels.begin(), list.kernels.end());
  std::sort(list.initrds.begin(), list.initrds.end());
  const auto& kernel = list.kernels.back();
  const auto& initrd = list.initrds.back();

  std::string vmlinuz = (fs::path(out_dir) / "vmlinuz").string();
  kLog.Info("Extracting {} -> vmlinuz", kernel.first);
  if (auto st = extractFile(fsys.get(), kernel.second, vmlinuz); !st) {
    return base::Fail(base::Wrap(st.error(), "extract vmlinuz"));
  }
  kLog.Info("Extracting {} -> initrd.img", initrd.first);
  // If this second file fails, the kernel already written is removed again, so a failed run leaves
  // no vmlinuz without an initrd.
  if (auto st = extractFile(fsys.get(), initrd.second,
                            (fs::path(out_dir) / "initrd.img").string());
      !st) {
    ::unlink(vmlinuz.c_str());
    return base::Fail(base::Wrap(st.error(), "extract initrd.img"));
  }
  return base::Ok();
}

// Works on the image read-only. `fd` is declared before the readers, which only borrow it, so it
// is closed after they are gone.
base::Status ExtractKernelFromImage(const std::string& image,
                                    const std::string& out_dir) {
  base::Fd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return base::Fail(
        base::Wrap(base::PathError("open", image, errno), "open image"));
  }
  FileReader file(fd.get());
  char magic[8];
  std::unique_ptr<vhdxReader> vhdx;
  DiskReader* disk = &file;
  // A file too short for the signature is treated as a raw image too, and then fails when the GPT
  // header is read.
  if (file.ReadFull(magic, 8, 0) && std::memcmp(magic, "vhdxfile", 8) == 0) {
    auto r = newVHDXReader(fd.get());
    if (!r) return base::Fail(base::Wrap(r.error(), "parse VHDX"));
    vhdx = std::move(*r);
    disk = vhdx.get();
  }
  auto offset = findBootPartition(*disk);
  if (!offset) {
    return base::Fail(base::Wrap(offset.error(), "find boot partition"));
  }
  return extractFromExt4(*disk, *offset, out_dir);
}

}  // namespace corbith::internal::disk
