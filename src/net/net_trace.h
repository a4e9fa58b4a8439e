#pragma once
// Packet trace switches of the transport, set from the debug shell and read on every packet.
// Each is one 32-bit value: 0 off, 1 every peer, any other value the IPv4 address (host
// order) of the one peer to trace. Reading costs one relaxed load, so the hot paths test
// it before formatting anything.
//
// A transmitter is given the switches it reads (the engine that owns it keeps them); one
// without its own reads the process default, which the shell of a host without an engine
// context sets.

#include <atomic>
#include <cstdint>

namespace tovrek::net {

// True when a packet to or from `ip` (host order) is to be traced under `setting`.
inline bool TraceWanted(const std::atomic<uint32_t>& setting, uint32_t ip) {
  uint32_t v = setting.load(std::memory_order_relaxed);
  return v != 0 && (v == 1 || v == ip);
}

struct NetTraceSwitches {
  std::atomic<uint32_t> send{0};
  std::atomic<uint32_t> recv{0};

  bool SendWanted(uint32_t ip) const { return TraceWanted(send, ip); }
  bool RecvWanted(uint32_t ip) const { return TraceWanted(recv, ip); }
};

// The switches of transmitters that were given none.
NetTraceSwitches& DefaultNetTraceSwitches();

// The process default's switches, for callers that predate per-engine switches.
std::atomic<uint32_t>& SendTraceSetting();
std::atomic<uint32_t>& RecvTraceSetting();

}  // namespace tovrek::net
