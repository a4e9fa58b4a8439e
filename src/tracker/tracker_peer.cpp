/*
 * Runs the tracker on a task of its own. DispatchPacket checks and restores each packet on the
 * receiving thread, then posts it as a message; TaskBody hands it to the protocol object, which
 * answers through an Output. The heartbeat timer, BeatNow and Maintain also reach the task by
 * posting, so protocol work and table passes normally share that one thread. Start must come
 * first; Stop deletes the timer, clears the task pointer under m_TaskMutex so later posts fail and
 * are freed, then waits up to kDrainWaitMs for the queue.
 */
#include "tracker/tracker_peer.h"

#include "buffer/buffer_base.h"
#include "net/base_socket.h"
#include "node/net_packet_msg.h"
#include "protocol/message_type.h"
#include "protocol/packet_factory.h"
#include "protocol/wire_format.h"
#include "runtime/console_sink.h"
#include "runtime/tee_clock.h"
#include "runtime/tee_task.h"
#include "runtime/timer_service.h"

namespace {

// Events of the tracker's own; only this file posts them.
constexpr uint32_t kMaintainEvent = 0x0204;
// Posted by BeatNow; TaskBody runs one heartbeat for it.
constexpr uint32_t kBeatEvent = 0x0205;
// Protocol numbers as carried in msg->param1 and passed to the node's SendPacket.
constexpr int kProtoUdp = 1;
constexpr int kProtoTcp = 0;

}  // namespace

// Answers on the socket a request came in on; everything else over the node.
class CTrackerPeer::Output : public ITrackerOutput {
 public:
  // `connection` is null for heartbeat output; `protocol` is how the request arrived.
  Output(INodeServices& node, CBaseSocket* connection, int protocol)
      : m_Node(node), m_pConnection(connection), m_nProtocol(protocol) {}

  int Reply(tovrek::Ref<CPacketBase> packet, const CInetAddr& to) override {
    if (!packet) return -1;
    // Only a UDP request on a non-TCP socket is answered directly, and that path reports 0
    // whatever SendPacket did. Every other case goes through the node, with any protocol but TCP
    // sent as UDP.
    if (m_pConnection && m_nProtocol == kProtoUdp && !m_pConnection->IsTcp()) {
      m_pConnection->SendPacket(*packet, 0, to);
      return 0;
    }
    return m_Node.SendPacket(std::move(packet), to, m_nProtocol == kProtoTcp ? kProtoTcp : kProtoUdp);
  }
  int Send(tovrek::Ref<CPacketBase> packet, const CInetAddr& to, int protocol) override {
    return m_Node.SendPacket(std::move(packet), to, protocol == kProtoTcp ? kProtoTcp : kProtoUdp);
  }

 private:
  INodeServices& m_Node;
  CBaseSocket* m_pConnection;
  int m_nProtocol;
};

CTrackerPeer::CTrackerPeer(INodeServices& node, TrackerSetup setup)
    : m_Node(node), m_Setup(std::move(setup)), m_Protocol(m_Table, m_Setup) {
  // The table bounds read from the configuration take effect from construction.
  m_Table.SetLimits(m_Setup.limits);
}

// The qualified call runs this class's Stop, not an override, during destruction.
CTrackerPeer::~CTrackerPeer() { CTrackerPeer::Stop(); }

int CTrackerPeer::Start() {
  tovrek::MutexLock lock(&m_TaskMutex);
  // Calling Start again while the task runs does nothing.
  if (m_pTask) return 0;
  // Cleared so packets are accepted again after a Stop and a new Start.
  m_bStopping.store(false);
  if (m_Task.Start(0, kQueueLength, &CTrackerPeer::TaskBody, this, &m_Node.Context().threads) != 0) {
    TEE_CONSOLE("CTrackerPeer: task start failed\n");
    return -1;
  }
  m_nTaskId = m_Task.Id();
  m_pTask = m_Task.Task();
  // Bound to the task's id; if the timer fails to start, Start still succeeds but no periodic
  // heartbeat runs.
  m_pHeartbeat = m_Node.TimerService().Start(kHeartbeatMs, -1, &CTrackerPeer::HeartbeatFired, this,
                                             "CTrackerPeer::HeartBeat", m_nTaskId);
  if (!m_pHeartbeat) TEE_CONSOLE("CTrackerPeer: heartbeat timer did not start\n");
  return m_pTask ? 0 : -1;
}

void CTrackerPeer::Stop() {
  // Set first so DispatchPacket drops new packets at once, before the task goes away.
  m_bStopping.store(true);
  if (m_pHeartbeat) {
    m_Node.TimerService().Delete(m_pHeartbeat);
    m_pHeartbeat = nullptr;
  }
  std::shared_ptr<TeeTask> task;
  {
    // After this no packet is posted any more: the loop thread finds no task.
    tovrek::MutexLock lock(&m_TaskMutex);
    task = std::move(m_pTask);
    m_pTask.reset();
  }
  // A second Stop, or Stop without Start, returns here.
  if (!task) return;
  // Queued packets hold references that a plain forced deletion would drop unreleased.
  if (m_Task.Stop(kDrainWaitMs) != CEngineTask::StopResult::kEnded) {
    TEE_CONSOLE("tTrackerPeer did not finish its queue in time\n");
  }
}

int CTrackerPeer::DispatchPacket(CBaseSocket* connection, const uint8_t* data, uint32_t len, const CInetAddr& from,
                                 const CInetAddr& local, int protocol) {
  PacketHeader head;
  if (!PacketHeader::Peek(data, len, &head)) return -1;
  // Packets for other tasks are counted as dropped and rejected with -1.
  if (head.nTaskId != tovrek::wire::kTaskTracker && head.nTaskId != tovrek::wire::kTaskTrackerAlt) {
    m_nDropped.fetch_add(1, std::memory_order_relaxed);
    TEE_CONSOLE("DispatchPacket::not TEE_TRACKER_TASK is %x Packet type:%s dorped\n", head.nTaskId,
                MessageName(head.nType));
    return -1;
  }
  // Dropped packets are counted but reported as accepted (0).
  if (TrackerDropSwitches::all.load(std::memory_order_relaxed) || m_bStopping.load(std::memory_order_relaxed)) {
    m_nDropped.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  CBufferBase buf(data, len);
  tovrek::Ref<CPacketBase> packet = CPacketFactory::Tracker().RestoreNetPacket(buf);
  if (!packet) {
    m_nDropped.fetch_add(1, std::memory_order_relaxed);
    return -1;
  }
  NetPacketRecord record;
  record.type = head.nType;
  record.senderIp = from.GetIp();
  record.senderPort = from.GetPort();
  record.localIp = local.GetIp();
  record.localPort = local.GetPort();
  // The record shares the socket reference, so the connection lives until the message is handled
  // or freed.
  record.connection = tovrek::Ref<CBaseSocket>::Share(connection);
  record.packet = std::move(packet);
  TeeMsg* msg = NewNetPacketMsg(protocol, 0, std::move(record));
  if (!msg) return -1;
  int rc = -1;
  {
    tovrek::MutexLock lock(&m_TaskMutex);
    // Posting under m_TaskMutex pairs with Stop clearing m_pTask, so no post reaches a task that
    // is being stopped.
    if (m_pTask) rc = tee_task_post_msg(msg, m_pTask.get());
  }
  // When no task exists or posting failed, the message and its references are released here.
  if (rc != 0) {
    FreeNetPacketMsg(msg);
    m_nDropped.fetch_add(1, std::memory_order_relaxed);
    return -1;
  }
  return 0;
}

int CTrackerPeer::DispatchHttpPacket(CHttpSocket* connection, std::string_view firstLine, const CInetAddr& remote,
                                     const CInetAddr& local) {
  // Null until a handler is set; requests then get -1.
  ITrackerHttpHandler* http = m_pHttp.load(std::memory_order_acquire);
  return http ? http->DispatchHttpPacket(connection, firstLine, remote, local) : -1;
}

int CTrackerPeer::PostEvent(uint32_t event) {
  // A message without payload that carries only the event number.
  TeeMsg* msg = tee_msg_alloc(0);
  if (!msg) return -1;
  msg->event = event;
  int rc = -1;
  {
    tovrek::MutexLock lock(&m_TaskMutex);
    if (m_pTask) rc = tee_task_post_msg(msg, m_pTask.get());
  }
  if (rc != 0) tee_msg_free(msg);
  return rc == 0 ? 0 : -1;
}

void CTrackerPeer::BeatNow() { PostEvent(kBeatEvent); }

void CTrackerPeer::Maintain() {
  // The node's heartbeat may run on the loop thread: the pass itself runs on our task.
  if (PostEvent(kMaintainEvent) != 0) m_Table.Maintain();
}

int CTrackerPeer::AddOwnShare(const uint8_t gameHash[20], uint64_t totalLength) {
  if (!gameHash) return -1;
  CPeerManager::Hash hash{};
  std::copy(gameHash, gameHash + hash.size(), hash.begin());
  const PeerRecord self = m_Node.OwnRecord();
  CPeerBase peer(CGuid(self.guid.reserved, self.guid.isp, self.guid.city, self.guid.postcode, self.guid.pubip,
                       self.guid.priip),
                 self.pubTcpPort, self.pubUdpPort, self.priTcpPort, self.priUdpPort);
  // A node without an identifier cannot be listed.
  if (peer.GetGuid().IsZero()) return -1;
  PeerTransfer finished;
  finished.state = CTrackerChannel::kStateFinished;
  // Listed as finished, of this tracker's own client type; any failure returns -1 before pinning.
  if (m_Table.UpdateChannel(hash, totalLength, peer, m_Setup.clientType, finished) != 0) return -1;
  // Entered once per share and never refreshed by a keep-alive of its own.
  return m_Table.PinPeer(peer.GetGuid());
}

void CTrackerPeer::OnPacket(TeeMsg* msg) {
  NetPacketRecord* record = NetPacketOf(msg);
  if (!record || !record->packet) return;
  // param1 carries the protocol the packet arrived on.
  Output out(m_Node, record->connection.get(), static_cast<int>(msg->param1));
  m_Protocol.Handle(record->type, *record->packet, SenderOf(msg, *record), static_cast<int>(msg->param1), out);
  m_nHandled.fetch_add(1, std::memory_order_relaxed);
}

void CTrackerPeer::OnHeartbeat() {
  // No connection, so heartbeat traffic goes through the node as UDP.
  Output out(m_Node, nullptr, kProtoUdp);
  m_Protocol.Heartbeat(tee_get_tick_count(), m_Node.OwnRecord(), m_Setup.clientType, out);
}

int CTrackerPeer::HeartbeatFired(TeeTimer*, void* self) {
  if (self) static_cast<CTrackerPeer*>(self)->OnHeartbeat();
  return 0;
}

int CTrackerPeer::TaskBody(TeeMsg* msg, void* user) {
  auto* self = static_cast<CTrackerPeer*>(user);
  switch (msg->event) {
    case TEE_NET_PACKET_MSG:
      self->OnPacket(msg);
      // Net packet messages are released by FreeNetPacketMsg, which also drops the record's
      // references; the early return keeps tee_msg_free from freeing them twice.
      FreeNetPacketMsg(msg);
      return 0;
    case TEE_EVENT_TIMER:
      // A timer message carries a copy of the TeeTimer; only callbacks registered with this peer
      // as their parameter are run.
      if (msg->len >= sizeof(TeeTimer)) {
        auto* snapshot = reinterpret_cast<TeeTimer*>(tee_msg_data(msg));
        if (snapshot->callback && snapshot->param == self) snapshot->callback(snapshot, snapshot->param);
      }
      break;
    case kMaintainEvent:
      self->m_Table.Maintain();
      break;
    case kBeatEvent:
      self->OnHeartbeat();
      break;
    default:
      break;
  }
  // Every message other than a net packet is freed here after handling.
  tee_msg_free(msg);
  return 0;
}
