// 9P2000.L wire format: little-endian integers, texts as a 16-bit length and
// bytes, every message framed as size[4] type[1] tag[2] body.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace corbith::internal::p9server {

inline constexpr uint32_t kNoFid = 0xffffffff;
inline constexpr uint16_t kNoTag = 0xffff;
inline constexpr uint32_t kHeaderSize = 7;
// The largest message size this server agrees to.
inline constexpr uint32_t kMaxMsize = 4194304;
// The smallest one: every fixed-size reply must fit.
inline constexpr uint32_t kMinMsize = 256;
// Walk elements per Twalk, as the protocol allows.
inline constexpr uint16_t kMaxWalkElements = 16;

enum MsgType : uint8_t {
  Tlerror = 6,
  Rlerror = 7,
  Tstatfs = 8,
  Rstatfs = 9,
  Tlopen = 12,
  Rlopen = 13,
  Tlcreate = 14,
  Rlcreate = 15,
  Tsymlink = 16,
  Rsymlink = 17,
  Tmknod = 18,
  Rmknod = 19,
  Trename = 20,
  Rrename = 21,
  Treadlink = 22,
  Rreadlink = 23,
  Tgetattr = 24,
  Rgetattr = 25,
  Tsetattr = 26,
  Rsetattr = 27,
  Txattrwalk = 30,
  Rxattrwalk = 31,
  Txattrcreate = 32,
  Rxattrcreate = 33,
  Treaddir = 40,
  Rreaddir = 41,
  Tfsync = 50,
  Rfsync = 51,
  Tlock = 52,
  Rlock = 53,
  Tgetlock = 54,
  Rgetlock = 55,
  Tlink = 70,
  Rlink = 71,
  Tmkdir = 72,
  Rmkdir = 73,
  Trenameat = 74,
  Rrenameat = 75,
  Tunlinkat = 76,
  Runlinkat = 77,
  Tversion = 100,
  Rversion = 101,
  Tauth = 102,
  Rauth = 103,
  Tattach = 104,
  Rattach = 105,
  Tflush = 108,
  Rflush = 109,
  Twalk = 110,
  Rwalk = 111,
  Tread = 116,
  Rread = 117,
  Twrite = 118,
  Rwrite = 119,
  Tclunk = 120,
  Rclunk = 121,
  Tremove = 122,
  Rremove = 123,
};

// QID types.
inline constexpr uint8_t kQidDir = 0x80;
inline constexpr uint8_t kQidAppend = 0x40;
inline constexpr uint8_t kQidSymlink = 0x02;
inline constexpr uint8_t kQidFile = 0x00;

struct Qid {
  uint8_t type = 0;
  uint32_t version = 0;
  uint64_t path = 0;
  bool operator==(const Qid&) const = default;
};

// Reads fields from a message body; a read past the end sets a flag and
// yields zeros, so a decoder checks ok() once after reading a message.
class Decoder {
 public:
  explicit Decoder(std::string_view data) : data_(data) {}
  uint8_t U8() { return static_cast<uint8_t>(Int(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Int(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Int(4)); }
  uint64_t U64() { return Int(8); }
  std::string Str() {
    size_t n = U16();
    return std::string(Bytes(n));
  }
  std::string_view Bytes(size_t n) {
    if (!ok_ || data_.size() - pos_ < n) {
      ok_ = false;
      return {};
    }
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  Qid ReadQid() {
    Qid q;
    q.type = U8();
    q.version = U32();
    q.path = U64();
    return q;
  }
  bool ok() const { return ok_; }
  size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }

 private:
  uint64_t Int(size_t n) {
    std::string_view b = Bytes(n);
    if (b.size() != n) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      v |= static_cast<uint64_t>(static_cast<unsigned char>(b[i])) << (8 * i);
    }
    return v;
  }

  std::string_view data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Builds one message; Finish puts the size in front.
class Encoder {
 public:
  Encoder(uint8_t type, uint16_t tag) {
    out_.resize(4);
    U8(type);
    U16(tag);
  }
  Encoder& U8(uint8_t v) { return Int(v, 1); }
  Encoder& U16(uint16_t v) { return Int(v, 2); }
  Encoder& U32(uint32_t v) { return Int(v, 4); }
  Encoder& U64(uint64_t v) { return Int(v, 8); }
  Encoder& Str(std::string_view s) {
    U16(static_cast<uint16_t>(s.size()));
    out_.append(s.data(), s.size());
    return *this;
  }
  Encoder& Raw(std::string_view s) {
    out_.append(s.data(), s.size());
    return *this;
  }
  Encoder& WriteQid(const Qid& q) {
    return U8(q.type).U32(q.version).U64(q.path);
  }
  size_t size() const { return out_.size(); }
  std::string Finish() {
    auto n = static_cast<uint32_t>(out_.size());
    for (int i = 0; i < 4; ++i)
      out_[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return std::move(out_);
  }
  // Overwrites a 32-bit field already written at `offset`.
  void PatchU32(size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      out_[offset + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    }
  }

 private:
  Encoder& Int(uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
      out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  std::string out_;
};

// Writes `v` little-endian at the front of `b` (at least 4 bytes).
inline void StoreU32(char* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// The little-endian 32-bit value at the front of `b` (at least 4 bytes).
inline uint32_t LoadU32(const char* b) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    v |= static_cast<uint32_t>(static_cast<unsigned char>(b[i])) << (8 * i);
  }
  return v;
}

}  // namespace corbith::internal::p9server
