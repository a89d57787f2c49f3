// Stateless helpers shared by the signer, request bodies, request completion
// and query encoding: digests, URI encoding, ids and UTC time texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cloudsdk/util/io.h"

namespace cloudsdk::util {

// HMAC-SHA256 of `text` under `key`, as 64 lower-case hex characters.
std::string HmacSha256Hex(std::string_view key, std::string_view text);

// Standard base64 (padded) of the MD5 over exactly `size` bytes of `reader`.
base::Result<std::string> CalculateContentMD5(Reader& reader, int64_t size);

// Standard base64 (padded) of the MD5 of `bytes`.
std::string Md5Base64(std::string_view bytes);

// Decimal CRC-32 (IEEE) over exactly `size` bytes of `reader`.
base::Result<std::string> CalculateContentCrc32(Reader& reader, int64_t size);

// CRC-32 of `size` bytes from `offset`; the file's position is restored.
base::Result<std::string> CalculateContentCrc32FromFile(File& file,
                                                        int64_t offset,
                                                        int64_t size);

// Percent-encodes every byte but A-Z a-z 0-9 - _ . ~ (and "/" unless
// `encodeSlash`), with upper-case hex.
std::string UriEncode(std::string_view text, bool encodeSlash);

// Random version-4 UUID text (36 characters).
std::string NewUUID();
std::string NewRequestId();

int64_t NowUTCSeconds();
// "1970-01-01T00:00:00Z" form of seconds since the epoch, in UTC.
std::string FormatISO8601Date(int64_t seconds);

std::string Base64Encode(std::string_view bytes);

// A running CRC-32 (IEEE) that bodies can feed; resettable for replays.
class Crc32Writer : public Writer, public Resetter {
 public:
  base::Result<size_t> Write(const char* buf, size_t len) override;
  void Reset() override { crc_ = 0; }
  uint32_t Sum32() const { return crc_; }

 private:
  uint32_t crc_ = 0;
};

// A running CRC-32C (Castagnoli) that bodies can feed; resettable.
class Crc32cWriter : public Writer, public Resetter {
 public:
  base::Result<size_t> Write(const char* buf, size_t len) override;
  void Reset() override { crc_ = 0; }
  uint32_t Sum32() const { return crc_; }

 private:
  uint32_t crc_ = 0;
};

}  // namespace cloudsdk::util
