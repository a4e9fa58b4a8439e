/*
 * Counts lines in one-second windows of the tick clock and reports the held-back count to the next
 * line that passes.
 */
#include "runtime/print_throttle.h"

#include "runtime/tee_clock.h"

bool CPrintThrottle::Allow(uint32_t* held) {
  const uint32_t now = tee_get_tick_count();
  tovrek::MutexLock lock(&m_Mutex);
  if (!m_bStarted || now - m_nWindowStart >= 1000) {
    m_bStarted = true;
    m_nWindowStart = now;
    m_nInWindow = 0;
  }
  if (m_nInWindow >= m_nLimit) {
    ++m_nHeld;
    return false;
  }
  ++m_nInWindow;
  if (held) *held = m_nHeld;
  m_nHeld = 0;
  return true;
}
