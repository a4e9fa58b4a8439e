#pragma once
// CTransMngCmd: a listening-socket command queued for the transmitter thread (close or
// open a listener), plus the internal request for a housekeeping pass.
//
// Threads: built by any thread under the transmitter lock, run on the transmitter thread.

#include <cstdint>

struct CTransMngCmd {
  static constexpr int32_t kClose = 1;
  static constexpr int32_t kOpen = 2;
  static constexpr int32_t kHousekeeping = 3;

  int32_t command = 0;
  uint32_t ip = 0;  // host order; 0 for any address
  uint16_t port = 0;
  uint8_t type = 0;  // listener type (CTransmitter::kListen*)
};
