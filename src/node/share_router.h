#pragma once
// IShareRouter: what the node needs from the share manager (a layer above it, plugged in
// by the library). Without one nothing is shared: seed, block and repair requests of other
// peers take the node's "unprocessed" path.
//
// Requests of other peers (seed, block, repair and hash-update requests, the swarm and
// buffer-map messages of shared games, MESSAGE_BLOCK_REQUEST_ALL) reach the share manager
// only as TEE_NET_PACKET_MSG records posted to its task (net_packet_msg.h): reading seeds
// and blocks, appending to files and waiting for the manager's lock all happen there. Each
// record owns its packet and the connection it arrived on; the task frees it with
// FreeNetPacketMsg.
//
// Threads: TaskId, SharesGame and ServeSeed run on the transmitter's loop thread:
// they must answer without blocking, from a small lock of their own that guards only the
// list of shared games (or a published copy of it), never under the manager's lock. Stop
// runs on the thread that shuts the node down.

#include <cstdint>
#include <string_view>

class CHttpSocket;

class IShareRouter {
 public:
  virtual ~IShareRouter() = default;

  // The share manager's task id (requests and packets for shared games are posted to it).
  virtual uint32_t TaskId() = 0;
  virtual bool SharesGame(const uint8_t gameHash[20]) = 0;
  // A GET for "seed/<id>-<hash>" on the node's HTTP port (loop thread). 0 when the reply
  // was queued on the connection; -1 when the request is malformed or names no shared
  // game, and the node answers "not found" itself. Queues bytes held in memory only.
  virtual int ServeSeed(CHttpSocket* connection, std::string_view requestLine) {
    (void)connection;
    (void)requestLine;
    return -1;
  }
  // Stops the share task; the node calls it during shutdown after its transmitter is gone.
  virtual void Stop() = 0;
};
