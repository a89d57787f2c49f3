/*
 * Both Base64 variants share one encoder and one decoder, which take the alphabet and whether to
 * pad. The decoder accepts only what the encoder would produce for the same settings, so each byte
 * string has exactly one accepted text per variant. Hex and the hash are single passes over the
 * bytes.
 */
#include "base/encoding.h"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr char kStd[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // The cast matters where char is signed: a byte such as 0xfb would otherwise widen to a negative
  // number and spill ones into its neighbours' bits.
  auto byte = [&](size_t k) { return static_cast<uint8_t>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  // One byte fills two characters, the second with four zero bits at its end: "f" (0x66) gives
  // indexes 25 and 32, "Zg".
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::string> Decode(std::string_view in, const char* alphabet,
                                  bool pad) {
  std::array<int8_t, 256> table;
  table.fill(-1);
  for (int k = 0; k < 64; ++k)
    table[static_cast<uint8_t>(alphabet[k])] = int8_t(k);
  size_t padding = 0;
  if (pad) {
    if (in.size() % 4 != 0) return std::nullopt;
    // Strips two at most; a third "=" stays in the text and fails the table lookup below.
    while (padding < 2 && !in.empty() && in.back() == '=') {
      in.remove_suffix(1);
      ++padding;
    }
  } else if (in.size() % 4 == 1) {
    // One character past a group of four holds six bits, too few for a byte.
    return std::nullopt;
  }
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int8_t v = table[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    // Bits already written out are not cleared; they drift off the top of the unsigned value, and
    // only the low `bits` bits still count.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, as in a canonical encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  return Encode(data, kStd, true);
}
std::optional<std::string> Base64Decode(std::string_view text) {
  return Decode(text, kStd, true);
}
std::string Base64URLEncode(std::string_view data) {
  return Encode(data, kUrl, false);
}
std::optional<std::string> Base64URLDecode(std::string_view text) {
  return Decode(text, kUrl, false);
}

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

uint32_t Fnv1a32(std::string_view data) {
  uint32_t h = 2166136261u;
  for (unsigned char c : data) {
    // The xor comes before the multiplication, which is what makes this FNV-1a and not FNV-1; the
    // product wraps modulo 2^32.
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace base
