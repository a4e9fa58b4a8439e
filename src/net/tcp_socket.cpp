#include "net/tcp_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>

#include "net/socket_options.h"
#include "net/transmitter.h"
#include "net/transmitter_owner.h"
#include "protocol/packet_base.h"
#include "runtime/system_log.h"

CTcpSocket::CTcpSocket(int fd, CTransmitter* transmitter, const CInetAddr& local, const CInetAddr& remote,
                       uint16_t flags, int32_t ownerKey, bool listening)
    : CBaseSocket(fd, transmitter, local, remote, flags), m_nOwnerKey(ownerKey) {
  m_LocalAddr.SetTcp();
  m_RemoteAddr.SetTcp();
  m_nState = listening ? kListening : kOutgoing;
}

CTcpSocket::~CTcpSocket() = default;

tovrek::Ref<CTcpSocket> CTcpSocket::CreateAccepted(int fd, CTransmitter* transmitter, const CInetAddr& remote,
                                                   const CInetAddr& local, uint16_t flags) {
  return tovrek::MakeRef<CTcpSocket>(fd, transmitter, local, remote, flags, -1, false);
}

int CTcpSocket::Accept() {
  CInetAddr remote;
  socklen_t len = CInetAddr::SockAddrLen();
  int fd = ::accept4(m_hSocket, remote.SockAddr(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // Several readiness reports for one connection leave the later ones with nothing.
    if (!tovrek::net::WouldBlock(err)) std::printf("<CTcpSocket::OnRead>Accept Error:%d", err);
    if ((err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) && m_pTransmitter) {
      m_bAcceptPaused = true;
      EnableRead(false);
      m_pTransmitter->OnListenerPaused();
    }
    return 0;
  }
  remote.SetTcp();
  // The address the peer actually reached, which a listener on any address does not know.
  CInetAddr local = m_LocalAddr;
  len = CInetAddr::SockAddrLen();
  if (::getsockname(fd, local.SockAddr(), &len) != 0) local = m_LocalAddr;
  local.SetTcp();
  if (!m_pTransmitter) {
    ::close(fd);
    return 0;
  }
  if (m_pTransmitter->AcceptedFrom(remote.GetIp()) >= CTransmitter::kMaxAcceptedPerPeer) {
    TEE_LOG(LOG_WARNING, "NET", "%s holds %zu connections already: new one closed\n", remote.IpText().c_str(),
            CTransmitter::kMaxAcceptedPerPeer);
    ::close(fd);
    return 0;
  }
  tovrek::Ref<CTcpSocket> conn = CreateAccepted(fd, m_pTransmitter, remote, local, kFlagsAccepted);
  if (!conn) {
    ::close(fd);
    return 0;
  }
  conn->SetState(kAccepted);
  m_pTransmitter->AddSocket(remote, conn, true);
  return 0;
}

void CTcpSocket::ResumeAccept() {
  if (!m_bAcceptPaused || Deleted()) return;
  m_bAcceptPaused = false;
  EnableRead(true);
}

int CTcpSocket::OnRead() {
  if (m_nState == kListening) return Accept();
  if (!m_pTransmitter) return -1;
  if (ConsumeInput() == 0) {
    EnableRead(true);
    PostSendCheck();
    return 0;
  }
  Fail("TCP_ONREAD");
  return -1;
}

int CTcpSocket::ConsumeInput() {
  CTransmitterOwner* owner = m_pTransmitter->Owner();
  return owner ? owner->OnRead(this, m_RemoteAddr, m_LocalAddr) : -1;
}

int CTcpSocket::RecvToBuffer() {
  int got = m_InBuffer.ReadFromSocket(m_hSocket, -1);
  if (got > 0) return got;
  if (got < 0 && tovrek::net::WouldBlock(errno)) return 0;
  int err = got == 0 ? 0 : errno;
  TEE_LOG(LOG_INFO, "NET", "CTcpSocket::RecvToBuffer %s:%u %s (%d)\n", m_RemoteAddr.IpText().c_str(),
          m_RemoteAddr.GetPort(), got == 0 ? "closed by peer" : "error", err);
  errno = err;
  return -1;
}

int CTcpSocket::OnWrite() {
  int lastError = 0;
  while (!m_OutputQueue.empty()) {
    auto& [first, second] = m_OutputQueue.front();
    RingBuffer* buf = nullptr;
    if (first && first->Length() > 0) {
      buf = first.get();
    } else if (second && second->Length() > 0) {
      buf = second.get();
    }
    if (!buf) {
      m_OutputQueue.pop_front();
      continue;
    }
    int sent = buf->WriteToSocket(m_hSocket, 0);
    if (sent <= 0) {
      lastError = sent < 0 ? errno : EAGAIN;
      break;
    }
    m_nQueuedBytes = m_nQueuedBytes > sent ? m_nQueuedBytes - sent : 0;
  }
  if (lastError != 0 && !tovrek::net::WouldBlock(lastError)) {
    Fail("TCP_WRITE");
    return -1;
  }
  PostSendCheck();
  return 0;
}

void CTcpSocket::PostSendCheck() {
  if (!m_OutputQueue.empty()) {
    EnableWrite(true);
    return;
  }
  if (m_bCloseAfterSend && m_nState == kAccepted) {
    std::printf("----------------------------------------------try shutdown !\n");
    if (::shutdown(m_hSocket, SHUT_WR) != 0) std::printf("Shut down error\n");
    m_bCloseAfterSend = false;
  }
  EnableWrite(false);
}

int CTcpSocket::Send(tovrek::Ref<CPacketBase> packet) {
  if (!packet) return -1;
  tovrek::Ref<RingBuffer> buf;
  try {
    buf = tovrek::MakeRef<RingBuffer>();
  } catch (const std::bad_alloc&) {
    return -1;
  }
  if (packet->ToBuffer(*buf) != 0) return -1;
  packet.reset();
  return QueueBuffers(std::move(buf), nullptr, true);
}

int CTcpSocket::QueueBuffers(tovrek::Ref<RingBuffer> first, tovrek::Ref<RingBuffer> second, bool enableWrite) {
  if (!first && !second) return -1;
  int64_t bytes = static_cast<int64_t>(first ? first->Length() : 0) + (second ? second->Length() : 0);
  try {
    m_OutputQueue.emplace_back(std::move(first), std::move(second));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  m_nQueuedBytes = static_cast<int32_t>(std::min<int64_t>(INT32_MAX, m_nQueuedBytes + bytes));
  if (enableWrite) EnableWrite(true);
  return 0;
}

void CTcpSocket::OnConnectFailed(int err) {
  errno = err;
  Fail("TCP_CONNECT");
}

void CTcpSocket::Fail(const char* what) {
  if (!m_pTransmitter) return;
  if (!m_bFailed) {
    m_bFailed = true;
    m_pTransmitter->ReportError(kErrorTcpConnection, m_RemoteAddr, m_nOwnerKey, what);
  }
  m_pTransmitter->RemoveSocket(this);
}
