#pragma once
// CTransmitterOwner: what the transmitter needs from the node that owns it. The transmitter
// thread calls these for every received packet, HTTP read, socket failure, housekeeping
// tick and background-ready socket. The node (CSysPeer and its subclasses) implements it;
// tests implement it with a small fake.
//
// Threads: every hook runs on the transmitter thread and must not block. The transmitter
// holds no lock while calling a hook, so a hook may call SendTo, FindSocket and the
// socket's own send operations.
//
// OnRead and OnHttpRead have working defaults: stream framing into DispatchPacket, and head
// parsing into DispatchHttpPacket.

#include <cstdint>
#include <string_view>

#include "runtime/inet_addr.h"

class CBaseSocket;
class CTcpSocket;
class CHttpSocket;

class CTransmitterOwner {
 public:
  // Protocol flag given with every packet: how it arrived.
  static constexpr int kProtoTcp = 0;
  static constexpr int kProtoUdp = 1;
  static constexpr int kProtoHttp = 3;
  // What DispatchPacket returns after it handed the TCP connection over to a new owner
  // (CTcpSocket::HandOver): the loop stops cutting packets from it, and it is not an error.
  static constexpr int kHandedOver = 1;

  virtual ~CTransmitterOwner() = default;

  // One complete packet (a datagram, or a frame cut from a TCP stream). The bytes belong
  // to the caller's buffer: copy what must outlive the call. 0 goes on, -1 ends a TCP
  // connection as failed, kHandedOver says the handler took the connection over.
  virtual int DispatchPacket(CBaseSocket* connection, const uint8_t* data, uint32_t len, const CInetAddr& from,
                             const CInetAddr& local, int protocol) = 0;

  // The datagrams of one read of a UDP socket have all been through DispatchPacket: what
  // the owner gathered from them may go now.
  virtual void OnDatagramRunEnd() {}
  // The kernel dropped `count` datagrams because a socket's receive queue was full.
  virtual void OnReceiveDrops(uint32_t count) { (void)count; }

  // Bytes arrived on a packet connection. The default reads them and cuts them into
  // packets for DispatchPacket. 0 to keep the connection, -1 to close it, kHandedOver when
  // a dispatch handed it over (the rest of the stream is the new owner's).
  virtual int OnRead(CTcpSocket* connection, const CInetAddr& remote, const CInetAddr& local);
  // Bytes arrived on an HTTP connection. The default reads them, parses the head once, and
  // then hands every read to DispatchHttpPacket; the body stays in the input buffer.
  virtual int OnHttpRead(CHttpSocket* connection, const CInetAddr& remote, const CInetAddr& local);
  // A complete head (and whatever body has arrived) on an HTTP connection. -1 closes it.
  virtual int DispatchHttpPacket(CHttpSocket* connection, std::string_view firstLine, const CInetAddr& remote,
                                 const CInetAddr& local);
  // A connection failed; `kind` 1 is a TCP connection to `addr`.
  virtual void OnSocketError(int kind, const CInetAddr& addr) {
    (void)kind;
    (void)addr;
  }
  // Every housekeeping tick of the loop (10 s).
  virtual void OnTransmitterTimer() {}
  // A socket handed back through the I/O-ready queue; code 100 or 101.
  virtual int OnIoReady(int code, CBaseSocket* socket, int value) {
    (void)code;
    (void)socket;
    (void)value;
    return 0;
  }
};
