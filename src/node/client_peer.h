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
// path. Downward the node offers them INodeServices (node_services.h) and nothing more.
//
// Threads: constructed and configured on the host's thread inside P2PInit. Registration,
// packet processing and the check timer run on the node task (513); dispatch, socket
// errors and the 10-second heartbeat on the transmitter thread; the speed limiter timer on
// the timer thread; setters on host threads. The node mutex guards the identity and the
// registration values, which both the node task and the transmitter thread touch.
// Ownership: owned by the engine life (api/engine_life.h), which also owns the routers, the
// timer service and the engine context the node is given; the node holds them without
// owning them and must be stopped before any of them goes. It owns its transmitter, task
// and timers. Constructed without a timer service or context (standalone tests), the node
// uses the process-wide timer service and a context of its own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "node/data_batcher.h"
#include "node/base_client_peer.h"
#include "node/download_router.h"
#include "node/engine_context.h"
#include "node/guid.h"
#include "node/host_callback_queue.h"
#include "node/node_services.h"
#include "node/share_router.h"
#include "node/speed_limiter.h"
#include "node/sync_handler.h"
#include "node/tracker_router.h"
#include "runtime/log_file.h"
#include "runtime/thread_annotations.h"
#include "tovrek/tovrek.h"

class CClientPeer : public CBaseClientPeer, public INodeServices {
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

  // lockIp: the address to bind on and to call our own ("" for none). timers and context
  // are the engine's (not owned); null gives the process-wide service and an own context.
  explicit CClientPeer(std::string lockIp = "", CTimerService* timers = nullptr,
                       tovrek::node::EngineContext* context = nullptr);
  ~CClientPeer() override;

  void Stop() override;

  // --- routers of the layers above (set before Initialize; not owned: their owner keeps
  // them alive until this node has stopped) -------------------------------------------------
  void SetDownloadRouter(IDownloadRouter* router) { m_pDownloads = router; }
  void SetShareRouter(IShareRouter* router) { m_pShares = router; }
  void SetTrackerRouter(ITrackerRouter* router) { m_pTracker = router; }
  void SetSyncHandler(ISyncHandler* handler) { m_pSync = handler; }
  IDownloadRouter* DownloadRouter() const { return m_pDownloads; }
  IShareRouter* ShareRouter() const { return m_pShares; }

  // --- host values --------------------------------------------------------------------
  void SetHostValues(uint64_t clientId, uint32_t hostValue, FCallBackFunc callback);
  uint64_t ClientId() const { return m_nClientId; }
  uint32_t HostValue() const { return m_nHostValue; }
  bool HasHostCallback() const { return m_pCallback.load() != nullptr; }
  void SetFetureType(uint16_t type) { m_nFetureType.store(type); }
  uint16_t FetureType() const { return m_nFetureType.load(); }
  // Sets the type and the engine-wide link bandwidth figure it implies.
  void SetClientType(uint16_t type);
  uint16_t GetClientType() const { return m_nClientType.load(); }
  // Logs the delivery and queues it for the host callback (node/host_callback_queue.h):
  // the data is copied, the host is called later on the callback thread, never on the
  // caller's. 0 when queued, -1 without a callback (or when the queue refused it).
  int MyCallBackFunction(uint32_t code, void* data, int32_t len, int32_t key);
  // The same for a delivery whose host answer matters: the host gets a buffer of `room`
  // bytes (the first `len` from data), and `reply` runs on the callback thread once the
  // host returned, with its result and that buffer. 0 queued, -1 (reply not run).
  int AskHost(uint32_t code, void* data, int32_t len, uint32_t room, int32_t key,
              std::function<void(int result, uint8_t* data, int32_t len)> reply) override;
  // Deliveries the callback queue refused (full, or data too long).
  uint64_t CallbacksDropped() const { return m_Callbacks.Dropped(); }
  // The remote console toggle (TEE_PEER_OPEN_CONSOL): closes the console when it is open,
  // else opens it.
  static void ToggleConsole();

  // --- identity -----------------------------------------------------------------------
  PeerRecord SelfRecord() override;
  CGuid SelfGuid();
  const std::string& SeedFolder() const { return m_strSeedFolder; }
  tovrek::node::EngineContext& Context() override { return *m_pContext; }
  CThreadLedger* Ledger() override { return &m_pContext->threads; }
  // Default tracker hosts (ports 7000-7002) used when the tracker list is empty; "" = none.
  void SetDefaultTrackerHosts(const std::string& first, const std::string& second);

  // --- speed budget (see CSpeedLimiter) -------------------------------------------------
  CSpeedLimiter& Limiter() { return m_Limiter; }
  CSpeedLimiter& SpeedLimiter() override { return m_Limiter; }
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
  // The datagrams of one read were dispatched: the data batches go to their tasks.
  void OnDatagramRunEnd() override;

  // The node's trace file "SYNC.txt" (sync, deploy and registration lines).
  CLogFile& SyncLog() { return m_SyncLog; }

  // --- INodeServices --------------------------------------------------------------------
  int SendPacket(tovrek::Ref<CPacketBase> packet, const CInetAddr& to, int protocol) override {
    return SendNetPacket(std::move(packet), to, protocol);
  }
  int SendPackets(const tovrek::Ref<CPacketBase>* packets, size_t count, const CInetAddr& to) override {
    return SendNetPackets(packets, count, to);
  }
  int SendDatagrams(const IDatagramSource& run, const CInetAddr& to) override { return SendNetRun(run, to); }
  int CloseConnection(const CInetAddr& to) override { return CloseOutgoing(to); }
  PeerRecord OwnRecord() override { return SelfRecord(); }
  CInetAddr NextTrackerAddr() override { return NextTracker(); }
  int ReportSpeed(const uint8_t gameHash[20], uint64_t totalBytes, uint16_t state, uint32_t upSpeed,
                  uint32_t downSpeed, uint64_t counter2, uint64_t finishedBytes, uint64_t counter4) override {
    return SendSpeedReport(gameHash, totalBytes, state, upSpeed, downSpeed, counter2, finishedBytes, counter4);
  }
  int NotifyHost(uint32_t code, void* data, int32_t len, int32_t key) override {
    return MyCallBackFunction(code, data, len, key);
  }
  CTimerService& TimerService() override { return Timers(); }
  std::string SeedFolderPath() const override { return m_strSeedFolder; }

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
  void LogCallback(uint32_t code, int32_t len, int32_t key);
  void PostSocketNotice(uint32_t code, uint32_t param1, uint32_t param2, const void* payload, uint32_t len);
  void LogUnprocessed(const char* where, uint16_t type, const CInetAddr& from, bool toSyncLog);
  int DeployStatusToHost(CPacketBase& packet);
  // The task a received packet goes to: GetTaskForPacket's, except that share requests go
  // to the share task and sync and deploy messages to the node task. False: dropped.
  bool RoutePacket(const PacketHeader& head, Route* route);
  // Node task: stores a fetched seed nobody waits for in the seed folder. 0 or -1.
  int SaveSeedFile(const std::string& name, RingBuffer& seed);
  // Also counted in the engine's counters, which the heartbeat reports.
  void CountQueueFullDrop(uint64_t n = 1) override;
  // Counts what posting data batches did.
  void CountBatches(const CDataBatcher::Outcome& outcome);

  tovrek::Mutex m_NodeMutex;
  // The context of a node built without an engine; m_pContext points at it or at the
  // engine's.
  std::unique_ptr<tovrek::node::EngineContext> m_pOwnContext;
  tovrek::node::EngineContext* m_pContext = nullptr;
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
  CHostCallbackQueue m_Callbacks;

  // Registration and heartbeat values.
  uint32_t m_nLastRegTime GUARDED_BY(m_NodeMutex) = 0;
  uint32_t m_nRegCounter GUARDED_BY(m_NodeMutex) = 0;
  uint32_t m_nLastTcpRegTime GUARDED_BY(m_NodeMutex) = 0;
  uint32_t m_nLastKeepAlive GUARDED_BY(m_NodeMutex) = 0;
  bool m_bHeartbeatStarted GUARDED_BY(m_NodeMutex) = false;
  uint32_t m_nReRegisterRef GUARDED_BY(m_NodeMutex) = 0;
  uint32_t m_nStatisticsRef GUARDED_BY(m_NodeMutex) = 0;

  IDownloadRouter* m_pDownloads = nullptr;
  IShareRouter* m_pShares = nullptr;
  ITrackerRouter* m_pTracker = nullptr;
  ISyncHandler* m_pSync = nullptr;

  std::string m_strDefaultTrackers[2];
  std::set<uint32_t> m_RegTargets GUARDED_BY(m_NodeMutex);  // servers asked for registration
  CPrintThrottle m_UnprocessedLines;
  // Data packets of the read in progress (network thread only).
  CDataBatcher m_DataBatches;
};
