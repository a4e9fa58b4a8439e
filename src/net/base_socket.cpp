/*
 * Wraps one socket descriptor in a read event and a write event on a libevent loop and turns
 * readiness into OnRead, OnWrite and OnConnectFailed calls. SetEventBase assigns both events,
 * DetachFromLoop removes them, and the destructor detaches before it closes the descriptor. A
 * socket created as connecting keeps reading off until its first event shows how the connect
 * ended. The send methods at this level send nothing and return -1 where they return a value.
 */
#include "net/base_socket.h"

#include <event2/event.h>
#include <unistd.h>

#include "buffer/ring_buffer.h"
#include "net/socket_options.h"
#include "net/transmitter.h"
#include "protocol/packet_base.h"
#include "runtime/console_sink.h"
#include "runtime/tee_clock.h"

namespace {
// Counts sockets constructed and not yet destroyed across all threads. Relaxed order is enough
// because it is only read as a number.
std::atomic<int32_t> g_nLiveSockets{0};
}

CBaseSocket::CBaseSocket(int fd, CTransmitter* transmitter, const CInetAddr& local, const CInetAddr& remote,
                         uint16_t flags)
    : m_hSocket(fd),
      m_pTransmitter(transmitter),
      m_LocalAddr(local),
      m_RemoteAddr(remote),
      m_nReadFlags(static_cast<short>(EV_READ | ((flags & kFlagPersist) ? EV_PERSIST : 0))),
      m_nWriteFlags(static_cast<short>(EV_WRITE | ((flags & kFlagPersist) ? EV_PERSIST : 0))),
      m_bConnecting((flags & kFlagConnecting) != 0),
      m_nLastActivity(tee_get_tick_count()) {
  // Every construction is matched by one decrement in the destructor.
  g_nLiveSockets.fetch_add(1, std::memory_order_relaxed);
}

CBaseSocket::~CBaseSocket() {
  DetachFromLoop();
  if (m_hSocket >= 0) ::close(m_hSocket);
  g_nLiveSockets.fetch_sub(1, std::memory_order_relaxed);
}

int32_t CBaseSocket::LiveCount() { return g_nLiveSockets.load(std::memory_order_relaxed); }

void CBaseSocket::SetEventBase(event_base* base) {
  // The events are assigned only once; a later base is ignored until DetachFromLoop clears
  // m_pBase.
  if (m_pBase || !base) return;
  event_assign(&m_evRead, base, m_hSocket, m_nReadFlags, &CBaseSocket::OnEvent, this);
  event_assign(&m_evWrite, base, m_hSocket, m_nWriteFlags, &CBaseSocket::OnEvent, this);
  m_pBase = base;
}

void CBaseSocket::DetachFromLoop() {
  if (!m_pBase) return;
  event_del(&m_evRead);
  event_del(&m_evWrite);
  m_pBase = nullptr;
}

void CBaseSocket::AssertInLoop(const char* what) const {
  if (m_pTransmitter) m_pTransmitter->AssertInLoopThread(what);
}

int CBaseSocket::EnableRead(bool on) {
  if (!m_pBase) return -1;
  if (!on) return event_del(&m_evRead);
  // While connecting, enabling read succeeds without arming it; HandleEvent arms read once the
  // connect is done.
  if (m_bConnecting) return 0;
  int rc = event_add(&m_evRead, nullptr);
  if (rc != 0) TEE_CONSOLE("%p Enable read ---------------------------:%d:%d err=%d\n", this, m_hSocket, rc, errno);
  return rc;
}

int CBaseSocket::EnableWrite(bool on) {
  if (!m_pBase) return -1;
  if (!on) return event_del(&m_evWrite);
  int rc = event_add(&m_evWrite, nullptr);
  if (rc != 0) TEE_CONSOLE("%p Enable write ---------------------------:%d:%d err=%d\n", this, m_hSocket, rc, errno);
  return rc;
}

uint32_t CBaseSocket::IdleTime() const {
  uint32_t last = m_nLastActivity.load(std::memory_order_relaxed);
  // A zero stamp reads as no idle time. The uint32 subtraction wraps, so the difference stays
  // right across a tick counter wrap.
  return last == 0 ? 0 : tee_get_tick_count() - last;
}

void CBaseSocket::Stamp() { m_nLastActivity.store(tee_get_tick_count(), std::memory_order_relaxed); }

void CBaseSocket::OnEvent(evutil_socket_t, short what, void* arg) {
  auto* self = static_cast<CBaseSocket*>(arg);
  // Events that arrive after the socket was marked deleted are ignored.
  if (self->Deleted()) return;
  // The callbacks below may remove the socket from the transmitter, which drops the map's
  // reference: hold one until we are done with it.
  tovrek::Ref<CBaseSocket> hold = tovrek::Ref<CBaseSocket>::Share(self);
  self->HandleEvent(what);
}

int CBaseSocket::HandleEvent(short what) {
  Stamp();
  if (m_bConnecting) {
    m_bConnecting = false;
    // The first event after a connect reads the socket's pending error to tell success from
    // failure.
    int err = tovrek::net::PendingSocketError(m_hSocket);
    if (err != 0 || EnableRead(true) != 0) {
      TEE_CONSOLE("--------------%s:%hu, tcp? %d---------------------------------CONNECTED Error\n",
                  m_RemoteAddr.IpText().c_str(), m_RemoteAddr.GetPort(), m_RemoteAddr.IsTcp() ? 1 : 0);
      OnConnectFailed(err);
      return -1;
    }
  }
  if (what & EV_READ) {
    if (OnRead() == -1) return -1;
    if (Deleted()) return -1;
    // Accepted and outgoing connections read with one-shot events. Persistent ones stay
    // armed by themselves, and a listener that took its read event off must keep it off.
    if (!(m_nReadFlags & EV_PERSIST)) EnableRead(true);
  }
  // Write is handled only when the read handling did not delete the socket.
  if ((what & EV_WRITE) && !Deleted()) return OnWrite() == -1 ? -1 : 0;
  return 0;
}

void CBaseSocket::SendPacket(const CPacketBase&, uint32_t, const CInetAddr&) {}

void CBaseSocket::SendData(const uint8_t*, uint32_t, const CInetAddr&) {}

int CBaseSocket::Send(tovrek::Ref<CPacketBase>) { return -1; }

int CBaseSocket::SendBuffer(const CInetAddr&, tovrek::Ref<RingBuffer>) { return -1; }

int CBaseSocket::QueueBuffers(tovrek::Ref<RingBuffer>, tovrek::Ref<RingBuffer>, bool) { return -1; }

void CBaseSocket::AddSendingHandle(tovrek::Ref<CPacketBase>, uint32_t, const CInetAddr&) {}
