/*
 * A blocking 9P2000.L client that tests run against a server on loopback. Each operation packs its
 * arguments little-endian into a body, and Call frames it, sends it, waits for the one reply and
 * checks its tag and type; the operation then unpacks the reply with Reader. ReadInto does its own
 * framing so that file data lands straight in the caller's buffer. The operations share the socket
 * and the tag counter and expect the next frame to be their own reply, so calls must not overlap.
 * Fids are chosen by the caller and not tracked here.
 */
#include "testing/ninep_client/ninep_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/context.h"
#include "base/net/socket.h"

namespace testing_support {
namespace {

// This reply type can answer any request; its body is a 4-byte errno.
constexpr uint8_t kRlerror = 7;

// Reads fields; a read past the end marks the reader bad.
struct Reader {
  // Not owned: the buffer must outlive the reader.
  std::string_view b;
  // Stays at or below b.size(), so the subtraction in the bounds checks cannot wrap.
  size_t pos = 0;
  // Once false it stays false, and later reads give zeros or empty strings. Callers can therefore
  // decode a whole reply and check once at the end.
  bool ok = true;
  uint64_t Int(size_t n) {
    if (!ok || b.size() - pos < n) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    // The lowest byte comes first: 17 00 00 00 (hex) gives 23. The cast to unsigned char keeps
    // bytes of 0x80 and above from being sign-extended over the higher bits.
    for (size_t i = 0; i < n; ++i) {
      v |= static_cast<uint64_t>(static_cast<unsigned char>(b[pos + i]))
           << (8 * i);
    }
    pos += n;
    return v;
  }
  uint8_t U8() { return static_cast<uint8_t>(Int(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Int(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Int(4)); }
  uint64_t U64() { return Int(8); }
  std::string Bytes(size_t n) {
    // Comparing with what is left, not pos + n with the size, keeps a huge n from the wire from
    // overflowing.
    if (!ok || b.size() - pos < n) {
      ok = false;
      return {};
    }
    std::string s(b.substr(pos, n));
    pos += n;
    return s;
  }
  // A failed length read gives 0 and clears ok, so Bytes then returns an empty string too.
  std::string Str() { return Bytes(U16()); }
  // Takes 13 bytes: 1 for the type, 4 for the version, 8 for the path.
  NinePClient::Qid ReadQid() {
    NinePClient::Qid q;
    q.type = U8();
    q.version = U32();
    q.path = U64();
    return q;
  }
};

// Being a std::unexpected, it can be returned from operations with different result types.
std::unexpected<base::Error> short_reply() {
  return base::Fail("9P: short reply");
}

// Reads exactly `n` bytes; false on end of stream or an error.
bool readFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    // MSG_WAITALL can still return early, for example on a signal, so the loop asks for the
    // remainder. With n of 0 the socket is not touched and the result is true.
    ssize_t r = ::recv(fd, buf + got, n - got, MSG_WAITALL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

// Gives 0 for errors without a server errno, such as a lost connection or a malformed reply.
uint32_t NinePErrnoOf(const base::Error& err) {
  const auto* d = err.As<NinePErrno>();
  return d == nullptr ? 0 : d->err;
}

void NinePClient::PutU8(std::string& b, uint8_t v) {
  b.push_back(static_cast<char>(v));
}
// Low byte first, as Reader::Int expects: 0x1234 is sent as 34 12. The wider variants follow the
// same pattern.
void NinePClient::PutU16(std::string& b, uint16_t v) {
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}
void NinePClient::PutU32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}
void NinePClient::PutU64(std::string& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}
// The prefix is a 2-byte count of bytes, and no terminator follows.
void NinePClient::PutStr(std::string& b, std::string_view s) {
  PutU16(b, static_cast<uint16_t>(s.size()));
  b.append(s);
}

// Only connects, waiting up to 5 seconds; the caller still has to send Version and Attach before
// using files.
base::Result<std::unique_ptr<NinePClient>> NinePClient::Dial(uint16_t port) {
  TRY(base::Fd fd, base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                                      port, std::chrono::seconds(5)));
  return std::unique_ptr<NinePClient>(new NinePClient(std::move(fd)));
}

bool NinePClient::MoveFdAbove(int min) {
  // Picks the lowest free descriptor that is at least `min`, so `min` itself is possible. The
  // duplicate refers to the same socket, so the session carries on; on failure the old descriptor
  // stays in use.
  int moved = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, min);
  if (moved < 0) return false;
  fd_.Reset(moved);
  return true;
}

// Adds no framing and checks nothing, so a test can also send bytes that are not a valid message.
base::Status NinePClient::SendRaw(std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the test binary.
    ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent,
                       MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail("9P: send failed");
    sent += static_cast<size_t>(n);
  }
  return base::Ok();
}

base::Result<NinePClient::Frame> NinePClient::ReadFrame() {
  // The header is size (4 bytes), type (1) and tag (2).
  char head[7];
  // readFull does not tell a receive error from an end of stream, so both are reported as kEof.
  if (!readFull(fd_.get(), head, sizeof(head))) {
    return base::Fail("9P: connection closed", &base::kEof);
  }
  Reader r{std::string_view(head, sizeof(head))};
  uint32_t size = r.U32();
  Frame f;
  f.type = r.U8();
  f.tag = r.U16();
  // The size counts the header too, so it is at least 7; a smaller one would wrap in the
  // subtraction below. The 64 MiB cap bounds the allocation a bad size could cause.
  if (size < 7 || size > (64u << 20)) return base::Fail("9P: bad reply size");
  f.body.resize(size - 7);
  if (!readFull(fd_.get(), f.body.data(), f.body.size())) {
    return base::Fail("9P: connection closed", &base::kEof);
  }
  return f;
}

base::Result<std::pair<uint8_t, std::string>> NinePClient::Call(
    uint8_t type, std::string_view body) {
  // Version (type 100) uses the reserved tag 0xffff. Ordinary requests never get it: after 0xfffe
  // is handed out the counter reaches 0xffff and is set back to 1.
  uint16_t tag = type == 100 ? 0xffff : next_tag_++;
  if (next_tag_ == 0xffff) next_tag_ = 1;
  std::string msg;
  // The size includes the header: Clunk's 4-byte body makes a message of 11.
  PutU32(msg, static_cast<uint32_t>(7 + body.size()));
  PutU8(msg, type);
  PutU16(msg, tag);
  msg.append(body);
  TRY_STATUS(SendRaw(msg));
  TRY(Frame f, ReadFrame());
  if (f.tag != tag) return base::Failf("9P: reply tag {} for {}", f.tag, tag);
  // Must come before the type check, which would otherwise report an error reply as an unexpected
  // type and lose the errno.
  if (f.type == kRlerror) {
    Reader r{f.body};
    uint32_t e = r.U32();
    return base::Fail(base::Error(fmt::format("9P: errno {}", e), nullptr,
                                  std::make_shared<NinePErrno>(e)));
  }
  // A reply's type is its request's plus one, for example 101 for Version's 100.
  if (f.type != type + 1) {
    return base::Failf("9P: reply type {} for {}", f.type, type);
  }
  return std::make_pair(f.type, std::move(f.body));
}

// Returns the server's msize and version as received, without storing or enforcing them; keeping
// later messages within that msize is up to the caller.
base::Result<std::pair<uint32_t, std::string>> NinePClient::Version(
    uint32_t msize, std::string_view version) {
  std::string b;
  PutU32(b, msize);
  PutStr(b, version);
  TRY(auto reply, Call(100, b));
  Reader r{reply.second};
  uint32_t m = r.U32();
  std::string v = r.Str();
  if (!r.ok) return short_reply();
  return std::make_pair(m, v);
}

base::Result<NinePClient::Qid> NinePClient::Attach(uint32_t fid,
                                                   std::string_view aname,
                                                   uint32_t afid) {
  std::string b;
  PutU32(b, fid);
  // On the wire afid comes second, though it is the last parameter here.
  PutU32(b, afid);
  PutStr(b, "root");
  PutStr(b, aname);
  // The numeric user id, 0, to go with the name "root".
  PutU32(b, 0);
  TRY(auto reply, Call(104, b));
  Reader r{reply.second};
  Qid q = r.ReadQid();
  if (!r.ok) return short_reply();
  return q;
}

// A reply with fewer qids than names is still a success here: the walk stopped early and newfid
// was not set up, so callers should compare the counts. Empty `names` makes newfid a copy of fid
// and returns no qids.
base::Result<std::vector<NinePClient::Qid>> NinePClient::Walk(
    uint32_t fid, uint32_t newfid, const std::vector<std::string>& names) {
  std::string b;
  PutU32(b, fid);
  PutU32(b, newfid);
  PutU16(b, static_cast<uint16_t>(names.size()));
  for (const auto& n : names) PutStr(b, n);
  TRY(auto reply, Call(110, b));
  Reader r{reply.second};
  uint16_t n = r.U16();
  std::vector<Qid> qids;
  // If the body ends early, the remaining rounds only add zero qids, and the check below discards
  // them all.
  for (uint16_t i = 0; i < n; ++i) qids.push_back(r.ReadQid());
  if (!r.ok) return short_reply();
  return qids;
}

base::Result<NinePClient::Qid> NinePClient::Lopen(uint32_t fid,
                                                  uint32_t flags) {
  std::string b;
  PutU32(b, fid);
  PutU32(b, flags);
  TRY(auto reply, Call(12, b));
  Reader r{reply.second};
  // The 4-byte field after the qid is read only so that a reply lacking it counts as short.
  Qid q = r.ReadQid();
  (void)r.U32();
  if (!r.ok) return short_reply();
  return q;
}

// `fid` goes in as the parent directory; after success it stands for the new, opened file.
base::Result<NinePClient::Qid> NinePClient::Lcreate(uint32_t fid,
                                                    std::string_view name,
                                                    uint32_t flags,
                                                    uint32_t mode) {
  std::string b;
  PutU32(b, fid);
  PutStr(b, name);
  PutU32(b, flags);
  PutU32(b, mode);
  // The group id of the new file.
  PutU32(b, 0);
  TRY(auto reply, Call(14, b));
  Reader r{reply.second};
  Qid q = r.ReadQid();
  if (!r.ok) return short_reply();
  return q;
}

// May return less than `count`; an empty string means end of file.
base::Result<std::string> NinePClient::Read(uint32_t fid, uint64_t offset,
                                            uint32_t count) {
  std::string b;
  PutU32(b, fid);
  PutU64(b, offset);
  PutU32(b, count);
  TRY(auto reply, Call(116, b));
  Reader r{reply.second};
  std::string data = r.Bytes(r.U32());
  if (!r.ok) return short_reply();
  return data;
}

// Like Read, but without the intermediate strings. After an error other than a server errno, part
// of the reply may still be unread, so the connection should not be used further.
base::Result<size_t> NinePClient::ReadInto(uint32_t fid, uint64_t offset,
                                           std::span<char> out) {
  uint16_t tag = next_tag_++;
  if (next_tag_ == 0xffff) next_tag_ = 1;
  std::string msg;
  // 7 for the header plus fid (4), offset (8) and count (4).
  PutU32(msg, 23);
  PutU8(msg, 116);
  PutU16(msg, tag);
  PutU32(msg, fid);
  PutU64(msg, offset);
  PutU32(msg, static_cast<uint32_t>(out.size()));
  TRY_STATUS(SendRaw(msg));
  // Room for the header and the 4-byte data count of a good reply. Only the header is read first,
  // since the type decides what the next bytes mean.
  char head[11];
  if (!readFull(fd_.get(), head, 7)) {
    return base::Fail("9P: connection closed", &base::kEof);
  }
  Reader r{std::string_view(head, 7)};
  uint32_t size = r.U32();
  uint8_t type = r.U8();
  if (r.U16() != tag) return base::Fail("9P: reply tag mismatch");
  if (type == kRlerror) {
    char e[4];
    if (size != 11 || !readFull(fd_.get(), e, 4)) return short_reply();
    uint32_t err = Reader{std::string_view(e, 4)}.U32();
    return base::Fail(base::Error(fmt::format("9P: errno {}", err), nullptr,
                                  std::make_shared<NinePErrno>(err)));
  }
  // The size is tested before the read, so the client does not wait for count bytes that the reply
  // never announced.
  if (type != 117 || size < 11 || !readFull(fd_.get(), head + 7, 4)) {
    return short_reply();
  }
  uint32_t count = Reader{std::string_view(head + 7, 4)}.U32();
  // The first test keeps the data inside `out`; the second requires the count to agree with the
  // frame. The sum is 64-bit because 11 + 4294967285 would wrap to 0 in 32 bits.
  if (count > out.size() || size != 11 + uint64_t(count)) {
    return base::Fail("9P: bad Rread size");
  }
  if (!readFull(fd_.get(), out.data(), count)) {
    return base::Fail("9P: connection closed", &base::kEof);
  }
  return size_t(count);
}

// Returns how many bytes the server took, which may be fewer than given; the rest is not resent.
base::Result<uint32_t> NinePClient::Write(uint32_t fid, uint64_t offset,
                                          std::string_view data) {
  std::string b;
  PutU32(b, fid);
  PutU64(b, offset);
  PutU32(b, static_cast<uint32_t>(data.size()));
  b.append(data);
  TRY(auto reply, Call(118, b));
  Reader r{reply.second};
  uint32_t n = r.U32();
  if (!r.ok) return short_reply();
  return n;
}

base::Result<NinePClient::Qid> NinePClient::Mkdir(uint32_t dfid,
                                                  std::string_view name,
                                                  uint32_t mode) {
  std::string b;
  PutU32(b, dfid);
  PutStr(b, name);
  PutU32(b, mode);
  // The group id, fixed at 0 as in Lcreate.
  PutU32(b, 0);
  TRY(auto reply, Call(72, b));
  Reader r{reply.second};
  Qid q = r.ReadQid();
  if (!r.ok) return short_reply();
  return q;
}

base::Status NinePClient::Renameat(uint32_t olddir, std::string_view oldname,
                                   uint32_t newdir, std::string_view newname) {
  std::string b;
  PutU32(b, olddir);
  PutStr(b, oldname);
  PutU32(b, newdir);
  PutStr(b, newname);
  // Success carries no data, so only the outcome of Call matters.
  TRY(auto reply, Call(74, b));
  return base::Ok();
}

base::Status NinePClient::Unlinkat(uint32_t dfid, std::string_view name,
                                   uint32_t flags) {
  std::string b;
  PutU32(b, dfid);
  PutStr(b, name);
  PutU32(b, flags);
  TRY(auto reply, Call(76, b));
  return base::Ok();
}

// `dfid` is the directory that gets the new name, `fid` the existing file.
base::Status NinePClient::Link(uint32_t dfid, uint32_t fid,
                               std::string_view name) {
  std::string b;
  PutU32(b, dfid);
  PutU32(b, fid);
  PutStr(b, name);
  TRY(auto reply, Call(70, b));
  return base::Ok();
}

// `valid` in the result tells which attributes the server filled in; check it before relying on a
// field.
base::Result<NinePClient::Attr> NinePClient::Getattr(uint32_t fid,
                                                     uint64_t mask) {
  std::string b;
  PutU32(b, fid);
  PutU64(b, mask);
  TRY(auto reply, Call(24, b));
  Reader r{reply.second};
  Attr a;
  a.valid = r.U64();
  a.qid = r.ReadQid();
  a.mode = r.U32();
  a.uid = r.U32();
  a.gid = r.U32();
  a.nlink = r.U64();
  a.rdev = r.U64();
  a.size = r.U64();
  a.blksize = r.U64();
  a.blocks = r.U64();
  a.atime_sec = r.U64();
  a.atime_nsec = r.U64();
  a.mtime_sec = r.U64();
  a.mtime_nsec = r.U64();
  a.ctime_sec = r.U64();
  a.ctime_nsec = r.U64();
  for (int i = 0; i < 4; ++i) (void)r.U64();  // btime, gen, data version
  // The body has a fixed length of 153 bytes, so leftover bytes are refused as well as missing
  // ones: either would mean the fields are out of step.
  if (!r.ok || r.pos != r.b.size()) return short_reply();
  return a;
}

// Only mode and size can be given. Owner, group and times are sent as 0, so a `valid` bit
// selecting the owner or group would set it to 0.
base::Status NinePClient::Setattr(uint32_t fid, uint32_t valid, uint32_t mode,
                                  uint64_t size) {
  std::string b;
  PutU32(b, fid);
  PutU32(b, valid);
  PutU32(b, mode);
  PutU32(b, 0);
  PutU32(b, 0);
  PutU64(b, size);
  for (int i = 0; i < 4; ++i) PutU64(b, 0);
  TRY(auto reply, Call(26, b));
  return base::Ok();
}

// Returns one batch. Pass the last entry's offset to get the next batch; an empty result marks the
// end.
base::Result<std::vector<NinePClient::Dirent>> NinePClient::Readdir(
    uint32_t fid, uint64_t offset, uint32_t count) {
  std::string b;
  PutU32(b, fid);
  PutU64(b, offset);
  PutU32(b, count);
  TRY(auto reply, Call(40, b));
  Reader r{reply.second};
  uint32_t n = r.U32();
  std::string data = r.Bytes(n);
  if (!r.ok) return short_reply();
  Reader e{data};
  std::vector<Dirent> out;
  // An entry takes 24 bytes plus its name, so "a" takes 25. The loop ends cleanly only on an entry
  // boundary; a cut-off entry clears e.ok and fails the whole call.
  while (e.ok && e.pos < data.size()) {
    Dirent d;
    d.qid = e.ReadQid();
    d.offset = e.U64();
    d.type = e.U8();
    d.name = e.Str();
    if (e.ok) out.push_back(std::move(d));
  }
  if (!e.ok) return short_reply();
  return out;
}

base::Result<std::string> NinePClient::Readlink(uint32_t fid) {
  std::string b;
  PutU32(b, fid);
  TRY(auto reply, Call(22, b));
  Reader r{reply.second};
  std::string t = r.Str();
  if (!r.ok) return short_reply();
  return t;
}

// The fields are packed without padding, so the reads must keep the wire order.
base::Result<NinePClient::StatFs> NinePClient::Statfs(uint32_t fid) {
  std::string b;
  PutU32(b, fid);
  TRY(auto reply, Call(8, b));
  Reader r{reply.second};
  StatFs s;
  s.type = r.U32();
  s.bsize = r.U32();
  s.blocks = r.U64();
  s.bfree = r.U64();
  s.bavail = r.U64();
  s.files = r.U64();
  s.ffree = r.U64();
  s.fsid = r.U64();
  s.namelen = r.U32();
  if (!r.ok) return short_reply();
  return s;
}

// Binds newfid to the attribute and returns its size; the value is then fetched with Read on
// newfid, which needs its own Clunk. An empty name stands for the list of attribute names.
base::Result<uint64_t> NinePClient::Xattrwalk(uint32_t fid, uint32_t newfid,
                                              std::string_view name) {
  std::string b;
  PutU32(b, fid);
  PutU32(b, newfid);
  PutStr(b, name);
  TRY(auto reply, Call(30, b));
  Reader r{reply.second};
  uint64_t size = r.U64();
  if (!r.ok) return short_reply();
  return size;
}

base::Status NinePClient::Fsync(uint32_t fid) {
  std::string b;
  PutU32(b, fid);
  // The datasync flag: 0 asks for metadata to be flushed too.
  PutU32(b, 0);
  TRY(auto reply, Call(50, b));
  return base::Ok();
}

// Ends the server's use of the fid, after which the caller may reuse its number.
base::Status NinePClient::Clunk(uint32_t fid) {
  std::string b;
  PutU32(b, fid);
  TRY(auto reply, Call(120, b));
  return base::Ok();
}

}  // namespace testing_support
