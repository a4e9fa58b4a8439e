#pragma once
// ISyncHandler: the LAN sync and deploy machinery as the node sees it (a layer above,
// plugged in by the library): sync-to and deploy orders, their results and progress, speed
// reports of tasks, and seed downloads from the node's HTTP port. Without one these
// messages are logged and reported as unprocessed, and seed requests are refused.
//
// Threads: dispatch posts every sync and deploy message to the node task, and HandlePacket
// runs there, never on the transmitter's loop thread (it may ask the host for a folder,
// check a disk or wait for the sync-to lock). ServeSeed runs on the loop thread: it must
// not block, so it answers from seeds held in memory or hands the request to a task of its
// own. Stop runs on the thread that shuts the node down.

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

  // Node task. Takes the packet's reference; the connection is the one the packet arrived
  // on (the caller keeps it alive for the call; take a reference to keep it longer).
  virtual int HandlePacket(uint16_t type, tovrek::Ref<CPacketBase> packet, CBaseSocket* connection,
                           const CInetAddr& from) = 0;
  // A GET for "seed/..." on the node's HTTP port (loop thread; see above).
  virtual int ServeSeed(CHttpSocket* connection, std::string_view firstLine) = 0;
  // Stops the sync-to worker; called during shutdown.
  virtual void Stop() = 0;
};
