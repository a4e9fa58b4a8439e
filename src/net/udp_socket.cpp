#include "net/udp_socket.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "buffer/buffer_base.h"
#include "buffer/ring_buffer.h"
#include "runtime/print_throttle.h"
#include "net/net_trace.h"
#include "net/socket_options.h"
#include "net/transmitter.h"
#include "protocol/message_type.h"
#include "runtime/console_sink.h"
#include "runtime/system_log.h"
#include "runtime/tee_clock.h"
#include "runtime/tee_task.h"
#include "runtime/tee_time.h"

using tovrek::net::WouldBlock;

CUdpSocket::CUdpSocket(int fd, CTransmitter* transmitter, const CInetAddr& local, uint16_t flags)
    : CBaseSocket(fd, transmitter, local, CInetAddr(), flags),
      m_pRecv(std::make_unique<RecvArea>()),
      m_pTrace(transmitter ? &transmitter->TraceSwitches() : &tovrek::net::DefaultNetTraceSwitches()) {
  bool ok = true;
  if (tovrek::net::SetSocketBuffer(fd, SO_RCVBUF, kRecvBufferBytes) != 0) {
    TEE_CONSOLE("CUdpSocket :tee_setsockopt R:err\n");
    ok = false;
  }
  if (tovrek::net::SetSocketBuffer(fd, SO_SNDBUF, kSendBufferBytes) != 0) {
    TEE_CONSOLE("CUdpSocket :tee_setsockopt S:err\n");
    ok = false;
  }
  if (ok) m_nState = kListening;
  // Older kernels refuse the option: datagrams then come one per buffer, as before.
  int one = 1;
  m_bGro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  // Datagrams the kernel drops because this socket's queue is full are counted, not lost
  // without a trace.
  m_bDropCount = ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one) == 0;
}

CUdpSocket::~CUdpSocket() = default;

int CUdpSocket::OnRead() {
  AssertInLoop("CUdpSocket::OnRead");
  // Taken once: a stop that gives up on a loop stuck in a hook forgets the transmitter
  // (which it keeps alive) while this read is still on the stack.
  CTransmitter* const transmitter = m_pTransmitter;
  RecvArea& area = *m_pRecv;
  for (unsigned taken = 0; taken < kMaxPerReadiness;) {
    for (unsigned i = 0; i < kRecvBatch; ++i) {
      area.iov[i].iov_base = area.data[i];
      area.iov[i].iov_len = m_bGro ? sizeof area.data[i] : tovrek::wire::kUdpRecvArea;
      msghdr& h = area.headers[i].msg_hdr;
      h = msghdr{};
      h.msg_name = area.from[i].SockAddr();
      h.msg_namelen = CInetAddr::SockAddrLen();
      h.msg_iov = &area.iov[i];
      h.msg_iovlen = 1;
      if (m_bGro || m_bDropCount) {
        h.msg_control = area.control[i];
        h.msg_controllen = sizeof area.control[i];
      }
    }
    int n = ::recvmmsg(m_hSocket, area.headers, kRecvBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      // ECONNREFUSED is an ICMP answer to an earlier send, not a fault of this socket.
      if (!WouldBlock(errno) && errno != ECONNREFUSED) {
        TEE_CONSOLE("UdpSocket::OnRead() recvfrom error:%d.", errno);
      }
      return 0;
    }
    if (n == 0 || !transmitter) return 0;
    // The receiving tasks are woken once for this read, not once per datagram.
    TeePostBatch batch;
    uint32_t dropped = 0;
    for (int i = 0; i < n; ++i) {
      if (m_bDropCount) dropped += NewDrops(area.headers[i].msg_hdr);
      taken += Deliver(*transmitter, area, static_cast<unsigned>(i));
    }
    if (dropped) transmitter->ReportReceiveDrops(dropped);
    transmitter->EndDatagramRun();
    if (static_cast<unsigned>(n) < kRecvBatch) return 0;
  }
  return 0;
}

uint32_t CUdpSocket::NewDrops(const msghdr& h) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL || c->cmsg_len < CMSG_LEN(sizeof(uint32_t))) {
      continue;
    }
    uint32_t total = 0;
    std::memcpy(&total, CMSG_DATA(c), sizeof total);
    // The kernel's count only grows (and wraps at 32 bits); the difference is what it
    // dropped since the last datagram that told.
    const uint32_t more = total - m_nKernelDrops;
    m_nKernelDrops = total;
    return more;
  }
  return 0;
}

unsigned CUdpSocket::Deliver(CTransmitter& transmitter, RecvArea& area, unsigned i) {
  const msghdr& h = area.headers[i].msg_hdr;
  const uint32_t len = area.headers[i].msg_len;
  if (len == 0) return 0;
  // A datagram longer than the area lost its tail: whatever it was, it is not ours.
  if (h.msg_flags & MSG_TRUNC) return 1;
  uint32_t segment = len;
  if (m_bGro) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0 && static_cast<uint32_t>(size) < len) segment = static_cast<uint32_t>(size);
      }
    }
  }
  unsigned count = 0;
  for (uint32_t at = 0; at < len; at += segment, ++count) {
    const uint32_t part = std::min(segment, len - at);
    if (part > tovrek::wire::kUdpMtu) {
      // Anyone can send large datagrams as fast as we read them.
      static CPrintThrottle throttle(5);
      THROTTLED_PRINTF(throttle, "Udp Recv:%u\n", part);
      if (part > tovrek::wire::kUdpRecvArea) continue;
    }
    transmitter.OnDatagram(this, area.data[i] + at, part, area.from[i], m_LocalAddr);
  }
  return count;
}

void CUdpSocket::SendPacket(const CPacketBase& packet, uint32_t deadline, const CInetAddr& to) {
  if (deadline != 0 && static_cast<int32_t>(deadline - tee_get_tick_count()) < 0) {
    TEE_LOG(LOG_INFO, "NET", "UDP Packet Type[%u] timed out[DeadLine =%u] and deleted.", packet.nType, deadline);
    return;
  }
  // One serialisation buffer per sending thread: its memory is reused for every datagram.
  thread_local RingBuffer buf;
  buf.Reset();
  if (packet.ToBuffer(buf) != 0) {
    TEE_CONSOLE("UdpSocket::Onwrite() packet is too long to send and discarded. Packet type:%d.", packet.nType);
    return;
  }
  ssize_t rc = ::sendto(m_hSocket, buf.Data(), buf.Length(), MSG_NOSIGNAL, to.SockAddr(), CInetAddr::SockAddrLen());
  buf.Reset();
  if (rc < 0) {
    int err = errno;
    if (WouldBlock(err)) {
      TEE_LOG(LOG_DEBUG, "NET", "SOCK_EWOULDBLOCK %s:%d\n", to.IpText().c_str(), to.GetPort());
    } else {
      TEE_CONSOLE("Host:%s:%d Socket Error:%d\n", to.IpText().c_str(), to.GetPort(), err);
    }
    return;
  }
  if (m_pTrace->SendWanted(to.GetIp())) {
    TEE_CONSOLE("%s[SENT:UDP:%s:%d][%s]:%x :task:%x \n", tee_get_time_str(), to.IpText().c_str(), to.GetPort(),
                MessageName(packet.nType), packet.nType, packet.nTaskId);
  }
}

namespace {

// Serialised datagrams of one SendPackets call, back to back, so that a run of datagrams
// of one size is one contiguous buffer the kernel can cut itself (UDP segmentation): one
// trip through the stack per run instead of one per datagram, the same datagrams on the
// wire. One area per sending thread, made on its first batch and reused.
struct SendArea {
  static constexpr size_t kBytes = CUdpSocket::kSendBatch * tovrek::wire::kUdpMtu;
  mmsghdr headers[CUdpSocket::kSendBatch];
  iovec iov[CUdpSocket::kSendBatch];
  alignas(cmsghdr) uint8_t control[CUdpSocket::kSendBatch][CMSG_SPACE(sizeof(uint16_t))];
  uint8_t data[kBytes];
  uint32_t sizes[CUdpSocket::kSendBatch];   // bytes of each datagram
  uint32_t counts[CUdpSocket::kSendBatch];  // datagrams each message carries
};

// Whether the kernel takes segmentation requests; cleared for good at its first refusal.
std::atomic<bool> g_segmentation{true};

}  // namespace

namespace {

// Packets that serialise themselves, as a run for SendDatagrams.
class PacketSource final : public IDatagramSource {
 public:
  PacketSource(const tovrek::Ref<CPacketBase>* packets, size_t count) : m_pPackets(packets), m_nCount(count) {}
  size_t Count() const override { return m_nCount; }
  int Write(size_t i, CBufferBase& out) const override {
    const CPacketBase* packet = m_pPackets[i].get();
    if (!packet) return -1;
    if (packet->ToBuffer(out) != 0) {
      TEE_CONSOLE("UdpSocket::Onwrite() packet is too long to send and discarded. Packet type:%d.", packet->nType);
      return -1;
    }
    return 0;
  }

 private:
  const tovrek::Ref<CPacketBase>* m_pPackets;
  size_t m_nCount;
};

}  // namespace

size_t CUdpSocket::SendPackets(const tovrek::Ref<CPacketBase>* packets, size_t count, uint32_t deadline,
                               const CInetAddr& to) {
  return SendDatagrams(PacketSource(packets, count), deadline, to);
}

size_t CUdpSocket::SendDatagrams(const IDatagramSource& run, uint32_t deadline, const CInetAddr& to) {
  const size_t count = run.Count();
  if (deadline != 0 && static_cast<int32_t>(deadline - tee_get_tick_count()) < 0) {
    TEE_LOG(LOG_INFO, "NET", "UDP batch of %zu timed out[DeadLine =%u] and deleted.", count, deadline);
    return 0;
  }
  thread_local std::unique_ptr<SendArea> t_area;
  if (!t_area) t_area = std::make_unique<SendArea>();
  SendArea& area = *t_area;
  // A task thread sending a run waits, a little at a time, for the queue of this
  // machine's own link to drain: a burst poured into a full queue is lost, and every
  // lost packet costs the receiver a request round. The loop thread never waits; what
  // the kernel refuses there is dropped as a single send would drop it.
  const bool mayWait = !m_pTransmitter || !m_pTransmitter->IsLoopThread();
  uint32_t waitedUs = 0;
  size_t sent = 0;
  for (size_t next = 0; next < count;) {
    // Serialise up to kSendBatch datagrams back to back.
    unsigned n = 0;
    size_t used = 0;
    for (; next < count && n < kSendBatch; ++next) {
      CBufferBase buf(area.data + used, tovrek::wire::kUdpMtu, false);
      if (run.Write(next, buf) != 0 || buf.Position() == 0) continue;
      area.sizes[n++] = buf.Position();
      used += buf.Position();
    }
    // One message per run of equal sizes (a run's last datagram may be shorter, as the
    // kernel's cut allows), or per datagram when segmentation is off.
    const bool segment = g_segmentation.load(std::memory_order_relaxed);
    unsigned messages = 0;
    uint8_t* at = area.data;
    for (unsigned i = 0; i < n;) {
      const uint32_t size = area.sizes[i];
      unsigned run = 1;
      if (segment) {
        const unsigned most = std::min<unsigned>(kMaxSegments, kMaxSegmentBytes / size);
        while (i + run < n && run < most && area.sizes[i + run] == size) ++run;
        if (i + run < n && run < most && area.sizes[i + run] < size) ++run;
      }
      uint32_t bytes = 0;
      for (unsigned k = 0; k < run; ++k) bytes += area.sizes[i + k];
      area.iov[messages].iov_base = at;
      area.iov[messages].iov_len = bytes;
      msghdr& h = area.headers[messages].msg_hdr;
      h = msghdr{};
      h.msg_name = const_cast<sockaddr*>(to.SockAddr());
      h.msg_namelen = CInetAddr::SockAddrLen();
      h.msg_iov = &area.iov[messages];
      h.msg_iovlen = 1;
      if (run > 1) {
        h.msg_control = area.control[messages];
        h.msg_controllen = sizeof area.control[messages];
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t gso = static_cast<uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &gso, sizeof gso);
      }
      area.counts[messages] = run;
      at += bytes;
      i += run;
      ++messages;
    }
    if (mayWait) PaceToLink(&waitedUs);
    for (unsigned done = 0; done < messages;) {
      const int rc = ::sendmmsg(m_hSocket, area.headers + done, messages - done, MSG_NOSIGNAL);
      if (rc <= 0) {
        const int err = errno;
        if ((err == EIO || err == EINVAL) && area.headers[done].msg_hdr.msg_controllen != 0) {
          // This kernel or route does not cut datagrams: send them one by one from now on.
          g_segmentation.store(false, std::memory_order_relaxed);
          TEE_LOG(LOG_NOTICE, "NET", "UDP segmentation refused (%d); datagrams go one by one\n", err);
          sent += SendOneByOne(area.headers[done].msg_hdr, to);
          ++done;
          continue;
        }
        if (WouldBlock(err) && mayWait && waitedUs < kMaxPaceWaitUs) {
          pollfd pfd{m_hSocket, POLLOUT, 0};
          ::poll(&pfd, 1, 1);
          waitedUs += 1000;
          continue;
        }
        if (WouldBlock(err)) {
          TEE_LOG(LOG_DEBUG, "NET", "SOCK_EWOULDBLOCK %s:%d, %u messages dropped\n", to.IpText().c_str(),
                  to.GetPort(), messages - done);
        } else {
          TEE_CONSOLE("Host:%s:%d Socket Error:%d\n", to.IpText().c_str(), to.GetPort(), err);
        }
        break;
      }
      for (int k = 0; k < rc; ++k) sent += area.counts[done + k];
      done += static_cast<unsigned>(rc);
    }
  }
  if (m_pTrace->SendWanted(to.GetIp())) {
    TEE_CONSOLE("%s[SENT:UDP:%s:%d] %zu of %zu packets\n", tee_get_time_str(), to.IpText().c_str(), to.GetPort(), sent,
                count);
  }
  return sent;
}

size_t CUdpSocket::SendOneByOne(const msghdr& message, const CInetAddr& to) {
  const auto* bytes = static_cast<const uint8_t*>(message.msg_iov[0].iov_base);
  const size_t len = message.msg_iov[0].iov_len;
  uint16_t gso = 0;
  const cmsghdr* c = CMSG_FIRSTHDR(&message);
  if (c) std::memcpy(&gso, CMSG_DATA(c), sizeof gso);
  if (gso == 0) gso = static_cast<uint16_t>(len);
  size_t sent = 0;
  for (size_t at = 0; at < len; at += gso) {
    const size_t part = std::min<size_t>(gso, len - at);
    if (::sendto(m_hSocket, bytes + at, part, MSG_NOSIGNAL, to.SockAddr(), CInetAddr::SockAddrLen()) >= 0) ++sent;
  }
  return sent;
}

void CUdpSocket::PaceToLink(uint32_t* waitedUs) {
  // Bytes this socket still has in the kernel: datagrams waiting in the queue of the
  // outgoing interface (on loopback they leave at once, so this costs one ioctl).
  for (int outq = 0; *waitedUs < kMaxPaceWaitUs;) {
    if (::ioctl(m_hSocket, SIOCOUTQ, &outq) != 0 || outq < kPaceQueueBytes) return;
    timespec nap{0, kPaceNapUs * 1000L};
    ::nanosleep(&nap, nullptr);
    *waitedUs += kPaceNapUs;
  }
}

void CUdpSocket::SendData(const uint8_t* bytes, uint32_t len, const CInetAddr& to) {
  if (len > tovrek::wire::kUdpMtu) {
    TEE_CONSOLE("UdpSocket::Onwrite() packet is too long to send and discarded. Packet  len:%u.", len);
    return;
  }
  if (::sendto(m_hSocket, bytes, len, MSG_NOSIGNAL, to.SockAddr(), CInetAddr::SockAddrLen()) < 0) {
    int err = errno;
    if (WouldBlock(err)) {
      TEE_CONSOLE("SOCK_EWOULDBLOCK");
    } else {
      TEE_CONSOLE("UdpSocket::Onwrite() sendto %s:%d error:%d.", to.IpText().c_str(), to.GetPort(), err);
    }
  }
}

int CUdpSocket::Send(tovrek::Ref<CPacketBase> packet) {
  if (!packet || !m_RemoteAddr.IsValid()) return -1;
  SendPacket(*packet, 0, m_RemoteAddr);
  return 0;
}

int CUdpSocket::SendBuffer(const CInetAddr& to, tovrek::Ref<RingBuffer> buffer) {
  if (buffer) SendData(buffer->Data(), buffer->Length(), to);
  return 0;
}

void CUdpSocket::AddSendingHandle(tovrek::Ref<CPacketBase> packet, uint32_t deadline, const CInetAddr& to) {
  if (!packet) return;
  uint32_t now = tee_get_tick_count();
  TEE_LOG(LOG_DEBUG, "NET", "AddSendingHandle:After %u\n", now - packet->nParam2);
  m_Pending.emplace_back(std::make_unique<CSendingHandler>(std::move(packet), now, deadline), to);
  // The queue drains on write readiness, which is only watched while something waits.
  EnableWrite(true);
}

int CUdpSocket::OnWrite() {
  AssertInLoop("CUdpSocket::OnWrite");
  while (!m_Pending.empty()) {
    auto entry = std::move(m_Pending.front());
    m_Pending.pop_front();
    SendPacket(entry.first->Packet(), entry.first->Deadline(), entry.second);
  }
  // A UDP socket is nearly always writable: a write event left on would spin the loop.
  EnableWrite(false);
  return 0;
}
