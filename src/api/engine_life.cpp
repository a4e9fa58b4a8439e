#include "api/engine_life.h"

#include <cstdlib>
#include <cstring>

#include "api/deploy_starter.h"
#include "api/embedded_tracker.h"
#include "lansync/sync_control.h"
#include "lansync/sync_target.h"
#include "node/client_peer.h"
#include "node/lock_ip.h"
#include "node/node_settings.h"
#include "share/share_file_mng.h"
#include "runtime/console_sink.h"
#include "runtime/system_log.h"
#include "runtime/tee_task.h"
#include "swarm/download_manager.h"
#include "swarm/game_buffer_adapter.h"

namespace tovrek::api {

namespace {

constexpr uint32_t kLogBufferBytes = 0x80000;

// The node as the share heartbeat sees it.
class NodeShareState : public IShareNodeState {
 public:
  explicit NodeShareState(CClientPeer& node) : m_Node(node) {}
  bool Registered() override { return m_Node.GetRegState() == CSysPeer::e_peer_reg_success; }
  uint16_t ClientType() override { return m_Node.GetClientType(); }

 private:
  CClientPeer& m_Node;
};

}  // namespace

CEngineLife::CEngineLife(CTimerService::TickSource tickSource)
    : m_pTimers(std::make_unique<CTimerService>()), m_TickSource(tickSource) {}

CEngineLife::~CEngineLife() {
  // A life whose start failed half-way, or a test that never started it: stop what runs.
  if (!m_bStopped) StopAll();
}

void CEngineLife::AddDefaultServers(const std::string (&trackers)[2], const std::string (&nameServers)[2]) {
  m_pNode->SetDefaultTrackerHosts(trackers[0], trackers[1]);
  for (int i = 0; i < kDefaultTrackerPorts; ++i) {
    for (const std::string& host : trackers) {
      if (host.empty()) continue;
      const uint16_t port = static_cast<uint16_t>(kDefaultTrackerPort + i);
      CInetAddr addr(host.c_str(), port);
      TEE_CONSOLE("Reg Server HostIP:%s:%d\n", addr.IpText().c_str(), port);
      if (addr.IsValid()) m_pNode->AddTracker(addr);
    }
  }
  for (const std::string& host : nameServers) {
    if (host.empty()) continue;
    CInetAddr addr(host.c_str(), kDefaultNameServerPort);
    TEE_CONSOLE("Name Server HostIP:%s:%d\n", addr.IpText().c_str(), kDefaultNameServerPort);
    if (addr.IsValid() && m_pDownloads) m_pDownloads->AddNameServer(addr);
  }
}

void CEngineLife::EnableTracker(const TrackerSetup& setup, TrackerHttpFactory makeHttp) {
  if (m_bStarted) return;
  m_pTrackerSetup = std::make_unique<TrackerSetup>(setup);
  m_MakeTrackerHttp = std::move(makeHttp);
}

bool CEngineLife::StartTracker() {
  auto tracker = std::make_unique<CTrackerPeer>(*m_pNode, *m_pTrackerSetup);
  if (tracker->Start() != 0) {
    TEE_CONSOLE("P2PInit: the embedded tracker did not start\n");
    return false;
  }
  if (m_MakeTrackerHttp) {
    m_pTrackerHttp = m_MakeTrackerHttp(*tracker);
    tracker->SetHttpHandler(m_pTrackerHttp.get());
  }
  m_pTrackerPeer = tracker.get();
  m_pTracker = std::move(tracker);
  return true;
}

bool CEngineLife::Start(const char* text, uint16_t port, uint64_t clientId, uint32_t hostValue,
                        FCallBackFunc callback) {
  if (m_bStarted) return false;
  m_bStarted = true;
  if (port == 0 || port > 0xFFFF - kHttpPortOffset) {
    TEE_CONSOLE("P2PInit: port %u leaves no room for the TCP (+%u) and HTTP (+%u) ports\n", port, kTcpPortOffset,
                kHttpPortOffset);
    m_bStopped = true;
    return false;
  }
  if (m_pTimers->Init(kTimerPeriodMs, m_TickSource) != 0) {
    TEE_CONSOLE("P2PInit: the timer service did not start\n");
    m_bStopped = true;
    return false;
  }

  // A lock-IP file marks a machine being looked after: its console comes up with the
  // node. A host that sets the address through the environment only picks an address.
  bool lockIpFromFile = false;
  const std::string lockIp = ReadLockIp(&lockIpFromFile);
  if (lockIpFromFile) tovrek::ConsoleSetOpen(true);
  if (!lockIp.empty()) TEE_CONSOLE("LOCK IP %s, len=%d.\n", lockIp.c_str(), static_cast<int>(lockIp.size()));
  m_pNode = std::make_unique<CClientPeer>(lockIp, m_pTimers.get(), &m_Context);
  // Download tasks reach the node only through its services; the node reaches the tasks
  // through the manager's router.
  auto downloads = std::make_unique<DownLoadManager>(
      m_pNode.get(), &m_Handles, [](DownLoadTask& task) { return std::make_unique<CGameBufferAdapter>(&task); });
  m_pDownloadMng = downloads.get();
  m_pDownloads = std::move(downloads);
  TEE_CONSOLE("PPInit:%s \n\n", text ? text : "");
  const NodeSettings settings = ApplyNodeSettings();
  m_Context.swarm.pipeline.store(settings.pipeline_scheduler, std::memory_order_relaxed);
  m_Context.swarm.pipeTargetMs.store(settings.pipe_target_ms, std::memory_order_relaxed);
  m_Context.swarm.pipeLossWindow.store(settings.pipe_loss_window, std::memory_order_relaxed);
  m_Context.swarm.lanAtLinkRate.store(settings.lan_at_link_rate, std::memory_order_relaxed);
  const char* traffic = std::getenv("TOVREK_TRAFFIC_CALLBACK");
  m_Context.swarm.trafficCallback.store(traffic && std::strcmp(traffic, "1") == 0, std::memory_order_relaxed);
  CSystemLog::Instance().Init(kLogBufferBytes, settings.log_level, 0);
  const uint32_t diskThreads =
      settings.disk_threads < 0 ? CDiskPool::DefaultThreads() : static_cast<uint32_t>(settings.disk_threads);
  if (m_Context.disk.Start(diskThreads, &m_Context.threads) != 0) {
    TEE_LOG(LOG_ERR, "ENGINE", "the disk threads did not all start\n");
  }

  // The node's own tracker, unless the host configured one itself (EnableTracker) or the
  // settings leave it off.
  if (!m_pTrackerSetup) {
    EmbeddedTrackerPlan plan;
    std::string error;
    if (!PlanEmbeddedTracker(settings, &plan, &error)) {
      TEE_CONSOLE_ERR("P2PInit: %s\n", error.c_str());
      StopAll();
      return false;
    }
    if (plan.enabled) {
      m_pTrackerSetup = std::make_unique<TrackerSetup>(std::move(plan.setup));
      m_MakeTrackerHttp = std::move(plan.makeHttp);
    }
  }

  m_pNode->SetFetureType((clientId & 1) ? 1 : 0);
  if (m_pNode->FetureType() == 0) AddDefaultServers(settings.trackers, settings.name_servers);
  m_pNode->SetHostValues(clientId, hostValue, callback);
  m_pNode->AddPort(port, CSysPeer::kPortUdp);
  m_pNode->AddPort(static_cast<uint16_t>(port + kTcpPortOffset), CSysPeer::kPortTcp);
  m_pNode->AddPort(static_cast<uint16_t>(port + kHttpPortOffset), CSysPeer::kPortHttp);
  m_pNode->SetPriUdpPort(port);
  m_pNode->SetDownloadRouter(m_pDownloads.get());
  m_pShareState = std::make_unique<NodeShareState>(*m_pNode);
  auto shares = std::make_unique<CShareFileMng>(*m_pNode, *m_pShareState, m_pDownloads.get());
  m_pShareMng = shares.get();
  m_pShares = std::move(shares);
  m_pNode->SetShareRouter(m_pShares.get());
  // A finished download's passive partners go on being served by its share.
  m_pDownloadMng->SetPartnerAdopter(m_pShareMng);
  if (m_pTrackerSetup && !StartTracker()) {
    StopAll();
    return false;
  }
  m_pNode->SetTrackerRouter(m_pTracker.get());
  StartSync();
  m_pNode->SetSyncHandler(m_pSync.get());

  if (m_pNode->Initialize() != 0 || m_pNode->StartTransmitter() != 0) {
    TEE_CONSOLE("Client Initalize Error\n");
    StopAll();
    return false;
  }
  if (m_pShareMng->Start() != 0) {
    TEE_CONSOLE("P2PInit: the share task did not start\n");
    StopAll();
    return false;
  }
  // A tracker below another registers now that the sockets are up.
  if (m_pTrackerPeer && !m_pTrackerPeer->Setup().upstream.empty()) m_pTrackerPeer->BeatNow();
  return true;
}

void CEngineLife::StartSync() {
  // The sync source finds its games in the share manager, a layer beside it.
  CShareFileMng* shares = m_pShareMng;
  SyncShareAccess access;
  access.find = [shares](uint32_t gameId, SyncShare* out) {
    std::shared_ptr<const ShareRecord> record = shares->FindById(gameId);
    if (!record) return false;
    out->dir = record->dir;
    out->seed = record->seed;
    return true;
  };
  access.recordRepair = [shares](uint32_t gameId) { shares->AppendRepairId(gameId); };
  m_pDeployStarter = std::make_unique<CDeployStarter>(m_pDownloadMng);
  auto target = std::make_unique<CSyncTarget>(*m_pNode, m_pDeployStarter.get(), CSyncRoots::FromEnvironment());
  auto sync = std::make_unique<CSyncControl>(*m_pNode, std::move(access), std::move(target));
  CSyncControl* control = sync.get();
  m_pSyncControl = control;
  m_pSync = std::move(sync);
  shares->SetAllBlockHandler([control](NetPacketRecord& record, const CInetAddr& from, const ShareRecord&) {
    return control->ProcessAllBlockRequest(std::move(record.connection), *record.packet, from);
  });
}

bool CEngineLife::Shutdown() {
  TEE_CONSOLE("PPClose begin\n");
  const bool ended = StopAll();
  TEE_CONSOLE("PPClose OK\n");
  return ended;
}

bool CEngineLife::StopAll() {
  m_bStopped = true;
  // Upper managers first: while they stop, the transmitter may still route a packet to
  // them, which they refuse; nothing they queued is lost unreleased.
  if (m_pDownloads) m_pDownloads->Stop();
  if (m_pDownloadMng) m_pDownloadMng->SetPartnerAdopter(nullptr);
  if (m_pShares) m_pShares->Stop();
  if (m_pSync) m_pSync->Stop();
  // The tasks that queued disk work are gone: what is still queued has nobody to tell. The
  // tracker's pages hand the disk threads their seed rescans, so they stop before it.
  m_Context.disk.Stop(kDiskStopMs);
  if (m_pTracker) m_pTracker->Stop();
  bool ended = true;
  if (m_pNode) {
    m_pNode->Stop();
    TEE_CONSOLE("node datagrams received %llu dispatched %llu dropped at full queues %llu\n",
                static_cast<unsigned long long>(m_pNode->DatagramsReceived()),
                static_cast<unsigned long long>(m_pNode->PacketsDispatched()),
                static_cast<unsigned long long>(m_pNode->PacketsDroppedQueueFull()));
    ended = m_pNode->TaskEnded() && m_pNode->TransmitterEnded();
  }
  m_Handles.Clear();
  m_pTimers->Deinit();
  // Every thread the life started is in its ledger (download tasks, LAN senders and
  // receivers, the callback thread...): the life ends only when all of them did.
  if (!m_Context.threads.WaitAll(kThreadsWaitMs)) {
    ended = false;
    for (const std::string& name : m_Context.threads.Running()) {
      TEE_CONSOLE_ERR("P2PClose: thread %s still runs; the engine keeps what it uses until it ends\n", name.c_str());
    }
  }
  if (m_pNode) {
    tee_task_deinit();
    CSystemLog::Instance().Close();
  }
  return ended;
}

}  // namespace tovrek::api
