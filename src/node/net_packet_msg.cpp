#include "node/net_packet_msg.h"

#include <cstring>

#include "net/base_socket.h"
#include "buffer/ring_buffer.h"
#include "protocol/message_type.h"

TeeMsg* NewNetPacketMsg(int protocol, uint32_t param2, const NetPacketRecord& record) {
  TeeMsg* msg = tee_msg_alloc(sizeof(NetPacketRecord));
  if (!msg) return nullptr;
  msg->event = TEE_NET_PACKET_MSG;
  msg->param1 = static_cast<uint32_t>(protocol);
  msg->param2 = param2;
  std::memcpy(tee_msg_data(msg), &record, sizeof record);
  return msg;
}

NetPacketRecord* NetPacketOf(TeeMsg* msg) {
  if (!msg || msg->event != TEE_NET_PACKET_MSG || msg->len < sizeof(NetPacketRecord)) return nullptr;
  return reinterpret_cast<NetPacketRecord*>(tee_msg_data(msg));
}

void FreeNetPacketMsg(TeeMsg* msg) {
  if (NetPacketRecord* r = NetPacketOf(msg)) {
    if (r->packet) r->packet->Release();
    if (r->buffer) r->buffer->Release();
    if (r->type == MESSAGE_BLOCK_REQUEST_ALL && r->connection) r->connection->Release();
    r->packet = nullptr;
    r->buffer = nullptr;
    r->connection = nullptr;
  }
  tee_msg_free(msg);
}

CInetAddr SenderOf(const TeeMsg* msg, const NetPacketRecord& record) {
  CInetAddr from(record.senderIp, record.senderPort);
  if (msg->param1 == 0) from.SetTcp();
  return from;
}
