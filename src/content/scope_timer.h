#pragma once
// ScopeTimer: notes the tick count and local time when it is made and, when destroyed at
// least `threshold_ms` later, prints "[label] Begin Time:... ==>End Time:... UseTime:Nmsec
// [context]" on the console trace. For timing one stretch of code on one thread.

#include <cstdint>
#include <string>

class ScopeTimer {
 public:
  ScopeTimer(const char* label, uint32_t threshold_ms, const void* context);
  ~ScopeTimer();
  ScopeTimer(const ScopeTimer&) = delete;
  ScopeTimer& operator=(const ScopeTimer&) = delete;

  uint32_t ElapsedMs() const;

 private:
  const char* label_;
  uint32_t threshold_ms_;
  const void* context_;
  uint32_t start_tick_;
  std::string start_time_;
};
