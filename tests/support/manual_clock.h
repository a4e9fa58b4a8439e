#pragma once
// Replaces the engine clock for the lifetime of the object. Time stands still until the
// test advances it.

#include <atomic>
#include <cstdint>

#include "runtime/tee_clock.h"

namespace tovrek::test {

class ManualClock {
 public:
  explicit ManualClock(uint32_t start_ms = 1000) {
    Now().store(start_ms);
    previous_ = tee_set_clock(&ManualClock::Read);
  }
  ~ManualClock() { tee_set_clock(previous_); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  void Advance(uint32_t ms) { Now().fetch_add(ms); }
  void Set(uint32_t ms) { Now().store(ms); }
  uint32_t now() const { return Now().load(); }

 private:
  static std::atomic<uint32_t>& Now() {
    static std::atomic<uint32_t> now{0};
    return now;
  }
  static uint32_t Read() { return Now().load(); }

  TeeClockFn previous_;
};

}  // namespace tovrek::test
