#pragma once
// CPrintThrottle: keeps one kind of line (a console line, a trace-file line) from flooding
// its output when a peer floods the node with packets. At most `perSecond` lines pass in
// each second of the engine clock; the lines held back are counted and announced with the
// next line that passes.
//
// Threads: any; a small lock guards the window. Usually a member or a function-local
// static next to the line it throttles.

#include <cstdint>

#include "runtime/console_sink.h"
#include "runtime/log_file.h"
#include "runtime/thread_annotations.h"

class CPrintThrottle {
 public:
  explicit CPrintThrottle(uint32_t perSecond = 5) : m_nLimit(perSecond) {}

  // True when a line may be printed now. *held is set to the lines held back since the
  // last one that passed (0 when none), so the caller can say so.
  bool Allow(uint32_t* held);

 private:
  tovrek::Mutex m_Mutex;
  const uint32_t m_nLimit;
  uint32_t m_nWindowStart GUARDED_BY(m_Mutex) = 0;
  uint32_t m_nInWindow GUARDED_BY(m_Mutex) = 0;
  uint32_t m_nHeld GUARDED_BY(m_Mutex) = 0;
  bool m_bStarted GUARDED_BY(m_Mutex) = false;
};

// A console line through a throttle: THROTTLED_PRINTF(throttle, "fmt", args...). While the
// console is closed nothing is counted or formatted.
#define THROTTLED_PRINTF(throttle, ...)                                                  \
  do {                                                                                   \
    uint32_t tee_held_ = 0;                                                              \
    if (::tovrek::ConsoleIsOpenFast() && (throttle).Allow(&tee_held_)) {                 \
      if (tee_held_) TEE_CONSOLE("(%u similar lines held back)\n", tee_held_);           \
      TEE_CONSOLE(__VA_ARGS__);                                                          \
    }                                                                                    \
  } while (0)

// A trace-file line (TEE_TRACE) through a throttle: THROTTLED_TRACE(throttle, log, "fmt", ...).
#define THROTTLED_TRACE(throttle, log_file, fmt, ...)                                    \
  do {                                                                                   \
    uint32_t tee_held_ = 0;                                                              \
    if ((throttle).Allow(&tee_held_)) {                                                  \
      if (tee_held_) TEE_TRACE(log_file, "(%u similar lines held back)\n", tee_held_);   \
      TEE_TRACE(log_file, fmt, ##__VA_ARGS__);                                           \
    }                                                                                    \
  } while (0)
