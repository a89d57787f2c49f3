/*
 * Keeps the bytes in one shared Rep whose mutex guards a holder count; the meter changes only when
 * that count leaves or returns to zero, or when the Rep dies still held.
 */
#include "base/shared_bytes.h"

#include <mutex>

namespace base {

struct SharedBytes::Rep {
  explicit Rep(std::string b) : bytes(std::move(b)) {}
  ~Rep() {
    if (holders > 0 && meter) meter->Sub(bytes.size());
  }
  const std::string bytes;
  std::mutex mu;
  size_t holders = 0;  // mu
  // Set by the first Hold; counts the bytes while `holders` > 0.
  std::shared_ptr<ByteMeter> meter;  // mu
};

SharedBytes::SharedBytes(std::string bytes)
    : rep_(std::make_shared<Rep>(std::move(bytes))) {}

std::string_view SharedBytes::view() const {
  return rep_ ? std::string_view(rep_->bytes) : std::string_view();
}

void SharedBytes::Hold(const std::shared_ptr<ByteMeter>& meter) const {
  if (!rep_ || !meter) return;
  std::lock_guard lock(rep_->mu);
  if (rep_->holders++ > 0) return;
  if (!rep_->meter) rep_->meter = meter;
  rep_->meter->Add(rep_->bytes.size());
}

void SharedBytes::Release() const {
  if (!rep_) return;
  std::lock_guard lock(rep_->mu);
  // A Release without a Hold is ignored, so the unsigned count cannot wrap.
  if (rep_->holders == 0 || --rep_->holders > 0) return;
  if (rep_->meter) rep_->meter->Sub(rep_->bytes.size());
}

size_t SharedBytes::Holders() const {
  if (!rep_) return 0;
  std::lock_guard lock(rep_->mu);
  return rep_->holders;
}

void SharedBytes::Charge(const std::shared_ptr<ByteMeter>& meter) const {
  if (!rep_ || !meter) return;
  {
    std::lock_guard lock(rep_->mu);
    if (rep_->holders > 0) return;
  }
  // Hold locks the same non-recursive mutex, hence the scope above. Two callers arriving together
  // still add the bytes once.
  Hold(meter);
}

}  // namespace base
