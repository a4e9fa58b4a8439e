#pragma once
// ITrackerRouter: the embedded tracker as the node sees it (a layer above, plugged in by
// the library). Registration, join, leave, keep-alive and NAT requests addressed to the
// tracker task go to it unparsed, HTTP requests other than seed downloads go to its pages,
// and the heartbeat runs its maintenance pass. Without one those packets are refused.
//
// Threads: DispatchPacket and DispatchHttpPacket run on the transmitter's loop thread: they
// must not block (no disk, no lock held across other work, no host callback); work beyond
// parsing and a short table update under the tracker's own lock is posted to the tracker's
// task. Maintain runs on whichever thread runs the heartbeat; Stop on the thread that shuts
// the node down, after the transmitter is gone.

#include <cstdint>
#include <string_view>

#include "runtime/inet_addr.h"

class CBaseSocket;
class CHttpSocket;

class ITrackerRouter {
 public:
  virtual ~ITrackerRouter() = default;

  virtual int DispatchPacket(CBaseSocket* connection, const uint8_t* data, uint32_t len, const CInetAddr& from,
                             const CInetAddr& local, int protocol) = 0;
  virtual int DispatchHttpPacket(CHttpSocket* connection, std::string_view firstLine, const CInetAddr& remote,
                                 const CInetAddr& local) = 0;
  virtual void Maintain() = 0;
  // Stops the tracker's own work (tasks, timers); called during shutdown before the node
  // lets go of the router.
  virtual void Stop() = 0;
};
