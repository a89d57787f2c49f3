#include "base/dns/message.h"

namespace base::dns {
namespace {

constexpr size_t kHeaderLen = 12;
constexpr size_t kMaxNameText = 255;  // trailing dot included
constexpr int kMaxPointers = 10;

uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// Reads the name at `*off`, following compression pointers; `*off` moves
// past the name as it stands at that place.
Result<std::string> ReadName(std::span<const uint8_t> msg, size_t* off) {
  std::string name;
  size_t at = *off;
  bool jumped = false;
  int pointers = 0;
  while (true) {
    if (at >= msg.size()) return Fail("dns: insufficient data for name");
    uint8_t len = msg[at];
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= msg.size())
        return Fail("dns: insufficient data for pointer");
      if (++pointers > kMaxPointers) return Fail("dns: too many pointers");
      if (!jumped) *off = at + 2;
      jumped = true;
      at = static_cast<size_t>(len & 0x3F) << 8 | msg[at + 1];
      continue;
    }
    if ((len & 0xC0) != 0) return Fail("dns: reserved label type");
    if (len == 0) {
      if (!jumped) *off = at + 1;
      break;
    }
    if (at + 1 + len > msg.size()) return Fail("dns: label past the end");
    name.append(reinterpret_cast<const char*>(&msg[at + 1]), len);
    name += '.';
    if (name.size() > kMaxNameText) return Fail("dns: name too long");
    at += 1 + len;
  }
  if (name.empty()) name = ".";
  return name;
}

Result<Question> ReadQuestion(std::span<const uint8_t> msg, size_t* off) {
  Question q;
  TRY(q.name, ReadName(msg, off));
  if (*off + 4 > msg.size()) return Fail("dns: insufficient data for question");
  q.type = Get16(msg, *off);
  q.qclass = Get16(msg, *off + 2);
  *off += 4;
  return q;
}

Result<Record> ReadRecord(std::span<const uint8_t> msg, size_t* off) {
  Record r;
  TRY(r.name, ReadName(msg, off));
  if (*off + 10 > msg.size()) return Fail("dns: insufficient data for record");
  r.type = Get16(msg, *off);
  r.rclass = Get16(msg, *off + 2);
  r.ttl =
      static_cast<uint32_t>(Get16(msg, *off + 4)) << 16 | Get16(msg, *off + 6);
  size_t len = Get16(msg, *off + 8);
  size_t start = *off + 10;
  if (start + len > msg.size()) return Fail("dns: record data past the end");
  r.data.assign(msg.begin() + start, msg.begin() + start + len);
  size_t at = start;
  switch (r.type) {
    case kTypeMX:
      if (len < 3) return Fail("dns: short MX record");
      r.preference = Get16(msg, start);
      at += 2;
      [[fallthrough]];
    case kTypeCNAME:
    case kTypeNS:
    case kTypePTR: {
      TRY(r.target, ReadName(msg, &at));
      if (at != start + len) return Fail("dns: name data length mismatch");
      break;
    }
    case kTypeTXT:
      while (at < start + len) {
        size_t n = msg[at];
        if (at + 1 + n > start + len) return Fail("dns: bad TXT string");
        r.txt.emplace_back(reinterpret_cast<const char*>(&msg[at + 1]), n);
        at += 1 + n;
      }
      break;
    default:
      break;
  }
  *off = start + len;
  return r;
}

}  // namespace

Result<Header> ParseHeader(std::span<const uint8_t> msg) {
  if (msg.size() < kHeaderLen) return Fail("dns: insufficient data for header");
  Header h;
  h.id = Get16(msg, 0);
  uint8_t b2 = msg[2], b3 = msg[3];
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
  h.qdcount = Get16(msg, 4);
  h.ancount = Get16(msg, 6);
  h.nscount = Get16(msg, 8);
  h.arcount = Get16(msg, 10);
  return h;
}

Result<Question> ParseFirstQuestion(std::span<const uint8_t> msg) {
  TRY(Header h, ParseHeader(msg));
  if (h.qdcount == 0) return Fail("dns: no question");
  size_t off = kHeaderLen;
  return ReadQuestion(msg, &off);
}

Result<Message> Parse(std::span<const uint8_t> msg) {
  Message m;
  TRY(m.header, ParseHeader(msg));
  size_t off = kHeaderLen;
  for (int i = 0; i < m.header.qdcount; ++i) {
    TRY(Question q, ReadQuestion(msg, &off));
    m.questions.push_back(std::move(q));
  }
  for (auto [count, section] : {std::pair{m.header.ancount, &m.answers},
                                std::pair{m.header.nscount, &m.authorities},
                                std::pair{m.header.arcount, &m.additionals}}) {
    for (int i = 0; i < count; ++i) {
      TRY(Record r, ReadRecord(msg, &off));
      section->push_back(std::move(r));
    }
  }
  return m;
}

bool Encodable(std::string_view name) {
  if (name.empty()) return false;
  if (name.back() != '.') {
    if (name.size() + 1 > kMaxNameText) return false;
  } else if (name.size() > kMaxNameText) {
    return false;
  }
  if (name == ".") return true;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return false;
    start = dot + 1;
  }
  return true;
}

Builder::Builder(const Header& header) : header_(header) {
  buf_.reserve(512);
  buf_.resize(kHeaderLen);
}

void Builder::Put16(uint16_t v) {
  buf_.push_back(static_cast<uint8_t>(v >> 8));
  buf_.push_back(static_cast<uint8_t>(v));
}

Status Builder::AppendName(std::string_view name, bool compress) {
  if (!Encodable(name))
    return Failf("dns: name {} cannot be encoded", std::string(name));
  std::string text(name);
  if (text.back() != '.') text += '.';
  if (text == ".") {
    buf_.push_back(0);
    return Ok();
  }
  size_t start = 0;
  while (start < text.size()) {
    std::string suffix = text.substr(start);
    if (compress) {
      if (auto it = offsets_.find(suffix); it != offsets_.end()) {
        Put16(static_cast<uint16_t>(0xC000 | it->second));
        return Ok();
      }
      if (buf_.size() < 0x3FFF)
        offsets_.emplace(suffix, static_cast<uint16_t>(buf_.size()));
    }
    size_t dot = text.find('.', start);
    buf_.push_back(static_cast<uint8_t>(dot - start));
    buf_.insert(buf_.end(), text.begin() + start, text.begin() + dot);
    start = dot + 1;
  }
  buf_.push_back(0);
  return Ok();
}

Status Builder::AddQuestion(const Question& q) {
  size_t mark = buf_.size();
  if (auto s = AppendName(q.name); !s) {
    buf_.resize(mark);
    return s;
  }
  Put16(q.type);
  Put16(q.qclass);
  ++questions_;
  return Ok();
}

Status Builder::BeginRecord(std::string_view name, uint16_t type,
                            uint32_t ttl) {
  TRY_STATUS(AppendName(name));
  Put16(type);
  Put16(kClassIN);
  Put16(static_cast<uint16_t>(ttl >> 16));
  Put16(static_cast<uint16_t>(ttl));
  rdlength_at_ = buf_.size();
  Put16(0);
  return Ok();
}

void Builder::EndRecord() {
  size_t len = buf_.size() - rdlength_at_ - 2;
  buf_[rdlength_at_] = static_cast<uint8_t>(len >> 8);
  buf_[rdlength_at_ + 1] = static_cast<uint8_t>(len);
  ++answers_;
}

Status Builder::AddA(std::string_view name, uint32_t ttl,
                     const std::array<uint8_t, 4>& addr) {
  TRY_STATUS(BeginRecord(name, kTypeA, ttl));
  buf_.insert(buf_.end(), addr.begin(), addr.end());
  EndRecord();
  return Ok();
}

Status Builder::AddAAAA(std::string_view name, uint32_t ttl,
                        const std::array<uint8_t, 16>& addr) {
  TRY_STATUS(BeginRecord(name, kTypeAAAA, ttl));
  buf_.insert(buf_.end(), addr.begin(), addr.end());
  EndRecord();
  return Ok();
}

Status Builder::AddNameRecord(std::string_view name, uint16_t type,
                              uint32_t ttl, std::string_view target) {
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
  Put16(preference);
  TRY_STATUS(AppendName(host));
  EndRecord();
  return Ok();
}

Status Builder::AddTXT(std::string_view name, uint32_t ttl,
                       const std::vector<std::string>& strings) {
  for (const std::string& s : strings) {
    if (s.size() > 255)
      return Fail("dns: character string exceeds maximum length (255)");
  }
  TRY_STATUS(BeginRecord(name, kTypeTXT, ttl));
  for (const std::string& s : strings) {
    buf_.push_back(static_cast<uint8_t>(s.size()));
    buf_.insert(buf_.end(), s.begin(), s.end());
  }
  EndRecord();
  return Ok();
}

Bytes Builder::Finish() {
  const Header& h = header_;
  buf_[0] = static_cast<uint8_t>(h.id >> 8);
  buf_[1] = static_cast<uint8_t>(h.id);
  buf_[2] = static_cast<uint8_t>((h.qr ? 0x80 : 0) | (h.opcode & 0x0F) << 3 |
                                 (h.aa ? 0x04 : 0) | (h.tc ? 0x02 : 0) |
                                 (h.rd ? 0x01 : 0));
  buf_[3] = static_cast<uint8_t>((h.ra ? 0x80 : 0) | (h.z ? 0x40 : 0) |
                                 (h.ad ? 0x20 : 0) | (h.cd ? 0x10 : 0) |
                                 (h.rcode & 0x0F));
  uint16_t counts[4] = {questions_, answers_, 0, 0};
  for (int i = 0; i < 4; ++i) {
    buf_[4 + 2 * i] = static_cast<uint8_t>(counts[i] >> 8);
    buf_[5 + 2 * i] = static_cast<uint8_t>(counts[i]);
  }
  return std::move(buf_);
}

}  // namespace base::dns
