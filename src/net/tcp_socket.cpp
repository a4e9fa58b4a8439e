#include "net/tcp_socket.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

#include "runtime/print_throttle.h"
#include "net/socket_options.h"
#include "net/transmitter.h"
#include "net/transmitter_owner.h"
#include "net/transport_limits.h"
#include "protocol/packet_base.h"
#include "runtime/console_sink.h"
#include "runtime/system_log.h"
#include "runtime/tee_clock.h"

namespace {

std::atomic<uint64_t> g_nPartialBytes{0};

// An empty input buffer keeps up to this much of its memory for the next packets; more is
// given back, so that a burst does not stay allocated on an idle connection.
constexpr uint32_t kKeepIdleCapacity = 64u << 10;

// True when the descriptor just received lies in the reserved top of the descriptor table.
// Descriptors are handed out lowest-free first, so every number below `fd` is in use.
bool InDescriptorReserve(int fd, uint32_t reserved) {
  if (reserved == 0) return false;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<uint64_t>(fd) + 1 + reserved > static_cast<uint64_t>(lim.rlim_cur);
}

// How many connections from peers the node may hold now: the configured cap, and no more
// than the descriptor limit leaves once the reserve and as much again for the node's own
// files and outgoing connections are set aside.
size_t AcceptCapacity(const TransportLimits& limits) {
  size_t cap = limits.maxAcceptedConnections ? limits.maxAcceptedConnections : SIZE_MAX;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    const uint64_t kept = 2 * uint64_t{limits.reservedDescriptors};
    const uint64_t room = lim.rlim_cur > kept + 16 ? lim.rlim_cur - kept : 16;
    cap = static_cast<size_t>(std::min<uint64_t>(cap, room));
  }
  return cap;
}

}  // namespace

CTcpSocket::CTcpSocket(int fd, CTransmitter* transmitter, const CInetAddr& local, const CInetAddr& remote,
                       uint16_t flags, int32_t ownerKey, bool listening)
    : CBaseSocket(fd, transmitter, local, remote, flags), m_nOwnerKey(ownerKey), m_nCreatedTick(tee_get_tick_count()) {
  m_LocalAddr.SetTcp();
  m_RemoteAddr.SetTcp();
  m_nState = listening ? kListening : kOutgoing;
}

CTcpSocket::~CTcpSocket() { Uncharge(); }

uint64_t CTcpSocket::PartialFrameBytes() { return g_nPartialBytes.load(std::memory_order_relaxed); }

void CTcpSocket::Uncharge() {
  if (m_nCharged) g_nPartialBytes.fetch_sub(m_nCharged, std::memory_order_relaxed);
  m_nCharged = 0;
}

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
    if (!tovrek::net::WouldBlock(err)) TEE_CONSOLE("<CTcpSocket::OnRead>Accept Error:%d", err);
    if ((err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) && m_pTransmitter) {
      m_bAcceptPaused.store(true, std::memory_order_release);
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
  const TransportLimits limits = GetTransportLimits();
  // One address gets a share of what the node can hold, so a crowd from a few addresses
  // cannot take every descriptor; the last slots are kept for addresses that hold none
  // yet; and a full house makes room first at the address that holds the most.
  const size_t capacity = AcceptCapacity(limits);
  const size_t share = std::clamp<size_t>(capacity / kAddressShareDivisor, kMinAddressShare,
                                          CTransmitter::kMaxAcceptedPerPeer);
  const size_t reserve = capacity / kNewcomerReserveDivisor;
  const size_t fromPeer = m_pTransmitter->AcceptedFrom(remote.GetIp());
  const size_t accepted = m_pTransmitter->AcceptedCount();
  const char* refusal = nullptr;
  if (fromPeer >= share) {
    refusal = "its address holds its share of connections";
  } else if (fromPeer > 0 && accepted + reserve >= capacity && accepted < capacity) {
    refusal = "the last connections are kept for addresses without one";
  }
  if (refusal) {
    static CPrintThrottle shareThrottle(2);
    uint32_t held = 0;
    if (shareThrottle.Allow(&held)) {
      TEE_LOG(LOG_WARNING, "NET", "connection from %s refused: %s (%zu of %zu; %u more refused)\n",
              remote.IpText().c_str(), refusal, fromPeer, share, held);
    }
    ::close(fd);
    return 0;
  }
  const bool crowded = accepted >= capacity;
  const bool shortOfDescriptors = InDescriptorReserve(fd, limits.reservedDescriptors);
  // A full house makes room at the address holding the most, else by closing the
  // connection that has stalled the longest without delivering anything whole; when every
  // connection is doing its job the newcomer goes.
  if ((crowded || shortOfDescriptors) && !m_pTransmitter->EvictFromBusiest(remote.GetIp()) &&
      !m_pTransmitter->EvictStalest()) {
    static CPrintThrottle throttle(2);
    uint32_t held = 0;
    if (throttle.Allow(&held)) {
      TEE_LOG(LOG_WARNING, "NET", "connection from %s refused: %s (%u more refused)\n", remote.IpText().c_str(),
              crowded ? "too many connections" : "descriptors kept for the node's own use", held);
    }
    ::close(fd);
    if (shortOfDescriptors) {
      // Retrying at once would refuse every waiting peer in turn; the housekeeping or the
      // next connection that goes away resumes accepting.
      m_bAcceptPaused.store(true, std::memory_order_release);
      EnableRead(false);
      m_pTransmitter->OnListenerPaused();
    }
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
  if (!m_bAcceptPaused.load(std::memory_order_acquire) || Deleted()) return;
  m_bAcceptPaused.store(false, std::memory_order_release);
  EnableRead(true);
}

int CTcpSocket::OnRead() {
  AssertInLoop("CTcpSocket::OnRead");
  if (m_nState == kListening) return Accept();
  if (!m_pTransmitter) return -1;
  const uint32_t before = m_InBuffer.Length();
  m_nLastRecv = 0;
  const int consumed = ConsumeInput();
  // Handed over inside the dispatch: no longer the loop's, nothing more to do with it here.
  if (consumed == CTransmitterOwner::kHandedOver || m_bHandedOver) return 0;
  if (consumed == 0) {
    if (AccountInput(before) != 0) {
      Fail("TCP_BUDGET");
      return -1;
    }
    EnableRead(true);
    PostSendCheck();
    return 0;
  }
  Fail("TCP_ONREAD");
  return -1;
}

int CTcpSocket::AccountInput(uint32_t before) {
  const uint32_t after = m_InBuffer.Length();
  const uint64_t arrived = m_nLastRecv > 0 ? static_cast<uint64_t>(m_nLastRecv) : 0;
  // Something whole was taken out of the buffer when less is left than was there.
  const bool progressed = before + arrived > after;
  if (progressed) m_bDelivered = true;
  if (after == 0) {
    m_bPartial = false;
    if (m_InBuffer.Capacity() > kKeepIdleCapacity) m_InBuffer.ReleaseMemory();
  } else if (progressed || !m_bPartial) {
    // The deadline runs from the first byte of what is still missing, not from the last
    // byte that trickled in.
    m_bPartial = true;
    m_nPartialSince = tee_get_tick_count();
  }
  const uint64_t held = after == 0 ? 0 : m_InBuffer.Capacity();
  if (held <= m_nCharged) {
    g_nPartialBytes.fetch_sub(m_nCharged - held, std::memory_order_relaxed);
    m_nCharged = held;
    return 0;
  }
  const uint64_t grow = held - m_nCharged;
  const uint64_t total = g_nPartialBytes.fetch_add(grow, std::memory_order_relaxed) + grow;
  m_nCharged = held;
  const uint64_t budget = GetTransportLimits().partialFrameBudget;
  if (budget == 0 || total <= budget) return 0;
  static CPrintThrottle throttle(2);
  uint32_t skipped = 0;
  if (throttle.Allow(&skipped)) {
    TEE_LOG(LOG_WARNING, "NET",
            "connection %s:%u closed: its partial packet (%u bytes buffered) passes the budget of %llu bytes "
            "(%u more closed)\n",
            m_RemoteAddr.IpText().c_str(), m_RemoteAddr.GetPort(), after, static_cast<unsigned long long>(budget),
            skipped);
  }
  Uncharge();
  return -1;
}

bool CTcpSocket::PartialPending(uint32_t* since) const {
  if (since) *since = m_nPartialSince;
  return m_bPartial;
}

uint32_t CTcpSocket::PendingDeadlineMs() const { return GetTransportLimits().frameDeadlineMs; }

bool CTcpSocket::PastDeadline(uint32_t now) const {
  if (!m_bPartial || m_nState == kListening) return false;
  const uint32_t limit = PendingDeadlineMs();
  return limit != 0 && now - m_nPartialSince > limit;
}

bool CTcpSocket::Evictable(uint32_t* since) const {
  if (m_nState != kAccepted) return false;
  if (m_bPartial) {
    *since = m_nPartialSince;
    return true;
  }
  if (!m_bDelivered) {
    *since = m_nCreatedTick;
    return true;
  }
  return false;
}

int CTcpSocket::ConsumeInput() {
  CTransmitterOwner* owner = m_pTransmitter->Owner();
  return owner ? owner->OnRead(this, m_RemoteAddr, m_LocalAddr) : -1;
}

int CTcpSocket::RecvToBuffer() {
  AssertInLoop("CTcpSocket::RecvToBuffer");
  int got = m_InBuffer.ReadFromSocket(m_hSocket, -1);
  if (got > 0) m_nLastRecv += got;
  if (got > 0) return got;
  if (got < 0 && tovrek::net::WouldBlock(errno)) return 0;
  int err = got == 0 ? 0 : errno;
  TEE_LOG(LOG_INFO, "NET", "CTcpSocket::RecvToBuffer %s:%u %s (%d)\n", m_RemoteAddr.IpText().c_str(),
          m_RemoteAddr.GetPort(), got == 0 ? "closed by peer" : "error", err);
  errno = err;
  return -1;
}

int CTcpSocket::OnWrite() {
  AssertInLoop("CTcpSocket::OnWrite");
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
    TEE_CONSOLE("----------------------------------------------try shutdown !\n");
    if (::shutdown(m_hSocket, SHUT_WR) != 0) TEE_CONSOLE("Shut down error\n");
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
  AssertInLoop("CTcpSocket::QueueBuffers");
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

int CTcpSocket::HandOver() {
  AssertInLoop("CTcpSocket::HandOver");
  if (m_bHandedOver || m_nState != kAccepted) return -1;
  m_bHandedOver = true;
  // The partial-frame budget counts what the loop holds; the new owner reads on its own.
  Uncharge();
  // A connection no loop holds (any more) has nothing to leave.
  return m_pTransmitter ? m_pTransmitter->RemoveSocket(this) : 0;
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
