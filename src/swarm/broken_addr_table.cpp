/*
 * Remembers when TCP connections to addresses broke and whether one may be retried; each report
 * also prunes stale entries.
 */
#include "swarm/broken_addr_table.h"

void CBrokenAddrTable::Report(const CInetAddr& addr, uint32_t now) {
  CInetAddr key = addr;
  key.SetTcp();
  m_Broken[key] = now;
  for (auto it = m_Broken.begin(); it != m_Broken.end();) {
    // Unsigned subtraction survives the tick wrap: now 5 after a report at 4294967290 gives age
    // 11.
    if (now - it->second >= kForgetMs) {
      it = m_Broken.erase(it);
    } else {
      ++it;
    }
  }
}

bool CBrokenAddrTable::IsAvailable(const CInetAddr& addr, bool anyway, uint32_t now) const {
  if (!addr.IsTcp() || anyway) return true;
  auto it = m_Broken.find(addr);
  if (it == m_Broken.end()) return true;
  return now - it->second > kHoldBackMs;
}
