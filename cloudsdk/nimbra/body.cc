/*
 * Turns bytes, strings, files and readers into request bodies that carry a stream, a size and an
 * optional MD5. The V2 factories put a tee between source and body and let the caller skip the
 * digest; the others always compute it and read the source directly. While a body is read, its
 * bytes also go to an optional writer, from which the CRC is later taken. To send again, call Mark
 * before reading and Rewind afterwards, which moves the stream back and resets the writer.
 */
#include "cloudsdk/nimbra/body.h"

#include "cloudsdk/util/util.h"

namespace cloudsdk::nimbra {

// Passes on what the wrapped reader delivers and copies the same n bytes, not len, to each writer
// in turn. A failing writer fails the read, even though the reader has already moved on.
base::Result<size_t> TeeReadNopCloser::Read(char* buf, size_t len) {
  TRY(size_t n, reader_->Read(buf, len));
  if (n > 0) {
    for (auto& w : writers_) TRY_STATUS(w->Write(buf, n));
  }
  return n;
}

// Asks the wrapped reader, since the tee can only seek if its source can.
bool TeeReadNopCloser::IsSeekable() const {
  return dynamic_cast<util::Seeker*>(reader_.get()) != nullptr;
}

base::Result<int64_t> TeeReadNopCloser::Seek(int64_t offset,
                                             util::Whence whence) {
  auto* s = dynamic_cast<util::Seeker*>(reader_.get());
  if (!s) return 0;
  return s->Seek(offset, whence);
}

void TeeReadNopCloser::Mark() {
  auto* s = dynamic_cast<util::Seeker*>(reader_.get());
  if (!s) return;
  // Seeking by 0 from the current position moves nothing and just reports where the reader stands.
  if (auto pos = s->Seek(0, util::Whence::kCurrent)) mark_ = *pos;
}

// Returns to the marked position and clears the writers that support it. Both checks come before
// the seek, so a refused call leaves reader and writers as they were.
base::Status TeeReadNopCloser::Reset() {
  auto* s = dynamic_cast<util::Seeker*>(reader_.get());
  if (!s) return base::Fail("Mark/Reset not support");
  if (mark_ < 0) return base::Fail("Mark is not called yet");
  TRY_STATUS(s->Seek(mark_, util::Whence::kStart));
  for (auto& w : writers_) {
    // Without this a checksum would cover the first pass plus the replayed bytes. Writers that are
    // no Resetter keep their state.
    if (auto* r = dynamic_cast<util::Resetter*>(w.get())) r->Reset();
  }
  return {};
}

std::shared_ptr<TeeReadNopCloser> NewTeeReadNopCloser(
    std::shared_ptr<util::Reader> reader) {
  return std::make_shared<TeeReadNopCloser>(std::move(reader));
}

base::Result<size_t> Body::Read(char* buf, size_t len) {
  TRY(size_t n, stream_->Read(buf, len));
  // Only bytes really read reach the writer, so its checksum follows the data handed out.
  if (n > 0 && writer_) TRY_STATUS(writer_->Write(buf, n));
  return n;
}

base::Status Body::Close() {
  (void)util::CloseIfCloser(stream_.get());
  // The cast gives null for a missing writer as well, so no separate check is needed. Close
  // results are dropped and the call reports success.
  if (auto* c = dynamic_cast<util::Closer*>(writer_.get())) (void)c->Close();
  return {};
}

// 0 also stands for "no CRC writer", so it can't be told from a real checksum of 0.
uint32_t Body::Crc32() const {
  if (auto* crc = dynamic_cast<util::Crc32Writer*>(writer_.get()))
    return crc->Sum32();
  return 0;
}

// A writer that can't be reset rules out a replay, because its state would still include the first
// pass.
bool Body::Rewindable() const {
  return dynamic_cast<util::Seeker*>(stream_.get()) != nullptr &&
         (!writer_ || dynamic_cast<util::Resetter*>(writer_.get()) != nullptr);
}

// Remembers the current position rather than the start, so a stream that begins at byte 100
// rewinds to 100.
base::Status Body::Mark() {
  auto* s = dynamic_cast<util::Seeker*>(stream_.get());
  if (!s) return base::Fail("Mark/Reset not support");
  TRY(mark_, s->Seek(0, util::Whence::kCurrent));
  return {};
}

base::Status Body::Rewind() {
  auto* s = dynamic_cast<util::Seeker*>(stream_.get());
  if (!s) return base::Fail("Mark/Reset not support");
  // A negative mark_ means no position has been recorded.
  if (mark_ < 0) return base::Fail("Mark is not called yet");
  TRY_STATUS(s->Seek(mark_, util::Whence::kStart));
  if (auto* r = dynamic_cast<util::Resetter*>(writer_.get())) r->Reset();
  return {};
}

namespace {

base::Result<std::shared_ptr<Body>> FromMemory(std::string bytes, bool calcMd5,
                                               bool replayable) {
  // Size and digest are taken before bytes is moved into the reader below.
  int64_t size = int64_t(bytes.size());
  std::string md5;
  // Digested in place: large bodies are never held twice.
  if (calcMd5) md5 = util::Md5Base64(bytes);
  std::shared_ptr<util::Reader> stream;
  if (replayable) {
    stream = NewTeeReadNopCloser(
        std::make_shared<util::BytesReader>(std::move(bytes)));
  } else {
    stream = std::make_shared<util::BytesReader>(std::move(bytes));
  }
  return std::make_shared<Body>(std::move(stream), size, std::move(md5));
}

// A known size is read into one buffer of exactly that size: no growth, no
// second copy.
base::Result<std::string> CopySized(util::Reader& reader, int64_t size) {
  // A negative size means the length is unknown, so read to the end.
  if (size < 0) return util::ReadAll(reader);
  std::string out(size_t(size), '\0');
  // A reader may return less than asked for. With size 10 and reads of 4, 4 and 2, got goes 4, 8,
  // 10 and the requests shrink from 10 to 6 to 2. Size 0 never touches the reader.
  for (size_t got = 0; got < out.size();) {
    TRY(size_t n, reader.Read(out.data() + got, out.size() - got));
    got += n;
  }
  return out;
}

base::Result<std::shared_ptr<Body>> FromFile(const std::string& fileName,
                                             bool calcMd5, bool replayable) {
  TRY(auto file, util::File::Open(fileName));
  TRY(int64_t size, file->Size());
  std::string md5;
  if (calcMd5) {
    TRY(md5, util::CalculateContentMD5(*file, size));
    // Digest and body share one file handle; without going back, the body would start where
    // hashing stopped.
    TRY_STATUS(file->Seek(0, util::Whence::kStart));
  }
  std::shared_ptr<util::Reader> stream = file;
  if (replayable) stream = NewTeeReadNopCloser(std::move(file));
  return std::make_shared<Body>(std::move(stream), size, std::move(md5));
}

}  // namespace

base::Result<std::shared_ptr<Body>> NewBodyFromBytes(std::string bytes) {
  return FromMemory(std::move(bytes), true, false);
}
base::Result<std::shared_ptr<Body>> NewBodyFromBytesV2(std::string bytes,
                                                       bool calcMd5) {
  return FromMemory(std::move(bytes), calcMd5, true);
}
base::Result<std::shared_ptr<Body>> NewBodyFromString(std::string text) {
  return FromMemory(std::move(text), true, false);
}
base::Result<std::shared_ptr<Body>> NewBodyFromStringV2(std::string text,
                                                        bool calcMd5) {
  return FromMemory(std::move(text), calcMd5, true);
}
base::Result<std::shared_ptr<Body>> NewBodyFromFile(
    const std::string& fileName) {
  return FromFile(fileName, true, false);
}
base::Result<std::shared_ptr<Body>> NewBodyFromFileV2(
    const std::string& fileName, bool calcMd5) {
  return FromFile(fileName, calcMd5, true);
}

// Covers size bytes from offset, and the same size goes to digest, section and body. The file is
// shared with the caller: with calcMd5 its position ends at 0, wherever it was before.
base::Result<std::shared_ptr<Body>> NewBodyFromSectionFileV2(
    std::shared_ptr<util::File> file, int64_t offset, int64_t size,
    bool calcMd5) {
  std::string md5;
  if (calcMd5) {
    TRY_STATUS(file->Seek(offset, util::Whence::kStart));
    TRY(md5, util::CalculateContentMD5(*file, size));
    TRY_STATUS(file->Seek(0, util::Whence::kStart));
  }
  auto section =
      std::make_shared<util::SectionReader>(std::move(file), offset, size);
  return std::make_shared<Body>(NewTeeReadNopCloser(std::move(section)), size,
                                std::move(md5));
}

// Copies the data before returning, so the body doesn't need the reader afterwards. Its size is
// that of the bytes copied, even when the size passed in is negative.
base::Result<std::shared_ptr<Body>> NewBodyFromSizedReader(util::Reader& reader,
                                                           int64_t size) {
  TRY(std::string bytes, CopySized(reader, size));
  return FromMemory(std::move(bytes), true, false);
}

base::Result<std::shared_ptr<Body>> NewBodyFromSizedReaderV2(
    util::Reader& reader, int64_t size, bool calcMd5) {
  TRY(std::string bytes, CopySized(reader, size));
  return FromMemory(std::move(bytes), calcMd5, true);
}

}  // namespace cloudsdk::nimbra
