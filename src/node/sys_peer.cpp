/*
 * Collects ports, bind addresses and trackers before start-up, creates and binds the transmitter
 * in Initialize, starts its loop thread in StartTransmitter and takes it away in Stop. Every send
 * method holds m_TransmitterLock shared and gives up once Stop has removed the transmitter under
 * the exclusive lock. DispatchPacket peeks the header, finds the owning task through the
 * overridable GetTaskForPacket and TaskRecord, rebuilds the packet and posts it, except NAT
 * traversal commands, which are answered at once.
 */
#include "node/sys_peer.h"

#include <arpa/inet.h>

#include <algorithm>

#include "net/base_socket.h"
#include "net/net_trace.h"
#include "net/trans_mng_cmd.h"
#include "net/transmitter.h"
#include "node/net_packet_msg.h"
#include "node/node_xml_config.h"
#include "node/peer_wire.h"
#include "protocol/hash_text.h"
#include "protocol/member_packets.h"
#include "protocol/message_type.h"
#include "protocol/packet_factory.h"
#include "protocol/traversal_packets.h"
#include "runtime/color_print.h"
#include "runtime/console_sink.h"
#include "runtime/system_log.h"
#include "runtime/tee_file.h"
#include "runtime/tee_socket.h"
#include "runtime/thread_ledger.h"

namespace {

// Every protocol other than TCP, HTTP included, is printed as UDP.
const char* ProtoName(int protocol) { return protocol == CTransmitterOwner::kProtoTcp ? "TCP" : "UDP"; }

}  // namespace

CSysPeer::CSysPeer() {
  tee_socket_startup();
  // The receive path parses through the factories; filling them here keeps that work off
  // the first packet.
  CPacketFactory::Node();
}

// Called qualified: by the time the base destructor runs, the subclass part is gone, so only the
// base teardown applies.
CSysPeer::~CSysPeer() { CSysPeer::Stop(); }

// Kinds outside the four port constants, such as 2, are ignored. A port added twice is listed
// twice, and LoadConfig appends to these lists.
void CSysPeer::AddPort(uint16_t port, int kind) {
  switch (kind) {
    case kPortUdp: m_UdpPorts.push_back(port); break;
    case kPortTcp: m_TcpPorts.push_back(port); break;
    case kPortHttp: m_HttpPorts.push_back(port); break;
    case kPortSync: m_SyncPorts.push_back(port); break;
    default: break;
  }
}

void CSysPeer::AddBindAddress(uint32_t ip) { m_BindAddrs.push_back(ip); }

void CSysPeer::AddTracker(const CInetAddr& tracker) {
  tovrek::MutexLock lock(&m_TrackerMutex);
  m_Trackers.push_back(tracker);
}

CInetAddr CSysPeer::NextTracker() {
  tovrek::MutexLock lock(&m_TrackerMutex);
  if (m_Trackers.empty()) return CInetAddr();
  // The counter is never reset, so with three trackers successive calls give indices 0, 1, 2, 0. A
  // tracker added later changes the modulus from the next call on.
  return m_Trackers[m_nTrackerRotation++ % m_Trackers.size()];
}

std::vector<CInetAddr> CSysPeer::Trackers() {
  tovrek::MutexLock lock(&m_TrackerMutex);
  return m_Trackers;
}

void CSysPeer::AddDeployTarget(uint32_t ip) {
  tovrek::MutexLock lock(&m_DeployTargetMutex);
  // An address already present moves to the end as the newest, and only a new address can evict
  // the oldest. With 256 entries, a new address drops the first and the table still holds 256.
  auto it = std::find(m_DeployTargets.begin(), m_DeployTargets.end(), ip);
  if (it != m_DeployTargets.end()) m_DeployTargets.erase(it);
  if (m_DeployTargets.size() >= kMaxDeployTargets) m_DeployTargets.erase(m_DeployTargets.begin());
  m_DeployTargets.push_back(ip);
}

bool CSysPeer::IsDeployTarget(uint32_t ip) {
  tovrek::MutexLock lock(&m_DeployTargetMutex);
  return std::find(m_DeployTargets.begin(), m_DeployTargets.end(), ip) != m_DeployTargets.end();
}

void CSysPeer::SetRegState(uint32_t state) {
  if (m_nRegState.exchange(state, std::memory_order_acq_rel) != state) TEE_CONSOLE("SetRegState :%u\n", state);
}

int CSysPeer::LoadConfig(const char* path) {
  uint64_t size = 0;
  // A null path, a file that cannot be measured or one over 1 MiB is rejected before allocating.
  // The whole file is then read in one call, and a short read fails.
  if (!path || tee_get_file_len(path, &size) != 0 || size > (1u << 20)) return -1;
  std::string text(static_cast<size_t>(size), '\0');
  TeeFile f = tee_file_open(path);
  if (f == TEE_INVALID_FILE) return -1;
  int64_t got = tee_read_file_offset(f, 0, text.data(), text.size());
  tee_file_close(f);
  if (got != static_cast<int64_t>(text.size())) return -1;
  NodeXmlConfig cfg;
  // Only a parse failure fails here. Whatever the file lists is appended to the current ports,
  // addresses and trackers.
  if (ParseNodeXmlConfig(text.c_str(), &cfg) != 0) return -1;
  for (const auto& p : cfg.ports) AddPort(p.port, p.kind);
  for (uint32_t ip : cfg.bind_ips) AddBindAddress(ip);
  for (const auto& s : cfg.servers) {
    CInetAddr server(s.host.c_str(), s.port);
    // An unresolved name still takes its place in the rotation (as 0.0.0.0).
    if (server.IsValid()) TEE_CONSOLE("HostIP:%s:%d\n", server.IpText().c_str(), s.port);
    AddTracker(server);
  }
  return 0;
}

bool CSysPeer::BindPorts(const std::vector<uint16_t>& ports, int type, const char* name, const char* okFormat,
                         const char* okFormatAt, uint16_t* lastBound) {
  // Without bind addresses, each port is bound once, on the lock IP or with a null address. The
  // transmitter may pick another port, which is accepted with a message; only 0 fails.
  if (m_BindAddrs.empty()) {
    const char* ip = m_strLockIp.empty() ? nullptr : m_strLockIp.c_str();
    for (uint16_t want : ports) {
      uint16_t got = m_pTransmitter->AddListen(want, ip, type);
      if (got == 0) return false;
      if (got != want) TEE_CONSOLE("System want to bind %s at:%d .but %d binded\n", name, want, got);
      TEE_CONSOLE(okFormat, ip ? ip : "", want);
      *lastBound = got;
    }
    return true;
  }
  // With bind addresses, every port is bound on every address and must get exactly the wanted
  // port. *lastBound is left untouched for an empty list.
  for (uint16_t want : ports) {
    for (uint32_t addr : m_BindAddrs) {
      std::string ip = IpToText(addr);
      uint16_t got = m_pTransmitter->AddListen(want, ip.c_str(), type);
      if (got != want) return false;
      TEE_CONSOLE(okFormatAt, ip.c_str(), want);
      *lastBound = got;
    }
  }
  return true;
}

int CSysPeer::Initialize() {
  {
    std::unique_lock<std::shared_mutex> lock(m_TransmitterLock);
    if (m_pTransmitter) return -1;
    m_pTransmitter = std::make_unique<CTransmitter>(this, m_pNetTrace);
    if (!m_pTransmitter->Valid()) {
      m_pTransmitter.reset();
      return -1;
    }
    // A node locked to one address is seen under it by the peers it connects to as well.
    in_addr locked{};
    // Only in the no-bind-address case. inet_pton yields network order, and ntohl turns it into
    // host order for SetBindIp.
    if (m_BindAddrs.empty() && !m_strLockIp.empty() && inet_pton(AF_INET, m_strLockIp.c_str(), &locked) == 1) {
      m_pTransmitter->SetBindIp(ntohl(locked.s_addr));
    }
  }
  uint16_t udp = 0, tcp = 0, http = 0, sync = 0;
  // Lists are bound in the order UDP, TCP, HTTP, sync, and the first failing list stops the rest.
  // Listeners bound before it are not undone here.
  if (!BindPorts(m_UdpPorts, CTransmitter::kListenUdp, "udp", "UDP Bind at:%s %u OK\n", "UDP Bind at :%s:%u OK\n",
                 &udp) ||
      !BindPorts(m_TcpPorts, CTransmitter::kListenTcp, "tcp", "TCP Bind at:%s %u OK\n", "TCP Bind at :%s:%u OK\n",
                 &tcp) ||
      !BindPorts(m_HttpPorts, CTransmitter::kListenHttp, "http", "HTTP Bind at:%s, %u OK\n",
                 "HTTP Bind at :%s:%u OK\n", &http) ||
      !BindPorts(m_SyncPorts, CTransmitter::kListenFile, "Sync", "Sync Bind at :%s %u OK\n",
                 "Sync Bind at :%s:%u OK\n", &sync)) {
    return -1;
  }
  // An empty list leaves its variable 0 and the primary port unchanged. Sync wins over plain TCP,
  // so with TCP 8000 and sync 8001 bound the primary TCP port becomes 8001.
  if (udp) m_nPriUdpPort = udp;
  if (sync) {
    m_nPriTcpPort = sync;
  } else if (tcp) {
    m_nPriTcpPort = tcp;
  }
  return 0;
}

int CSysPeer::StartTransmitter() {
  std::shared_lock<std::shared_mutex> lock(m_TransmitterLock);
  // A shared hold suffices: Stop cannot remove the transmitter while its loop task is started and
  // entered in the ledger.
  if (!m_pTransmitter || m_pTransmitter->TransUdpTask() != 0) return -1;
  // The loop thread is the life's like every other: its end is waited for.
  std::shared_ptr<TeeTask> loop = tee_task_find_shared(CTransmitter::kTaskId);
  if (loop && loop->thread && Ledger()) Ledger()->Add("net", *loop->thread);
  return 0;
}

void CSysPeer::Stop() {
  std::unique_ptr<CTransmitter> gone;
  {
    // Senders hold the lock shared while they use the transmitter; once it is taken away
    // here nobody can reach it, and it is destroyed outside the lock because its loop
    // thread may still be inside a hook that sends.
    std::unique_lock<std::shared_mutex> lock(m_TransmitterLock);
    gone = std::move(m_pTransmitter);
  }
  // A second Stop, or one before Initialize, finds nothing and returns here.
  if (!gone) return;
  gone->Stop();
  if (gone->Abandoned()) {
    // Its loop thread is still inside one of our hooks and will come back into the
    // transmitter and into this node: both stay alive for the rest of the process rather
    // than being freed under it (the engine keeps the node when TransmitterEnded says so).
    m_bTransmitterOverran.store(true);
    TEE_CONSOLE("[CSysPeer::Stop]the transport's loop overran its stop bound; it is kept\n");
    (void)gone.release();
  }
}

int CSysPeer::SendNetPacket(tovrek::Ref<CPacketBase> packet, const CInetAddr& to, int protocol, uint32_t deadline,
                            const CInetAddr* local) {
  // A null packet is refused before the lock is taken.
  if (!packet) return -1;
  std::shared_lock<std::shared_mutex> lock(m_TransmitterLock);
  if (!m_pTransmitter) return -1;  // the handle releases the packet
  return m_pTransmitter->SendTo(std::move(packet), to, protocol, deadline, local);
}

int CSysPeer::SendNetPackets(const tovrek::Ref<CPacketBase>* packets, size_t count, const CInetAddr& to) {
  std::shared_lock<std::shared_mutex> lock(m_TransmitterLock);
  if (!m_pTransmitter) return -1;
  return m_pTransmitter->SendUdpBatch(packets, count, to);
}

int CSysPeer::SendNetRun(const IDatagramSource& run, const CInetAddr& to) {
  std::shared_lock<std::shared_mutex> lock(m_TransmitterLock);
  if (!m_pTransmitter) return -1;
  return m_pTransmitter->SendUdpRun(run, to);
}

int CSysPeer::SendOnSocket(int handle, tovrek::Ref<CPacketBase> packet) {
  if (!packet) return -1;
  std::shared_lock<std::shared_mutex> lock(m_TransmitterLock);
  if (!m_pTransmitter) return -1;
  // The packet is passed by reference, and the local handle releases it when this returns,
  // whatever the result.
  return m_pTransmitter->SendNow(handle, *packet);
}

int CSysPeer::CloseOutgoing(const CInetAddr& to) {
  std::shared_lock<std::shared_mutex> lock(m_TransmitterLock);
  if (!m_pTransmitter) return -1;
  CInetAddr addr = to;
  // Works on a copy, so the caller's address stays as given; SetTcp makes the lookup use its TCP
  // form.
  addr.SetTcp();
  tovrek::Ref<CBaseSocket> sock = m_pTransmitter->FindSocket(addr);
  if (!sock || !sock->IsTcp() || sock->State() == CBaseSocket::kListening || sock->State() == CBaseSocket::kAccepted) {
    return -1;
  }
  // The transport's close command removes whatever is filed under the address; commands
  // run before the packets queued after them, so a request sent next takes a new
  // connection.
  return m_pTransmitter->ModifyListen(CTransMngCmd::kClose, addr.GetIp(), addr.GetPort(), CTransmitter::kListenTcp);
}

int CSysPeer::ModifyListen(int command, uint32_t ip, uint16_t port, int type) {
  std::shared_lock<std::shared_mutex> lock(m_TransmitterLock);
  if (!m_pTransmitter) return 0;
  return m_pTransmitter->ModifyListen(command, ip, port, type);
}

// The base keeps the number as it is; a result of 0 or below makes FindRoute report the packet as
// having no task.
int CSysPeer::GetTaskForPacket(uint32_t taskNumber, const uint8_t*) { return static_cast<int>(taskNumber); }

// With no packet types known, the base dispatch drops every routed packet with the restore-error
// line.
tovrek::Ref<CPacketBase> CSysPeer::RestoreNetPacket(const uint8_t*, uint32_t) { return nullptr; }

std::shared_ptr<TeeTask> CSysPeer::TaskRecord(uint32_t taskId) { return tee_task_find_shared(taskId); }

CSysPeer::Route CSysPeer::RouteTo(uint32_t taskId) {
  Route route;
  route.taskId = taskId;
  route.task = TaskRecord(taskId);
  return route;
}

void CSysPeer::ReportNoTask(const PacketHeader& head) {
  char hash[41];
  HashToText(head.GameHash, hash);
  THROTTLED_PRINTF(m_NoTaskLines, "CSysPeer::DispatchPacket: MSGTYP:%x[%s] no this Task:0x%x %s\n", head.nType,
                   MessageName(head.nType), head.nTaskId, hash);
}

bool CSysPeer::FindRoute(const PacketHeader& head, Route* route) {
  int task = GetTaskForPacket(head.nTaskId, head.GameHash);
  // For task 0 or below the route stays as passed in, so callers must hand in a fresh Route with a
  // null task.
  if (task > 0) *route = RouteTo(static_cast<uint32_t>(task));
  if (!route->task) {
    ReportNoTask(head);
    return false;
  }
  return true;
}

int CSysPeer::PostPacket(const Route& route, tovrek::Ref<CPacketBase> packet, CBaseSocket* connection,
                         const CInetAddr& from, const CInetAddr& local, int protocol) {
  // The type is read before the packet is moved into the record; the packet must not be null.
  const uint16_t type = packet->nType;
  NetPacketRecord record;
  record.type = type;
  record.senderIp = from.GetIp();
  record.senderPort = from.GetPort();
  record.localIp = local.GetIp();
  record.localPort = local.GetPort();
  // The reference is taken before the post: once posted, the receiver may be done with the
  // record (and release what it holds) before this thread runs another line.
  record.connection = tovrek::Ref<CBaseSocket>::Share(connection);
  record.packet = std::move(packet);
  TeeMsg* msg = NewNetPacketMsg(protocol, 0, std::move(record));
  if (!msg) {
    TEE_CONSOLE("DispatchPacket: Alloc msg fail!");
    return -1;
  }
  int rc = tee_task_post_msg(msg, route.task.get());
  if (rc != 0) {
    FreeNetPacketMsg(msg);  // releases exactly the references the record took
    // -2 marks a full queue, counted through the virtual counter so subclasses see it too. Any
    // failure is traced only when the switch selects the sender's IP.
    if (rc == -2) CountQueueFullDrop();
    if (tovrek::net::TraceWanted(tovrek::net::RecvTraceSetting(), from.GetIp())) {
      TEE_CONSOLE("[RECV:%s:%s:%d][%s]:%x :task:%x error(%d)\n", ProtoName(protocol), from.IpText().c_str(),
                  from.GetPort(), MessageName(type), type, route.taskId, rc);
    }
    return -1;
  }
  CountDispatched();
  return 0;
}

PeerRecord CSysPeer::SelfRecord() { return ToPeerRecord(*this); }

int CSysPeer::ProcessNatTransCmdPacket(tovrek::Ref<CPacketBase> packet) {
  auto* cmd = dynamic_cast<CNatTransCmdPkt*>(packet.get());
  if (!cmd) return -1;
  const CInetAddr peer(cmd->nPeerIp, cmd->nPeerPort);
  // The send result is ignored, so 0 is returned even when no transmitter is left to send the
  // ping.
  const uint8_t zeroHash[20] = {};
  auto ping = tovrek::MakeRef<CPeerPingPongPacket>(TEE_PEER_PING, zeroHash, kNatPingValue, 0, 0, SelfRecord());
  SendNetPacket(std::move(ping), peer, kProtoUdp);
  TEE_LOG_AT(LOG_INFO, "NAT", "CSysPeer::ProcessNatTransCmdPacket %s:%d\n", peer.IpText().c_str(), peer.GetPort());
  if (tovrek::ConsoleIsOpenFast()) {
    ColorPrint(TEE_COLOR_YELLOW, "CSysPeer::ProcessNatTransCmdPacket To %s:%d\n", peer.IpText().c_str(),
               peer.GetPort());
  }
  return 0;
}

int CSysPeer::DispatchPacket(CBaseSocket* connection, const uint8_t* data, uint32_t len, const CInetAddr& from,
                             const CInetAddr& local, int protocol) {
  CountDatagram(protocol);
  PacketHeader head;
  if (!PacketHeader::Peek(data, len, &head)) return -1;
  Route route;
  // The route is found before the packet is rebuilt, so packets for missing tasks are dropped
  // without parsing the body.
  if (!FindRoute(head, &route)) return -1;
  tovrek::Ref<CPacketBase> packet = RestoreNetPacket(data, len);
  if (!packet) {
    THROTTLED_PRINTF(m_RestoreErrorLines, "Proce Network Message:%x(%s) from %s RestoreNetPacket()Error\n",
                     head.nType, MessageName(head.nType), from.ToString().c_str());
    return -1;
  }
  // Handled here on the transmitter thread instead of being posted, yet it still needed a routable
  // task to get this far.
  if (head.nType == TEE_NAT_TRANS_CMD) {
    CountDispatched();
    return ProcessNatTransCmdPacket(std::move(packet));
  }
  return PostPacket(route, std::move(packet), connection, from, local, protocol);
}
