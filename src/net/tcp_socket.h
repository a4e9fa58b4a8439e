#pragma once
// CTcpSocket: a TCP listener or a TCP connection carrying framed packets. A listener
// accepts one connection per read readiness and files it with the transmitter; a
// connection hands received bytes to the owner's TCP read hook (which frames them into
// packets) and sends its output queue of buffer pairs as the socket accepts bytes.
//
// Threads: the transmitter thread (see CBaseSocket). The input buffer and output queue are
// touched only there; other threads queue packets through CTransmitter::SendTo.
// Ownership: as CBaseSocket; the output queue holds one reference on each queued buffer.
//
// Replies to a request that asked to close ("Connection: close" on an accepted HTTP
// connection) must be queued on the socket (Send, QueueBuffers) or sent at once within the
// read hook: when the hook returns with nothing queued, the sending side is shut down.

#include <atomic>
#include <cstdint>
#include <deque>
#include <utility>

#include "net/base_socket.h"
#include "buffer/ring_buffer.h"

class CTcpSocket : public CBaseSocket {
 public:
  // Kind of connection failure reported to the owner and the task that opened it.
  static constexpr int kErrorTcpConnection = 1;
  // Shares of the connections the node can accept (the cap, bounded by the descriptor
  // limit): one address holds at most capacity / kAddressShareDivisor (at least
  // kMinAddressShare, at most CTransmitter::kMaxAcceptedPerPeer), and the last
  // capacity / kNewcomerReserveDivisor go only to addresses holding none.
  static constexpr size_t kAddressShareDivisor = 8;
  static constexpr size_t kMinAddressShare = 4;
  static constexpr size_t kNewcomerReserveDivisor = 8;

  // A listener when `listening` (state 0), otherwise a connection (state 1; accepted ones
  // are set to 3 by their listener). `ownerKey` is the task told about failures (-1: none).
  CTcpSocket(int fd, CTransmitter* transmitter, const CInetAddr& local, const CInetAddr& remote, uint16_t flags,
             int32_t ownerKey, bool listening);
  ~CTcpSocket() override;

  int OnRead() override;
  int OnWrite() override;
  // Hands an accepted connection from the loop to a new owner (loop thread, from inside a
  // dispatch of this connection): the loop stops reading, writing and timing it and drops
  // its reference without closing the descriptor or reporting a failure. The descriptor
  // then belongs to whoever holds a reference (it closes with the last one); it stays
  // non-blocking. The dispatch that calls this returns CTransmitterOwner::kHandedOver.
  // 0, or -1 when the connection is not the loop's (any more).
  int HandOver();
  bool HandedOver() const { return m_bHandedOver; }
  // Serialises the packet into a new buffer and queues it with the write event enabled.
  int Send(tovrek::Ref<CPacketBase> packet) override;
  int OutputQueueLength() const override { return static_cast<int>(m_OutputQueue.size()); }
  int QueueBuffers(tovrek::Ref<RingBuffer> first, tovrek::Ref<RingBuffer> second, bool enableWrite) override;
  bool IsTcp() const override { return true; }
  void OnConnectFailed(int err) override;

  // Builds the connection object for a socket this listener accepted.
  virtual tovrek::Ref<CTcpSocket> CreateAccepted(int fd, CTransmitter* transmitter, const CInetAddr& remote,
                                                 const CInetAddr& local, uint16_t flags);

  // Reads everything pending into the input buffer: the byte count, 0 when the socket
  // would block, -1 at end of stream or on an error (errno is kept for the caller).
  int RecvToBuffer();
  RingBuffer& InputBuffer() { return m_InBuffer; }
  int32_t QueuedBytes() const { return m_nQueuedBytes; }
  int32_t OwnerKey() const { return m_nOwnerKey; }
  // A listener that ran out of descriptors (or kernel memory) stops watching for new
  // connections: they stay readable, so retrying at once would spin the loop. The
  // transmitter resumes it when a connection goes away and at its housekeeping.
  bool AcceptPaused() const { return m_bAcceptPaused.load(std::memory_order_acquire); }
  void ResumeAccept();
  void SetCloseAfterSend(bool on) { m_bCloseAfterSend = on; }
  bool CloseAfterSend() const { return m_bCloseAfterSend; }

  // --- limits against trickling and hoarding peers (loop thread) -----------------------
  // True while the connection owes us the rest of a packet (or HTTP message) whose first
  // byte arrived; *since is the tick it started, or the tick of the last complete one.
  bool PartialPending(uint32_t* since) const;
  // True when the connection delivered nothing whole for longer than its deadline allows
  // (see TransportLimits). The idle clock does not help here: it restarts on every byte.
  bool PastDeadline(uint32_t now) const;
  // An accepted connection that has not delivered anything whole yet or sits on a partial
  // packet: it may be closed to make room for a new peer when descriptors run short. *since
  // orders the candidates (oldest first).
  bool Evictable(uint32_t* since) const;
  uint32_t CreatedTick() const { return m_nCreatedTick; }
  // Bytes all connections of the process hold for packets that have not fully arrived.
  static uint64_t PartialFrameBytes();

 protected:
  // Hands buffered input to the owner: 0 to keep reading, -1 to close.
  virtual int ConsumeInput();
  // Time the connection has to complete what it started, under the current limits (0: no
  // deadline).
  virtual uint32_t PendingDeadlineMs() const;
  // Reports a failure (once per socket) and removes the socket from the transmitter.
  void Fail(const char* what);

 private:
  int Accept();
  // Shuts the sending side once everything queued went out, when asked to.
  void PostSendCheck();
  // After the owner consumed what it could: notes progress for the deadlines and charges
  // what is still held against the process-wide budget. -1 when the budget is exhausted.
  int AccountInput(uint32_t before);
  void Uncharge();
  bool m_bHandedOver = false;  // loop thread

  std::deque<std::pair<tovrek::Ref<RingBuffer>, tovrek::Ref<RingBuffer>>> m_OutputQueue;
  RingBuffer m_InBuffer;
  bool m_bCloseAfterSend = false;
  bool m_bFailed = false;
  std::atomic<bool> m_bAcceptPaused{false};  // read by other threads to watch the listener
  int32_t m_nQueuedBytes = 0;
  int32_t m_nOwnerKey;
  int m_nLastRecv = 0;          // what the last RecvToBuffer took in
  uint64_t m_nCharged = 0;      // share of the partial-frame budget held
  uint32_t m_nCreatedTick;
  uint32_t m_nPartialSince = 0;
  bool m_bPartial = false;      // a packet or message is on its way
  bool m_bDelivered = false;    // something whole arrived at least once
};
