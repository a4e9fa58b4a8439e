#pragma once
// ISyncHandler: the LAN sync and deploy machinery as the node sees it (a layer above,
// plugged in by the library): sync-to and deploy orders, their results and progress, speed
// reports of tasks, and seed downloads from the node's HTTP port. Without one these
// messages are logged and reported as unprocessed, and seed requests are refused.
//
// Threads: HandlePacket runs on the transmitter thread or the node task (the caller says
// which by the packet's route); ServeSeed on the transmitter thread.

#include <cstdint>
#include <string_view>

#include "buffer/ref.h"
#include "runtime/inet_addr.h"
#include "protocol/packet_base.h"

class CBaseSocket;
class CHttpSocket;

class ISyncHandler {
 public:
  virtual ~ISyncHandler() = default;

  // Takes the packet's reference; the result goes back to the caller (-1 closes a TCP
  // connection when called from dispatch).
  virtual int HandlePacket(uint16_t type, tovrek::Ref<CPacketBase> packet, CBaseSocket* connection,
                           const CInetAddr& from) = 0;
  // A GET for "seed/..." on the node's HTTP port.
  virtual int ServeSeed(CHttpSocket* connection, std::string_view firstLine) = 0;
  // Stops the sync-to worker; called during shutdown.
  virtual void Stop() = 0;
};
