/*
 * Routes a node's sync and deploy messages: outgoing orders and block requests go to m_Source,
 * incoming sync-to and deploy orders go to the optional target, and replies are passed to the
 * node's callback as big-endian payloads. Replies are accepted only from addresses that a sync-to
 * was sent to, kept in a bounded set under m_TargetsMutex. Stop runs once, stops the target before
 * the source's senders, and is also called by the destructor.
 */
#include "lansync/sync_control.h"

#include <arpa/inet.h>

#include "lansync/sync_target.h"
#include "node/client_peer.h"
#include "protocol/message_type.h"
#include "protocol/sync_packets.h"
#include "protocol/tracker_packets.h"
#include "runtime/console_sink.h"
#include "runtime/tee_byte_order.h"
#include "runtime/tee_socket.h"
#include "tovrek/tovrek.h"

namespace {

// The most recent targets kept for their replies; older ones fall out.
constexpr size_t kMaxSyncTargets = 256;

// Maps a reply message to its host callback command; any other type gives 0.
uint32_t SyncReplyCode(uint16_t type) {
  switch (type) {
    case MESSAGE_SYNC_TO_NORMAL_ERR: return CMD_SYNC_TO_NORMAL_ERR;
    case MESSAGE_SYNC_TO_DISK_AVALID_ERR: return CMD_SYNC_TO_DISK_AVALID_ERR;
    case MESSAGE_SYNC_TO_OK: return CMD_SYNC_TO_OK;
    default: return 0;
  }
}

}  // namespace

CSyncControl::CSyncControl(CClientPeer& node, SyncShareAccess shares, std::unique_ptr<CSyncTarget> target)
    : m_Node(node), m_Source(node, std::move(shares)), m_pTarget(std::move(target)) {}

CSyncControl::~CSyncControl() { Stop(); }

void CSyncControl::Stop() {
  if (m_bStopped) return;
  m_bStopped = true;
  if (m_pTarget) m_pTarget->Stop();
  // Senders still running after the wait are only logged.
  if (!m_Source.StopSenders(kSenderStopWaitMs)) {
    TEE_CONSOLE("sync: %zu block senders still running at shutdown\n", m_Source.RunningSenders());
  }
}

// Accepts a dotted IPv4 address or a name resolved by tee_hostGetByName; an address of 0 means it
// did not resolve, and nothing is kept.
void CSyncControl::RememberTarget(const char* ip) {
  if (!ip) return;
  in_addr a{};
  const uint32_t addr = inet_pton(AF_INET, ip, &a) == 1 ? ntohl(a.s_addr) : tee_hostGetByName(ip);
  if (addr == 0) return;
  tovrek::MutexLock lock(&m_TargetsMutex);
  // With 256 addresses held, a new address first removes the element at begin(); an address
  // already held is only inserted again.
  if (m_SyncTargets.size() >= kMaxSyncTargets && !m_SyncTargets.count(addr)) m_SyncTargets.erase(m_SyncTargets.begin());
  m_SyncTargets.insert(addr);
}

bool CSyncControl::IsSyncTarget(uint32_t ip) {
  tovrek::MutexLock lock(&m_TargetsMutex);
  return m_SyncTargets.count(ip) != 0;
}

int CSyncControl::StartSyncGameTo(const char* ip, uint16_t port, uint32_t gameId, const uint8_t* gameHash,
                                  const char* path, uint32_t speedLimit, int32_t key) {
  // Before the order leaves: the target may answer before this call returns.
  RememberTarget(ip);
  return m_Source.StartSyncGameTo(ip, port, gameId, gameHash, path, speedLimit, key);
}

int CSyncControl::StartDeployGameTo(const char* ip, uint16_t port, uint32_t gameId, const uint8_t* gameHash,
                                    const char* url, int32_t key) {
  return m_Source.StartDeployGameTo(ip, port, gameId, gameHash, url, key);
}

int CSyncControl::ProcessAllBlockRequest(tovrek::Ref<CBaseSocket> connection, const CPacketBase& request,
                                         const CInetAddr& from) {
  return m_Source.ProcessAllBlockRequest(std::move(connection), request, from);
}

// Always -1.
int CSyncControl::ServeSeed(CHttpSocket*, std::string_view) {
  // The share manager answers seed requests from the seeds it holds in memory; a game it
  // does not share has no seed here either.
  return -1;
}

// A speed reply gives 20 bytes (nParam1 as be32, then total and finished bytes as be64), and the
// others give 6 bytes (nParam1 as be32, then the result code as be16). nParam2 carries the key in
// both cases.
int CSyncControl::ReplyToHost(uint16_t type, CPacketBase& packet, const CInetAddr& from) {
  if (!IsSyncTarget(from.GetIp())) {
    TEE_CONSOLE("%s from %s dropped: no sync-to was sent there\n", MessageName(type), from.ToString().c_str());
    return -1;
  }
  const int32_t key = static_cast<int32_t>(packet.nParam2);
  if (type == MESSAGE_SYNC_TO_SPEED) {
    // A speed reply of any other packet class is refused with -1.
    auto* speed = dynamic_cast<CSyncToSpeedPacket*>(&packet);
    if (!speed) return -1;
    uint8_t data[20];
    tee_put_be32(data, packet.nParam1);
    tee_put_be64(data + 4, speed->nTotalBytes);
    tee_put_be64(data + 12, speed->nFinishedBytes);
    return m_Node.MyCallBackFunction(CMD_GAME_SYNC_TO_SPEED, data, sizeof data, key);
  }
  // The result code rides in the reply header's client type.
  uint8_t data[6];
  tee_put_be32(data, packet.nParam1);
  tee_put_be16(data + 4, packet.nClientType);
  return m_Node.MyCallBackFunction(SyncReplyCode(type), data, sizeof data, key);
}

// Returns -1 for a null packet, for a sync-to or deploy order with no target, and for a rejected
// reply; types it does not handle return 0.
int CSyncControl::HandlePacket(uint16_t type, tovrek::Ref<CPacketBase> packet, CBaseSocket*,
                               const CInetAddr& from) {
  if (!packet) return -1;
  switch (type) {
    case MESSAGE_SYNC_TO:
      if (!m_pTarget) break;
      return m_pTarget->ProcessMsgSyncTo(std::move(packet), from);
    case MESSAGE_DEPLOY_REQUEST:
      if (!m_pTarget) break;
      return m_pTarget->ProcessDeployGame(std::move(packet), from);
    case MESSAGE_SYNC_TO_NORMAL_ERR:
    case MESSAGE_SYNC_TO_DISK_AVALID_ERR:
    case MESSAGE_SYNC_TO_OK:
    case MESSAGE_SYNC_TO_SPEED:
      return ReplyToHost(type, *packet, from);
    case MESSAGE_TASK_SPEED: {
      // A deploy target's progress (its download task reports to the requester).
      auto* speed = dynamic_cast<CPeerSpeedPacket*>(packet.get());
      // Accepted only from addresses the node lists as deploy targets; the payload is total and
      // finished bytes as be64, then the speed as be32.
      if (!speed || !m_Node.IsDeployTarget(from.GetIp())) return -1;
      uint8_t data[20];
      tee_put_be64(data, speed->nTotalBytes);
      tee_put_be64(data + 8, speed->nFinishedBytes);
      tee_put_be32(data + 16, speed->nDownSpeed);
      return m_Node.MyCallBackFunction(CMD_GAME_DEPLOY_SPEED, data, sizeof data, static_cast<int32_t>(speed->nParam2));
    }
    default:
      // TEE_PEER_REPORT_SEEPD is a tracker's business; a node has nothing to do with it.
      return 0;
  }
  TEE_CONSOLE("CClientPeer Recv UnProcessed Message:[%s]0x%x From:%s\n", MessageName(type), type,
              from.ToString().c_str());
  return -1;
}
