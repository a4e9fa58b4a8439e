#include "node/base_client_peer.h"

#include "buffer/buffer_base.h"
#include "node/net_packet_msg.h"
#include "protocol/message_type.h"
#include "protocol/packet_factory.h"
#include "runtime/console_sink.h"

CBaseClientPeer::CBaseClientPeer(uint32_t taskId) : m_nTaskId(taskId) {}

CBaseClientPeer::~CBaseClientPeer() { CBaseClientPeer::Stop(); }

int CBaseClientPeer::Initialize() {
  if (CSysPeer::Initialize() != 0) {
    TEE_CONSOLE("CSysPeer::Initialize() return ERROR\n");
    return -1;
  }
  if (m_Task.Start(m_nTaskId, kTaskQueueLength, &CBaseClientPeer::TaskBody, this, Ledger()) != 0) {
    TEE_CONSOLE("Register task start failed\n");
    return -1;
  }
  m_bTaskCreated = true;
  m_pTask = m_Task.Task();
  TEE_CONSOLE("Register Task is created successfully\n");
  return 0;
}

void CBaseClientPeer::Stop() {
  CSysPeer::Stop();
  if (m_bTaskCreated) {
    m_bTaskCreated = false;
    // Queued packets hold references that a plain forced deletion would drop unreleased.
    if (m_Task.Stop(kDrainWaitMs) != CEngineTask::StopResult::kEnded) {
      TEE_CONSOLE("tClientPeer did not finish its queue in time\n");
    }
  }
  m_pTask.reset();
  // Only after the node task is gone: a heartbeat running there may still start or change
  // the check timer, and a timer started behind our back would outlive the node.
  if (m_pCheckTimer) {
    Timers().Delete(m_pCheckTimer);
    m_pCheckTimer = nullptr;
  }
}

std::shared_ptr<TeeTask> CBaseClientPeer::TaskRecord(uint32_t taskId) {
  // The node's own task gets every packet but game data; skip the table lookup for it.
  if (taskId == m_nTaskId && m_pTask) return m_pTask;
  return CSysPeer::TaskRecord(taskId);
}

tovrek::Ref<CPacketBase> CBaseClientPeer::RestoreNetPacket(const uint8_t* data, uint32_t len) {
  PacketHeader head;
  if (!PacketHeader::Peek(data, len, &head) || head.nType != TEE_PEER_REG_ACK) return nullptr;
  CBufferBase buf(data, len);
  return CPacketFactory::Node().RestoreNetPacket(buf);
}

int CBaseClientPeer::ProcessPacket(TeeMsg* msg) {
  NetPacketRecord* record = NetPacketOf(msg);
  if (!record || !record->packet) return -1;
  if (record->type == TEE_PEER_REG_ACK) return ProcessRegAck(*record->packet, SenderOf(msg, *record));
  return -1;
}

int CBaseClientPeer::StartCheck(uint32_t ms) {
  if (m_pCheckTimer) return Timers().SetInterval(m_pCheckTimer, ms);
  // Owned by the node task whoever asks, so the heartbeat always runs there.
  m_pCheckTimer = Timers().Start(ms, -1, &CBaseClientPeer::CheckTimerFired, this, "CBaseClientPeer::StartCheck",
                                 m_nTaskId);
  if (!m_pCheckTimer) {
    TEE_CONSOLE("CBaseClientPeer::StartCheck error\n");
    return -1;
  }
  return 0;
}

bool CBaseClientPeer::TaskEnded() { return m_Task.Ended(); }

void CBaseClientPeer::OnTransmitterTimer() { HeartBeatBody(); }

int CBaseClientPeer::CheckTimerFired(TeeTimer*, void* self) {
  if (self) static_cast<CBaseClientPeer*>(self)->HeartBeatBody();
  return 0;
}

int CBaseClientPeer::TaskBody(TeeMsg* msg, void* user) {
  auto* self = static_cast<CBaseClientPeer*>(user);
  switch (msg->event) {
    case TEE_EVENT_TASK_INIT:
      TEE_CONSOLE("TaskBody ->TEE_EVENT_TASK_INIT\n");
      self->Register();
      break;
    case TEE_NET_PACKET_MSG:
      self->ProcessPacket(msg);
      FreeNetPacketMsg(msg);  // releases what the handler left in the record
      return 0;
    case TEE_NET_SOCKET_MSG:
      self->ProcessSocketMsg(msg);
      break;
    case TEE_EVENT_TIMER:
      if (msg->len >= sizeof(TeeTimer)) {
        auto* snapshot = reinterpret_cast<TeeTimer*>(tee_msg_data(msg));
        if (snapshot->callback) snapshot->callback(snapshot, snapshot->param);
      }
      break;
    case TEE_EVENT_TASK_EXIT:
      break;
    default:
      TEE_CONSOLE("Unknown msg event:%u\n", msg->event);
      break;
  }
  tee_msg_free(msg);
  return 0;
}
