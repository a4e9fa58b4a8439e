#pragma once
// IShareRouter: what the node needs from the share manager (a layer above it, plugged in
// by the library). Without one nothing is shared: seed, block and repair requests of other
// peers take the node's "unprocessed" path.
//
// Threads: SharesGame, TaskId and HandleRequest run on the transmitter thread; the share
// manager guards its state with its own lock.

#include <cstdint>

#include "buffer/ref.h"
#include "runtime/inet_addr.h"
#include "protocol/packet_base.h"

class CBaseSocket;

class IShareRouter {
 public:
  virtual ~IShareRouter() = default;

  // The share manager's task id (packets for shared games are posted to it).
  virtual uint32_t TaskId() = 0;
  virtual bool SharesGame(const uint8_t gameHash[20]) = 0;
  // Seed, block, repair and hash-update requests, answered at once on the transmitter
  // thread. Takes the packet's reference. The result is returned to the transmitter (-1
  // closes a TCP connection).
  virtual int HandleRequest(uint16_t type, tovrek::Ref<CPacketBase> packet, CBaseSocket* connection,
                            const CInetAddr& from) = 0;
  virtual void Stop() = 0;
};
