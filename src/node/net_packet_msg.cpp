#include "node/net_packet_msg.h"

#include "runtime/disk_pool.h"

#include <new>
#include <utility>

namespace {

// Marks a message whose payload holds a constructed record, so that only those have a
// destructor run on their payload.
constexpr uint32_t kRecordMark = 0x4E505231;  // "NPR1"

static_assert(alignof(NetPacketRecord) <= 8, "the message payload is 8-byte aligned");

}  // namespace

TeeMsg* NewNetPacketMsg(int protocol, uint32_t param2, NetPacketRecord&& record) {
  TeeMsg* msg = tee_msg_alloc(sizeof(NetPacketRecord));
  if (!msg) return nullptr;
  msg->event = TEE_NET_PACKET_MSG;
  msg->code = kRecordMark;
  msg->param1 = static_cast<uint32_t>(protocol);
  msg->param2 = param2;
  new (tee_msg_data(msg)) NetPacketRecord(std::move(record));
  return msg;
}

NetPacketRecord* NetPacketOf(TeeMsg* msg) {
  if (!msg || msg->event != TEE_NET_PACKET_MSG || msg->code != kRecordMark || msg->len != sizeof(NetPacketRecord)) {
    return nullptr;
  }
  return std::launder(reinterpret_cast<NetPacketRecord*>(tee_msg_data(msg)));
}

void FreeNetPacketMsg(TeeMsg* msg) {
  if (NetPacketRecord* r = NetPacketOf(msg)) r->~NetPacketRecord();
  // A disk result nobody took (the task is stopping) still owns its job.
  CDiskPool::Discard(msg);
  tee_msg_free(msg);
}

CInetAddr SenderOf(const TeeMsg* msg, const NetPacketRecord& record) {
  CInetAddr from(record.senderIp, record.senderPort);
  if (msg->param1 == 0) from.SetTcp();
  return from;
}
