/*
 * Builds the raw bytes of the packets tests send to a node and parses ping or pong replies, using
 * the protocol's own packet classes and header encoder. It also wraps a blocking IPv4 UDP socket
 * for sending and receiving them. Full packets go through Serialise into zero-filled buffers,
 * while HeaderBytes writes a header alone so a test can declare any type or length.
 */
#include "node_wire.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "buffer/buffer_base.h"
#include "protocol/member_packets.h"
#include "protocol/message_type.h"
#include "protocol/packet_header.h"
#include "protocol/traversal_packets.h"

namespace tovrek::test {

namespace {

Bytes Serialise(const CPacketBase& packet, size_t padTo = 0) {
  // The vector starts zeroed, so padding past nLength stays zero, and a padTo smaller than the
  // packet has no effect.
  Bytes out(std::max<size_t>(packet.nLength, padTo));
  CBufferBase buf(out.data(), static_cast<uint32_t>(out.size()), false);
  // A packet that fails to serialise yields an empty byte vector.
  if (packet.ToBuffer(buf) != 0) return {};
  return out;
}

}  // namespace

uint32_t IpOf(const char* dotted) {
  in_addr a{};
  return inet_pton(AF_INET, dotted, &a) == 1 ? ntohl(a.s_addr) : 0;
}

Bytes PingBytes(uint32_t seq, const PeerRecord& sender, size_t padTo) {
  const uint8_t zero[20] = {};
  CPeerPingPongPacket ping(TEE_PEER_PING, zero, seq, 0, 0, sender);
  return Serialise(ping, padTo);
}

Bytes NatCmdBytes(uint32_t peerIp, uint16_t peerPort) { return Serialise(CNatTransCmdPkt(peerIp, peerPort)); }

Bytes HeaderBytes(uint16_t type, uint32_t taskId, uint32_t declaredLen, size_t body) {
  PacketHeader h;
  h.nMagic = tovrek::wire::kMagic;
  h.nVersion = tovrek::wire::kVersion;
  h.nType = type;
  h.nTaskId = taskId;
  // The declared length is written as given, whatever bytes follow, so it may exceed the datagram
  // or fall short of it.
  h.nLength = declaredLen;
  Bytes out(tovrek::wire::kHeaderLen + body);
  h.Encode(out.data());
  return out;
}

std::optional<PingPong> ParsePingPong(const Bytes& datagram) {
  PacketHeader h;
  // The header is checked first, so only the ping and pong types reach the full parse.
  if (!PacketHeader::Peek(datagram.data(), datagram.size(), &h)) return std::nullopt;
  if (h.nType != TEE_PEER_PING && h.nType != TEE_PEER_PONG) return std::nullopt;
  CPeerPingPongPacket p;
  CBufferBase buf(datagram.data(), static_cast<uint32_t>(datagram.size()));
  if (p.FromBuffer(buf) != 0) return std::nullopt;
  return PingPong{p.nType, p.nSeq, p.Peer};
}

UdpEndpoint::UdpEndpoint(const char* ip, uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose, and getsockname reads back the bound address and port. Any
  // failure here leaves fd_ at -1, so ok() is false.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  ip_ = ntohl(a.sin_addr.s_addr);
  port_ = ntohs(a.sin_port);
}

UdpEndpoint::~UdpEndpoint() {
  if (fd_ >= 0) ::close(fd_);
}

bool UdpEndpoint::SendTo(const Bytes& data, const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  // True only when sendto reports the whole datagram as sent.
  return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(data.size());
}

std::optional<Bytes> UdpEndpoint::Recv(std::chrono::milliseconds timeout, sockaddr_in* from) {
  pollfd p{fd_, POLLIN, 0};
  // poll gives 0 on timeout and -1 on error, and both end with nothing.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  Bytes buf(2048);
  sockaddr_in src{};
  socklen_t len = sizeof src;
  // A datagram longer than 2048 bytes is cut to that size, with the rest discarded.
  ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src), &len);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  if (from) *from = src;
  return buf;
}

}  // namespace tovrek::test
