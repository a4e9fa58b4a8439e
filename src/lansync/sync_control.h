#pragma once
// CSyncControl: the LAN sync and deploy machinery as the node sees it (ISyncHandler). It
// passes the orders a target receives (MESSAGE_SYNC_TO, MESSAGE_DEPLOY_REQUEST) to the
// target side (CSyncTarget), turns the replies and progress reports a source or a deploy
// controller receives into host callbacks, and carries the source side (CSyncSource): the
// sync-to and deploy orders of P2PSyncGameTo / P2PDeployGameTo and the block senders.
//
// Replies and progress reach the host only from machines this node sent an order to: a
// sync-to reply from anyone else could make the host believe a push ended, so it is
// dropped like a deploy status from a stranger.
//
// Threads: HandlePacket runs on the node task; ServeSeed on the transmitter loop (no seed
// is served here: the share manager answers seed requests from memory, so this refuses at
// once and never blocks); the Start calls on host threads; Stop on the shutdown thread.
// Owned by the engine life, which stops it before the node.

#include <cstdint>
#include <memory>
#include <set>
#include <string_view>

#include "lansync/sync_source.h"
#include "node/sync_handler.h"
#include "runtime/thread_annotations.h"

class CClientPeer;
class CSyncTarget;

class CSyncControl : public ISyncHandler {
 public:
  static constexpr uint32_t kSenderStopWaitMs = 3000;

  // `target` may be null: orders for this node are then refused as unprocessed.
  CSyncControl(CClientPeer& node, SyncShareAccess shares, std::unique_ptr<CSyncTarget> target);
  ~CSyncControl() override;

  int HandlePacket(uint16_t type, tovrek::Ref<CPacketBase> packet, CBaseSocket* connection,
                   const CInetAddr& from) override;
  int ServeSeed(CHttpSocket* connection, std::string_view firstLine) override;
  void Stop() override;

  // Source side (host threads); see CSyncSource. The target's address is remembered so
  // that its replies reach the host.
  int StartSyncGameTo(const char* ip, uint16_t port, uint32_t gameId, const uint8_t* gameHash, const char* path,
                      uint32_t speedLimit, int32_t key);
  int StartDeployGameTo(const char* ip, uint16_t port, uint32_t gameId, const uint8_t* gameHash, const char* url,
                        int32_t key);
  // The share task's hand-off of a MESSAGE_BLOCK_REQUEST_ALL that came over TCP.
  int ProcessAllBlockRequest(tovrek::Ref<CBaseSocket> connection, const CPacketBase& request, const CInetAddr& from);

  CSyncSource& Source() { return m_Source; }
  CSyncTarget* Target() { return m_pTarget.get(); }

 private:
  void RememberTarget(const char* ip);
  bool IsSyncTarget(uint32_t ip);
  int ReplyToHost(uint16_t type, CPacketBase& packet, const CInetAddr& from);

  CClientPeer& m_Node;
  CSyncSource m_Source;
  std::unique_ptr<CSyncTarget> m_pTarget;
  tovrek::Mutex m_TargetsMutex;
  std::set<uint32_t> m_SyncTargets GUARDED_BY(m_TargetsMutex);  // host-order IPv4
  bool m_bStopped = false;
};
