// CClientPeer: registration with the trackers, the acknowledgement, keep-alive, speed
// reports and the heartbeat.
//
// A node starts registered (state 3); registration runs after the shell's no_reg (state 0)
// and then retries, throttled by the back-off table, from the heartbeat until a tracker
// answers. The values below are shared by the node task (Register from the check timer,
// the acknowledgement) and the transmitter thread (the 10-second heartbeat), so they are
// read and written under the node mutex. The node mutex is never held while a packet is
// sent: sending takes the transmitter's lock.
#include "node/client_peer.h"
#include "node/node_settings.h"
#include "node/peer_wire.h"
#include "protocol/tracker_packets.h"
#include "runtime/color_print.h"
#include "runtime/console_sink.h"
#include "runtime/system_log.h"
#include "runtime/tee_clock.h"
#include "runtime/tee_process.h"
#include "runtime/tee_socket.h"
#include "runtime/tee_time.h"

namespace {

constexpr uint32_t kUnsigned32Max = 0xFFFFFFFFu;

uint32_t Clip32(uint64_t v) { return v > kUnsigned32Max ? kUnsigned32Max : static_cast<uint32_t>(v); }

}  // namespace

CInetAddr CClientPeer::DefaultTracker(int index) {
  const std::string& host = m_strDefaultTrackers[index];
  if (host.empty()) return CInetAddr();
  return CInetAddr(host.c_str(), kDefaultTrackerPort);
}

int CClientPeer::SendRegPacket(uint32_t local, const CInetAddr& server, int protocol) {
  auto packet = tovrek::MakeRef<CRegPacket>(local, GetPriTcpPort(), GetPriUdpPort(), GetClientType());
  if (!packet) {
    TEE_TRACE(m_SyncLog, "new CRegPacket failed !\n");
    return -1;
  }
  {
    tovrek::MutexLock lock(&m_NodeMutex);
    m_RegTargets.insert(server.GetIp());
  }
  return SendNetPacket(std::move(packet), server, protocol);
}

int CClientPeer::Register() {
  const uint16_t feture = FetureType();
  if (feture == 1 && GetClientType() != kServerClientType) {
    TEE_CONSOLE("%s:%s--m_nFetureType:%d--------------------------\n", tee_get_time_str(), "CClientPeer::Register",
                feture);
    return -1;
  }
  TryRegisterUseTcp();
  {
    // The "waiting" state is set before the request goes out, under the lock the
    // acknowledgement takes: an answer can then only come after it and is never
    // overwritten by it.
    tovrek::MutexLock lock(&m_NodeMutex);
    if (GetRegState() >= 2) return 0;
    const uint32_t now = tee_get_tick_count();
    if (now - m_nLastRegTime < kRegisterBackoffMs[m_nRegCounter % 7]) return 0;
    m_nLastRegTime = now;
    if (m_nRegCounter < kMaxRegisterCounter) ++m_nRegCounter;
    SetRegState(e_peer_reg_waitguid);
  }
  TryRegister();
  return StartCheck(kCheckIntervalMs);
}

int CClientPeer::TryRegister() {
  const uint16_t feture = FetureType();
  TEE_CONSOLE("Register:%s--m_nFetureType:%d--------------------------\n", tee_get_time_str(), feture);
  if (feture == 1 && GetClientType() != kServerClientType) return -1;
  // The lock IP is this node's address when there is one.
  const uint32_t local = OwnAddress();
  CInetAddr tracker = NextTracker();
  if (!tracker.IsValid() || tracker.GetPort() == 0) {
    tracker = DefaultTracker(0);
    if (!tracker.IsValid()) {
      TEE_LOG_AT(LOG_ERR, "REG", "default tracker host 1 (%s) could not be resolved\n",
                 m_strDefaultTrackers[0].empty() ? "none configured" : m_strDefaultTrackers[0].c_str());
      TEE_CONSOLE("Register: default tracker host 1 (%s) could not be resolved\n",
                  m_strDefaultTrackers[0].empty() ? "none configured" : m_strDefaultTrackers[0].c_str());
      tracker = DefaultTracker(1);
      if (!tracker.IsValid()) {
        TEE_LOG_AT(LOG_ERR, "REG", "default tracker host 2 (%s) could not be resolved\n",
                   m_strDefaultTrackers[1].empty() ? "none configured" : m_strDefaultTrackers[1].c_str());
        TEE_CONSOLE("Register: default tracker host 2 (%s) could not be resolved\n",
                    m_strDefaultTrackers[1].empty() ? "none configured" : m_strDefaultTrackers[1].c_str());
        return -1;
      }
    }
    TEE_LOG_AT(LOG_INFO, "REG", "Reg Server HostIP:%s:%d\n", tracker.IpText().c_str(), tracker.GetPort());
    AddTracker(tracker);
  }
  return SendRegPacket(local, tracker, kProtoUdp);
}

int CClientPeer::TryRegisterUseTcp() {
  if (FetureType() == 1 || GetRegState() == e_peer_reg_success) return -1;
  {
    tovrek::MutexLock lock(&m_NodeMutex);
    const uint32_t now = tee_get_tick_count();
    if (now - m_nLastTcpRegTime < kTcpRegisterRetryMs) return -1;
    TEE_TRACE(m_SyncLog, "Try to regist after regist failed 180s");
    m_nLastTcpRegTime = now;
  }
  CInetAddr server = DefaultTracker(0);
  if (!server.IsValid()) {
    TEE_TRACE(m_SyncLog, "get host %s failed\n",
              m_strDefaultTrackers[0].empty() ? "(no default tracker configured)" : m_strDefaultTrackers[0].c_str());
    return -1;
  }
  server.SetTcp();
  // Over TCP the machine's own address goes out even with a lock IP.
  uint32_t local = tee_get_local_host_addr();
  return SendRegPacket(local, server, kProtoTcp);
}

int CClientPeer::ProcessRegAck(CPacketBase& packet, const CInetAddr& from) {
  auto* ack = dynamic_cast<CRegAckPacket*>(&packet);
  if (!ack) return -1;
  tovrek::MutexLock lock(&m_NodeMutex);
  // Only a server this node asked may hand it an identity.
  if (!m_RegTargets.count(from.GetIp()) && !IsTracker(from)) {
    THROTTLED_PRINTF(m_UnprocessedLines, "RegACK from %s ignored: no registration was sent there\n",
                     from.ToString().c_str());
    return -1;
  }
  const CGuid guid = FromGuidRecord(ack->Guid);
  if (GetRegState() > e_peer_reg_waitguid) {
    TEE_LOG_AT(LOG_WARNING, "ClientPeer", "ProcessRegAck Again Guid From :%s To :%s", m_Guid.ToText().c_str(),
               guid.ToText().c_str());
  }
  m_Guid = guid;
  SetPubUdpPort(ack->nPubUdpPort);
  m_nKeepAliveMs.store(uint32_t{ack->nKeepAliveSec} * 1000);
  TEE_CONSOLE("RegACK: From:%s:%u Pub IP%s - IP:%s Pub Udp:%u - Port:%u MajorVer:%d MinorVer:%d SvnVer:%d "
              "Client ID:%llu\n",
              from.IpText().c_str(), from.GetPort(), IpToText(guid.pubip).c_str(), IpToText(guid.priip).c_str(),
              ack->nPubUdpPort, GetPriUdpPort(), ack->nValue2, ack->nValue4, ack->nValue3,
              static_cast<unsigned long long>(m_nClientId));
  SetRegState(e_peer_reg_success);
  return 0;
}

int CClientPeer::KeepAlive() {
  if (GetRegState() != e_peer_reg_success) return -1;
  const uint32_t now = tee_get_tick_count();
  {
    tovrek::MutexLock lock(&m_NodeMutex);
    if (now - m_nLastKeepAlive < m_nKeepAliveMs.load()) return 0;
    m_nLastKeepAlive = now;
  }
  auto packet = tovrek::MakeRef<CPeerKeepAlivePacket>(SelfRecord(), m_nKeepAliveMs.load() / 1000, GetClientType());
  packet->nParam1 = kClientVersion;
  return SendNetPacket(std::move(packet), NextTracker(), kProtoUdp);
}

int CClientPeer::SendSpeedReport(const uint8_t gameHash[20], uint64_t totalBytes, uint16_t state, uint32_t upSpeed,
                                 uint32_t downSpeed, uint64_t counter2, uint64_t finishedBytes, uint64_t counter4) {
  if (GetRegState() != e_peer_reg_success) {
    TEE_CONSOLE("Not Reigstered!\n");
    return -1;
  }
  auto packet = tovrek::MakeRef<CPeerSpeedPacket>(TEE_PEER_REPORT_SEEPD, SelfRecord(), totalBytes, gameHash, state,
                                                  upSpeed, downSpeed, counter2, finishedBytes, counter4,
                                                  GetClientType());
  packet->nParam1 = kClientVersion;
  return SendNetPacket(std::move(packet), NextTracker(), kProtoUdp);
}

int CClientPeer::HeartBeatBody() {
  const uint32_t now = tee_get_tick_count();
  bool report = false;
  {
    tovrek::MutexLock lock(&m_NodeMutex);
    if (!m_bHeartbeatStarted) {
      m_bHeartbeatStarted = true;
      m_nReRegisterRef = now;
      m_nStatisticsRef = now;
    }
    if (now - m_nStatisticsRef >= kMemoryReportMs) {
      m_nStatisticsRef = now;
      report = true;
    }
  }
  if (report) {
    m_SyncLog.Flush();
    uint64_t working = 0, paged = 0;
    tee_get_process_memory(&working, &paged);
    auto& c = m_pContext->counters;
    TEE_LOG_AT(LOG_NOTICE, "MEMLEAK",
               "[P:%u-V:%u]Total UPLoad Cache Size:%u Total Slot:%d Total_Partner:%d Total_member%d\n",
               Clip32(working), Clip32(paged), c.uploadCacheBytes.load(), c.slots.load(), c.partners.load(),
               c.members.load());
    // Packets lost at a full task queue are not meant to happen at all: say so while any were.
    if (const uint64_t drops = c.queueFullDrops.load(std::memory_order_relaxed)) {
      TEE_LOG_AT(LOG_ERR, "MEMLEAK", "packets dropped at full socket or task queues:%llu\n",
                 static_cast<unsigned long long>(drops));
    }
    if (const uint64_t recalls = c.cacheRecalls.load(std::memory_order_relaxed)) {
      TEE_LOG_AT(LOG_ERR, "MEMLEAK", "blocks asked again after their upload cache was replaced:%llu\n",
                 static_cast<unsigned long long>(recalls));
    }
  }
  if (FetureType() == 1 && GetClientType() != kServerClientType) return 0;
  if (GetRegState() == e_peer_reg_success) {
    bool again = false;
    uint32_t elapsed = 0;
    {
      tovrek::MutexLock lock(&m_NodeMutex);
      elapsed = now - m_nReRegisterRef;
      if (elapsed > kReRegisterMs) {
        again = true;
        m_nReRegisterRef = now;
      }
    }
    if (again) {
      if (tovrek::ConsoleIsOpenFast()) ColorPrint(TEE_COLOR_RED, "Try second time Register!!! %ums\n", elapsed);
      if (m_pTracker) m_pTracker->Maintain();
    }
    return 0;
  }
  return Register();
}
