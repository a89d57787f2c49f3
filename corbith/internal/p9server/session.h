// The 9P2000.L protocol layer of one connection: version and msize
// negotiation, the fid table, request decoding and the replies. It turns one
// framed request into one framed reply and never fails on what a peer sends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "corbith/internal/logger/logger.h"
#include "corbith/internal/p9server/tree.h"

namespace corbith::internal::p9server {

// The protocol layer's log sink: a message that mentions a panic is an
// error, everything else debug.
class p9ulogAdapter {
 public:
  explicit p9ulogAdapter(logger::Logger l) : l(std::move(l)) {}
  void Printf(std::string_view message) const;
  logger::Logger l;
};

class Session {
 public:
  Session(std::unique_ptr<MultiRootAttacher> attacher, p9ulogAdapter log);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The largest frame the peer may send now: the negotiated msize, or the
  // cap before a version is agreed.
  uint32_t max_frame() const { return msize_ == 0 ? kMaxMsize : msize_; }

  // Answers one whole frame (size[4] type[1] tag[2] body, at least 7 bytes).
  std::string Handle(std::string_view frame);

 private:
  struct Fid;
  std::string dispatch(uint8_t type, uint16_t tag, std::string_view body);
  void closeAll();

  std::unique_ptr<MultiRootAttacher> attacher_;
  p9ulogAdapter log_;
  uint32_t msize_ = 0;  // 0 until a version is agreed
  std::map<uint32_t, std::unique_ptr<Fid>> fids_;
};

}  // namespace corbith::internal::p9server
