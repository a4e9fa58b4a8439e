#pragma once
// CSysPeer: a peer with a transmitter, listening ports and a tracker list; the base of the
// client node (and of a node in the tracker role). It owns the transmitter, binds the
// configured ports on start-up, receives every packet from the transmitter thread and
// routes it by its header to the task that owns it.
//
// Threads: configuration (ports, bind addresses, LoadConfig) happens before Initialize on
// the creating thread. DispatchPacket and the other transmitter hooks run on the
// transmitter thread. The tracker list, SendNetPacket and the registration state may be
// used from any thread. Ownership: owned by whoever created it (the library holds the one
// client node); the transmitter and its sockets are owned here.
//
// Dispatch never blocks the transmitter thread: it reads the header, asks the routers for
// the owning task (their lookups take only small locks of their own) and posts. Whatever
// reads a disk, waits for a manager's lock or calls the host runs on the task it is posted to.

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "buffer/ref.h"
#include "net/net_trace.h"
#include "net/transmitter.h"
#include "net/transmitter_owner.h"
#include "runtime/inet_addr.h"
#include "node/peer_base.h"
#include "runtime/print_throttle.h"
#include "protocol/packet_base.h"
#include "protocol/packet_header.h"
#include "protocol/peer_record.h"
#include "runtime/tee_task.h"
#include "runtime/thread_annotations.h"

class CThreadLedger;
class CSysPeer : public CPeerBase, public CTransmitterOwner {
 public:
  // Registration states; 2 is never set.
  static constexpr uint32_t e_peer_reg_none = 0;
  static constexpr uint32_t e_peer_reg_waitguid = 1;
  static constexpr uint32_t e_peer_reg_success = 3;
  // Port kinds of AddPort (the transmitter's listener types).
  static constexpr int kPortTcp = 0;
  static constexpr int kPortUdp = 1;
  static constexpr int kPortHttp = 3;
  static constexpr int kPortSync = 4;
  // The sequence value of a ping that asks for a pong (and of the NAT opening ping).
  static constexpr uint32_t kNatPingValue = 1234;

  CSysPeer();
  ~CSysPeer() override;
  CSysPeer(const CSysPeer&) = delete;
  CSysPeer& operator=(const CSysPeer&) = delete;

  // Creates the transmitter and binds every configured port (UDP, TCP, HTTP, sync). 0 or -1.
  virtual int Initialize();
  // Starts the transmitter's loop thread (after Initialize). 0 or -1.
  int StartTransmitter();
  // Deletes the transmitter, closing every socket. Idempotent.
  virtual void Stop();
  // false when Stop left the transport's loop thread running (see Stop).
  bool TransmitterEnded() const { return !m_bTransmitterOverran.load(); }
  // The task that owns a packet with this task number and game hash. The base rule keeps
  // the number.
  virtual int GetTaskForPacket(uint32_t taskNumber, const uint8_t gameHash[20]);
  // Rebuilds a received packet. The base knows none.
  virtual tovrek::Ref<CPacketBase> RestoreNetPacket(const uint8_t* data, uint32_t len);

  // Reads the XML configuration (ports, bind addresses, trackers) of a node in the tracker
  // role from a file. 0, or -1 when it cannot be read or names no tracker.
  int LoadConfig(const char* path);

  void AddPort(uint16_t port, int kind);
  // Host-order IPv4 to bind every port on (the client node has none).
  void AddBindAddress(uint32_t ip);
  // The packet trace switches the transmitter reads (set before Initialize; not owned).
  // Without them it reads the process default.
  void SetNetTraceSwitches(tovrek::net::NetTraceSwitches* switches) { m_pNetTrace = switches; }
  // The lock IP (dotted text, "" for none) to bind on when there are no bind addresses.
  void SetLockIp(std::string ip) { m_strLockIp = std::move(ip); }
  const std::string& LockIp() const { return m_strLockIp; }

  void AddTracker(const CInetAddr& tracker);
  // Round robin over the tracker list; 0.0.0.0:0 when it is empty.
  CInetAddr NextTracker();
  std::vector<CInetAddr> Trackers();

  // Deploy targets: the machines this node sent a deploy order to (host-order IPv4). Only
  // they may report deploy progress, which reaches the host; a status from anyone else is
  // dropped and counted. Whoever sends a deploy order registers its target here first. The
  // table keeps the most recent kMaxDeployTargets. Any thread.
  static constexpr size_t kMaxDeployTargets = 256;
  void AddDeployTarget(uint32_t ip);
  bool IsDeployTarget(uint32_t ip);
  uint64_t DeployStatusDropped() const { return m_nDeployStatusDropped.load(std::memory_order_relaxed); }

  // Hands a packet to the transmitter (protocol 1 UDP, 0 TCP, 3 HTTP); without one the
  // packet is released. Takes the reference. 0 or -1. Any thread.
  int SendNetPacket(tovrek::Ref<CPacketBase> packet, const CInetAddr& to, int protocol, uint32_t deadline = 0,
                    const CInetAddr* local = nullptr);
  // A run of packets to one address over UDP, batched; the caller keeps its references.
  // How many went out, or -1 without a transmitter.
  int SendNetPackets(const tovrek::Ref<CPacketBase>* packets, size_t count, const CInetAddr& to);
  // The same for datagrams the run writes itself.
  int SendNetRun(const IDatagramSource& run, const CInetAddr& to);
  // Sends at once on a connected handle; the packet is released. Any thread.
  int SendOnSocket(int handle, tovrek::Ref<CPacketBase> packet);
  // Queues the close of this node's outgoing TCP connection to `to` (never a listener or
  // an accepted connection). 0, or -1 when there is none. Any thread.
  int CloseOutgoing(const CInetAddr& to);
  // Queues a listener command for the transmitter (1 close, 2 open); 0 without a
  // transmitter, -1 for another command.
  int ModifyListen(int command, uint32_t ip, uint16_t port, int type);

  void SetRegState(uint32_t state);
  uint32_t GetRegState() const { return m_nRegState.load(std::memory_order_acquire); }

  // CTransmitterOwner. The base dispatch routes by task number and posts.
  int DispatchPacket(CBaseSocket* connection, const uint8_t* data, uint32_t len, const CInetAddr& from,
                     const CInetAddr& local, int protocol) override;

  // A tracker's NAT traversal command: ping the peer it names so that this node's NAT
  // opens a mapping towards it. Takes the packet's reference. 0, or -1 when it is no
  // command.
  int ProcessNatTransCmdPacket(tovrek::Ref<CPacketBase> packet);
  // This node as a peer record (identifier and ports) for the packets it sends.
  virtual PeerRecord SelfRecord();

  // Datagrams handed to dispatch, and packets handed on to a task or handled at once.
  uint64_t DatagramsReceived() const { return m_nDatagrams.load(std::memory_order_relaxed); }
  uint64_t PacketsDispatched() const { return m_nDispatched.load(std::memory_order_relaxed); }
  // Packets read and rebuilt but lost because their task's queue was full.
  uint64_t PacketsDroppedQueueFull() const { return m_nQueueFullDrops.load(std::memory_order_relaxed); }

 protected:
  // Dispatch steps shared with the client node. Each returns the dispatch result when the
  // packet ends there.
  struct Route {
    uint32_t taskId = 0;
    std::shared_ptr<TeeTask> task;
  };
  // Finds the task (printing the "no this Task" line when there is none). False: drop.
  bool FindRoute(const PacketHeader& head, Route* route);
  // The route to a task by its id, null task when there is none.
  Route RouteTo(uint32_t taskId);
  // Prints the "no this Task" line for a packet that has no task.
  void ReportNoTask(const PacketHeader& head);
  // Posts the packet to the route's task; the posted record holds its own reference on the
  // connection. 0 or -1 (the packet and that reference are then released).
  int PostPacket(const Route& route, tovrek::Ref<CPacketBase> packet, CBaseSocket* connection,
                 const CInetAddr& from, const CInetAddr& local, int protocol);
  // The task record of a task id (the node's own task is cached by subclasses).
  virtual std::shared_ptr<TeeTask> TaskRecord(uint32_t taskId);
  // Where the node's threads are entered so that their owner waits for them; none here.
  virtual CThreadLedger* Ledger() { return nullptr; }
  void CountDatagram(int protocol) {
    if (protocol == kProtoUdp) m_nDatagrams.fetch_add(1, std::memory_order_relaxed);
  }
  void CountDispatched(uint64_t n = 1) { m_nDispatched.fetch_add(n, std::memory_order_relaxed); }
  void CountDeployStatusDropped() { m_nDeployStatusDropped.fetch_add(1, std::memory_order_relaxed); }
  // A post refused by a full queue (loop thread). Subclasses also count it where their
  // statistics are read.
  virtual void CountQueueFullDrop(uint64_t n = 1) { m_nQueueFullDrops.fetch_add(n, std::memory_order_relaxed); }
  // Datagrams the kernel dropped on a full socket queue count with those a full task
  // queue refused: both are packets this node lost before anyone looked at them.
  void OnReceiveDrops(uint32_t count) override { CountQueueFullDrop(count); }
  CTransmitter* Transmitter() { return m_pTransmitter.get(); }

  CPrintThrottle m_RestoreErrorLines;
  CPrintThrottle m_NoTaskLines;
  // Trace lines the receive path writes to a trace file: a peer decides how many packets
  // arrive, so it must not decide how large the file grows.
  CPrintThrottle m_RecvTraceLines;

 private:
  // Binds one list of ports; false when a port stays unbound (or moved with bind addresses).
  bool BindPorts(const std::vector<uint16_t>& ports, int type, const char* name, const char* okFormat,
                 const char* okFormatAt, uint16_t* lastBound);

  std::atomic<bool> m_bTransmitterOverran{false};
  std::shared_mutex m_TransmitterLock;  // senders share it; Stop takes the transmitter away under it
  std::unique_ptr<CTransmitter> m_pTransmitter;
  tovrek::Mutex m_TrackerMutex;
  std::vector<CInetAddr> m_Trackers GUARDED_BY(m_TrackerMutex);
  uint32_t m_nTrackerRotation GUARDED_BY(m_TrackerMutex) = 0;
  tovrek::Mutex m_DeployTargetMutex;
  std::vector<uint32_t> m_DeployTargets GUARDED_BY(m_DeployTargetMutex);  // oldest first
  std::vector<uint16_t> m_UdpPorts, m_TcpPorts, m_HttpPorts, m_SyncPorts;
  std::vector<uint32_t> m_BindAddrs;
  std::string m_strLockIp;
  tovrek::net::NetTraceSwitches* m_pNetTrace = nullptr;
  std::atomic<uint32_t> m_nRegState{e_peer_reg_none};
  std::atomic<uint64_t> m_nDatagrams{0};
  std::atomic<uint64_t> m_nDispatched{0};
  std::atomic<uint64_t> m_nDeployStatusDropped{0};
  std::atomic<uint64_t> m_nQueueFullDrops{0};
};
