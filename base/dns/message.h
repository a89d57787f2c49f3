// DNS messages in their wire format (RFC 1035), read and written through
// the system's resolver library (libresolv: ns_initparse, ns_parserr,
// dn_expand, dn_comp): the header, the first question, the answer records of
// a few common types, and a builder that compresses names. Names in text
// form are in master-file form (special characters escaped) with a trailing
// dot; the root is ".".
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kClassIN = 1;

inline constexpr uint8_t kRcodeSuccess = 0;
inline constexpr uint8_t kRcodeFormErr = 1;
inline constexpr uint8_t kRcodeServFail = 2;
inline constexpr uint8_t kRcodeNXDomain = 3;
inline constexpr uint8_t kRcodeNotImp = 4;

using Bytes = std::vector<uint8_t>;

struct Header {
  uint16_t id = 0;
  bool qr = false;
  uint8_t opcode = 0;
  bool aa = false, tc = false, rd = false, ra = false;
  bool z = false, ad = false, cd = false;
  uint8_t rcode = 0;
  uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
};

struct Question {
  std::string name;
  uint16_t type = 0;
  uint16_t qclass = kClassIN;
};

// One resource record; the decoded fields are filled for the types that
// carry them (target for CNAME, NS, PTR and MX).
struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t rclass = kClassIN;
  uint32_t ttl = 0;
  Bytes data;
  std::string target;
  uint16_t preference = 0;
  std::vector<std::string> txt;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers, authorities, additionals;
};

// The first 12 bytes.
Result<Header> ParseHeader(std::span<const uint8_t> msg);
// The first question; a message whose question count is 0 fails.
Result<Question> ParseFirstQuestion(std::span<const uint8_t> msg);
// Every section, as counted in the header.
Result<Message> Parse(std::span<const uint8_t> msg);

// Builds a message section by section; the header's counts come from what
// was added. Names are compressed against those written before.
class Builder {
 public:
  explicit Builder(const Header& header);
  // The compression table points into the buffer.
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Status AddQuestion(const Question& q);
  Status AddA(std::string_view name, uint32_t ttl,
              const std::array<uint8_t, 4>& addr);
  Status AddAAAA(std::string_view name, uint32_t ttl,
                 const std::array<uint8_t, 16>& addr);
  // CNAME, NS and PTR: a name as data.
  Status AddNameRecord(std::string_view name, uint16_t type, uint32_t ttl,
                       std::string_view target);
  Status AddMX(std::string_view name, uint32_t ttl, uint16_t preference,
               std::string_view host);
  // Each string at most 255 bytes.
  Status AddTXT(std::string_view name, uint32_t ttl,
                const std::vector<std::string>& strings);

  Bytes Finish();

 private:
  Status AppendName(std::string_view name);
  Status BeginRecord(std::string_view name, uint16_t type, uint32_t ttl);
  void EndRecord();
  void Reserve(size_t n);
  void Put16(uint16_t v);
  void PutBytes(std::span<const uint8_t> b);

  Header header_;
  // Written up to len_; starts with room for 512 bytes and grows as needed.
  Bytes buf_;
  size_t len_ = 0;
  size_t rdlength_at_ = 0;
  uint16_t questions_ = 0, answers_ = 0;
  // dn_comp's table of names already written, null-terminated.
  std::array<uint8_t*, 128> dnptrs_{};
  // The text of the name written right after the header, if any.
  std::string first_name_;
};

// True when `name` (text form, trailing dot optional) fits in a message:
// labels of 1 to 63 bytes, 255 bytes on the wire at most.
bool Encodable(std::string_view name);

// `name` without its trailing dot, if it has one (the root "." becomes "").
inline std::string_view DropDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

}  // namespace base::dns
