#pragma once
// CSocketOutputMsg: one outgoing TCP message waiting in the transmitter's output queue:
// the packet, where it goes, the task that queued it (told when the connection fails) and
// whether it travels over an HTTP connection.
//
// Threads: built by any thread under the transmitter lock, consumed on the transmitter
// thread. Ownership: holds one packet reference, released with the message.

#include <cstdint>

#include "buffer/ref.h"
#include "runtime/inet_addr.h"
#include "protocol/packet_base.h"

struct CSocketOutputMsg {
  static constexpr uint8_t kKindHttp = 3;

  tovrek::Ref<CPacketBase> packet;
  CInetAddr destination;
  int32_t ownerKey = 0;
  uint8_t kind = 0;  // kKindHttp, anything else: a packet connection
};
