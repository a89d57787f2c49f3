// Copies the kernel and initrd out of a guest disk image: the image is read
// as a raw disk or through a read-only VHDX reader, its GUID partition table
// is searched for the Linux extended-boot partition, and that partition's
// ext4 root folder is read without mounting anything. Every size and offset
// read from the image is checked before use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace corbith::internal::disk {

// Random access to a disk's bytes.
class DiskReader {
 public:
  virtual ~DiskReader() = default;
  // Fills `buf` from `offset`; fewer bytes than asked (kEof) at the end.
  virtual base::Result<size_t> ReadAt(void* buf, size_t n, uint64_t offset) = 0;
  // Reads exactly `n` bytes or fails ("unexpected EOF" at the end).
  base::Status ReadFull(void* buf, size_t n, uint64_t offset);
};

// A file read as it is.
class FileReader final : public DiskReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  base::Result<size_t> ReadAt(void* buf, size_t n, uint64_t offset) override;

 private:
  int fd_;
};

// The virtual disk inside a VHDX file, through its block allocation table.
// Blocks not present read as zeros; sector bitmaps are not consulted.
class vhdxReader final : public DiskReader {
 public:
  base::Result<size_t> ReadAt(void* buf, size_t n, uint64_t offset) override;

  int f = -1;
  uint64_t virtualDiskSize = 0;
  uint64_t blockSize = 0;
  uint64_t logicalSectorSize = 0;
  int64_t batOffset = 0;
  uint64_t dataBlocksPerBitmap = 1;
};

base::Result<std::unique_ptr<vhdxReader>> newVHDXReader(int fd);

// The byte offset of the Linux extended-boot partition.
base::Result<uint64_t> findBootPartition(DiskReader& disk);

// Writes the newest "vmlinuz-*" and "initrd.img-*" (by byte order of their
// names) of the ext4 file system at `offset` to <out>/vmlinuz and
// <out>/initrd.img.
base::Status extractFromExt4(DiskReader& disk, uint64_t offset,
                             const std::string& out_dir);

base::Status ExtractKernelFromImage(const std::string& image,
                                    const std::string& out_dir);

}  // namespace corbith::internal::disk
