/*
 * Specialises CTcpSocket for HTTP. Accepted children are made as CHttpSocket, and input goes to
 * the owner's HTTP read hook. The head is parsed once per message and reset afterwards. A FIFO of
 * request paths pairs responses with requests in order.
 */
#include "net/http_socket.h"

#include "net/transmitter.h"
#include "net/transmitter_owner.h"
#include "net/transport_limits.h"

namespace {
std::atomic<int32_t> g_nLiveHttpSockets{0};
}

CHttpSocket::CHttpSocket(int fd, CTransmitter* transmitter, const CInetAddr& local, const CInetAddr& remote,
                         uint16_t flags, int32_t ownerKey, bool listening)
    : CTcpSocket(fd, transmitter, local, remote, flags, ownerKey, listening) {
  // Relaxed order is enough because the counter is only ever read as a count.
  g_nLiveHttpSockets.fetch_add(1, std::memory_order_relaxed);
}

CHttpSocket::~CHttpSocket() { g_nLiveHttpSockets.fetch_sub(1, std::memory_order_relaxed); }

int32_t CHttpSocket::LiveCount() { return g_nLiveHttpSockets.load(std::memory_order_relaxed); }

tovrek::Ref<CTcpSocket> CHttpSocket::CreateAccepted(int fd, CTransmitter* transmitter, const CInetAddr& remote,
                                                    const CInetAddr& local, uint16_t flags) {
  // Accepted connections have no owner key (-1) and are never listeners.
  return tovrek::MakeRef<CHttpSocket>(fd, transmitter, local, remote, flags, -1, false);
}

int CHttpSocket::ParseHead() {
  if (m_Head.Complete()) return 1;
  int rc = m_Head.Parse(InputBuffer());
  // The close flag is applied only on the call that completes the head.
  if (rc == 1 && m_Head.WantsClose()) SetCloseAfterSend(true);
  return rc;
}

void CHttpSocket::ResetHttpState() {
  m_Head.Reset();
  // Drops the path the finished response answered; with none recorded, nothing is popped.
  if (!m_RequestPaths.empty()) m_RequestPaths.pop_front();
}

const std::string& CHttpSocket::RequestPath() const {
  static const std::string kNone;
  return m_RequestPaths.empty() ? kNone : m_RequestPaths.front();
}

int CHttpSocket::ConsumeInput() {
  CTransmitterOwner* owner = m_pTransmitter->Owner();
  // Without an owner, -1 makes OnRead fail and remove the socket.
  return owner ? owner->OnHttpRead(this, m_RemoteAddr, m_LocalAddr) : -1;
}

uint32_t CHttpSocket::PendingDeadlineMs() const {
  const TransportLimits limits = GetTransportLimits();
  // The head deadline applies until the head is complete.
  return m_Head.Complete() ? limits.frameDeadlineMs : limits.headDeadlineMs;
}
