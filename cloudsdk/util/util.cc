#include "cloudsdk/util/util.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

namespace cloudsdk::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

struct UnreservedTable {
  std::array<bool, 256> keep{};
  constexpr UnreservedTable() {
    for (int c = 'A'; c <= 'Z'; ++c) keep[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) keep[c] = true;
    for (int c = '0'; c <= '9'; ++c) keep[c] = true;
    keep['-'] = keep['_'] = keep['.'] = keep['~'] = true;
  }
};
constexpr UnreservedTable kUnreserved;

std::string Hex(const unsigned char* p, size_t n) {
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 0x0F];
  }
  return out;
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Feeds exactly `size` bytes of `reader` to `sink`; EOF when it ends early.
template <typename Sink>
base::Status Digest(Reader& reader, int64_t size, Sink&& sink) {
  char buf[32768];
  while (size > 0) {
    auto n = reader.Read(buf, size_t(std::min<int64_t>(size, sizeof buf)));
    if (!n) return base::Fail(n.error());
    sink(buf, *n);
    size -= int64_t(*n);
  }
  return {};
}

}  // namespace

// HMAC (RFC 2104) over a SHA-256 fetched once: the one-shot HMAC() looks the
// algorithm up on every call, which dominated the cost of signing.
std::string HmacSha256Hex(std::string_view key, std::string_view text) {
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  constexpr size_t kBlock = 64;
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
  EVP_DigestInit_ex(ctx.get(), kSha256, nullptr);
  EVP_DigestUpdate(ctx.get(), pad, kBlock);
  EVP_DigestUpdate(ctx.get(), text.data(), text.size());
  EVP_DigestFinal_ex(ctx.get(), inner, &len);
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  unsigned char mac[EVP_MAX_MD_SIZE];
  EVP_DigestInit_ex(ctx.get(), kSha256, nullptr);
  EVP_DigestUpdate(ctx.get(), pad, kBlock);
  EVP_DigestUpdate(ctx.get(), inner, len);
  EVP_DigestFinal_ex(ctx.get(), mac, &len);
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
  return Hex(mac, len);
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
  uLong crc = crc32(0L, Z_NULL, 0);
  auto st = Digest(reader, size, [&](const char* p, size_t n) {
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(p), n);
  });
  if (!st)
    return base::Fail(
        base::Wrap(st.error(), "calculate content-crc32 occurs error"));
  return std::to_string(uint32_t(crc));
}

base::Result<std::string> CalculateContentCrc32FromFile(File& file,
                                                        int64_t offset,
                                                        int64_t size) {
  TRY(int64_t saved, file.Seek(0, Whence::kCurrent));
  struct Restore {
    File& f;
    int64_t pos;
    ~Restore() { (void)f.Seek(pos, Whence::kStart); }
  } restore{file, saved};
  TRY_STATUS(file.Seek(offset, Whence::kStart));
  return CalculateContentCrc32(file, size);
}

std::string UriEncode(std::string_view text, bool encodeSlash) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (unsigned char c : text) {
    if (kUnreserved.keep[c] || (c == '/' && !encodeSlash)) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0x0F]);
    }
  }
  return out;
}

std::string NewUUID() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += size_t(n);
  }
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string h = Hex(b, sizeof b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
         h.substr(16, 4) + "-" + h.substr(20);
}

std::string NewRequestId() { return NewUUID(); }

int64_t NowUTCSeconds() { return int64_t(::time(nullptr)); }

std::string FormatISO8601Date(int64_t seconds) {
  time_t t = time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

std::string Base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

base::Result<size_t> Crc32Writer::Write(const char* buf, size_t len) {
  crc_ = uint32_t(crc32_z(crc_, reinterpret_cast<const Bytef*>(buf), len));
  return len;
}

}  // namespace cloudsdk::util
