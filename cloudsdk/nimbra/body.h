// Request bodies and the replayable stream that lets a body be sent again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cloudsdk/util/io.h"

namespace cloudsdk::nimbra {

// Wraps a reader, feeds every byte read to its writers, and never closes the
// reader, so the same body can be sent again after a failed attempt. Seeking
// is forwarded when the reader can seek. Deliberately not a util::Seeker: a
// rewind must go through Mark/Reset, which also restarts the writers.
class TeeReadNopCloser : public util::Reader, public util::Closer {
 public:
  explicit TeeReadNopCloser(std::shared_ptr<util::Reader> reader)
      : reader_(std::move(reader)) {}

  void AddWriter(std::shared_ptr<util::Writer> w) {
    writers_.push_back(std::move(w));
  }
  base::Result<size_t> Read(char* buf, size_t len) override;
  bool IsSeekable() const;
  // Position 0 and no error when the reader cannot seek.
  base::Result<int64_t> Seek(int64_t offset, util::Whence whence);
  base::Status Close() override { return {}; }
  // Remembers the current position (seekable readers only).
  void Mark();
  // Back to the mark, restarting every resettable writer.
  base::Status Reset();
  int64_t MarkedPosition() const { return mark_; }

 private:
  std::shared_ptr<util::Reader> reader_;
  std::vector<std::shared_ptr<util::Writer>> writers_;
  int64_t mark_ = -1;
};

std::shared_ptr<TeeReadNopCloser> NewTeeReadNopCloser(
    std::shared_ptr<util::Reader> reader);

class Body : public util::Reader, public util::Closer {
 public:
  Body(std::shared_ptr<util::Reader> stream, int64_t size,
       std::string contentMD5)
      : stream_(std::move(stream)),
        size_(size),
        contentMD5_(std::move(contentMD5)) {}

  const std::shared_ptr<util::Reader>& Stream() const { return stream_; }
  void SetStream(std::shared_ptr<util::Reader> s) { stream_ = std::move(s); }
  const std::shared_ptr<util::Writer>& Writer() const { return writer_; }
  void SetWriter(std::shared_ptr<util::Writer> w) { writer_ = std::move(w); }
  int64_t Size() const { return size_; }
  void SetSize(int64_t n) { size_ = n; }
  const std::string& ContentMD5() const { return contentMD5_; }
  void SetContentMD5(std::string md5) { contentMD5_ = std::move(md5); }

  // Reads from the stream and copies what was read to the writer hook.
  base::Result<size_t> Read(char* buf, size_t len) override;
  // Closes the stream and the writer hook when they are closable; errors of
  // both are ignored.
  base::Status Close() override;
  // The writer hook's running CRC-32 when it is one; 0 otherwise.
  uint32_t Crc32() const;

  // A body over a seekable stream whose writer hook (if any) can restart is
  // sent again by rewinding it: memory and file bodies are never copied.
  bool Rewindable() const;
  // Remembers the stream's position for Rewind.
  base::Status Mark();
  // Back to the mark, restarting the writer hook.
  base::Status Rewind();

 private:
  std::shared_ptr<util::Reader> stream_;
  std::shared_ptr<util::Writer> writer_;
  int64_t size_;
  std::string contentMD5_;
  int64_t mark_ = -1;
};

base::Result<std::shared_ptr<Body>> NewBodyFromBytes(std::string bytes);
base::Result<std::shared_ptr<Body>> NewBodyFromBytesV2(std::string bytes,
                                                       bool calcMd5);
base::Result<std::shared_ptr<Body>> NewBodyFromString(std::string text);
base::Result<std::shared_ptr<Body>> NewBodyFromStringV2(std::string text,
                                                        bool calcMd5);
base::Result<std::shared_ptr<Body>> NewBodyFromFile(
    const std::string& fileName);
base::Result<std::shared_ptr<Body>> NewBodyFromFileV2(
    const std::string& fileName, bool calcMd5);
// The file stays the caller's; the body reads `size` bytes from `offset` at
// absolute positions. With calcMd5 the file is left positioned at 0.
base::Result<std::shared_ptr<Body>> NewBodyFromSectionFileV2(
    std::shared_ptr<util::File> file, int64_t offset, int64_t size,
    bool calcMd5);
// Copies `size` bytes (all when negative) of the reader into memory.
base::Result<std::shared_ptr<Body>> NewBodyFromSizedReader(util::Reader& reader,
                                                           int64_t size);
base::Result<std::shared_ptr<Body>> NewBodyFromSizedReaderV2(
    util::Reader& reader, int64_t size, bool calcMd5);

}  // namespace cloudsdk::nimbra
