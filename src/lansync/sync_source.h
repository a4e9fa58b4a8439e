#pragma once
// CSyncSource: the sending side of LAN sync and deploy on one node. It sends sync-to
// orders (the game's seed and a path on the target) and deploy orders over a short TCP
// connection of its own, and when a target comes back for the blocks with
// MESSAGE_BLOCK_REQUEST_ALL it hands that connection to a CFastSyncThread: a job it owns,
// at most "Server"/MaxSenders of them at once (the next request is refused), each freed
// once its threads ended.
//
// Threads: StartSyncGameTo and StartDeployGameTo run on the host's calling thread and block
// it for at most the connect limit plus the write of one order. ProcessAllBlockRequest runs
// on the share task. The callbacks it raises go through the node. Owned by the sync control
// (sync_control.h); the node and the share lookups outlive it.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "buffer/ref.h"
#include "content/seed_info.h"
#include "lansync/fast_sync_thread.h"
#include "net/base_socket.h"
#include "protocol/packet_base.h"
#include "runtime/inet_addr.h"
#include "runtime/thread_annotations.h"

class CClientPeer;

// A game this node shares, as the sync source needs it.
struct SyncShare {
  std::string dir;
  SeedPtr seed;
};

// What the source needs from the share manager (a layer beside it, so the library wires
// these in): the share of a game id, and the repair list.
struct SyncShareAccess {
  std::function<bool(uint32_t gameId, SyncShare* out)> find;
  std::function<void(uint32_t gameId)> recordRepair;
};

class CSyncSource : public IFastSyncOwner {
 public:
  // Sender-side result codes (data of callbacks 279 and 292).
  static constexpr uint32_t kErrNotShared = 1;
  static constexpr uint32_t kErrNoConnection = 2;
  static constexpr uint32_t kErrSeed = 3;  // deploy: the request cannot be serialised
  static constexpr uint32_t kErrOther = 4;
  static constexpr uint32_t kConnectLimitMs = 3000;

  CSyncSource(CClientPeer& node, SyncShareAccess shares);
  ~CSyncSource() override;

  // Sends the sync-to order. 1 on success (callback 278), -1 (callback 279 with the code).
  // speedLimit is bytes per second for the target's pull, 0 for none.
  int StartSyncGameTo(const char* ip, uint16_t port, uint32_t gameId, const uint8_t* gameHash, const char* path,
                      uint32_t speedLimit, int32_t key);
  // Sends the deploy order. 0 on success (callback 291), -1 (callback 292 with the code).
  int StartDeployGameTo(const char* ip, uint16_t port, uint32_t gameId, const uint8_t* gameHash, const char* url,
                        int32_t key);

  // Hands a block-range request that came over TCP to a fast sync sender, which then owns
  // the connection. 0 when the sender started, -1 (the connection is then closed by the
  // last holder letting go).
  int ProcessAllBlockRequest(tovrek::Ref<CBaseSocket> connection, const CPacketBase& request,
                             const CInetAddr& from);

  // A TCP connection to ip:port within the limit (dotted IPv4 or a host name), from
  // `bindIp` (host order; 0 lets the system choose). The descriptor (blocking,
  // close-on-exec) or -1.
  static int ConnectToPeer(const char* ip, uint16_t port, uint32_t limitMs = kConnectLimitMs, uint32_t bindIp = 0);

  // The blocks of a request: [first, end) pairs from the body. False for a body whose
  // length is not 8 per pair or a pair with first >= end.
  static bool ParseRanges(const uint8_t* body, uint32_t len, uint32_t pairs, std::vector<BlockRange>* out);

  // Stops every block sender and waits at most `waitMs` for them (shutdown); no new one
  // starts afterwards. True when none runs any more (one that overran is kept).
  bool StopSenders(uint32_t waitMs);
  // Block transfers running now (finished ones are reaped first).
  size_t RunningSenders();
  // Requests refused because MaxSenders transfers ran.
  uint64_t RefusedBusy() const { return m_nRefusedBusy.load(std::memory_order_relaxed); }
  // Overrides the "Server"/MaxSenders setting (0: the setting again); tests.
  void SetMaxSenders(size_t cap) { m_nMaxSenders = cap; }

  // --- IFastSyncOwner (send threads) -------------------------------------------------
  int DispatchReceived(CBaseSocket* connection, const uint8_t* data, uint32_t len, const CInetAddr& from) override;
  void NeedFix(uint32_t gameId) override;

 private:
  uint32_t OwnIp() const;
  // The lock IP (host order) when the node is locked to one, else 0: a target answers the
  // address an order came from, which must then be the one this node listens on.
  uint32_t BindIp() const;
  void SyncSendResult(uint32_t code, uint32_t gameId, const char* ip, uint16_t port, const char* path, int32_t key);
  size_t MaxSenders() const;
  // Joins and frees the senders that are done; the number still running.
  size_t ReapSenders();

  static constexpr int32_t kReapJoinMs = 100;
  static constexpr uint32_t kStopWaitMs = 3000;

  CClientPeer& m_Node;
  SyncShareAccess m_Shares;
  size_t m_nMaxSenders = 0;
  std::atomic<uint64_t> m_nRefusedBusy{0};
  tovrek::Mutex m_SendersMutex;
  std::vector<std::unique_ptr<CFastSyncThread>> m_Senders GUARDED_BY(m_SendersMutex);
  bool m_bStopping GUARDED_BY(m_SendersMutex) = false;
};
