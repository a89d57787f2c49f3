#include "halvorn/apis/webservice/body_budget.h"

#include <condition_variable>

namespace halvorn::apis::webservice {

bool BodyBudget::Place::granted() const {
  if (budget_ == nullptr) return false;
  std::lock_guard lock(budget_->mu_);
  return granted_;
}

uint64_t BodyBudget::Place::bytes() const {
  if (budget_ == nullptr) return 0;
  std::lock_guard lock(budget_->mu_);
  return granted_ ? bytes_ : 0;
}

void BodyBudget::Place::Shrink(uint64_t bytes) {
  if (budget_ == nullptr) return;
  std::lock_guard lock(budget_->mu_);
  if (!granted_ || bytes >= bytes_) return;
  budget_->used_ -= bytes_ - bytes;
  bytes_ = bytes;
  budget_->grantLocked();
}

void BodyBudget::Place::Give() {
  if (budget_ == nullptr) return;
  std::lock_guard lock(budget_->mu_);
  if (queued_) budget_->line_.remove(this);
  if (granted_) budget_->used_ -= bytes_;
  queued_ = granted_ = false;
  wake_ = nullptr;
  budget_->grantLocked();
  budget_ = nullptr;
}

bool BodyBudget::Take(Place& place, uint64_t bytes,
                      std::function<void()> wake) {
  std::lock_guard lock(mu_);
  place.budget_ = this;
  place.bytes_ = bytes;
  if (closed_) return false;
  if (line_.empty() && fits(bytes)) {
    used_ += bytes;
    place.granted_ = true;
    return true;
  }
  place.wake_ = std::move(wake);
  place.queued_ = true;
  line_.push_back(&place);
  return false;
}

bool BodyBudget::Grow(Place& place, uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (place.budget_ != nullptr && (place.budget_ != this || !place.granted_))
    return false;
  if (closed_ || !line_.empty() || used_ > limit_ || bytes > limit_ - used_)
    return false;
  used_ += bytes;
  if (place.budget_ == nullptr) {
    place.budget_ = this;
    place.bytes_ = 0;
    place.granted_ = true;
  }
  place.bytes_ += bytes;
  return true;
}

bool BodyBudget::Wait(Place& place, uint64_t bytes) {
  place.Give();
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  if (Take(place, bytes, [&] {
        std::lock_guard lock(mu);
        woken = true;
        cv.notify_one();
      })) {
    return true;
  }
  {
    std::lock_guard lock(mu_);
    if (!place.queued_ && !place.granted_) return false;  // closed
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return woken; });
  }
  return place.granted();
}

std::pair<uint64_t, size_t> BodyBudget::Load() const {
  std::lock_guard lock(mu_);
  return {used_, line_.size()};
}

bool BodyBudget::Contended() const {
  std::lock_guard lock(mu_);
  return !line_.empty();
}

void BodyBudget::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (Place* p : line_) {
    p->queued_ = false;
    p->wake_();
  }
  line_.clear();
}

void BodyBudget::grantLocked() {
  while (!closed_ && !line_.empty() && fits(line_.front()->bytes_)) {
    Place* p = line_.front();
    line_.pop_front();
    used_ += p->bytes_;
    p->queued_ = false;
    p->granted_ = true;
    p->wake_();
  }
}

}  // namespace halvorn::apis::webservice
