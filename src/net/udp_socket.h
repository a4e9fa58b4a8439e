#pragma once
// CUdpSocket: the node's UDP endpoint. Received datagrams go one by one to the
// transmitter's datagram handler (and from there to the node's dispatcher), and the end of
// each read is announced so that what the dispatcher gathered goes on together; packets
// are sent as single datagrams at once, from whichever thread hands them over.
//
// Threads: reads, the pending-send queue and the event calls run on the transmitter
// thread; SendPacket and SendData may run on any thread (one sendto each, no shared state
// but a per-thread serialisation buffer). Ownership: as CBaseSocket.

#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "net/base_socket.h"
#include "net/datagram_source.h"
#include "net/net_trace.h"
#include "net/sending_handler.h"
#include "protocol/wire_format.h"

class CUdpSocket : public CBaseSocket {
 public:
  // A data stream of several peers at LAN speed fills 1 MiB in a few milliseconds, and the
  // kernel then drops whatever arrives while the loop thread is busy: 8 MiB rides out such
  // gaps. Sending leaves from task threads, which only need room for one burst of ranges.
  static constexpr int kRecvBufferBytes = 8 << 20;
  static constexpr int kSendBufferBytes = 4 << 20;
  // Datagrams taken per system call, and at most per read readiness so that a flood on
  // one socket cannot starve the rest of the loop.
  static constexpr unsigned kRecvBatch = 16;
  static constexpr unsigned kMaxPerReadiness = 256;
  // Datagrams handed to the kernel per sendmmsg call by SendPackets.
  static constexpr unsigned kSendBatch = 64;
  // A run of datagrams of one size goes down as one buffer the kernel cuts (UDP
  // segmentation): at most this many datagrams and this many bytes per buffer.
  static constexpr unsigned kMaxSegments = 64;
  static constexpr unsigned kMaxSegmentBytes = 65000;
  // A task thread's run waits while this socket has more than this in the kernel's
  // queues (counted as the kernel counts buffers: about twice the payload), in naps of
  // kPaceNapUs, at most kMaxPaceWaitUs per run. A switch port or a shaped link holds
  // about 128 KB: more than that poured in at once is dropped on this machine's own end,
  // before anything reached the wire (a 1 Gbit/s link still drains this in half a ms,
  // five naps).
  static constexpr int kPaceQueueBytes = 128 * 1024;
  static constexpr uint32_t kPaceNapUs = 100;
  static constexpr uint32_t kMaxPaceWaitUs = 20000;

  CUdpSocket(int fd, CTransmitter* transmitter, const CInetAddr& local, uint16_t flags);
  ~CUdpSocket() override;

  int OnRead() override;
  int OnWrite() override;
  // Sends one datagram unless its deadline (non-zero) has passed; the caller keeps the packet.
  void SendPacket(const CPacketBase& packet, uint32_t deadline, const CInetAddr& to) override;
  // Sends packets to one address, each as one datagram, with one system call per
  // kSendBatch of them: a block goes out as hundreds of data packets, and a call per
  // datagram is most of what sending them costs. The deadline rule of SendPacket applies
  // to all of them. The caller keeps the packets. Returns how many the kernel took.
  size_t SendPackets(const tovrek::Ref<CPacketBase>* packets, size_t count, uint32_t deadline, const CInetAddr& to);
  // The same for datagrams written by `run` itself (see IDatagramSource).
  size_t SendDatagrams(const IDatagramSource& run, uint32_t deadline, const CInetAddr& to);
  // Sends raw bytes as one datagram; refused beyond 1500 bytes.
  void SendData(const uint8_t* bytes, uint32_t len, const CInetAddr& to) override;
  // Sends to the socket's remote address (set for connected use); -1 when it has none.
  int Send(tovrek::Ref<CPacketBase> packet) override;
  int SendBuffer(const CInetAddr& to, tovrek::Ref<RingBuffer> buffer) override;
  void AddSendingHandle(tovrek::Ref<CPacketBase> packet, uint32_t deadline, const CInetAddr& to) override;
  int OutputQueueLength() const override { return static_cast<int>(m_Pending.size()); }

 private:
  // Waits (a task thread only) while this socket holds more than kPaceQueueBytes in the
  // kernel; *waitedUs counts the time against kMaxPaceWaitUs.
  void PaceToLink(uint32_t* waitedUs);
  // Sends a message the kernel refused to cut as separate datagrams; how many went.
  size_t SendOneByOne(const msghdr& message, const CInetAddr& to);

  // With receive offload (UDP_GRO) the kernel hands over a run of datagrams of one sender
  // and one size as one buffer of up to 64 KiB, with the size in a control message; the
  // datagrams on the wire are the same, the cost per datagram on the way up is not.
  static constexpr uint32_t kGroArea = 65536;
  struct RecvArea {
    mmsghdr headers[kRecvBatch];
    iovec iov[kRecvBatch];
    CInetAddr from[kRecvBatch];
    // Room for the offload size and the kernel's drop counter.
    alignas(cmsghdr) uint8_t control[kRecvBatch][CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(uint32_t))];
    uint8_t data[kRecvBatch][kGroArea];
  };
  // Splits one received buffer into its datagrams and hands each to the transmitter.
  // Returns how many.
  unsigned Deliver(CTransmitter& transmitter, RecvArea& area, unsigned i);
  // Reads the drop counter of one received message; how many more were dropped.
  uint32_t NewDrops(const msghdr& h);

  std::unique_ptr<RecvArea> m_pRecv;
  // The kernel accepted UDP_GRO for this socket.
  bool m_bGro = false;
  // The kernel reports with each datagram how many it has dropped on this socket so far
  // (SO_RXQ_OVFL: its receive queue was full); the last count seen (loop thread only).
  bool m_bDropCount = false;
  uint32_t m_nKernelDrops = 0;
  // Taken from the transmitter at construction: senders on other threads read it, and the
  // transmitter pointer itself may be cleared on the loop thread meanwhile.
  const tovrek::net::NetTraceSwitches* const m_pTrace;
  std::deque<std::pair<std::unique_ptr<CSendingHandler>, CInetAddr>> m_Pending;
};
