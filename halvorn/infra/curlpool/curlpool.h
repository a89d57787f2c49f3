// Pieces shared by the libcurl clients that drive one transfer at a time on
// the caller's thread: reusable handle slots, a waker for cancellation and
// the texts of transport errors.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn::infra::curlpool {

// One transfer slot: a multi handle (which owns the connection cache, so a
// reused slot reuses its connections) and the easy handle run in it.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot();
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool ok() const { return multi && easy; }
};

// Idle slots kept for reuse, at most `max_idle` of them. Making a pool
// initialises libcurl once for the process.
class SlotPool {
 public:
  explicit SlotPool(size_t max_idle);
  std::unique_ptr<Slot> Acquire();
  // Resets the easy handle's options and keeps the slot when there is room.
  void Release(std::unique_ptr<Slot> slot);

 private:
  const size_t max_idle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;
};

// Lets a context callback wake the transfer loop without ever touching a
// multi handle that has gone back to the pool.
class Waker {
 public:
  explicit Waker(CURLM* multi) : multi_(multi) {}
  void Wake();
  void Disarm();

 private:
  std::mutex mu_;
  CURLM* multi_;
};

// A header line without its line ending.
std::string_view StripEol(std::string_view s);

// "Get", "Post", ...: how a method is named in transport error texts.
std::string MethodWord(std::string_view method);

}  // namespace halvorn::infra::curlpool
