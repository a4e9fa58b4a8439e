// CClientPeer: the dispatch of received packets. DispatchPacket runs on the transmitter
// thread and decides from the header alone which task owns a packet; a few message types
// are handled there at once, everything else is posted to its task. ProcessPacket then
// handles, on the node task, what was addressed to the node itself.
#include <arpa/inet.h>

#include <cassert>
#include <cstring>

#include "buffer/buffer_base.h"
#include "net/http_socket.h"
#include "net/net_trace.h"
#include "node/client_peer.h"

#include "net/tcp_socket.h"
#include "node/net_packet_msg.h"
#include "node/peer_wire.h"
#include "protocol/data_packets.h"
#include "protocol/hash_text.h"
#include "protocol/member_packets.h"
#include "protocol/message_type.h"
#include "protocol/packet_factory.h"
#include "runtime/console_sink.h"
#include "runtime/tee_dir.h"
#include "runtime/tee_file.h"

namespace {

// Types the embedded tracker answers when they are addressed to a tracker task.
bool IsTrackerMessage(uint16_t type) {
  switch (type) {
    case TEE_PEER_REG_REQ:
    case TEE_TRACKER_REG_ACK:
    case TEE_PEER_JOIN_REQ:
    case TEE_PEER_JOIN_LEFT_REQ:
    case TEE_PEER_JOIN_RIGHT_REQ:
    case TEE_PEER_ALIVE_MSG:
    case TEE_PEER_LEAVE_REQ:
    case TEE_PEER_REPORT_SEEPD:
    case TEE_NAT_TRANS_REQ:
    case TEE_TRACKER_REG_REQ:
    case TEE_TRACKER_KEEPALIVE:
      return true;
    default:
      return false;
  }
}

bool IsShareRequest(uint16_t type) {
  return type == MESSAGE_SEED_REQUEST || type == STORAGE_REQUEST_SEED || type == MESSAGE_BLOCK_REQUEST ||
         type == MESSAGE_REPAIR_REQUEST || type == MESSAGE_SHARE_HASH_UPDATE;
}

// Sync and deploy orders, results and progress: the node task hands them to the LAN sync
// machinery (deploy status, which goes to the host, is DeployStatusCode below).
bool IsSyncMessage(uint16_t type) {
  switch (type) {
    case MESSAGE_DEPLOY_REQUEST:
    case MESSAGE_SYNC_TO:
    case MESSAGE_SYNC_TO_NORMAL_ERR:
    case MESSAGE_SYNC_TO_DISK_AVALID_ERR:
    case MESSAGE_SYNC_TO_OK:
    case MESSAGE_SYNC_TO_SPEED:
    case MESSAGE_TASK_SPEED:
      return true;
    default:
      return false;
  }
}

// The host callback code of a deploy status message, 0 for other types.
uint32_t DeployStatusCode(uint16_t type) {
  switch (type) {
    case MESSAGE_DEPLOY_PROCCING: return CMD_GAME_DEPLOY_PROC;
    case MESSAGE_DEPLOY_FINISH: return CMD_GAME_DEPLOY_FINISH;
    case MESSAGE_DEPLOY_ERR: return CMD_GAME_DEPLOY_ERR;
    case MESSAGE_DEPLOY_DISK_ERR: return CMD_GAME_DEPLOY_DISK_ERR;
    default: return 0;
  }
}

// A seed file name as name servers and nodes serve it: "<game id>-<40 hex digits>".
// Anything else (a path, a dot, a separator) is refused, so a name from the network can
// never lead outside the seed folder.
bool IsSeedFileName(std::string_view name) {
  size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || name.size() - dash - 1 != 40 || dash > 10) return false;
  for (size_t i = 0; i < dash; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  uint8_t hash[20];
  return HashFromText(name.substr(dash + 1), hash) == 0;
}

// Answers an HTTP request nobody here serves with "404 Not Found" and closes the connection
// once the answer is out (loop thread). 0, or -1 to close at once.
int ReplyNotFound(CHttpSocket* connection) {
  // A requester told nothing would wait on the open connection until the idle check;
  // "not found" and a close let it move on to another source at once.
  static constexpr std::string_view kNotFound =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  RingBuffer& in = connection->InputBuffer();
  in.Drain(in.Length());
  connection->ResetHttpState();
  auto reply = tovrek::MakeRef<RingBuffer>();
  if (reply->Add(kNotFound.data(), static_cast<uint32_t>(kNotFound.size())) != 0) return -1;
  connection->SetCloseAfterSend(true);
  return connection->QueueBuffers(std::move(reply), nullptr, true) == 0 ? 0 : -1;
}

// A socket failure the loop thread hands to the node task, which tells the download tasks.
// A code of the node's own: the transmitter's own failure notices to the node task keep
// theirs.
constexpr uint32_t kRelayTcpFailed = 0x10001;

}  // namespace

constexpr uint32_t kMaxSeedDownloadBytes = 64u << 20;

bool CClientPeer::IsTracker(const CInetAddr& addr) {
  for (const CInetAddr& t : Trackers()) {
    if (t.GetIp() == addr.GetIp()) return true;
  }
  return false;
}

int CClientPeer::GetTaskForPacket(uint32_t taskNumber, const uint8_t gameHash[20]) {
  if (taskNumber != tovrek::wire::kTaskGame || !m_pDownloads) return static_cast<int>(kNodeTaskId);
  bool finished = false;
  if (uint32_t task = m_pDownloads->FindTaskForGame(gameHash, &finished)) {
    return finished ? -1 : static_cast<int>(task);
  }
  if (m_pShares && m_pShares->SharesGame(gameHash)) return static_cast<int>(m_pShares->TaskId());
  return static_cast<int>(kNodeTaskId);
}

tovrek::Ref<CPacketBase> CClientPeer::RestoreNetPacket(const uint8_t* data, uint32_t len) {
  CBufferBase buf(data, len);
  return CPacketFactory::Node().RestoreNetPacket(buf);
}

void CClientPeer::LogUnprocessed(const char* where, uint16_t type, const CInetAddr& from, bool toSyncLog) {
  const char* proto = from.IsTcp() ? "TCP" : "UDP";
  THROTTLED_PRINTF(m_UnprocessedLines, "%sRecv UnProcessed Message:0x%x:%s From[%s]:%s:%u \n", where, type,
                   MessageName(type), proto, from.IpText().c_str(), from.GetPort());
  if (toSyncLog) {
    THROTTLED_TRACE(m_RecvTraceLines, m_SyncLog, "%sRecv UnProcessed Message:0x%x:%s From[%s]:%s:%u \n", where, type, MessageName(type),
              proto, from.IpText().c_str(), from.GetPort());
  }
}

int CClientPeer::DeployStatusToHost(CPacketBase& packet) {
  uint32_t value = htonl(packet.nParam1);
  return MyCallBackFunction(DeployStatusCode(packet.nType), &value, sizeof value, static_cast<int32_t>(packet.nParam2));
}

bool CClientPeer::RoutePacket(const PacketHeader& head, Route* route) {
  if (!FindRoute(head, route)) return false;
  const uint16_t type = head.nType;
  if (IsShareRequest(type) && m_pShares) {
    // Answering reads seeds and blocks from disk: that is the share task's work.
    *route = RouteTo(m_pShares->TaskId());
  } else if (IsSyncMessage(type) || DeployStatusCode(type)) {
    // Sync and deploy handling asks the host and checks disks: the node task does it.
    *route = RouteTo(kNodeTaskId);
  } else {
    return true;
  }
  if (!route->task) {
    ReportNoTask(head);
    return false;
  }
  return true;
}

int CClientPeer::DispatchPacket(CBaseSocket* connection, const uint8_t* data, uint32_t len, const CInetAddr& from,
                                const CInetAddr& local, int protocol) {
  CountDatagram(protocol);
  PacketHeader head;
  if (!PacketHeader::Peek(data, len, &head)) return -1;

  // A server's list of finished games goes to the tracker too, when this node runs one;
  // without one it takes the ordinary road like before.
  if ((head.nTaskId == tovrek::wire::kTaskTracker || head.nTaskId == tovrek::wire::kTaskTrackerAlt) &&
      (IsTrackerMessage(head.nType) || (head.nType == STORAGE_NETBAR_FINISHEDGAME_LIST && m_pTracker))) {
    if (!m_pTracker) {
      // No embedded tracker in this node: the packet has no task, like any other.
      ReportNoTask(head);
      return -1;
    }
    CountDispatched();
    return m_pTracker->DispatchPacket(connection, data, len, from, local, protocol);
  }

  if (head.nType == MESSAGE_BLOCK_REQUEST_ALL && !(m_pShares && m_pShares->SharesGame(head.GameHash))) {
    const char* proto = from.IsTcp() || protocol == kProtoTcp ? "TCP" : "UDP";
    THROTTLED_PRINTF(m_UnprocessedLines,
                     "CClientPeer Recv UnProcessed Message:[MESSAGE_BLOCK_REQUEST_ALL]0x%x:%s From[%s]:%s:%u \n",
                     head.nType, MessageName(head.nType), proto, from.IpText().c_str(), from.GetPort());
    THROTTLED_TRACE(m_RecvTraceLines, m_SyncLog,
                    "CClientPeer Recv UnProcessed Message:[MESSAGE_BLOCK_REQUEST_ALL]0x%x:%s From[%s]:%s:%u \n",
                    head.nType, MessageName(head.nType), proto, from.IpText().c_str(), from.GetPort());
    return -1;
  }

  // Deploy progress reaches the host: only a machine this node sent a deploy to may report
  // it, anyone else could make the host believe a deploy ran or failed.
  if (DeployStatusCode(head.nType) && !IsDeployTarget(from.GetIp())) {
    CountDeployStatusDropped();
    THROTTLED_PRINTF(m_UnprocessedLines, "%s from %s dropped: no deploy was sent there\n", MessageName(head.nType),
                     from.ToString().c_str());
    return -1;
  }

  Route route;
  if (!RoutePacket(head, &route)) return -1;

  if (head.nType == TEE_PEER_DATA_MSG && protocol == kProtoUdp) {
    // Block data: checked here as restoring it would be, then carried in the read's batch.
    DataPacketView view;
    if (!CDataPacket::Peek(data, len, &view)) {
      THROTTLED_PRINTF(m_RestoreErrorLines, "Proce Network Message:%x(%s) from %s:%u RestoreNetPacket()Error\n",
                       head.nType, MessageName(head.nType), from.IpText().c_str(), from.GetPort());
      return -1;
    }
    CDataBatcher::Outcome outcome;
    m_DataBatches.Add(route.taskId, route.task, view, from.GetIp(), from.GetPort(), &outcome);
    CountBatches(outcome);
    return 0;
  }
  if (!m_DataBatches.Empty()) {
    // Whatever else goes to a task comes after the data that arrived before it.
    CDataBatcher::Outcome outcome;
    m_DataBatches.Flush(route.taskId, &outcome);
    CountBatches(outcome);
  }

  tovrek::Ref<CPacketBase> packet = RestoreNetPacket(data, len);
  if (!packet) {
    // Peers ping with bodies this node may not know; those are dropped quietly.
    if (head.nType != TEE_PEER_PING) {
      THROTTLED_PRINTF(m_RestoreErrorLines, "Proce Network Message:%x(%s) from %s:%u RestoreNetPacket()Error\n",
                       head.nType, MessageName(head.nType), from.IpText().c_str(), from.GetPort());
    }
    return -1;
  }

  if (IsSyncMessage(head.nType)) {
    THROTTLED_TRACE(m_RecvTraceLines, m_SyncLog, "RECV SYNC MESSAGE ===%s:[Type:%u-0x%x] From:%s:%u\n",
                    MessageName(head.nType), head.nType, head.nType, from.IpText().c_str(), from.GetPort());
  }

  if (head.nType == TEE_NAT_TRANS_CMD) {
    // Only a tracker of this node may have it send packets to a third party.
    if (!IsTracker(from)) {
      THROTTLED_PRINTF(m_UnprocessedLines, "TEE_NAT_TRANS_CMD from %s ignored: not one of this node's trackers\n",
                       from.ToString().c_str());
      return -1;
    }
    CountDispatched();
    return ProcessNatTransCmdPacket(std::move(packet));
  }

  // A block request over TCP makes its connection the block sender's: it leaves the loop
  // before the record that carries it is posted, so the loop never reads it again once
  // the share task may hand it on.
  const bool handOver = head.nType == MESSAGE_BLOCK_REQUEST_ALL && connection && connection->IsTcp() &&
                        protocol == kProtoTcp;
  if (handOver && static_cast<CTcpSocket*>(connection)->HandOver() != 0) return -1;
  if (PostPacket(route, std::move(packet), connection, from, local, protocol) != 0) return handOver ? kHandedOver : -1;
  return handOver ? kHandedOver : 0;
}

void CClientPeer::OnDatagramRunEnd() {
  if (m_DataBatches.Empty()) return;
  CDataBatcher::Outcome outcome;
  m_DataBatches.FlushAll(&outcome);
  CountBatches(outcome);
}

void CClientPeer::CountBatches(const CDataBatcher::Outcome& outcome) {
  if (outcome.posted) CountDispatched(outcome.posted);
  if (outcome.queueFull) CountQueueFullDrop(outcome.queueFull);
}

void CClientPeer::CountQueueFullDrop(uint64_t n) {
  CSysPeer::CountQueueFullDrop(n);
  m_pContext->counters.queueFullDrops.fetch_add(n, std::memory_order_relaxed);
}

int CClientPeer::ProcessPacket(TeeMsg* msg) {
  assert(tee_task_current_id() == kNodeTaskId && "node task only");
  NetPacketRecord* record = NetPacketOf(msg);
  if (record && record->type == kSeedDownloadType && record->buffer) {
    return SaveSeedFile(record->seedName, *record->buffer);
  }
  if (!record || !record->packet) return -1;
  CPacketBase& packet = *record->packet;
  const CInetAddr from = SenderOf(msg, *record);
  const uint16_t type = record->type;
  switch (type) {
    case TEE_PEER_REG_ACK:
      return ProcessRegAck(packet, from);
    case TEE_PEER_OPEN_CONSOL:
      // A remote switch for the console: taken from this node's trackers only, or any
      // peer could fill the host's terminal.
      if (!IsTracker(from)) {
        THROTTLED_PRINTF(m_UnprocessedLines, "TEE_PEER_OPEN_CONSOL from %s ignored: not one of this node's trackers\n",
                         from.ToString().c_str());
        return -1;
      }
      ToggleConsole();
      return 0;
    case MESSAGE_DEPLOY_PROCCING:
    case MESSAGE_DEPLOY_FINISH:
    case MESSAGE_DEPLOY_ERR:
    case MESSAGE_DEPLOY_DISK_ERR:
      return DeployStatusToHost(packet);
    case TEE_PEER_REPORT_SEEPD:
    case MESSAGE_DEPLOY_REQUEST:
    case MESSAGE_SYNC_TO:
    case MESSAGE_SYNC_TO_NORMAL_ERR:
    case MESSAGE_SYNC_TO_DISK_AVALID_ERR:
    case MESSAGE_SYNC_TO_OK:
    case MESSAGE_SYNC_TO_SPEED:
    case MESSAGE_TASK_SPEED: {
      if (type >= MESSAGE_SYNC_TO_NORMAL_ERR && type <= MESSAGE_SYNC_TO_SPEED) {
        THROTTLED_TRACE(m_RecvTraceLines, m_SyncLog, "RECV SYNC MESSAGE ===%s:[Type:%u-0x%x] From:%s:%u\n",
                        MessageName(type), type, type, from.IpText().c_str(), from.GetPort());
      }
      if (!m_pSync) break;
      // The record keeps the connection alive for the call.
      return m_pSync->HandlePacket(type, std::move(record->packet), record->connection.get(), from);
    }
    case MESSAGE_BLOCK_REQUEST_ALL:
      THROTTLED_TRACE(m_RecvTraceLines, m_SyncLog,
                      "CClientPeer Recv UnProcessed Message:[MESSAGE_BLOCK_REQUEST_ALL]0x%x:%s From[%s]:%s:%u \n", type,
                      MessageName(type), from.IsTcp() ? "TCP" : "UDP", from.IpText().c_str(), from.GetPort());
      return 0;
    case TEE_PEER_PING:
      return HandlePing(msg, packet, from);
    default:
      break;
  }
  LogUnprocessed("CClientPeer ", type, from, false);
  return 0;
}

int CClientPeer::HandlePing(TeeMsg*, CPacketBase& packet, const CInetAddr& from) {
  auto* ping = dynamic_cast<CPeerPingPongPacket*>(&packet);
  if (!ping || ping->nSeq != kNatPingValue) return -1;
  auto pong = tovrek::MakeRef<CPeerPingPongPacket>(TEE_PEER_PONG, ping->GameHash, ping->nSeq, 0, 0, SelfRecord());
  CInetAddr to(from.GetIp(), from.GetPort());
  SendNetPacket(std::move(pong), to, kProtoUdp);
  // The download tasks learn that this peer is reachable.
  char guid[kGuidTextLen];
  FromGuidRecord(ping->Peer.guid).ToText(guid, sizeof guid);
  PostSocketNotice(kSocketMsgPing, 0, from.GetPort(), guid, sizeof guid);
  return 0;
}

void CClientPeer::PostSocketNotice(uint32_t code, uint32_t param1, uint32_t param2, const void* payload,
                                   uint32_t len) {
  // Walking the download tasks takes the download manager's lock: never on the loop thread.
  assert(tee_task_current_id() == kNodeTaskId && "node task only");
  if (!m_pDownloads) return;
  struct Notice {
    uint32_t code, param1, param2, len;
    const void* payload;
  } notice{code, param1, param2, len, payload};
  m_pDownloads->ForEachTask(
      [](uint32_t taskId, void* ctx) {
        const Notice& n = *static_cast<const Notice*>(ctx);
        TeeMsg* msg = tee_msg_alloc(n.len);
        if (!msg) return;
        msg->event = TEE_NET_SOCKET_MSG;
        msg->code = n.code;
        msg->param1 = n.param1;
        msg->param2 = n.param2;
        if (n.len) std::memcpy(tee_msg_data(msg), n.payload, n.len);
        if (tee_task_send_msg(msg, taskId) != 0) tee_msg_free(msg);
      },
      &notice);
}

int CClientPeer::ProcessSocketMsg(TeeMsg* msg) {
  assert(tee_task_current_id() == kNodeTaskId && "node task only");
  if (msg->code == kRelayTcpFailed) {
    PostSocketNotice(kSocketMsgTcpFailed, msg->param1, msg->param2, nullptr, 0);
    return 0;
  }
  TEE_CONSOLE("TEE_NET_SOCKET_MSG:%d From:%s:%d\n ", static_cast<int>(msg->code), IpToText(msg->param1).c_str(),
              static_cast<int>(msg->param2));
  return 0;
}

void CClientPeer::OnSocketError(int kind, const CInetAddr& addr) {
  if (kind != kSocketMsgTcpFailed || !addr.IsTcp()) return;
  // Loop thread: the node task tells the download tasks (see PostSocketNotice).
  std::shared_ptr<TeeTask> task = TaskRecord(kNodeTaskId);
  TeeMsg* msg = task ? tee_msg_alloc(0) : nullptr;
  if (!msg) return;
  msg->event = TEE_NET_SOCKET_MSG;
  msg->code = kRelayTcpFailed;
  msg->param1 = addr.GetIp();
  msg->param2 = addr.GetPort();
  if (tee_task_post_msg(msg, task.get()) != 0) tee_msg_free(msg);
}

int CClientPeer::DispatchHttpPacket(CHttpSocket* connection, std::string_view firstLine, const CInetAddr& remote,
                                    const CInetAddr& local) {
  if (!connection) return -1;
  const CHttpHead& head = connection->Head();
  if (head.Kind() == CHttpHead::kKindRequest && firstLine.find("GET") != std::string_view::npos) {
    if (firstLine.find("seed/") != std::string_view::npos) {
      if (m_pShares) {
        if (m_pShares->ServeSeed(connection, firstLine) == 0) return 0;
      } else if (m_pSync) {
        return m_pSync->ServeSeed(connection, firstLine);
      }
      return ReplyNotFound(connection);
    }
    if (m_pTracker) return m_pTracker->DispatchHttpPacket(connection, firstLine, remote, local);
    return ReplyNotFound(connection);
  }
  return HandleHttpResponse(connection);
}

int CClientPeer::HandleHttpResponse(CHttpSocket* connection) {
  const CHttpHead& head = connection->Head();
  if (!head.Complete()) {
    TEE_CONSOLE("DispatchHttpPacket:HTTP HEAD NOT FULL:%s\n", head.FirstLine().c_str());
    return 0;
  }
  RingBuffer& in = connection->InputBuffer();
  TEE_CONSOLE("-----------------------------------------------------------------------\n%s\n",
              head.FirstLine().c_str());
  if (head.Kind() == CHttpHead::kKindResponse && head.FirstLine().substr(0, 16).find("200") == std::string::npos) {
    TEE_CONSOLE("Not Found 200 with Server Response is: %s\n", head.FirstLine().c_str());
    return -1;
  }
  const std::string path = connection->RequestPath();
  const int32_t length = head.ContentLength();
  // A seed is small; a server that announces more than any seed can be is not believed.
  if (path.empty() || length <= 0 || static_cast<uint32_t>(length) > kMaxSeedDownloadBytes) return -1;
  if (in.Length() < static_cast<uint32_t>(length)) return 0;

  auto seed = tovrek::MakeRef<RingBuffer>();
  if (in.Length() > static_cast<uint32_t>(length)) {
    TEE_CONSOLE("Bar Seed File Len ERROR:Recv:%u-[BUT]%u\n", in.Length(), static_cast<uint32_t>(length));
  }
  if (seed->Add(in.Data(), static_cast<uint32_t>(length)) != 0) return -1;
  in.Drain(static_cast<uint32_t>(length));
  connection->ResetHttpState();
  TEE_CONSOLE("=========================SeedRingBuffer :%p Len:%u\n", static_cast<void*>(seed.get()), seed->Length());

  const size_t at = path.find("seed/");
  if (at == std::string::npos) return -1;
  const std::string name = path.substr(at + 5);
  TEE_CONSOLE("Recv SeedFile:%s :Len:%u:RealWant Len:%u\n", name.c_str(), seed->Length(),
              static_cast<uint32_t>(length));
  if (!IsSeedFileName(name)) return -1;

  // A download task waiting for the seed takes it; a seed nobody waits for is stored in the
  // seed folder, by the node task: the loop thread does not write files.
  const uint32_t task = m_pDownloads ? m_pDownloads->FindTaskForSeedName(name.c_str()) : 0;
  NetPacketRecord record;
  record.type = kSeedDownloadType;
  record.senderIp = connection->RemoteAddr().GetIp();
  record.senderPort = connection->RemoteAddr().GetPort();
  record.localIp = connection->LocalAddr().GetIp();
  record.localPort = connection->LocalAddr().GetPort();
  record.connection = tovrek::Ref<CBaseSocket>::Share(connection);
  record.buffer = std::move(seed);
  if (!task) record.seedName = name;
  TeeMsg* msg = NewNetPacketMsg(kProtoHttp, static_cast<uint32_t>(length), std::move(record));
  if (!msg) {
    TEE_CONSOLE("DispatchPacket: Alloc msg fail!");
    return -1;
  }
  std::shared_ptr<TeeTask> nodeTask = task ? nullptr : TaskRecord(kNodeTaskId);
  const int rc = task ? tee_task_send_msg(msg, task) : nodeTask ? tee_task_post_msg(msg, nodeTask.get()) : -1;
  if (rc != 0) {
    FreeNetPacketMsg(msg);
    return -1;
  }
  return task ? 0 : -1;
}

int CClientPeer::SaveSeedFile(const std::string& name, RingBuffer& seed) {
  assert(tee_task_current_id() == kNodeTaskId && "node task only");
  if (!IsSeedFileName(name)) return -1;
  if (tee_is_dir(m_strSeedFolder.c_str()) != 1 && tee_create_dir_path(m_strSeedFolder.c_str()) != 0) {
    TEE_CONSOLE("Create Dir:%s Error\n", m_strSeedFolder.c_str());
    return -1;
  }
  // SaveFile puts the seed under its name only when whole: a seed cut short by a full disk
  // is never found later as that game's seed.
  const std::string file = m_strSeedFolder + "/" + name;
  if (seed.SaveFile(file.c_str()) != 0) {
    TEE_CONSOLE("Save seed file %s failed\n", file.c_str());
    return -1;
  }
  return 0;
}
