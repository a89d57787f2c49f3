// Bytes made once and then only read, held by reference count: one encoded
// event on its way to many clients is held once, however many clients it
// goes to, and goes when the last of them lets go. A `ByteMeter` counts what
// such bytes take together, each counted once.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace base {

// What bytes held for many users take together, and a bound on it. The
// bound is the users' to keep (a meter refuses nothing by itself).
class ByteMeter {
 public:
  explicit ByteMeter(size_t limit) : limit_(limit) {}
  ByteMeter(const ByteMeter&) = delete;
  ByteMeter& operator=(const ByteMeter&) = delete;

  size_t limit() const { return limit_; }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  bool Full() const { return used() >= limit_; }

 private:
  friend class SharedBytes;
  std::atomic<size_t> used_{0};
  const size_t limit_;
};

class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::string bytes);

  std::string_view view() const;
  size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }

  // Counts the bytes in `meter` until their last holder lets go: once,
  // however many holders ask (the first meter asked keeps them).
  void Charge(const std::shared_ptr<ByteMeter>& meter) const;
  // Whether some meter counts them already.
  bool Charged() const;

 private:
  struct Rep;
  std::shared_ptr<Rep> rep_;
};

}  // namespace base
