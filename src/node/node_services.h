#pragma once
// INodeServices: what a manager or a download task needs from the node, and nothing
// more. The client node implements it; tests give a fake (tests/support). A task holding
// this interface never needs the whole CClientPeer, so it can be built and tested without
// sockets, a node task or a tracker.
//
// Threads: every operation may be called from any engine thread. Lifetime: the engine
// keeps the node (and so this interface) alive until every manager holding it has
// stopped.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "buffer/ref.h"
#include "node/engine_context.h"
#include "protocol/packet_base.h"
#include "protocol/peer_record.h"
#include "runtime/inet_addr.h"

class CSpeedLimiter;
class CTimerService;
class IDatagramSource;

class INodeServices {
 public:
  virtual ~INodeServices() = default;

  // Hands a packet to the transport (protocol 1 UDP, 0 TCP, 3 HTTP). Takes the reference;
  // a packet that cannot be sent is released. 0 or -1.
  virtual int SendPacket(tovrek::Ref<CPacketBase> packet, const CInetAddr& to, int protocol) = 0;
  // Sends a run of packets (a block's data packets) to one address over UDP with as few
  // system calls as the platform allows. The caller keeps its references. The number that
  // went out (a full send buffer drops the rest, as for single sends), -1 on failure. The
  // default sends them one by one.
  virtual int SendPackets(const tovrek::Ref<CPacketBase>* packets, size_t count, const CInetAddr& to) {
    int sent = 0;
    for (size_t i = 0; i < count; ++i) {
      if (packets[i] && SendPacket(packets[i], to, 1) == 0) ++sent;
    }
    return sent;
  }
  // Sends a run of datagrams the run writes itself (a block's data packets straight from
  // the block in memory) to one address over UDP, as SendPackets does. The default
  // rebuilds each as a packet and hands them to SendPackets.
  virtual int SendDatagrams(const IDatagramSource& run, const CInetAddr& to);
  // Closes this node's outgoing connection to `to` (a name server that took a request and
  // never answered), so the next request opens a fresh one. Any thread; the close happens
  // on the transport's own thread before any packet queued after this call. 0, or -1
  // when there is no such connection.
  virtual int CloseConnection(const CInetAddr& to) {
    (void)to;
    return -1;
  }
  // This node as a peer record (identifier and ports) for the packets it sends.
  virtual PeerRecord OwnRecord() = 0;
  // The next tracker of the round robin; 0.0.0.0:0 when there is none.
  virtual CInetAddr NextTrackerAddr() = 0;
  // A game's figures to the next tracker; -1 unless the node is registered.
  virtual int ReportSpeed(const uint8_t gameHash[20], uint64_t totalBytes, uint16_t state, uint32_t upSpeed,
                          uint32_t downSpeed, uint64_t counter2, uint64_t finishedBytes, uint64_t counter4) = 0;
  // Hands an event to the host callback (delivered later, on the engine's callback
  // thread, with a copy of the data). 0 when it will be delivered, -1 without a callback.
  virtual int NotifyHost(uint32_t code, void* data, int32_t len, int32_t key) = 0;
  // An event whose host answer matters: the host gets a buffer of `room` bytes (the first
  // `len` from data, the rest zero), and `reply` gets its result and that buffer once it
  // returned. 0, or -1 (the reply is then not run). Here: delivered at once, on the
  // calling thread, for nodes without a callback thread (tests).
  virtual int AskHost(uint32_t code, void* data, int32_t len, uint32_t room, int32_t key,
                      std::function<void(int result, uint8_t* data, int32_t len)> reply) {
    std::vector<uint8_t> buffer(std::max<uint32_t>(room, len > 0 ? static_cast<uint32_t>(len) : 0));
    if (len > 0 && data) std::copy(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + len, buffer.begin());
    const int rc = NotifyHost(code, buffer.empty() ? nullptr : buffer.data(), len, key);
    if (reply) reply(rc, buffer.data(), len);
    return 0;
  }
  // The engine's timer service (200 ms ticks).
  virtual CTimerService& TimerService() = 0;
  // The node's shared speed budget.
  virtual CSpeedLimiter& SpeedLimiter() = 0;
  // Where seeds fetched for this node are kept.
  virtual std::string SeedFolderPath() const = 0;
  // The engine's shared values (bandwidth, counters, trace switches).
  virtual tovrek::node::EngineContext& Context() = 0;
};
