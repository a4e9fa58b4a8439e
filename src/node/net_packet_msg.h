#pragma once
// The received-packet record: the payload of a TEE_NET_PACKET_MSG that dispatch posts to
// the task owning a packet (param1 = how it arrived: 1 UDP, 0 TCP, 3 HTTP). The record owns
// what it carries: one reference on the packet (or, for a seed download, on the buffer) and
// one on the connection the packet arrived on, so the receiving task may use the
// connection whatever the transmitter does with it meanwhile (the share manager's sender
// takes over the connection of a MESSAGE_BLOCK_REQUEST_ALL by moving it out).
//
// The record is built in place inside the message (NewNetPacketMsg) and destroyed by
// FreeNetPacketMsg, the one way every task body frees such a message: whatever a handler
// did not move out is released there, on every path, whether the message was delivered or
// its post failed.
//
// Socket notices (TEE_NET_SOCKET_MSG) use code 1 for a failed TCP peer connection
// (param1 = IPv4, param2 = port, both host order) and code 0x1401 for a ping from a peer
// (param2 = its port, payload = its identifier as 32 hex digits and a terminating zero).
//
// Data packets over UDP mostly come as a batch instead (DataPacketBatch): a
// TEE_NET_PACKET_MSG whose DataBatchOf is not null and whose NetPacketOf is. A task that
// does not take batches drops them as it drops data packets; FreeNetPacketMsg recycles the
// batch either way.
//
// Threads: built on the transmitter thread, consumed on the receiving task.

#include <cstdint>
#include <string>

#include "buffer/ref.h"
#include "buffer/ring_buffer.h"
#include "node/data_packet_batch.h"
#include "net/base_socket.h"
#include "protocol/packet_base.h"
#include "runtime/inet_addr.h"
#include "runtime/tee_msg.h"

// Record type of a seed file fetched over HTTP: the buffer holds it. Posted to the download
// task waiting for it, or with its file name to the node task, which stores it.
constexpr uint16_t kSeedDownloadType = 0x131E;
constexpr uint32_t kSocketMsgTcpFailed = 1;
constexpr uint32_t kSocketMsgPing = 0x1401;
constexpr uint32_t kGuidTextLen = 33;

struct NetPacketRecord {
  uint16_t type = 0;
  uint16_t senderPort = 0;  // host order
  uint32_t senderIp = 0;    // host order
  uint32_t localIp = 0;     // host order
  uint16_t localPort = 0;   // host order
  tovrek::Ref<CPacketBase> packet;     // or null
  tovrek::Ref<RingBuffer> buffer;      // seed downloads, or null
  tovrek::Ref<CBaseSocket> connection; // the socket it arrived on, or null
  std::string seedName;                // a seed for the node to store: its file name
};

// A TEE_NET_PACKET_MSG with `record` moved into it. Null when out of memory; the
// references then stay in the caller's record.
TeeMsg* NewNetPacketMsg(int protocol, uint32_t param2, NetPacketRecord&& record);
// The record inside a message built by NewNetPacketMsg; null for any other message.
NetPacketRecord* NetPacketOf(TeeMsg* msg);
// A TEE_NET_PACKET_MSG (param1 1: UDP) that carries `batch`. Null when out of memory; the
// batch then goes back to the pool.
TeeMsg* NewDataBatchMsg(DataBatchPtr batch);
// The batch inside a message built by NewDataBatchMsg; null for any other message.
DataPacketBatch* DataBatchOf(TeeMsg* msg);
// Releases what the record (or batch) still holds and frees the message. Takes any message (a plain
// one is only freed), so a task body can hand it every message it is done with.
void FreeNetPacketMsg(TeeMsg* msg);
// The sender as an address, marked TCP when the packet came over TCP.
CInetAddr SenderOf(const TeeMsg* msg, const NetPacketRecord& record);
