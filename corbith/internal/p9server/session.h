// The 9P2000.L protocol layer of one connection: version and msize
// negotiation, the fid table, request decoding and the replies. It turns one
// framed request into one framed reply and never fails on what a peer sends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// Connections one server serves at once unless CORBITH_9P_MAX_CONNECTIONS
// says otherwise; the guest mounts the tree over one or two.
inline constexpr size_t kDefaultMaxConnections = 64;

// Fids one connection may hold unless CORBITH_9P_MAX_FIDS says otherwise:
// a guest kernel holds about two for each file open on the mount and one for
// each name in use, and each costs the host memory, an opened one also a
// descriptor.
inline constexpr size_t kDefaultMaxFids = 8192;

// The descriptors the 9P servers of the process keep open for their guests:
// opened fids, and the connections' own sockets. Both are bounded from the
// process's RLIMIT_NOFILE, for all the VMs' servers together, so that no mix
// of files and connections takes what the other services (the DNS proxies,
// the host relay, the control pipe, walks' passing descriptors) need.
class OpenFiles {
 public:
  struct Bounds {
    size_t limit;           // RLIMIT_NOFILE they are made from
    size_t connections;     // connections' sockets, in all
    size_t files;           // opened fids, in all
    size_t per_connection;  // opened fids of one connection
  };
  // From a soft limit: a quarter of it (at least 64) stays for everything
  // else; of the rest, a third (at most kDefaultMaxConnections) for
  // connections and the remainder for files, of which one connection may
  // hold half.
  static Bounds BoundsFor(size_t limit);

  // The process's one budget; its bounds follow the soft limit as it is at
  // each request.
  static std::shared_ptr<OpenFiles> ForProcess();
  // A budget of fixed bounds.
  explicit OpenFiles(Bounds bounds) : fixed_(bounds) {}

  // Takes a file for a connection that holds `conn_held`; false when that
  // would pass either bound.
  bool Take(size_t conn_held);
  void Give() { files_.fetch_sub(1); }
  // Takes a connection's socket; false when all are taken.
  bool TakeConnection();
  void GiveConnection() { connections_.fetch_sub(1); }

  Bounds bounds() const;
  size_t held() const { return files_.load(); }
  size_t connections() const { return connections_.load(); }

  // Refusals are logged at most once per `every` for the whole process (a
  // guest that gives back one file and asks for two would otherwise write a
  // line per round): whether this refusal gets its line, and how many went
  // unlogged since the last one.
  bool LogRefusal(size_t* unlogged);
  // Changes the interval; the count of unlogged refusals goes on.
  void SetLogEvery(std::chrono::steady_clock::duration every);

 private:
  OpenFiles() = default;

  std::optional<Bounds> fixed_;
  std::atomic<size_t> files_{0};
  std::atomic<size_t> connections_{0};
  std::mutex log_mu_;
  std::chrono::steady_clock::duration log_every_ = std::chrono::seconds(10);
  std::optional<std::chrono::steady_clock::time_point> logged_at_;
  size_t unlogged_ = 0;
};

// The tail of a refusal's log line that tells of those not logged since the
// line before: empty for none.
std::string UnloggedNote(size_t unlogged);

struct SessionOptions {
  // Fids held at once; a request for one more is answered EMFILE.
  size_t max_fids = kDefaultMaxFids;
  // The budget of open files, shared by every connection of the process;
  // none: unbounded. An open past it is answered EMFILE.
  std::shared_ptr<OpenFiles> open_files;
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
