#pragma once
// CTransmitter: a node's whole network engine. One event loop on one thread (runtime task
// 0x101 "TranRecvTask") owns every socket of the node: listeners, TCP and HTTP
// connections and the UDP socket. Any thread may queue outgoing TCP messages and listener
// commands; the loop connects lazily, sends, reads, hands complete packets to the owner
// (the node) and drops idle connections.
//
// Threads: SendTo, SendNow, ModifyListen, FindSocket, PostIoReady, ReportError and the
// counters may be called from any thread. AddListen and AddSocket may be called from any
// thread (the loop is thread-aware). RemoveSocket, CheckIdle and the socket callbacks run
// on the loop thread, or while the loop is not running. The lock (m_Mutex) guards the
// socket map and the three queues and is never held while calling into a socket's send
// path or the owner.
//
// Wake-up protocol: other threads append under the lock, then write one byte to the
// wake-up pair: "a" run the queues, "z" end the loop pass, "b"/"c" (any other byte)
// process the I/O-ready queue. Queued TCP messages leave one per loop iteration, so that
// socket reads and writes interleave with a long queue; "a" is written only when none is
// pending (a local socket pair holds only a few hundred one-byte writes), and the loop
// keeps draining by itself until the queue is empty.
//
// Ownership: created and destroyed by the node that owns it; the socket map holds one
// reference on each socket, the queues one on each packet. Stop (also run by the
// destructor) ends the loop thread, then releases everything.

#include <event2/event_struct.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "buffer/ref.h"
#include "net/datagram_source.h"
#include "net/base_socket.h"
#include "net/net_trace.h"
#include "net/socket_output_msg.h"
#include "net/trans_mng_cmd.h"
#include "runtime/inet_addr.h"
#include "runtime/thread_annotations.h"

class CPacketBase;
class CTransmitterOwner;
class CUdpSocket;

class CTransmitter {
 public:
  static constexpr uint32_t kTaskId = 0x101;
  static constexpr const char* kTaskName = "TranRecvTask";
  // Listener types.
  static constexpr int kListenTcp = 0;
  static constexpr int kListenUdp = 1;
  static constexpr int kListenHttp = 3;
  static constexpr int kListenFile = 4;
  // Protocol flag of SendTo.
  static constexpr int kProtoTcp = 0;
  static constexpr int kProtoUdp = 1;
  static constexpr int kProtoHttp = 3;
  // Limits.
  static constexpr size_t kMaxOutputMessages = 3000;
  static constexpr int kMaxQueuedPairs = 49;
  static constexpr uint32_t kIdleLimitMs = 60000;
  static constexpr int kBindAttempts = 1000;
  static constexpr int kListenBacklog = 50;
  static constexpr int kFirstTimerSeconds = 5;
  static constexpr int kTimerSeconds = 10;
  static constexpr int32_t kStopWaitMs = 1000;
  // Connections one remote address may hold open to our listeners at once. A peer needs
  // one packet connection and a few short HTTP ones; without a bound a single peer could
  // take every descriptor of the process (and the files and connections of every task
  // with them).
  static constexpr size_t kMaxAcceptedPerPeer = 64;

  // `trace` are the packet trace switches this transmitter reads (kept by the caller, who
  // outlives it); null reads the process default.
  explicit CTransmitter(CTransmitterOwner* owner, tovrek::net::NetTraceSwitches* trace = nullptr);
  ~CTransmitter();
  CTransmitter(const CTransmitter&) = delete;
  CTransmitter& operator=(const CTransmitter&) = delete;

  // True when the event loop and the wake-up pair exist.
  bool Valid() const { return m_pBase != nullptr && m_hWake[0] >= 0; }
  // After Stop: true when the loop thread did not end within its bound. It may still run
  // inside a hook and come back into this object, so the owner must then keep it alive
  // (the destructor already leaves the loop's state in place).
  bool Abandoned() const { return m_bAbandoned; }
  // Starts the loop thread. 0, or -1 (already running, invalid, or no thread).
  int TransUdpTask();
  // Ends the loop thread and releases every socket and queued message. Idempotent.
  void Stop();
  bool Running() const { return m_bRunning.load(std::memory_order_acquire); }

  // Opens a listener of `type` on `ip` (dotted text; null or empty for any address) at
  // `port` or, when it is taken, at one of the next 999 ports; port 0 lets the system
  // choose. Returns the bound port, 0 on any failure (also for type kListenFile, which
  // this node does not serve).
  uint16_t AddListen(uint16_t port, const char* ip, int type);
  // Queues a listener command (kClose or kOpen) for the loop; `ip` in host order, 0 for
  // any address. 0, or -1 for another command.
  int ModifyListen(int command, uint32_t ip, uint16_t port, int type);

  // The one way to send a packet; takes over the reference. kProtoUdp sends at once from
  // the UDP socket filed under `local` (the default UDP socket when null); a non-zero
  // deadline tick that has passed drops it. Anything else queues it for a TCP (kProtoHttp:
  // HTTP) connection to `to`, opened when there is none. 0, or -1 (no UDP socket, output
  // queue full).
  int SendTo(tovrek::Ref<CPacketBase> packet, const CInetAddr& to, int protocol, uint32_t deadline = 0,
             const CInetAddr* local = nullptr);
  // Sends a run of packets to one address over UDP from the default UDP socket, batched
  // (CUdpSocket::SendPackets). The caller keeps its references. The number the kernel
  // took, or -1 without a UDP socket.
  int SendUdpBatch(const tovrek::Ref<CPacketBase>* packets, size_t count, const CInetAddr& to);
  // The same for datagrams the run writes itself (CUdpSocket::SendDatagrams).
  int SendUdpRun(const IDatagramSource& run, const CInetAddr& to);
  // Serialises and sends a packet at once on a connected handle; the send result, -1 when
  // it cannot be serialised. The caller keeps its reference.
  int SendNow(int fd, const CPacketBase& packet);

  // Files a socket under `addr` and starts reading it. -1 when the address is taken.
  int AddSocket(const CInetAddr& addr, tovrek::Ref<CBaseSocket> socket, bool accepted);
  // Removes and releases the socket filed under `addr`. 0, or -1 when there is none.
  int RemoveSocket(const CInetAddr& addr);
  // Removes `socket` if it is still filed (under whatever address).
  int RemoveSocket(CBaseSocket* socket);
  tovrek::Ref<CBaseSocket> FindSocket(const CInetAddr& addr);
  // Accepted connections filed from the IPv4 address `ip` (host order).
  size_t AcceptedFrom(uint32_t ip);
  // Accepted connections filed, from all addresses.
  size_t AcceptedCount();
  // Closes the accepted connection that has stalled the longest (nothing whole delivered
  // yet, or a partial packet pending), to make room for a new peer. Loop thread. False when
  // every connection is doing its job.
  bool EvictStalest();
  // Closes one accepted connection of the address that holds the most (its most stalled,
  // else its oldest) to make room for a peer at `newcomerIp`, when that address holds at
  // least two more than the newcomer's. Loop thread. False when no address qualifies.
  bool EvictFromBusiest(uint32_t newcomerIp);
  // An eviction's two halves: the accepted connection at `it` taken out of the table (under
  // m_Mutex), then closed (outside it).
  tovrek::Ref<CBaseSocket> TakeAcceptedLocked(std::map<CInetAddr, tovrek::Ref<CBaseSocket>>::iterator it)
      REQUIRES(m_Mutex);
  static void CloseEvicted(const tovrek::Ref<CBaseSocket>& victim);
  tovrek::Ref<CUdpSocket> DefaultUdpSocket();

  // A connection failed: tells the task `ownerKey` (message TEE_NET_SOCKET_MSG with the
  // kind, IP and port) when it is a task, then the owner's error hook.
  void ReportError(int kind, const CInetAddr& addr, int32_t ownerKey, const char* text);
  // A datagram arrived on `socket` (loop thread): trace, then the owner's dispatcher.
  void OnDatagram(CBaseSocket* socket, const uint8_t* data, uint32_t len, const CInetAddr& from,
                  const CInetAddr& local);
  // The datagrams of one read are all handed over (the owner may post what it gathered).
  // The kernel dropped `count` datagrams on a full socket queue (loop thread).
  void ReportReceiveDrops(uint32_t count);
  void EndDatagramRun();
  // Hands a socket back to the loop with code byte `code` ("b" or "c"); the queue keeps a
  // reference until the loop takes it. 0 or -1.
  int PostIoReady(tovrek::Ref<CBaseSocket> socket, char code);
  void ListConnections();

  // Drops connections idle for more than 60 s, with more than 49 buffer pairs queued, or
  // past the deadline for the packet or head they started (TransportLimits). Loop thread,
  // or while the loop is not running.
  void CheckIdle();
  // Only the deadlines of CheckIdle (the housekeeping ticks that skip the idle check).
  void CheckDeadlines();
  // A listener paused for want of descriptors (loop thread); see ResumeListeners.
  void OnListenerPaused() { m_bListenerPaused.store(true, std::memory_order_relaxed); }
  // Lets paused listeners accept again (loop thread): a connection went away, or the
  // housekeeping came round.
  void ResumeListeners();
  // Asks the loop for an idle check now (the timer does it every 10 s on two ticks of three).
  void RequestHousekeeping();
  // Idle and deadline checks done so far, so a caller can tell when a requested one ran.
  uint32_t HousekeepingRuns() const { return m_nHousekeepingRuns.load(std::memory_order_acquire); }

  // Outgoing connections leave from this address (host order; 0: the system's choice), so
  // that a node locked to one address of a multi-homed host is seen under it.
  void SetBindIp(uint32_t ip) { m_nBindIp.store(ip, std::memory_order_relaxed); }

  CTransmitterOwner* Owner() const { return m_pOwner; }
  const tovrek::net::NetTraceSwitches& TraceSwitches() const { return *m_pTrace; }
  bool IsLoopThread() const { return std::this_thread::get_id() == m_LoopThread.load(); }
  // For loop-only operations: a call from another thread while the loop runs is a bug that
  // races the loop. It aborts in debug builds and is logged once otherwise. Before the loop
  // starts and after it ended any thread may call.
  void AssertInLoopThread(const char* what) const;
  size_t SocketCount();
  size_t OutputQueueSize();

 private:
  // The default UDP socket (a reference, null without one).
  tovrek::Ref<CUdpSocket> DefaultUdp();
  static void LoopEntry(void* self);
  static void OnWakeUp(evutil_socket_t fd, short what, void* arg);
  static void OnTimer(evutil_socket_t fd, short what, void* arg);
  static void OnDrain(evutil_socket_t fd, short what, void* arg);
  void RunLoop();
  void Wake(char code);
  void ProcessQueues();
  void RunCommand(const CTransMngCmd& cmd);
  void SendOutMessage(CSocketOutputMsg& msg);
  void ProcessIoReady(char code);
  void Housekeeping();
  void DropConnections(bool idleToo);
  uint16_t AddListenAt(CInetAddr local, int type);
  // Opens a non-blocking connection; the handle, or -1.
  int Connect(const CInetAddr& to);

  tovrek::Mutex m_Mutex;
  CTransmitterOwner* const m_pOwner;
  tovrek::net::NetTraceSwitches* const m_pTrace;
  tovrek::Ref<CUdpSocket> m_pDefaultUdp GUARDED_BY(m_Mutex);
  std::map<CInetAddr, tovrek::Ref<CBaseSocket>> m_Sockets GUARDED_BY(m_Mutex);
  std::deque<std::unique_ptr<CSocketOutputMsg>> m_OutputQueue GUARDED_BY(m_Mutex);
  std::deque<CTransMngCmd> m_CommandQueue GUARDED_BY(m_Mutex);
  std::deque<tovrek::Ref<CBaseSocket>> m_IoReadyQueue GUARDED_BY(m_Mutex);
  size_t m_nAccepted GUARDED_BY(m_Mutex) = 0;

  event_base* m_pBase = nullptr;
  int m_hWake[2] = {-1, -1};
  event m_evWake{};
  event m_evTimer{};
  event m_evDrain{};  // zero-delay timer: the next queued message on the next iteration
  std::atomic<bool> m_bKickPending{false};
  uint32_t m_nTimerTicks = 0;  // loop thread
  std::atomic<uint32_t> m_nBindIp{0};
  std::atomic<bool> m_bListenerPaused{false};
  std::atomic<uint32_t> m_nHousekeepingRuns{0};

  std::atomic<bool> m_bStopRequested{false};
  std::atomic<bool> m_bRunning{false};
  std::atomic<std::thread::id> m_LoopThread{};
  bool m_bThreadStarted = false;
  tovrek::Mutex m_ExitMutex;
  std::condition_variable m_ExitCv;
  bool m_bLoopExited GUARDED_BY(m_ExitMutex) = false;
  // The loop thread did not end in time: its event base is left alone rather than freed
  // under it.
  bool m_bAbandoned = false;
};
