#pragma once
// CLineThrottle: keeps one kind of console or log line from flooding its output when a peer
// floods the node (oversized datagrams, connections closed for holding too much). At most
// `perSecond` lines pass in each second of the engine clock; the lines held back are
// counted and announced with the next line that passes.
//
// Threads: any; a small lock guards the window. Usually a function-local static next to
// the line it throttles.

#include <cstdint>

#include "runtime/console_sink.h"
#include "runtime/thread_annotations.h"

class CLineThrottle {
 public:
  explicit CLineThrottle(uint32_t perSecond = 5) : m_nLimit(perSecond) {}

  // True when a line may be written now. *held is set to the lines held back since the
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

// Console line through a throttle: TEE_CONSOLE_THROTTLED(throttle, "fmt", args...). Nothing
// is counted or formatted while the console is closed.
#define TEE_CONSOLE_THROTTLED(throttle, ...)                                          \
  do {                                                                                \
    if (::tovrek::ConsoleIsOpenFast()) {                                              \
      uint32_t tee_held_ = 0;                                                         \
      if ((throttle).Allow(&tee_held_)) {                                             \
        if (tee_held_) TEE_CONSOLE("(%u similar lines held back)\n", tee_held_);      \
        TEE_CONSOLE(__VA_ARGS__);                                                     \
      }                                                                               \
    }                                                                                 \
  } while (0)
