#pragma once
// CPrintThrottle: keeps one kind of console line from flooding the output when a peer
// floods the node with bad packets. At most `perSecond` lines pass in each second of the
// engine clock; the lines held back are counted and announced with the next line that
// passes.
//
// Threads: any; a small lock guards the window.

#include <cstdint>
#include <mutex>

class CPrintThrottle {
 public:
  explicit CPrintThrottle(uint32_t perSecond = 5) : m_nLimit(perSecond) {}

  // True when a line may be printed now. *held is set to the lines held back since the
  // last one that passed (0 when none), so the caller can say so.
  bool Allow(uint32_t* held);

 private:
  std::mutex m_Mutex;
  const uint32_t m_nLimit;
  uint32_t m_nWindowStart = 0;  // guarded by m_Mutex
  uint32_t m_nInWindow = 0;     // guarded by m_Mutex
  uint32_t m_nHeld = 0;         // guarded by m_Mutex
  bool m_bStarted = false;      // guarded by m_Mutex
};

// Prints through a throttle: THROTTLED_PRINTF(throttle, "fmt", args...).
#define THROTTLED_PRINTF(throttle, ...)                                          \
  do {                                                                           \
    uint32_t tee_held_ = 0;                                                      \
    if ((throttle).Allow(&tee_held_)) {                                          \
      if (tee_held_) std::printf("(%u similar lines held back)\n", tee_held_);   \
      std::printf(__VA_ARGS__);                                                  \
    }                                                                            \
  } while (0)
