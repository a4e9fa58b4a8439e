// CClientPeer: construction, shutdown, host values, identity and the host callback.
// Registration lives in client_peer_register.cpp, dispatch in client_peer_dispatch.cpp.
#include "node/client_peer.h"

#include <arpa/inet.h>

#include "node/callback_code.h"
#include "node/host_callback_scope.h"
#include "node/peer_wire.h"
#include "runtime/color_print.h"
#include "runtime/console_sink.h"
#include "runtime/system_log.h"
#include "runtime/tee_clock.h"
#include "runtime/tee_path.h"
#include "runtime/tee_socket.h"

CClientPeer::CClientPeer(std::string lockIp, CTimerService* timers, tovrek::node::EngineContext* context)
    : CBaseClientPeer(kNodeTaskId) {
  SetLockIp(std::move(lockIp));
  if (!context) {
    m_pOwnContext = std::make_unique<tovrek::node::EngineContext>();
    context = m_pOwnContext.get();
  }
  m_pContext = context;
  SetNetTraceSwitches(&m_pContext->traces.net);
  if (timers) UseTimerService(timers);
  m_SyncLog.Open("SYNC.txt", true);
  std::string dir = tee_get_program_dir();
  m_strSeedFolder = dir.empty() ? "seed" : dir + "/seed";

  m_Limiter.SetRunningCounter(&CClientPeer::RunningDownloads, this);
  // The engine starts its service before it builds the node; a standalone node starts the
  // process-wide one if nobody did.
  if (!timers && Timers().status() == 0) Timers().Init(TEE_TIMER_DEFAULT_PERIOD_MS);
  // No owner task: the refill runs on the timer thread and touches only the budget word.
  m_pSpeedTimer = Timers().Start(kSpeedLimiterMs, -1, &CClientPeer::SpeedLimiterFired, this, "Speed Limiter", 0);
  if (!m_pSpeedTimer) TEE_CONSOLE("CClientPeer::start speed limiter error\n");

  const uint32_t own = OwnAddress();
  m_Guid = CGuid(0, 0, 0, 0, own, own);
  // Registered from the start: a node registers only after the shell's no_reg, and a
  // tracker's acknowledgement is taken whatever the state.
  SetRegState(e_peer_reg_success);
  m_pContext->linkBandwidth.store(tovrek::node::LinkBandwidthFor(GetClientType()), std::memory_order_relaxed);
  const uint32_t now = tee_get_tick_count();
  tovrek::MutexLock lock(&m_NodeMutex);
  m_nLastTcpRegTime = now;
  m_nLastRegTime = now;
}

CClientPeer::~CClientPeer() {
  CClientPeer::Stop();
  m_SyncLog.Close();
}

// The routers are stopped by their owner (the engine) before this runs; here the node
// ends its own threads: the limiter timer, the transmitter, the node task, the check timer.
// Afterwards nothing of the node calls into the routers any more.
void CClientPeer::Stop() {
  // Counters of faults that are never meant to happen, once more at the end, so a short
  // run that never saw a heartbeat still leaves them in the log.
  const auto& c = m_pContext->counters;
  const uint64_t drops = c.queueFullDrops.load(std::memory_order_relaxed);
  const uint64_t recalls = c.cacheRecalls.load(std::memory_order_relaxed);
  if (drops != 0 || recalls != 0) {
    TEE_LOG_AT(LOG_ERR, "MEMLEAK", "at stop: packets dropped at full socket or task queues:%llu, blocks asked again after "
               "their upload cache was replaced:%llu\n", static_cast<unsigned long long>(drops),
               static_cast<unsigned long long>(recalls));
  }
  if (m_pSpeedTimer) {
    Timers().Delete(m_pSpeedTimer);
    m_pSpeedTimer = nullptr;
  }
  CBaseClientPeer::Stop();
  m_Limiter.SetRunningCounter(nullptr, nullptr);
  // Last: everything that reports to the host has stopped; what it reported is delivered.
  if (m_Callbacks.Stop() == CEngineTask::StopResult::kOverran) {
    TEE_CONSOLE("the host callback did not return in time; its thread is left to end alone\n");
  }
}

void CClientPeer::SetDefaultTrackerHosts(const std::string& first, const std::string& second) {
  m_strDefaultTrackers[0] = first;
  m_strDefaultTrackers[1] = second;
}

void CClientPeer::SetHostValues(uint64_t clientId, uint32_t hostValue, FCallBackFunc callback) {
  m_nClientId = clientId;
  m_nHostValue = hostValue;
  m_pCallback.store(callback);
  if (callback && !m_Callbacks.Running() && m_Callbacks.Start(callback, &m_pContext->threads) != 0) {
    TEE_CONSOLE("the host callback thread did not start\n");
  }
}

void CClientPeer::SetClientType(uint16_t type) {
  m_nClientType.store(type);
  m_pContext->linkBandwidth.store(tovrek::node::LinkBandwidthFor(type), std::memory_order_relaxed);
}

void CClientPeer::LogCallback(uint32_t code, int32_t len, int32_t key) {
  FCallBackFunc callback = m_pCallback.load();
  const char* name = CallbackCodeName(code);
  if (tovrek::ConsoleIsOpenFast()) {
    ColorPrint(TEE_COLOR_GREEN, "RECV CALLBACK :[%s:%u]  DATALEN:%d KEY:%d FUNC:%p\n", name, code, len, key,
               reinterpret_cast<void*>(callback));
  }
  if (m_pContext->traces.syncTo.load(std::memory_order_relaxed)) {
    TEE_TRACE(m_SyncLog, "RECV CALLBACK :[%s:%u]  DATALEN:%d KEY:%d FUNC:%p\n", name, code, len, key,
              reinterpret_cast<void*>(callback));
  }
}

int CClientPeer::MyCallBackFunction(uint32_t code, void* data, int32_t len, int32_t key) {
  LogCallback(code, len, key);
  if (!m_pCallback.load()) return -1;
  return m_Callbacks.Post(code, data, len, key);
}

int CClientPeer::AskHost(uint32_t code, void* data, int32_t len, uint32_t room, int32_t key,
                         std::function<void(int result, uint8_t* data, int32_t len)> reply) {
  LogCallback(code, len, key);
  if (!m_pCallback.load()) return -1;
  return m_Callbacks.Post(code, data, len, key, std::move(reply), room);
}

void CClientPeer::ToggleConsole() { tovrek::ConsoleSetOpen(!tovrek::ConsoleIsOpen()); }

PeerRecord CClientPeer::SelfRecord() {
  tovrek::MutexLock lock(&m_NodeMutex);
  PeerRecord record = ToPeerRecord(*this);
  // The public UDP port is what a tracker saw at registration; until one answered (or on a
  // node that never registers) peers that learn this record from a tracker's channel would
  // be told port 0 and could never reach it. The node's own port is the best there is.
  if (record.pubUdpPort == 0) record.pubUdpPort = record.priUdpPort;
  return record;
}

CGuid CClientPeer::SelfGuid() {
  tovrek::MutexLock lock(&m_NodeMutex);
  return m_Guid;
}

uint32_t CClientPeer::OwnAddress() const {
  if (!LockIp().empty()) {
    in_addr a{};
    if (inet_pton(AF_INET, LockIp().c_str(), &a) == 1) return ntohl(a.s_addr);
  }
  uint32_t ip = tee_get_local_host_addr();
  if (ip == 0) TEE_CONSOLE("GetLocalhostIpAddr:tee_hostGetByName return 0\n");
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
