#pragma once
// CClientPeer: the engine's node, the one object through which the library takes part in
// the network. On top of CBaseClientPeer it keeps the node's identity, client type and
// registration with its trackers (back-off, TCP fallback, acknowledgement, keep-alive,
// heartbeat), the speed budget shared by every task, the host callback, and the dispatch
// of every received packet to the task that owns it.
//
// The download manager, the share manager, the embedded tracker and the LAN sync machinery
// live in layers above the node; they plug in through the narrow router interfaces below,
// set before Initialize. Without them their packets take the "no task" or "unprocessed"
// path.
//
// Threads: constructed and configured on the host's thread inside P2PInit. Registration,
// packet processing and the check timer run on the node task (513); dispatch, socket
// errors and the 10-second heartbeat on the transmitter thread; the speed limiter timer on
// the timer thread; setters on host threads. The node mutex guards the identity and the
// registration values, which both the node task and the transmitter thread touch.
// Ownership: owned by the library (node_runtime.h); it owns its transmitter, task, timers
// and routers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "node/base_client_peer.h"
#include "node/download_router.h"
#include "node/guid.h"
#include "node/share_router.h"
#include "node/speed_limiter.h"
#include "node/sync_handler.h"
#include "node/tracker_router.h"
#include "runtime/log_file.h"
#include "runtime/tee_mutex.h"
#include "tovrek/tovrek.h"

class CClientPeer : public CBaseClientPeer {
 public:
  static constexpr uint32_t kNodeTaskId = 0x201;
  static constexpr uint32_t kInitialKeepAliveMs = 5000;
  static constexpr uint16_t kInitialClientType = 1;
  static constexpr uint32_t kSpeedLimiterMs = 200;
  static constexpr uint32_t kCheckIntervalMs = 1000;
  static constexpr uint32_t kTcpRegisterRetryMs = 180000;
  static constexpr uint32_t kReRegisterMs = 1800000;
  static constexpr uint32_t kMemoryReportMs = 30000;
  static constexpr uint32_t kRegisterBackoffMs[7] = {1000, 2000, 3000, 5000, 10000, 20000, 30000};
  static constexpr uint32_t kMaxRegisterCounter = 6;
  static constexpr uint16_t kServerClientType = 5;  // registers even with m_nFetureType 1

  // lockIp: the address to bind on and to call our own ("" for none).
  explicit CClientPeer(std::string lockIp = "");
  ~CClientPeer() override;

  void Stop() override;

  // --- routers of the layers above (set before Initialize, owned from then on) ----------
  void SetDownloadRouter(std::unique_ptr<IDownloadRouter> router);
  void SetShareRouter(std::unique_ptr<IShareRouter> router);
  void SetTrackerRouter(std::unique_ptr<ITrackerRouter> router);
  void SetSyncHandler(std::unique_ptr<ISyncHandler> handler);
  IDownloadRouter* DownloadRouter() const { return m_pDownloads.get(); }
  IShareRouter* ShareRouter() const { return m_pShares.get(); }

  // --- host values --------------------------------------------------------------------
  void SetHostValues(uint64_t clientId, uint32_t hostValue, FCallBackFunc callback);
  uint64_t ClientId() const { return m_nClientId; }
  uint32_t HostValue() const { return m_nHostValue; }
  void SetFetureType(uint16_t type) { m_nFetureType.store(type); }
  uint16_t FetureType() const { return m_nFetureType.load(); }
  // Sets the type and the engine-wide link bandwidth figure it implies.
  void SetClientType(uint16_t type);
  uint16_t GetClientType() const { return m_nClientType.load(); }
  // Logs the delivery and forwards it to the host callback; -1 without one.
  int MyCallBackFunction(uint32_t code, void* data, int32_t len, int32_t key);

  // --- identity -----------------------------------------------------------------------
  PeerRecord SelfRecord() override;
  CGuid SelfGuid();
  const std::string& SeedFolder() const { return m_strSeedFolder; }
  // Default tracker hosts (ports 7000-7002) used when the tracker list is empty; "" = none.
  void SetDefaultTrackerHosts(const std::string& first, const std::string& second);

  // --- speed budget (see CSpeedLimiter) -------------------------------------------------
  CSpeedLimiter& Limiter() { return m_Limiter; }
  void SetSpeedLimit(uint32_t down, uint32_t up) { m_Limiter.SetSpeedLimit(down, up); }
  bool SpeedLimiterRunning() const { return m_pSpeedTimer != nullptr; }

  // --- registration and heartbeat ---------------------------------------------------------
  int Register() override;
  int TryRegister();
  int TryRegisterUseTcp();
  int ProcessRegAck(CPacketBase& packet, const CInetAddr& from) override;
  int KeepAlive() override;
  int HeartBeatBody() override;
  // A game's figures to the next tracker (TEE_PEER_REPORT_SEEPD); -1 unless registered.
  int SendSpeedReport(const uint8_t gameHash[20], uint64_t totalBytes, uint16_t state, uint32_t upSpeed,
                      uint32_t downSpeed, uint64_t counter2, uint64_t finishedBytes, uint64_t counter4);
  uint32_t KeepAliveInterval() const { return m_nKeepAliveMs.load(); }

  // --- dispatch (client_peer_dispatch.cpp) -------------------------------------------------
  int DispatchPacket(CBaseSocket* connection, const uint8_t* data, uint32_t len, const CInetAddr& from,
                     const CInetAddr& local, int protocol) override;
  int GetTaskForPacket(uint32_t taskNumber, const uint8_t gameHash[20]) override;
  tovrek::Ref<CPacketBase> RestoreNetPacket(const uint8_t* data, uint32_t len) override;
  int ProcessPacket(TeeMsg* msg) override;
  int ProcessSocketMsg(TeeMsg* msg) override;
  void OnSocketError(int kind, const CInetAddr& addr) override;
  int DispatchHttpPacket(CHttpSocket* connection, std::string_view firstLine, const CInetAddr& remote,
                         const CInetAddr& local) override;

  // The node's trace file "SYNC.txt" (sync, deploy and registration lines).
  CLogFile& SyncLog() { return m_SyncLog; }

 private:
  static int SpeedLimiterFired(TeeTimer* timer, void* self);
  static uint32_t RunningDownloads(void* self);
  // The address this node calls its own: the lock IP, else the local host's first address.
  uint32_t OwnAddress() const;
  // Sends a registration request for `local` to `server` (UDP or TCP).
  int SendRegPacket(uint32_t local, const CInetAddr& server, int protocol);
  // True when the address is the IPv4 of one of this node's trackers.
  bool IsTracker(const CInetAddr& addr);
  // Resolves a default tracker host (port 7000) for registration; invalid when none.
  CInetAddr DefaultTracker(int index);
  int HandlePing(TeeMsg* msg, CPacketBase& packet, const CInetAddr& from);
  int HandleHttpResponse(CHttpSocket* connection);
  void PostSocketNotice(uint32_t code, uint32_t param1, uint32_t param2, const void* payload, uint32_t len);
  void LogUnprocessed(const char* where, uint16_t type, const CInetAddr& from, bool toSyncLog);
  int DeployStatusToHost(CPacketBase& packet);
  // The immediate handling of dispatch; -2 when the type has none.
  int HandleImmediately(const PacketHeader& head, tovrek::Ref<CPacketBase>& packet, CBaseSocket* connection,
                        const CInetAddr& from, int protocol);

  TeeMutex m_NodeMutex;
  // The node's own timer service, only while the process-wide one cannot run (see the
  // constructor).
  std::unique_ptr<CTimerService> m_pOwnTimers;
  TeeTimer* m_pSpeedTimer = nullptr;
  CSpeedLimiter m_Limiter;
  CLogFile m_SyncLog;
  std::string m_strSeedFolder;

  std::atomic<uint32_t> m_nKeepAliveMs{kInitialKeepAliveMs};
  std::atomic<uint16_t> m_nClientType{kInitialClientType};
  std::atomic<uint16_t> m_nFetureType{0};
  uint64_t m_nClientId = 0;
  uint32_t m_nHostValue = 0;
  std::atomic<FCallBackFunc> m_pCallback{nullptr};

  // Registration and heartbeat values: guarded by m_NodeMutex.
  uint32_t m_nLastRegTime = 0;
  uint32_t m_nRegCounter = 0;
  uint32_t m_nLastTcpRegTime = 0;
  uint32_t m_nLastKeepAlive = 0;
  bool m_bHeartbeatStarted = false;
  uint32_t m_nReRegisterRef = 0;
  uint32_t m_nStatisticsRef = 0;

  std::unique_ptr<IDownloadRouter> m_pDownloads;
  std::unique_ptr<IShareRouter> m_pShares;
  std::unique_ptr<ITrackerRouter> m_pTracker;
  std::unique_ptr<ISyncHandler> m_pSync;

  std::string m_strDefaultTrackers[2];
  std::set<uint32_t> m_RegTargets;  // servers asked for registration; guarded by m_NodeMutex
  CPrintThrottle m_UnprocessedLines;
};

// The sync-to trace switch (shell command show_syncto_info): callback deliveries are also
// written to "SYNC.txt" while it is on.
std::atomic<bool>& SyncToTraceEnabled();
