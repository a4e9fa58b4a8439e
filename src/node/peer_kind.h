#pragma once
// Peer kinds: the 16-bit value tracker records carry to say what sort of node a peer is,
// shown by name in logs and status pages.

#include <cstdint>

enum class PeerKind : uint16_t {
  kServer = 0,
  kTovRek = 1,
  kNetBar = 2,
  kStorage = 3,
};

// "Server", "TovRek", "NetBar", "Storage", or "Unknow" for any other value.
const char* PeerKindName(uint16_t kind);
