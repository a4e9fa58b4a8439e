#pragma once
// CBaseSocket: one network endpoint of a node (listener, TCP or HTTP connection, the UDP
// socket) registered with the transmitter's event loop. A socket never interprets packets:
// when data arrives it calls back into the transmitter's owner (the node), which frames
// and dispatches them.
//
// Threads: every event callback and every event-loop operation runs on the transmitter
// thread (or before the loop starts / after it stopped). Other threads only send UDP
// datagrams (SendPacket/SendData) and take references. Ownership: reference-counted; the
// transmitter's socket map holds one reference from AddSocket to RemoveSocket, anyone who
// uses a socket outside the transmitter thread holds their own (tovrek::Ref). The
// destructor takes the events off the loop and closes the handle.
//
// Creation flags: kFlagPersist (0x10) makes both events persistent; kFlagConnecting (0x20)
// marks a connect in progress, which completes on the first write readiness. The creators
// pass 0x12 for listeners and the UDP socket, 2 for accepted and 0x26 for outgoing
// connections.

#include <event2/event_struct.h>

#include <atomic>
#include <cstdint>

#include "buffer/ref.h"
#include "buffer/ref_object.h"
#include "runtime/inet_addr.h"

class CPacketBase;
class CTransmitter;
class RingBuffer;

class CBaseSocket : public CRefObject {
 public:
  enum State : int32_t { kListening = 0, kOutgoing = 1, kAccepted = 3, kConstructed = 4 };
  static constexpr uint16_t kFlagPersist = 0x10;
  static constexpr uint16_t kFlagConnecting = 0x20;
  static constexpr uint16_t kFlagsListener = 0x12;
  static constexpr uint16_t kFlagsAccepted = 0x02;
  static constexpr uint16_t kFlagsOutgoing = 0x26;

  CBaseSocket(int fd, CTransmitter* transmitter, const CInetAddr& local, const CInetAddr& remote,
              uint16_t flags);
  ~CBaseSocket() override;

  // --- overridable operations ----------------------------------------------------------
  // Read readiness. 0 to keep going, -1 when the socket failed (it is then removed).
  virtual int OnRead() { return -1; }
  // UDP only: one datagram to `to`; the caller keeps its packet reference.
  virtual void SendPacket(const CPacketBase& packet, uint32_t deadline, const CInetAddr& to);
  virtual void SendData(const uint8_t* bytes, uint32_t len, const CInetAddr& to);
  // Write readiness. 0, or -1 when the socket failed.
  virtual int OnWrite() { return -1; }
  // Queues (TCP) or sends (UDP) a packet, taking over the reference. 0 or -1.
  virtual int Send(tovrek::Ref<CPacketBase> packet);
  virtual int OutputQueueLength() const = 0;
  virtual int SendBuffer(const CInetAddr& to, tovrek::Ref<RingBuffer> buffer);
  // Appends a pair of buffers to the output queue (sent first then second). -1 without
  // a TCP output queue.
  virtual int QueueBuffers(tovrek::Ref<RingBuffer> first, tovrek::Ref<RingBuffer> second, bool enableWrite);
  // UDP: queues a packet to be sent on the next write readiness.
  virtual void AddSendingHandle(tovrek::Ref<CPacketBase> packet, uint32_t deadline, const CInetAddr& to);
  virtual bool IsTcp() const { return false; }
  // A connect in progress failed with `err` (already taken from the socket). The base
  // does nothing; connections report and remove themselves.
  virtual void OnConnectFailed(int err) { (void)err; }

  // --- event loop (transmitter thread) --------------------------------------------------
  // Attaches both events to a loop; once per socket.
  void SetEventBase(event_base* base);
  // Takes both events off the loop for good; the handle stays open until destruction. Used
  // when the transmitter gives the socket up while someone else still holds it.
  void DetachFromLoop();
  // Adds or removes the read event. Enabling does nothing while a connect is in progress.
  int EnableRead(bool on);
  int EnableWrite(bool on);

  // Milliseconds since the last event (engine clock).
  uint32_t IdleTime() const;
  void Stamp();

  int Handle() const { return m_hSocket; }
  CTransmitter* Transmitter() const { return m_pTransmitter; }
  const CInetAddr& LocalAddr() const { return m_LocalAddr; }
  const CInetAddr& RemoteAddr() const { return m_RemoteAddr; }
  int32_t State() const { return m_nState; }
  void SetState(int32_t state) { m_nState = state; }
  bool Deleted() const { return m_bDeleted.load(std::memory_order_acquire); }
  void MarkDeleted() { m_bDeleted.store(true, std::memory_order_release); }
  bool Connecting() const { return m_bConnecting; }

  // Sockets alive in the process.
  static int32_t LiveCount();

 protected:
  // Loop-only operations call this (see CTransmitter::AssertInLoopThread). A socket without
  // a transmitter is nobody's loop business.
  void AssertInLoop(const char* what) const;
  // The transmitter is gone (or the socket was handed away): no more callbacks into it.
  void ForgetTransmitter() { m_pTransmitter = nullptr; }

  int m_hSocket;
  CTransmitter* m_pTransmitter;
  CInetAddr m_LocalAddr;
  CInetAddr m_RemoteAddr;
  int32_t m_nState = kConstructed;

 private:
  static void OnEvent(evutil_socket_t fd, short what, void* arg);
  int HandleEvent(short what);

  event m_evWrite{};
  event m_evRead{};
  event_base* m_pBase = nullptr;
  short m_nReadFlags;
  short m_nWriteFlags;
  bool m_bConnecting;
  std::atomic<bool> m_bDeleted{false};
  std::atomic<uint32_t> m_nLastActivity;

  friend class CTransmitter;
};
