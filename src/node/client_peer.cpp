// CClientPeer: construction, shutdown, host values, identity and the host callback.
// Registration lives in client_peer_register.cpp, dispatch in client_peer_dispatch.cpp.
#include "node/client_peer.h"

#include <arpa/inet.h>

#include <cstdio>

#include "node/callback_code.h"
#include "node/engine_counters.h"
#include "node/peer_wire.h"
#include "runtime/color_print.h"
#include "runtime/system_log.h"
#include "runtime/tee_clock.h"
#include "runtime/tee_path.h"
#include "runtime/tee_socket.h"

std::atomic<bool>& SyncToTraceEnabled() {
  static std::atomic<bool> enabled{false};
  return enabled;
}

CClientPeer::CClientPeer(std::string lockIp) : CBaseClientPeer(kNodeTaskId) {
  SetLockIp(std::move(lockIp));
  m_SyncLog.Open("SYNC.txt", true);
  std::string dir = tee_get_program_dir();
  m_strSeedFolder = dir.empty() ? "seed" : dir + "/seed";

  m_Limiter.SetRunningCounter(&CClientPeer::RunningDownloads, this);
  // The process-wide timer service does not start again once a shutdown stopped it, and a
  // node without timers would only look alive: a node started after P2PClose brings a
  // service of its own for its timers.
  if (tee_timer_service().status() < 0) {
    m_pOwnTimers = std::make_unique<CTimerService>();
    if (m_pOwnTimers->Init(TEE_TIMER_DEFAULT_PERIOD_MS) == 0) UseTimerService(m_pOwnTimers.get());
  }
  if (Timers().status() == 0) Timers().Init(TEE_TIMER_DEFAULT_PERIOD_MS);
  // No owner task: the refill runs on the timer thread and touches only the budget word.
  m_pSpeedTimer = Timers().Start(kSpeedLimiterMs, -1, &CClientPeer::SpeedLimiterFired, this, "Speed Limiter", 0);
  if (!m_pSpeedTimer) std::printf("CClientPeer::start speed limiter error");

  const uint32_t own = OwnAddress();
  m_Guid = CGuid(0, 0, 0, 0, own, own);
  // Registered from the start: a node registers only after the shell's no_reg, and a
  // tracker's acknowledgement is taken whatever the state.
  SetRegState(e_peer_reg_success);
  tovrek::node::LinkBandwidth().store(tovrek::node::LinkBandwidthFor(GetClientType()));
  const uint32_t now = tee_get_tick_count();
  m_nLastTcpRegTime = now;
  m_nLastRegTime = now;
}

CClientPeer::~CClientPeer() {
  CClientPeer::Stop();
  m_SyncLog.Close();
}

void CClientPeer::Stop() {
  if (m_pSpeedTimer) {
    Timers().Delete(m_pSpeedTimer);
    m_pSpeedTimer = nullptr;
  }
  CBaseClientPeer::Stop();
  if (m_pOwnTimers) m_pOwnTimers->Deinit();
  // The transmitter and the node task are gone: nothing routes into the layers above any
  // more, so they can stop and go.
  m_Limiter.SetRunningCounter(nullptr, nullptr);
  if (m_pDownloads) m_pDownloads->Stop();
  if (m_pShares) m_pShares->Stop();
  if (m_pSync) m_pSync->Stop();
  m_pDownloads.reset();
  m_pShares.reset();
  m_pSync.reset();
  m_pTracker.reset();
}

void CClientPeer::SetDownloadRouter(std::unique_ptr<IDownloadRouter> router) { m_pDownloads = std::move(router); }
void CClientPeer::SetShareRouter(std::unique_ptr<IShareRouter> router) { m_pShares = std::move(router); }
void CClientPeer::SetTrackerRouter(std::unique_ptr<ITrackerRouter> router) { m_pTracker = std::move(router); }
void CClientPeer::SetSyncHandler(std::unique_ptr<ISyncHandler> handler) { m_pSync = std::move(handler); }

void CClientPeer::SetDefaultTrackerHosts(const std::string& first, const std::string& second) {
  m_strDefaultTrackers[0] = first;
  m_strDefaultTrackers[1] = second;
}

void CClientPeer::SetHostValues(uint64_t clientId, uint32_t hostValue, FCallBackFunc callback) {
  m_nClientId = clientId;
  m_nHostValue = hostValue;
  m_pCallback.store(callback);
}

void CClientPeer::SetClientType(uint16_t type) {
  m_nClientType.store(type);
  tovrek::node::LinkBandwidth().store(tovrek::node::LinkBandwidthFor(type));
}

int CClientPeer::MyCallBackFunction(uint32_t code, void* data, int32_t len, int32_t key) {
  FCallBackFunc callback = m_pCallback.load();
  const char* name = CallbackCodeName(code);
  ColorPrint(TEE_COLOR_GREEN, "RECV CALLBACK :[%s:%u]  DATALEN:%d KEY:%d FUNC:%p\n", name, code, len, key,
             reinterpret_cast<void*>(callback));
  if (SyncToTraceEnabled().load(std::memory_order_relaxed)) {
    TEE_TRACE(m_SyncLog, "RECV CALLBACK :[%s:%u]  DATALEN:%d KEY:%d FUNC:%p\n", name, code, len, key,
              reinterpret_cast<void*>(callback));
  }
  return callback ? callback(code, data, len, key) : -1;
}

PeerRecord CClientPeer::SelfRecord() {
  TeeMutexLock lock(&m_NodeMutex);
  return ToPeerRecord(*this);
}

CGuid CClientPeer::SelfGuid() {
  TeeMutexLock lock(&m_NodeMutex);
  return m_Guid;
}

uint32_t CClientPeer::OwnAddress() const {
  if (!LockIp().empty()) {
    in_addr a{};
    if (inet_pton(AF_INET, LockIp().c_str(), &a) == 1) return ntohl(a.s_addr);
  }
  uint32_t ip = tee_get_local_host_addr();
  if (ip == 0) std::printf("GetLocalhostIpAddr:tee_hostGetByName return 0\n");
  return ip;
}

uint32_t CClientPeer::RunningDownloads(void* self) {
  auto* node = static_cast<CClientPeer*>(self);
  return node && node->m_pDownloads ? node->m_pDownloads->RunningDownloads() : 0;
}

int CClientPeer::SpeedLimiterFired(TeeTimer*, void* self) {
  if (self) static_cast<CClientPeer*>(self)->m_Limiter.OnTick();
  return 0;
}
