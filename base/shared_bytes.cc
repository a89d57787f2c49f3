#include "base/shared_bytes.h"

namespace base {

struct SharedBytes::Rep {
  explicit Rep(std::string b) : bytes(std::move(b)) {}
  ~Rep() {
    if (meter) meter->used_.fetch_sub(bytes.size(), std::memory_order_relaxed);
  }
  const std::string bytes;
  std::atomic<bool> charged{false};
  // Written once, by whoever set `charged`; read by the destructor only.
  std::shared_ptr<ByteMeter> meter;
};

SharedBytes::SharedBytes(std::string bytes)
    : rep_(std::make_shared<Rep>(std::move(bytes))) {}

std::string_view SharedBytes::view() const {
  return rep_ ? std::string_view(rep_->bytes) : std::string_view();
}

void SharedBytes::Charge(const std::shared_ptr<ByteMeter>& meter) const {
  if (!rep_ || !meter || rep_->charged.exchange(true)) return;
  rep_->meter = meter;
  meter->used_.fetch_add(rep_->bytes.size(), std::memory_order_relaxed);
}

bool SharedBytes::Charged() const {
  return rep_ && rep_->charged.load(std::memory_order_relaxed);
}

}  // namespace base
