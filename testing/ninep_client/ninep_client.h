// A small 9P2000.L client for tests: one request at a time over a stream
// socket, written from the protocol (little-endian fields, size[4] type[1]
// tag[2] framing), independent of the server's own codec.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace testing_support {

// The errno of an Rlerror reply.
struct NinePErrno : base::ErrorDetail {
  explicit NinePErrno(uint32_t e) : err(e) {}
  uint32_t err;
};
// The errno an error carries, or 0 for a transport or format fault.
uint32_t NinePErrnoOf(const base::Error& err);

class NinePClient {
 public:
  static constexpr uint32_t kNoFid = 0xffffffff;

  struct Qid {
    uint8_t type = 0;
    uint32_t version = 0;
    uint64_t path = 0;
  };
  struct Dirent {
    Qid qid;
    uint64_t offset = 0;
    uint8_t type = 0;
    std::string name;
  };
  struct Attr {
    uint64_t valid = 0;
    Qid qid;
    uint32_t mode = 0, uid = 0, gid = 0;
    uint64_t nlink = 0, rdev = 0, size = 0, blksize = 0, blocks = 0;
    uint64_t atime_sec = 0, atime_nsec = 0, mtime_sec = 0, mtime_nsec = 0;
    uint64_t ctime_sec = 0, ctime_nsec = 0;
  };
  struct StatFs {
    uint32_t type = 0, bsize = 0;
    uint64_t blocks = 0, bfree = 0, bavail = 0, files = 0, ffree = 0, fsid = 0;
    uint32_t namelen = 0;
  };

  // Connects to 127.0.0.1:port.
  static base::Result<std::unique_ptr<NinePClient>> Dial(uint16_t port);
  // Moves the socket to a descriptor at `min` or above, out of the way of a
  // low limit the test sets for the server in the same process.
  bool MoveFdAbove(int min);

  // Negotiates; returns the server's msize and version text.
  base::Result<std::pair<uint32_t, std::string>> Version(
      uint32_t msize, std::string_view version = "9P2000.L");
  base::Result<Qid> Attach(uint32_t fid, std::string_view aname,
                           uint32_t afid = kNoFid);
  base::Result<std::vector<Qid>> Walk(uint32_t fid, uint32_t newfid,
                                      const std::vector<std::string>& names);
  base::Result<Qid> Lopen(uint32_t fid, uint32_t flags);
  base::Result<Qid> Lcreate(uint32_t fid, std::string_view name, uint32_t flags,
                            uint32_t mode);
  base::Result<std::string> Read(uint32_t fid, uint64_t offset, uint32_t count);
  // A Tread for out.size() bytes whose data lands straight in `out` (no copy
  // but the socket's, for benchmarks); returns the count the server sent.
  base::Result<size_t> ReadInto(uint32_t fid, uint64_t offset,
                                std::span<char> out);
  base::Result<uint32_t> Write(uint32_t fid, uint64_t offset,
                               std::string_view data);
  base::Result<Qid> Mkdir(uint32_t dfid, std::string_view name, uint32_t mode);
  base::Status Renameat(uint32_t olddir, std::string_view oldname,
                        uint32_t newdir, std::string_view newname);
  base::Status Unlinkat(uint32_t dfid, std::string_view name, uint32_t flags);
  base::Status Link(uint32_t dfid, uint32_t fid, std::string_view name);
  base::Result<Attr> Getattr(uint32_t fid, uint64_t mask = 0x3fff);
  base::Status Setattr(uint32_t fid, uint32_t valid, uint32_t mode,
                       uint64_t size);
  base::Result<std::vector<Dirent>> Readdir(uint32_t fid, uint64_t offset,
                                            uint32_t count);
  base::Result<std::string> Readlink(uint32_t fid);
  base::Result<StatFs> Statfs(uint32_t fid);
  base::Result<uint64_t> Xattrwalk(uint32_t fid, uint32_t newfid,
                                   std::string_view name);
  base::Status Fsync(uint32_t fid);
  base::Status Clunk(uint32_t fid);

  // A request with a body of the caller's making; returns the reply's type
  // and body (an Rlerror is returned as an error).
  base::Result<std::pair<uint8_t, std::string>> Call(uint8_t type,
                                                     std::string_view body);
  // Sends bytes as they are; reads one reply frame (type, tag, body).
  base::Status SendRaw(std::string_view bytes);
  struct Frame {
    uint8_t type = 0;
    uint16_t tag = 0;
    std::string body;
  };
  base::Result<Frame> ReadFrame();

  // Little-endian field writers for hand-made bodies.
  static void PutU8(std::string& b, uint8_t v);
  static void PutU16(std::string& b, uint16_t v);
  static void PutU32(std::string& b, uint32_t v);
  static void PutU64(std::string& b, uint64_t v);
  static void PutStr(std::string& b, std::string_view s);

 private:
  explicit NinePClient(base::Fd fd) : fd_(std::move(fd)) {}
  base::Fd fd_;
  uint16_t next_tag_ = 1;
};

}  // namespace testing_support
