/*
 * Puts OpenSSL, zlib and the base library behind small helpers. The two checksums over a reader
 * share one loop, Digest, which pulls blocks and hands them to a lambda that updates the running
 * hash; the file variant positions the file and then goes through the reader variant. The HMAC
 * works on memory and reuses one digest context per thread. The CRC writers keep a finished
 * checksum in crc_ between calls, so it can be read after each write.
 */
#include "cloudsdk/util/util.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/encoding.h"
#include "base/random.h"
#include "base/url.h"

namespace cloudsdk::util {
namespace {

// Lets unique_ptr release a context on each return path, and at thread exit for the thread_local
// one.
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Feeds exactly `size` bytes of `reader` to `sink`; EOF when it ends early.
template <typename Sink>
base::Status Digest(Reader& reader, int64_t size, Sink&& sink) {
  char buf[32768];
  while (size > 0) {
    // Asking for no more than what is left keeps bytes behind the range unread. With full reads,
    // 70000 bytes arrive as 32768, 32768 and 4464.
    auto n = reader.Read(buf, size_t(std::min<int64_t>(size, sizeof buf)));
    if (!n) return base::Fail(n.error());
    sink(buf, *n);
    // Counts what was really read, so short reads just take more rounds. The end of the data must
    // come as an error, since a read of zero bytes makes no progress here.
    size -= int64_t(*n);
  }
  return {};
}

}  // namespace

// HMAC (RFC 2104) over a SHA-256 fetched once: the one-shot HMAC() looks the
// algorithm up on every call, which dominated the cost of signing.
std::string HmacSha256Hex(std::string_view key, std::string_view text) {
  // Fetched on first use and kept for the life of the process; threads share it, while each has
  // its own context.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  constexpr size_t kBlock = 64;
  // The zero fill is the padding HMAC needs for short keys. A key over 64 bytes becomes its
  // 32-byte hash followed by 32 zeros; one of exactly 64 bytes is copied as it is.
  unsigned char k[kBlock] = {0};
  unsigned int len = 0;
  if (key.size() > kBlock) {
    EVP_DigestInit_ex(ctx.get(), kSha256, nullptr);
    EVP_DigestUpdate(ctx.get(), key.data(), key.size());
    EVP_DigestFinal_ex(ctx.get(), k, &len);
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  unsigned char pad[kBlock];
  unsigned char inner[EVP_MAX_MD_SIZE];
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  // Init starts a new hash in the reused context, so nothing carries over from the key hash or an
  // earlier call.
  EVP_DigestInit_ex(ctx.get(), kSha256, nullptr);
  EVP_DigestUpdate(ctx.get(), pad, kBlock);
  EVP_DigestUpdate(ctx.get(), text.data(), text.size());
  EVP_DigestFinal_ex(ctx.get(), inner, &len);
  // The outer pad is built from k again, not from the inner pad, so k must stay unchanged until
  // here.
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  unsigned char mac[EVP_MAX_MD_SIZE];
  EVP_DigestInit_ex(ctx.get(), kSha256, nullptr);
  EVP_DigestUpdate(ctx.get(), pad, kBlock);
  EVP_DigestUpdate(ctx.get(), inner, len);
  EVP_DigestFinal_ex(ctx.get(), mac, &len);
  // A plain memset before return could be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(mac), len));
}

base::Result<std::string> CalculateContentMD5(Reader& reader, int64_t size) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
  auto st = Digest(reader, size, [&](const char* p, size_t n) {
    EVP_DigestUpdate(ctx.get(), p, n);
  });
  if (!st) {
    return base::Fail(base::WrapAs(
        st.error(),
        "calculate content-md5 occurs error: " + st.error().message()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return Base64Encode(std::string_view(reinterpret_cast<char*>(md), len));
}

std::string Md5Base64(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr);
  return Base64Encode(std::string_view(reinterpret_cast<char*>(md), len));
}

base::Result<std::string> CalculateContentCrc32(Reader& reader, int64_t size) {
  // This call yields zlib's starting value, which the lambda then carries from block to block.
  uLong crc = crc32(0L, Z_NULL, 0);
  auto st = Digest(reader, size, [&](const char* p, size_t n) {
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(p), n);
  });
  if (!st)
    return base::Fail(
        base::Wrap(st.error(), "calculate content-crc32 occurs error"));
  // uLong can be 64 bits wide, so the value is narrowed to the 32 bits of the checksum before
  // printing.
  return std::to_string(uint32_t(crc));
}

base::Result<std::string> CalculateContentCrc32FromFile(File& file,
                                                        int64_t offset,
                                                        int64_t size) {
  TRY(int64_t saved, file.Seek(0, Whence::kCurrent));
  // Declared before the seek to offset, so the destructor puts the position back on success, on a
  // failed seek and on a failed read. Its own seek result is dropped, as a destructor has no way
  // to return it.
  struct Restore {
    File& f;
    int64_t pos;
    ~Restore() { (void)f.Seek(pos, Whence::kStart); }
  } restore{file, saved};
  TRY_STATUS(file.Seek(offset, Whence::kStart));
  return CalculateContentCrc32(file, size);
}

std::string UriEncode(std::string_view text, bool encodeSlash) {
  return base::PercentEncode(text, encodeSlash ? "" : "/");
}

std::string NewUUID() { return base::NewUUID(); }

std::string NewRequestId() { return NewUUID(); }

int64_t NowUTCSeconds() { return int64_t(::time(nullptr)); }

std::string FormatISO8601Date(int64_t seconds) {
  // struct tm counts years from 1900 and months from 0: for 1704164645 it holds 124 and 0, printed
  // as 2024-01.
  time_t t = time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

std::string Base64Encode(std::string_view bytes) {
  return base::Base64Encode(bytes);
}

base::Result<size_t> Crc32Writer::Write(const char* buf, size_t len) {
  // crc32_z does the inversions before and after itself, so the last result is the right seed for
  // the next piece, and 0 is the right start.
  crc_ = uint32_t(crc32_z(crc_, reinterpret_cast<const Bytef*>(buf), len));
  return len;
}

base::Result<size_t> Crc32cWriter::Write(const char* buf, size_t len) {
  // Built once, on the first write. Each entry is a byte run through eight steps of the
  // bit-reflected polynomial: 128 shifts down to 1 in seven steps, and the eighth gives
  // 0x82F63B78.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0x82F63B78u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Undoes the final inversion of the previous write to get the raw register back; a fresh crc_ of
  // 0 becomes all ones. An empty write inverts twice and changes nothing.
  uint32_t c = ~crc_;
  for (size_t i = 0; i < len; ++i)
    c = table[(c ^ uint8_t(buf[i])) & 0xff] ^ (c >> 8);
  crc_ = ~c;
  return len;
}

}  // namespace cloudsdk::util
