#pragma once
// Wire helpers for tests that talk to `tovrek node` processes from the outside: the bytes
// of the few packets a test sends (ping, NAT command, arbitrary headers) and a parser for
// the pong, plus a small blocking UDP endpoint on a loopback address.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/peer_record.h"

namespace tovrek::test {

using Bytes = std::vector<uint8_t>;

// Host-order IPv4 of a dotted text (0 when invalid).
uint32_t IpOf(const char* dotted);

// A TEE_PEER_PING with the given sequence value (all-zero game hash), padded with zeros to
// `padTo` bytes when that is larger than the packet.
Bytes PingBytes(uint32_t seq, const PeerRecord& sender = {}, size_t padTo = 0);
// A TEE_NAT_TRANS_CMD naming the peer to reach.
Bytes NatCmdBytes(uint32_t peerIp, uint16_t peerPort);
// A bare 48-byte header with the given fields, followed by `body` zero bytes.
Bytes HeaderBytes(uint16_t type, uint32_t taskId, uint32_t declaredLen, size_t body);

struct PingPong {
  uint16_t type = 0;
  uint32_t seq = 0;
  PeerRecord peer;
};
// Parses a ping or pong; nothing when the bytes are neither.
std::optional<PingPong> ParsePingPong(const Bytes& datagram);

// A UDP socket bound on ip (port 0 = any) for talking to a node.
class UdpEndpoint {
 public:
  explicit UdpEndpoint(const char* ip, uint16_t port = 0);
  ~UdpEndpoint();
  UdpEndpoint(const UdpEndpoint&) = delete;
  UdpEndpoint& operator=(const UdpEndpoint&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  uint32_t ip() const { return ip_; }
  bool SendTo(const Bytes& data, const char* ip, uint16_t port);
  // The next datagram within the timeout, and where it came from.
  std::optional<Bytes> Recv(std::chrono::milliseconds timeout, sockaddr_in* from = nullptr);

 private:
  int fd_ = -1;
  uint32_t ip_ = 0;
  uint16_t port_ = 0;
};

}  // namespace tovrek::test
