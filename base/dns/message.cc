/*
 * Decodes DNS messages into plain structs and encodes answers into one growing buffer. On the
 * reading side, names are expanded against the whole message, because a compression pointer may
 * lead anywhere before it. On the writing side, the add calls append bytes in call order behind a
 * gap left for the header, and Finish fills that gap once the counts are known. Questions must
 * therefore be added before records, and Finish comes last. Growth of the buffer and the table of
 * names already written are tied together: the table holds addresses inside the buffer.
 */
#include "base/dns/message.h"

#include <arpa/nameser.h>
#include <resolv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace base::dns {
namespace {

constexpr size_t kHeaderLen = NS_HFIXEDSZ;

std::string WithDot(const char* text) {
  std::string_view t(text);
  if (t.empty()) return ".";
  std::string name;
  // One allocation for names past the inline buffer, the dot included.
  name.reserve(t.size() + 1);
  name = t;
  if (t != "." && t.back() != '.') name += '.';
  return name;
}

// `name` as a C string in `out`, or false when it cannot be a name's text.
bool NameText(std::string_view name, std::array<char, NS_MAXDNAME + 1>& out) {
  // Equal sizes are refused too, because the terminator needs the last byte.
  if (name.size() >= out.size()) return false;
  std::memcpy(out.data(), name.data(), name.size());
  out[name.size()] = '\0';
  return true;
}

// The name at `at`, compression pointers followed; `*next` is where the
// name as it stands there ends.
Result<std::string> ExpandName(std::span<const uint8_t> msg, const uint8_t* at,
                               const uint8_t** next) {
  char text[NS_MAXDNAME];
  int n =
      ::dn_expand(msg.data(), msg.data() + msg.size(), at, text, sizeof text);
  if (n < 0) return Fail("dns: bad name");
  // dn_expand returns the bytes used at `at`, not the expanded length: a name that is just a
  // pointer advances `next` by 2, however long its text is.
  if (next != nullptr) *next = at + n;
  return WithDot(text);
}

// Reads a name that must be the last thing in the record's data. For an MX record with 4 bytes of
// data, the name starts at offset 2 and a 2-byte pointer ends exactly at offset 4; a name ending
// sooner or later is an error.
Status RdataName(std::span<const uint8_t> msg, const ns_rr& rr,
                 const uint8_t* at, std::string* out) {
  const uint8_t* end = ns_rr_rdata(rr) + ns_rr_rdlen(rr);
  const uint8_t* next = nullptr;
  TRY(*out, ExpandName(msg, at, &next));
  if (next != end) return Fail("dns: name data length mismatch");
  return Ok();
}

Result<Record> ReadRecord(std::span<const uint8_t> msg, ns_msg& handle,
                          ns_sect section, int i) {
  ns_rr rr;
  if (::ns_parserr(&handle, section, i, &rr) != 0)
    return Fail("dns: bad record");
  Record r;
  r.name = WithDot(ns_rr_name(rr));
  r.type = ns_rr_type(rr);
  r.rclass = ns_rr_class(rr);
  r.ttl = ns_rr_ttl(rr);
  const uint8_t* rd = ns_rr_rdata(rr);
  size_t len = ns_rr_rdlen(rr);
  // These are the bytes as sent. A compressed name among them makes sense only inside `msg`, so
  // `target` is expanded from the message and not from this copy.
  r.data.assign(rd, rd + len);
  switch (r.type) {
    case kTypeMX:
      // Two bytes of preference and at least one for the name, the root being a single zero byte.
      if (len < 3) return Fail("dns: short MX record");
      r.preference = ::ns_get16(rd);
      TRY_STATUS(RdataName(msg, rr, rd + 2, &r.target));
      break;
    case kTypeCNAME:
    case kTypeNS:
    case kTypePTR:
      TRY_STATUS(RdataName(msg, rr, rd, &r.target));
      break;
    case kTypeTXT:
      // Character strings: a length byte, then that many bytes (RFC 1035).
      for (size_t at = 0; at < len;) {
        size_t n = rd[at];
        // With len 5, a first length byte of 4 just fits (0 + 1 + 4), while 5 would run past the
        // data. An empty string still advances `at` by one, so the loop ends.
        if (at + 1 + n > len) return Fail("dns: bad TXT string");
        r.txt.emplace_back(reinterpret_cast<const char*>(rd + at + 1), n);
        at += 1 + n;
      }
      break;
    default:
      break;
  }
  return r;
}

}  // namespace

Result<Header> ParseHeader(std::span<const uint8_t> msg) {
  if (msg.size() < kHeaderLen) return Fail("dns: insufficient data for header");
  const uint8_t* p = msg.data();
  Header h;
  h.id = ::ns_get16(p);
  // The flags are single bits around two 4-bit fields. For example, 0x85 0x83 reads as qr, opcode
  // 0, aa and rd, then ra and rcode 3.
  uint8_t b2 = p[2], b3 = p[3];
  h.qr = b2 & 0x80;
  h.opcode = (b2 >> 3) & 0x0F;
  h.aa = b2 & 0x04;
  h.tc = b2 & 0x02;
  h.rd = b2 & 0x01;
  h.ra = b3 & 0x80;
  h.z = b3 & 0x40;
  h.ad = b3 & 0x20;
  h.cd = b3 & 0x10;
  h.rcode = b3 & 0x0F;
  h.qdcount = ::ns_get16(p + 4);
  h.ancount = ::ns_get16(p + 6);
  h.nscount = ::ns_get16(p + 8);
  h.arcount = ::ns_get16(p + 10);
  return h;
}

// Reads just the header and the first question, without ns_initparse, so damage further on in the
// message does not make it fail.
Result<Question> ParseFirstQuestion(std::span<const uint8_t> msg) {
  TRY(Header h, ParseHeader(msg));
  if (h.qdcount == 0) return Fail("dns: no question");
  Question q;
  const uint8_t* next = nullptr;
  TRY(q.name, ExpandName(msg, msg.data() + kHeaderLen, &next));
  // `next` is just past the name; type and class take 2 bytes each and must lie inside the
  // message.
  if (next + 2 * NS_INT16SZ > msg.data() + msg.size())
    return Fail("dns: insufficient data for question");
  q.type = ::ns_get16(next);
  q.qclass = ::ns_get16(next + NS_INT16SZ);
  return q;
}

Result<Message> Parse(std::span<const uint8_t> msg) {
  Message m;
  TRY(m.header, ParseHeader(msg));
  ns_msg handle;
  // This steps over all the counted entries before any is decoded, so a count larger than the
  // message can hold fails here.
  if (::ns_initparse(msg.data(), static_cast<int>(msg.size()), &handle) != 0)
    return Failf("dns: malformed message: {}", std::strerror(errno));
  for (int i = 0; i < m.header.qdcount; ++i) {
    ns_rr rr;
    if (::ns_parserr(&handle, ns_s_qd, i, &rr) != 0)
      return Fail("dns: bad question");
    m.questions.push_back(
        {WithDot(ns_rr_name(rr)), ns_rr_type(rr), ns_rr_class(rr)});
  }
  // Sections are visited in wire order, each paired with the vector that receives its records.
  for (auto [section, out] :
       {std::pair{ns_s_an, &m.answers}, std::pair{ns_s_ns, &m.authorities},
        std::pair{ns_s_ar, &m.additionals}}) {
    out->reserve(ns_msg_count(handle, section));
    for (int i = 0; i < ns_msg_count(handle, section); ++i) {
      TRY(Record r, ReadRecord(msg, handle, section, i));
      out->push_back(std::move(r));
    }
  }
  return m;
}

// Tries the encoding in a scratch buffer of the largest wire size. ns_name_pton gives 1 for a name
// with its final dot and 0 for one without, so both pass. Empty text is refused: the root has to
// be written as ".".
bool Encodable(std::string_view name) {
  std::array<char, NS_MAXDNAME + 1> text;
  if (name.empty() || !NameText(name, text)) return false;
  uint8_t wire[NS_MAXCDNAME];
  return ::ns_name_pton(text.data(), wire, sizeof wire) >= 0;
}

Builder::Builder(const Header& header) : header_(header) {
  buf_.resize(512);
  // Appending starts behind the header, whose bytes are written in Finish.
  len_ = kHeaderLen;
  // dn_comp takes the first entry as the start of the message and measures pointer offsets from
  // it.
  dnptrs_[0] = buf_.data();
  dnptrs_[1] = nullptr;
}

void Builder::Reserve(size_t n) {
  if (len_ + n <= buf_.size()) return;
  const uint8_t* old = buf_.data();
  // At least doubling keeps repeated small appends cheap: with len_ 500 and n 255, 512 grows to
  // 1024. The buffer may move, so addresses into it must be taken after this call.
  buf_.resize(std::max(buf_.size() * 2, len_ + n));
  // The compression table points into the buffer.
  for (uint8_t*& p : dnptrs_) {
    if (p == nullptr) break;
    p = buf_.data() + (p - old);
  }
}

void Builder::Put16(uint16_t v) {
  Reserve(NS_INT16SZ);
  ::ns_put16(v, buf_.data() + len_);
  len_ += NS_INT16SZ;
}

void Builder::PutBytes(std::span<const uint8_t> b) {
  Reserve(b.size());
  std::memcpy(buf_.data() + len_, b.data(), b.size());
  len_ += b.size();
}

Status Builder::AppendName(std::string_view name) {
  // Room for the longest encoded name is made up front, so dn_comp cannot fail merely for lack of
  // space.
  Reserve(NS_MAXCDNAME);
  // The records of an answer are mostly owned by the question's name, which
  // is written in full right after the header: dn_comp would find it there
  // and write this same pointer, after encoding the name once more.
  if (!first_name_.empty() && name == first_name_) {
    // The top two bits mark a pointer and the rest is the offset: 0xC000 | 12 gives 0xC00C.
    Put16(0xC000 | kHeaderLen);
    return Ok();
  }
  std::array<char, NS_MAXDNAME + 1> text;
  // Stays negative when the text is too long to copy, so both kinds of failure share one exit, and
  // len_ has not moved yet.
  int n = -1;
  if (NameText(name, text))
    n = ::dn_comp(text.data(), buf_.data() + len_,
                  static_cast<int>(buf_.size() - len_), dnptrs_.data(),
                  dnptrs_.data() + dnptrs_.size());
  if (n < 0) return Failf("dns: name {} cannot be encoded", std::string(name));
  // The first name goes right after the header, in full (nothing precedes
  // it to point to); the root is one byte, shorter than a pointer.
  if (len_ == kHeaderLen && name != "." && !name.empty()) first_name_ = name;
  len_ += static_cast<size_t>(n);
  return Ok();
}

Status Builder::AddQuestion(const Question& q) {
  size_t mark = len_;
  if (auto s = AppendName(q.name); !s) {
    len_ = mark;
    return s;
  }
  Put16(q.type);
  Put16(q.qclass);
  ++questions_;
  return Ok();
}

// Writes everything up to the data and leaves the length as 0 for EndRecord to fill in. There is
// one saved position, so records cannot be nested.
Status Builder::BeginRecord(std::string_view name, uint16_t type,
                            uint32_t ttl) {
  TRY_STATUS(AppendName(name));
  Put16(type);
  Put16(kClassIN);
  Reserve(NS_INT32SZ);
  ::ns_put32(ttl, buf_.data() + len_);
  len_ += NS_INT32SZ;
  // Kept as an offset, not an address, because the buffer may move while the data is appended.
  rdlength_at_ = len_;
  Put16(0);
  return Ok();
}

// The length is what was written after the 2-byte field: with the field at 40 and len_ at 46, it
// is 46 - 40 - 2 = 4, an IPv4 address. The record is counted only here, so one that failed earlier
// is not.
void Builder::EndRecord() {
  ::ns_put16(static_cast<uint16_t>(len_ - rdlength_at_ - NS_INT16SZ),
             buf_.data() + rdlength_at_);
  ++answers_;
}

Status Builder::AddA(std::string_view name, uint32_t ttl,
                     const std::array<uint8_t, 4>& addr) {
  TRY_STATUS(BeginRecord(name, kTypeA, ttl));
  PutBytes(addr);
  EndRecord();
  return Ok();
}

Status Builder::AddAAAA(std::string_view name, uint32_t ttl,
                        const std::array<uint8_t, 16>& addr) {
  TRY_STATUS(BeginRecord(name, kTypeAAAA, ttl));
  PutBytes(addr);
  EndRecord();
  return Ok();
}

Status Builder::AddNameRecord(std::string_view name, uint16_t type,
                              uint32_t ttl, std::string_view target) {
  // Checked before anything is written, since a failure after BeginRecord would leave half a
  // record in the buffer.
  if (!Encodable(target))
    return Failf("dns: name {} cannot be encoded", std::string(target));
  TRY_STATUS(BeginRecord(name, type, ttl));
  TRY_STATUS(AppendName(target));
  EndRecord();
  return Ok();
}

Status Builder::AddMX(std::string_view name, uint32_t ttl, uint16_t preference,
                      std::string_view host) {
  if (!Encodable(host))
    return Failf("dns: name {} cannot be encoded", std::string(host));
  TRY_STATUS(BeginRecord(name, kTypeMX, ttl));
  // The preference is part of the data, so EndRecord counts its 2 bytes along with the host name.
  Put16(preference);
  TRY_STATUS(AppendName(host));
  EndRecord();
  return Ok();
}

Status Builder::AddTXT(std::string_view name, uint32_t ttl,
                       const std::vector<std::string>& strings) {
  // All strings are checked before the first byte is written, and the limit lets each size fit its
  // one-byte length below.
  for (const std::string& s : strings) {
    if (s.size() > 255)
      return Fail("dns: character string exceeds maximum length (255)");
  }
  TRY_STATUS(BeginRecord(name, kTypeTXT, ttl));
  for (const std::string& s : strings) {
    uint8_t n = static_cast<uint8_t>(s.size());
    PutBytes({&n, 1});
    PutBytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }
  EndRecord();
  return Ok();
}

// Must be the last call, as it gives the buffer away. The counts in the header passed to the
// constructor are ignored; those of the entries added are written, with zero for the two sections
// that cannot be filled here.
Bytes Builder::Finish() {
  const Header& h = header_;
  uint8_t* p = buf_.data();
  ::ns_put16(h.id, p);
  p[2] = static_cast<uint8_t>((h.qr ? 0x80 : 0) | (h.opcode & 0x0F) << 3 |
                              (h.aa ? 0x04 : 0) | (h.tc ? 0x02 : 0) |
                              (h.rd ? 0x01 : 0));
  p[3] = static_cast<uint8_t>((h.ra ? 0x80 : 0) | (h.z ? 0x40 : 0) |
                              (h.ad ? 0x20 : 0) | (h.cd ? 0x10 : 0) |
                              (h.rcode & 0x0F));
  ::ns_put16(questions_, p + 4);
  ::ns_put16(answers_, p + 6);
  ::ns_put16(0, p + 8);
  ::ns_put16(0, p + 10);
  // Drops the spare room beyond the last byte written.
  buf_.resize(len_);
  return std::move(buf_);
}

}  // namespace base::dns
