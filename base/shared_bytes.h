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
  // Whether `more` bytes fit under the bound beside what is counted.
  bool Fits(size_t more) const { return used() + more <= limit_; }

  // For bytes that are not (yet) SharedBytes, such as a message being
  // gathered: counted from Add until the matching Sub.
  void Add(size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void Sub(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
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

  // Counts the bytes in `meter` while some holder holds them: from the
  // first Hold (the first meter given keeps them) until every Hold has had
  // its Release, so a holder that lets go (a client's queue that drops
  // them) takes them out of the count at once, before the last copy goes.
  void Hold(const std::shared_ptr<ByteMeter>& meter) const;
  void Release() const;
  // Holds that have had no Release (Charge counts as one for good).
  size_t Holders() const;
  // Counts the bytes in `meter` until their last copy goes: once, however
  // many ask.
  void Charge(const std::shared_ptr<ByteMeter>& meter) const;
  // Whether some meter counts them now.
  bool Charged() const { return Holders() > 0; }

 private:
  struct Rep;
  std::shared_ptr<Rep> rep_;
};

}  // namespace base
