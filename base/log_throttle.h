// One log line per episode: a failure that a peer can repeat at will (a
// connection refused, a dial that fails, a client turned away) is logged
// once per interval, and the line after tells how many went unlogged in
// between, where a line per occurrence would turn the log over in minutes.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace base {

class LogThrottle {
 public:
  using Duration = std::chrono::steady_clock::duration;
  static constexpr Duration kEvery = std::chrono::seconds(10);

  explicit LogThrottle(Duration every = kEvery) : every_(every) {}

  // Whether this occurrence gets its line; when it does, `*unlogged` is how
  // many went unlogged since the last one (counted otherwise).
  bool Allow(size_t* unlogged);
  // Changes the interval; the count of those unlogged goes on.
  void SetEvery(Duration every);

 private:
  std::mutex mu_;
  Duration every_;
  std::optional<std::chrono::steady_clock::time_point> logged_at_;
  size_t unlogged_ = 0;
};

// The tail of a line that tells of `unlogged` occurrences not logged since
// the line before, as "; 5 more refused since the last such line" for
// `what` "refused": empty for none.
std::string UnloggedNote(size_t unlogged, std::string_view what);

}  // namespace base
