/*
 * Checks how request bodies are built, read, hooked and rewound, using in-memory streams and one
 * temporary file, with no network. Recorder plays the part of a running checksum, and NonSeekable
 * offers nothing but Read, so the tests reach both the path that rewinds and the one that refuses.
 * Expected digests come from Md5, which runs the library's own calculation over the same text.
 */
#include "cloudsdk/nimbra/body.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cloudsdk/nimbra/request.h"
#include "cloudsdk/util/util.h"

namespace cloudsdk::nimbra {
namespace {

// Records every byte it is given; resettable like a running checksum.
class Recorder : public util::Writer, public util::Resetter {
 public:
  base::Result<size_t> Write(const char* buf, size_t len) override {
    seen.append(buf, len);
    return len;
  }
  void Reset() override {
    seen.clear();
    ++resets;
  }
  std::string seen;
  int resets = 0;
};

class NonSeekable : public util::Reader {
 public:
  explicit NonSeekable(std::string s) : inner_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t len) override {
    return inner_.Read(buf, len);
  }

 private:
  util::StringStream inner_;
};

// The exact length is passed along, so the digest covers the whole text.
std::string Md5(const std::string& s) {
  util::BytesReader r(s);
  return util::CalculateContentMD5(r, int64_t(s.size())).value();
}

TEST(SdkBodyTest, SetBodyHeadersAndStream) {
  // A body of size zero leaves both headers unset instead of announcing a length of 0.
  NimbraRequest empty;
  empty.SetBody(NewBodyFromBytesV2("", false).value());
  EXPECT_EQ(empty.Length(), 0);
  EXPECT_FALSE(empty.Headers().contains("Content-Length"));
  EXPECT_FALSE(empty.Headers().contains("Content-Md5"));

  NimbraRequest plain;
  auto body = NewBodyFromString("hello").value();
  plain.SetBody(body);
  EXPECT_EQ(plain.Body(), body);
  EXPECT_EQ(plain.Length(), 5);
  EXPECT_EQ(plain.Header("Content-Length"), "5");
  EXPECT_EQ(plain.Header("Content-Md5"), Md5("hello"));

  // A replayable body puts its tee itself on the request: the Body's own
  // writer hook sees nothing, writers added to the tee see every byte.
  NimbraRequest v2;
  auto replayable = NewBodyFromStringV2("0123456789abc", false).value();
  auto hook = std::make_shared<Recorder>();
  replayable->SetWriter(hook);
  auto tee = std::dynamic_pointer_cast<TeeReadNopCloser>(replayable->Stream());
  ASSERT_NE(tee, nullptr);
  auto added = std::make_shared<Recorder>();
  tee->AddWriter(added);
  v2.SetBody(replayable);
  EXPECT_EQ(v2.Body(), tee);
  EXPECT_FALSE(v2.Headers().contains("Content-Md5"));
  EXPECT_EQ(util::ReadAll(*v2.Body()).value(), "0123456789abc");
  EXPECT_EQ(hook->seen, "");
  EXPECT_EQ(added->seen, "0123456789abc");
}

TEST(SdkBodyTest, TeeMarkAndReset) {
  auto recorder = std::make_shared<Recorder>();
  TeeReadNopCloser tee(std::make_shared<util::BytesReader>("0123456789ABCDEF"));
  tee.AddWriter(recorder);
  // Without a mark there is no default of position 0: Reset fails rather than rewinding to the
  // start.
  EXPECT_EQ(tee.Reset().error().message(), "Mark is not called yet");

  char buf[10];
  // Ten of the sixteen bytes are consumed, so the mark falls at 10 and "ABCDEF" remains.
  ASSERT_TRUE(util::ReadFull(tee, buf, 10));
  tee.Mark();
  EXPECT_EQ(tee.MarkedPosition(), 10);
  ASSERT_TRUE(util::ReadFull(tee, buf, 3));
  // The recorder holds "0123456789ABC" by now. Reset must clear it, or the replayed bytes would be
  // counted on top of those from the abandoned pass.
  ASSERT_TRUE(tee.Reset());
  EXPECT_EQ(recorder->resets, 1);
  EXPECT_EQ(util::ReadAll(tee).value(), "ABCDEF");
  EXPECT_EQ(recorder->seen, "ABCDEF");
  EXPECT_TRUE(tee.Close());  // never closes the reader
  // The mark survives a Reset, so one mark serves several retries.
  ASSERT_TRUE(tee.Reset());
  EXPECT_EQ(util::ReadAll(tee).value(), "ABCDEF");

  TeeReadNopCloser flat(std::make_shared<NonSeekable>("abc"));
  EXPECT_FALSE(flat.IsSeekable());
  // The result does not reveal that nothing moved; a caller has to ask IsSeekable first.
  EXPECT_EQ(flat.Seek(2, util::Whence::kStart).value(), 0);
  EXPECT_EQ(flat.Reset().error().message(), "Mark/Reset not support");
  // Mark is silently ignored here, so the error stays "not support" before and after it.
  flat.Mark();
  EXPECT_EQ(flat.Reset().error().message(), "Mark/Reset not support");
}

TEST(SdkBodyTest, BodyWriterHookAndClose) {
  // Notes the call to Close, which shows that closing a Body reaches the stream beneath it.
  class ClosingStream : public util::StringStream {
   public:
    using util::StringStream::StringStream;
    base::Status Close() override {
      closed = true;
      return {};
    }
    bool closed = false;
  };
  auto stream = std::make_shared<ClosingStream>("123456789");
  Body body(stream, 9, "");
  auto crc = std::make_shared<util::Crc32Writer>();
  body.SetWriter(crc);
  EXPECT_EQ(util::ReadAll(body).value(), "123456789");
  // This is 0xCBF43926, the well-known CRC-32 check value for the text "123456789".
  EXPECT_EQ(body.Crc32(), 3421780262u);
  EXPECT_TRUE(body.Close());
  EXPECT_TRUE(stream->closed);
  EXPECT_EQ(Body(stream, 0, "").Crc32(), 0u);
}

TEST(SdkBodyTest, Constructors) {
  // Each row states whether a digest is expected and whether the stream is a tee. The plain
  // constructors compute the digest unasked and do not wrap; the V2 ones wrap and leave the digest
  // to the flag.
  struct {
    const char* what;
    base::Result<std::shared_ptr<Body>> body;
    bool md5;
    bool replayable;
  } cases[] = {
      {"bytes", NewBodyFromBytes("data"), true, false},
      {"bytes v2", NewBodyFromBytesV2("data", false), false, true},
      {"bytes v2 md5", NewBodyFromBytesV2("data", true), true, true},
      {"string", NewBodyFromString("data"), true, false},
      {"string v2", NewBodyFromStringV2("data", true), true, true},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.body) << c.what;
    auto& b = *c.body;
    EXPECT_EQ(b->Size(), 4) << c.what;
    EXPECT_EQ(b->ContentMD5(), c.md5 ? Md5("data") : "") << c.what;
    EXPECT_EQ(
        std::dynamic_pointer_cast<TeeReadNopCloser>(b->Stream()) != nullptr,
        c.replayable)
        << c.what;
    // Computing the digest must not use up the stream: all four bytes are still there to read.
    EXPECT_EQ(util::ReadAll(*b).value(), "data") << c.what;
  }

  util::BytesReader src("abcdef");
  // Four of the six bytes are taken, and the digest covers just those.
  auto sized = NewBodyFromSizedReader(src, 4).value();
  EXPECT_EQ(util::ReadAll(*sized).value(), "abcd");
  EXPECT_EQ(sized->ContentMD5(), Md5("abcd"));
  util::BytesReader rest("xyz");
  auto all = NewBodyFromSizedReaderV2(rest, -1, false).value();
  EXPECT_EQ(all->Size(), 3);
  util::BytesReader shorty("ab");
  // A reader that ends early gives an end-of-file error, not a shorter body.
  auto failed = NewBodyFromSizedReader(shorty, 10);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(util::IsEof(failed.error()));

  EXPECT_FALSE(NewBodyFromFile("/nonexistent/dir/file"));
}

TEST(SdkBodyTest, FileBodies) {
  // The process id in the name keeps test runs at the same time apart.
  auto path = (std::filesystem::temp_directory_path() /
               ("sdkbody-" + std::to_string(::getpid())))
                  .string();
  {
    auto f = util::File::Create(path).value();
    ASSERT_TRUE(f->Write("0123456789", 10));
  }
  auto whole = NewBodyFromFile(path).value();
  EXPECT_EQ(whole->Size(), 10);
  EXPECT_EQ(whole->ContentMD5(), Md5("0123456789"));
  EXPECT_EQ(util::ReadAll(*whole).value(),
            "0123456789");  // sought back after MD5

  auto v2 = NewBodyFromFileV2(path, false).value();
  EXPECT_EQ(v2->ContentMD5(), "");
  EXPECT_NE(std::dynamic_pointer_cast<TeeReadNopCloser>(v2->Stream()), nullptr);

  auto file = util::File::Open(path).value();
  // Starting from 7 shows that the 0 found below was set by the digest pass.
  ASSERT_TRUE(file->Seek(7, util::Whence::kStart));
  auto section = NewBodyFromSectionFileV2(file, 2, 5, true).value();
  EXPECT_EQ(file->Seek(0, util::Whence::kCurrent).value(), 0);
  EXPECT_EQ(section->ContentMD5(), Md5("23456"));
  ASSERT_TRUE(file->Seek(9, util::Whence::kStart));
  EXPECT_EQ(util::ReadAll(*section).value(),
            "23456");  // independent of the position
  // Reading the section did not move the caller's position either.
  EXPECT_EQ(file->Seek(0, util::Whence::kCurrent).value(), 9);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace cloudsdk::nimbra
