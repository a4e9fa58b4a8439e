#pragma once
// Packet trace switches of the transport, set from the debug shell and read on every packet.
// Each is one 32-bit value: 0 off, 1 every peer, any other value the IPv4 address (host
// order) of the one peer to trace. Reading costs one relaxed load, so the hot paths test
// it before formatting anything.

#include <atomic>
#include <cstdint>

namespace tovrek::net {

std::atomic<uint32_t>& SendTraceSetting();
std::atomic<uint32_t>& RecvTraceSetting();

// True when a packet to or from `ip` (host order) is to be traced under `setting`.
inline bool TraceWanted(const std::atomic<uint32_t>& setting, uint32_t ip) {
  uint32_t v = setting.load(std::memory_order_relaxed);
  return v != 0 && (v == 1 || v == ip);
}

}  // namespace tovrek::net
