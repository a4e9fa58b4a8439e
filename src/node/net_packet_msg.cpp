#include "node/net_packet_msg.h"

#include "runtime/disk_pool.h"

#include <cstring>
#include <new>
#include <utility>

namespace {

// Marks a message whose payload holds a constructed record, so that only those have a
// destructor run on their payload.
constexpr uint32_t kRecordMark = 0x4E505231;  // "NPR1"

static_assert(alignof(NetPacketRecord) <= 8, "the message payload is 8-byte aligned");

// Marks a message whose payload is the pointer to a DataPacketBatch it owns.
constexpr uint32_t kBatchMark = 0x4E504231;  // "NPB1"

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

TeeMsg* NewDataBatchMsg(DataBatchPtr batch) {
  TeeMsg* msg = tee_msg_alloc(sizeof(DataPacketBatch*));
  if (!msg) return nullptr;
  msg->event = TEE_NET_PACKET_MSG;
  msg->code = kBatchMark;
  msg->param1 = 1;
  DataPacketBatch* raw = batch.release();
  std::memcpy(tee_msg_data(msg), &raw, sizeof raw);
  return msg;
}

DataPacketBatch* DataBatchOf(TeeMsg* msg) {
  if (!msg || msg->event != TEE_NET_PACKET_MSG || msg->code != kBatchMark || msg->len != sizeof(DataPacketBatch*)) {
    return nullptr;
  }
  DataPacketBatch* batch = nullptr;
  std::memcpy(&batch, tee_msg_data(msg), sizeof batch);
  return batch;
}

void FreeNetPacketMsg(TeeMsg* msg) {
  if (NetPacketRecord* r = NetPacketOf(msg)) r->~NetPacketRecord();
  // A batch goes back to the pool.
  if (DataPacketBatch* batch = DataBatchOf(msg)) DataBatchRecycler{}(batch);
  // A disk result nobody took (the task is stopping) still owns its job.
  CDiskPool::Discard(msg);
  tee_msg_free(msg);
}

CInetAddr SenderOf(const TeeMsg* msg, const NetPacketRecord& record) {
  CInetAddr from(record.senderIp, record.senderPort);
  if (msg->param1 == 0) from.SetTcp();
  return from;
}
