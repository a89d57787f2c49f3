// A clock for tests: it stands still until advanced.
#pragma once

#include <atomic>

#include "halvorn/scheduler/engine.h"

namespace halvorn::scheduler {

class FakeClock : public Clock {
 public:
  explicit FakeClock(SysTime start) : ns_(start.time_since_epoch().count()) {}
  SysTime Now() const override {
    return SysTime(SysTime::duration(ns_.load()));
  }
  // The dispatch thread looks again soon after an advance.
  std::chrono::milliseconds MaxSleep() const override {
    return std::chrono::milliseconds(2);
  }
  void Advance(SysTime::duration d) { ns_ += d.count(); }
  void Set(SysTime t) { ns_ = t.time_since_epoch().count(); }

 private:
  std::atomic<SysTime::rep> ns_;
};

}  // namespace halvorn::scheduler
