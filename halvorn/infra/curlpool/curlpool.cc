/*
 * Lends out pairs of libcurl handles and lets another thread interrupt a transfer. A user acquires
 * a slot, runs its transfer, disarms the waker and only then releases the slot.
 */
#include "halvorn/infra/curlpool/curlpool.h"

#include "base/strings.h"

namespace halvorn::infra::curlpool {

Slot::Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}

Slot::~Slot() {
  if (easy) curl_easy_cleanup(easy);
  if (multi) curl_multi_cleanup(multi);
}

SlotPool::SlotPool(size_t max_idle) : max_idle_(max_idle) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::unique_ptr<Slot> SlotPool::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
  }
  return std::make_unique<Slot>();
}

void SlotPool::Release(std::unique_ptr<Slot> slot) {
  if (!slot || !slot->ok()) return;
  // Clears the options but keeps live connections.
  curl_easy_reset(slot->easy);
  std::lock_guard lock(mu_);
  // When the pool is full, the slot is destroyed on return.
  if (idle_.size() < max_idle_) idle_.push_back(std::move(slot));
}

void Waker::Wake() {
  std::lock_guard lock(mu_);
  // Waking under the lock means Disarm cannot return while a wakeup is still using the handle.
  if (multi_) curl_multi_wakeup(multi_);
}

void Waker::Disarm() {
  std::lock_guard lock(mu_);
  multi_ = nullptr;
}

std::string_view StripEol(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string MethodWord(std::string_view method) {
  std::string out = base::ToLower(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') {
    // ASCII capitals lie 32 below: "POST" becomes "post", then "Post".
    out[0] = static_cast<char>(out[0] - 32);
  }
  return out;
}

}  // namespace halvorn::infra::curlpool
