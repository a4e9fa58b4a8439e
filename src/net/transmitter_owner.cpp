#include "net/transmitter_owner.h"

#include "net/http_socket.h"
#include "net/tcp_socket.h"
#include "protocol/tcp_framing.h"
#include "runtime/console_sink.h"

int CTransmitterOwner::OnRead(CTcpSocket* connection, const CInetAddr& remote, const CInetAddr& local) {
  int got = connection->RecvToBuffer();
  bool handedOver = false;
  auto dispatch = [&](const uint8_t* p, uint32_t n) {
    const int rc = DispatchPacket(connection, p, n, remote, local, kProtoTcp);
    if (rc != kHandedOver) return rc;
    handedOver = true;
    return -1;  // stops the framing; not a failure (see below)
  };
  // Packets that arrived before the peer closed are still dispatched; the result then
  // closes the connection.
  const int rc = FrameTcpStream(connection->InputBuffer(), got >= 0, dispatch);
  return handedOver ? kHandedOver : rc;
}

int CTransmitterOwner::OnHttpRead(CHttpSocket* connection, const CInetAddr& remote, const CInetAddr& local) {
  int got = connection->RecvToBuffer();
  if (got < 0) {
    TEE_CONSOLE("CSysPeer::OnHttpRead return ERROR:%d\n", got);
    // What arrived before the end of the stream is still served; the connection closes
    // afterwards either way (a closed stream stays readable and would spin the loop).
    if (connection->InputBuffer().Length() == 0) return -1;
  }
  int head = connection->ParseHead();
  if (head < 0) return -1;
  if (head == 0) return got < 0 ? -1 : 0;
  int rc = DispatchHttpPacket(connection, connection->Head().FirstLine(), remote, local);
  return got < 0 ? -1 : rc;
}

int CTransmitterOwner::DispatchHttpPacket(CHttpSocket*, std::string_view, const CInetAddr&, const CInetAddr&) {
  return -1;
}
