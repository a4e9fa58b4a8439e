#pragma once
// CBrokenAddrTable: the addresses a download task's TCP connections to broke recently,
// with the tick of the last report. The partner manager asks it before it reuses a
// partner's address, so a peer whose connection just failed is not tried again at once.
//
// Threads: the owning download task's thread only. Times are ticks compared in unsigned
// 32-bit arithmetic, so the table works across the tick counter's wrap.

#include <cstdint>
#include <map>

#include "runtime/inet_addr.h"

class CBrokenAddrTable {
 public:
  // An address is held back this long after its connection broke.
  static constexpr uint32_t kHoldBackMs = 30000;
  // Entries this old are dropped when the next report arrives.
  static constexpr uint32_t kForgetMs = 90000;

  // Records that the TCP connection to `addr` broke at `now`, then forgets every entry
  // (this one excepted) reported kForgetMs or more before `now`.
  void Report(const CInetAddr& addr, uint32_t now);
  // True when `addr` may be used: it is no TCP address, `anyway` is set, it is not in the
  // table, or its report is more than kHoldBackMs old.
  bool IsAvailable(const CInetAddr& addr, bool anyway, uint32_t now) const;
  size_t Size() const { return m_Broken.size(); }

 private:
  std::map<CInetAddr, uint32_t> m_Broken;
};
