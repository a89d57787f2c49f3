// The 9P2000.L protocol layer of one connection: version and msize
// negotiation, the fid table, request decoding and the replies. It turns one
// framed request into one framed reply and never fails on what a peer sends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "corbith/internal/descriptors/budget.h"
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

// Connections one server serves at once unless CORBITH_9P_MAX_CONNECTIONS
// says otherwise, within the process's descriptor budget; the guest mounts
// the tree over one or two.
inline constexpr size_t kDefaultMaxConnections = 64;

// Fids one connection may hold unless CORBITH_9P_MAX_FIDS says otherwise:
// a guest kernel holds about two for each file open on the mount and one for
// each name in use, and each costs the host memory, an opened one also a
// descriptor.
inline constexpr size_t kDefaultMaxFids = 8192;

struct SessionOptions {
  // Fids held at once; a request for one more is answered EMFILE.
  size_t max_fids = kDefaultMaxFids;
  // The process's descriptor budget, whose open files every connection
  // shares; none: unbounded. An open past it is answered EMFILE.
  std::shared_ptr<descriptors::Budget> budget;
  // The connection's name in log lines.
  std::string name = "9p-conn";
};

class Session {
 public:
  Session(std::unique_ptr<MultiRootAttacher> attacher, p9ulogAdapter log,
          SessionOptions options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The largest frame the peer may send now: the negotiated msize, or the
  // cap before a version is agreed.
  uint32_t max_frame() const { return msize_ == 0 ? kMaxMsize : msize_; }

  // Answers one whole frame (size[4] type[1] tag[2] body, at least 7 bytes)
  // into `reply`, whose room is reused.
  void Handle(std::string_view frame, std::string& reply);
  std::string Handle(std::string_view frame) {
    std::string reply;
    Handle(frame, reply);
    return reply;
  }
  // Handle for a request that needs no wait on the host's storage (a read
  // of bytes held in memory), for an event loop; false, with `reply` left
  // undefined, when the frame needs Handle.
  bool HandleNow(std::string_view frame, std::string& reply);

 private:
  struct Fid;
  std::string dispatch(uint8_t type, uint16_t tag, std::string_view body);
  // Tread into `reply`; with `now`, false when it cannot be done at once.
  bool read(uint16_t tag, std::string_view body, std::string& reply, bool now);
  Fid* fidOf(uint32_t id);
  // Whether one more fid may be made; a refusal is logged once a run.
  bool roomForFid();
  // Takes a descriptor of the budget for an open; refusals are logged as
  // the budget allows. giveBack returns it (an opened fid goes, or its open
  // failed).
  bool takeOpen();
  void giveBack();
  void closeAll();

  std::unique_ptr<MultiRootAttacher> attacher_;
  p9ulogAdapter log_;
  SessionOptions options_;
  uint32_t msize_ = 0;  // 0 until a version is agreed
  std::map<uint32_t, std::unique_ptr<Fid>> fids_;
  bool refusing_fids_ = false;  // since the table was last below its limit
  size_t open_held_ = 0;        // descriptors this connection's fids hold
};

}  // namespace corbith::internal::p9server
