// Asserts, in debug builds, that an object is used from one thread only: for
// state that is serialised by running on one event loop rather than by locks.
//
//   class Relay {
//     void Touch() { DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_); ... }
//     base::SequenceChecker sequence_;
//   };
//
// The checker binds to the first thread that checks it; Detach lets the next
// check bind anew (an object handed over to its loop's thread). In release
// builds the macro compiles to nothing.
#pragma once

#include <atomic>
#include <cassert>
#include <thread>

namespace base {

class SequenceChecker {
 public:
  // True on the bound thread; binds to the calling thread when unbound.
  bool CalledOnValidSequence() const {
    std::thread::id self = std::this_thread::get_id();
    std::thread::id none{};
    if (owner_.compare_exchange_strong(none, self)) return true;
    return none == self;
  }
  void Detach() { owner_.store(std::thread::id{}); }

 private:
  mutable std::atomic<std::thread::id> owner_{};
};

}  // namespace base

#ifdef NDEBUG
#define DCHECK_CALLED_ON_VALID_SEQUENCE(checker) ((void)0)
#else
#define DCHECK_CALLED_ON_VALID_SEQUENCE(checker) \
  assert((checker).CalledOnValidSequence() && "called off its sequence")
#endif
