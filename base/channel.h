// A bounded multi-producer multi-consumer queue with close, in the spirit of a
// buffered Go channel. Senders block while it is full; receivers block while
// it is empty; both give up when their context ends or the channel closes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace base {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while full. Fails with kClosed after Close, or with the context's
  // error when it ends first.
  Status Send(const Context& ctx, T value) {
    // Registered before taking mu_: a context that is already done runs the
    // callback inline, and it takes mu_ itself.
    auto handle = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      not_full_.notify_all();
    });
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] {
      return closed_ || items_.size() < capacity_ || ctx.Done();
    });
    if (closed_) return Fail("send on closed channel", &kClosed);
    if (items_.size() >= capacity_) return std::unexpected(*ctx.Err());
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return {};
  }

  // Never blocks: false when full or closed.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Blocks while empty. nullopt once closed and drained, or when ctx ends.
  std::optional<T> Recv(const Context& ctx) {
    auto handle = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      not_empty_.notify_all();
    });
    std::unique_lock lock(mu_);
    not_empty_.wait(lock,
                    [&] { return closed_ || !items_.empty() || ctx.Done(); });
    return PopLocked();
  }

  std::optional<T> Recv() { return Recv(Context::Background()); }

  // Waits at most `timeout`; nullopt on time-out, close or context end.
  std::optional<T> RecvFor(const Context& ctx, Clock::duration timeout) {
    auto handle = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      not_empty_.notify_all();
    });
    std::unique_lock lock(mu_);
    not_empty_.wait_for(lock, timeout, [&] {
      return closed_ || !items_.empty() || ctx.Done();
    });
    return PopLocked();
  }

  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // Wakes every waiter; queued items can still be received.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace base
