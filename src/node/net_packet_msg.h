#pragma once
// The received-packet record: the payload of a TEE_NET_PACKET_MSG that dispatch posts to
// the task owning a packet (param1 = how it arrived: 1 UDP, 0 TCP, 3 HTTP). The record
// holds one reference on the packet (or, for a seed download, on the buffer), released by
// whoever consumes the message; for MESSAGE_BLOCK_REQUEST_ALL it also holds one reference
// on the connection, which the receiver takes over.
//
// Socket notices (TEE_NET_SOCKET_MSG) use code 1 for a failed TCP peer connection
// (param1 = IPv4, param2 = port, both host order) and code 0x1401 for a ping from a peer
// (param2 = its port, payload = its identifier as 32 hex digits and a terminating zero).
//
// Threads: built on the transmitter thread, consumed on the receiving task.

#include <cstdint>

#include "buffer/ref.h"
#include "runtime/inet_addr.h"
#include "protocol/packet_base.h"
#include "runtime/tee_msg.h"

class CBaseSocket;
class RingBuffer;

constexpr uint16_t kSeedDownloadType = 0x131E;  // record type of a seed file fetched over HTTP
constexpr uint32_t kSocketMsgTcpFailed = 1;
constexpr uint32_t kSocketMsgPing = 0x1401;
constexpr uint32_t kGuidTextLen = 33;

struct NetPacketRecord {
  uint16_t type = 0;
  uint16_t senderPort = 0;  // host order
  uint32_t senderIp = 0;    // host order
  uint32_t localIp = 0;     // host order
  uint16_t localPort = 0;   // host order
  CPacketBase* packet = nullptr;     // one reference, or null
  RingBuffer* buffer = nullptr;      // one reference (seed downloads), or null
  CBaseSocket* connection = nullptr; // not owned, except for MESSAGE_BLOCK_REQUEST_ALL
};

// A TEE_NET_PACKET_MSG carrying `record` (whose references it takes over); null when out
// of memory (the references then stay with the caller's record).
TeeMsg* NewNetPacketMsg(int protocol, uint32_t param2, const NetPacketRecord& record);
// The record inside a TEE_NET_PACKET_MSG; null for any other message or a short payload.
NetPacketRecord* NetPacketOf(TeeMsg* msg);
// Releases what the record of an undelivered or consumed message still holds and frees the
// message.
void FreeNetPacketMsg(TeeMsg* msg);
// The sender as an address, marked TCP when the packet came over TCP.
CInetAddr SenderOf(const TeeMsg* msg, const NetPacketRecord& record);
