// Cancellation, deadlines and request-scoped values, passed first to every
// operation that may block. Copies are cheap and share state.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

namespace internal {
struct CancelState;
struct ValueNode;
}  // namespace internal

using Clock = std::chrono::steady_clock;

// Unregisters a cancellation callback when destroyed (or Reset). Once that
// returns, the callback is not running and never will: a callback that has
// started on the cancelling thread is waited for, as std::stop_callback's
// destructor does. So do not drop the handle while holding a lock the
// callback takes. On the cancelling thread itself (from inside a callback)
// nothing is waited for.
class CallbackHandle {
 public:
  CallbackHandle() = default;
  CallbackHandle(std::weak_ptr<internal::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CallbackHandle(CallbackHandle&& o) noexcept { *this = std::move(o); }
  CallbackHandle& operator=(CallbackHandle&& o) noexcept;
  CallbackHandle(const CallbackHandle&) = delete;
  CallbackHandle& operator=(const CallbackHandle&) = delete;
  ~CallbackHandle() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<internal::CancelState> state_;
  uint64_t id_ = 0;
};

class Context;
using CancelFunc = std::function<void()>;
// Cancels with a reason that Cause() reports; the first cancel wins.
using CancelCauseFunc = std::function<void(Error cause)>;

class Context {
 public:
  // The empty root: never done, no deadline, no values.
  static Context Background();

  // A child ends with its parent. Until then it is registered with the
  // parent, which keeps it no longer than its last copy: cancel it when its
  // work is done (ScopedCancel) so that it lets go of its deadline at once.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // Like WithCancel, but the cancel function takes the reason, which Cause()
  // then reports (Err() still says kCanceled).
  static std::pair<Context, CancelCauseFunc> WithCancelCause(
      const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(
      const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                    Clock::duration timeout);

  Context WithValue(std::string key, std::any value) const;
  // The value stored under `key` by this context or an ancestor, or nullptr.
  const std::any* Value(std::string_view key) const;
  template <typename T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  bool Done() const;
  // kCanceled or kDeadlineExceeded once done.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Why the context ended: the reason given to the CancelCauseFunc of this
  // context or of the ancestor whose end ended it, else the same as Err().
  // nullopt while not done.
  std::optional<Error> Cause() const;

  // Blocks until the context is done or `timeout` passes; true when done.
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;

  // Runs `fn` once when the context is done (at once, on this thread, when it
  // already is), on the thread that ends it. `fn` may run until the handle is
  // dropped, never after.
  [[nodiscard]] CallbackHandle OnDone(std::function<void()> fn) const;

 private:
  std::shared_ptr<internal::CancelState> state_;
  std::shared_ptr<const internal::ValueNode> values_;
};

// Cancels a context when it goes out of scope: the owner of a child context
// whose work ends with the scope, so no way out (an early return, an error)
// leaves the child waiting for its deadline or its parent's end.
//
//   auto [limited, cancel] = Context::WithTimeout(ctx, 2s);
//   ScopedCancel end_limited(std::move(cancel));
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ScopedCancel(ScopedCancel&& o) noexcept : cancel_(std::move(o.cancel_)) {
    o.cancel_ = nullptr;
  }
  ScopedCancel& operator=(ScopedCancel&&) = delete;
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;
  ~ScopedCancel() { Cancel(); }

  // Cancels now rather than at the end of the scope.
  void Cancel() {
    if (cancel_) std::exchange(cancel_, nullptr)();
  }

 private:
  CancelFunc cancel_;
};

// Sleeps for `d` unless the context ends first; returns the context error then.
Status SleepFor(const Context& ctx, Clock::duration d);

}  // namespace base
