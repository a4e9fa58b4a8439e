#pragma once
// CTrackerProtocol: the handlers of the tracker protocol over the peer table, and the
// tracker's own registration with its upstream trackers.
//
//   TEE_PEER_REG_REQ       registration: an identifier built from the address the request
//                          came from, the keep-alive seconds
//   TEE_PEER_JOIN_*        up to 50 peers of the game, servers first, then walking away
//                          from the joiner's position (left, right or both)
//   TEE_PEER_ALIVE_MSG     refreshes the peer's record
//   TEE_PEER_LEAVE_REQ     removes the peer everywhere
//   TEE_PEER_REPORT_SEEPD  enters the peer in the game's channel with its figures
//   TEE_NAT_TRANS_REQ      tells the target whom to open its NAT towards
//   STORAGE_NETBAR_FINISHEDGAME_LIST  enters a server (and its twin address) as finished
//   TEE_TRACKER_REG_ACK    this tracker's upstream registration succeeded
//   TEE_TRACKER_REG_REQ    a lower tracker registers here (only one the setup accepts)
//   TEE_TRACKER_KEEPALIVE  a registered lower tracker's alive report (its table's counts)
//
// Hierarchy: while registered upstream, a tracker passes each list of finished games it
// gets from a node on to its upstream, the node's address (as this tracker saw it) in the
// header's first bytes, as a node's own list carries it. The upstream enters that node as
// the holder when the list comes from a lower tracker it took, so the nodes below a café's
// tracker are visible (and joinable) at the chain's tracker.
//
// Answers go back through ITrackerOutput::Reply (the socket the request came in on);
// packets for third parties (NAT commands, upstream registration) through Send.
//
// Threads: Handle and Heartbeat run on the tracker's task; the drop switches and the
// registration state may be read from any thread. Ownership: owned by CTrackerPeer; the
// table outlives it.

#include <atomic>
#include <cstdint>
#include <map>

#include "buffer/ref.h"
#include "node/guid.h"
#include "protocol/packet_base.h"
#include "protocol/peer_record.h"
#include "protocol/tracker_packets.h"
#include "runtime/inet_addr.h"
#include "tracker/peer_manager.h"
#include "tracker/tracker_setup.h"

class ITrackerOutput {
 public:
  virtual ~ITrackerOutput() = default;
  // Answers on the socket the request arrived on. Takes the reference.
  virtual int Reply(tovrek::Ref<CPacketBase> packet, const CInetAddr& to) = 0;
  // Sends over the node's transport: UDP (protocol 1) or a TCP connection it opens or
  // reuses (protocol 0). Takes the reference.
  virtual int Send(tovrek::Ref<CPacketBase> packet, const CInetAddr& to, int protocol = kUdp) = 0;

  static constexpr int kUdp = 1;
  static constexpr int kTcp = 0;
};

// Process-wide switches of the debug shell: drop every tracker packet, every join, every
// speed report. Off by default.
struct TrackerDropSwitches {
  static std::atomic<bool> all;
  static std::atomic<bool> joins;
  static std::atomic<bool> reports;
};

class CTrackerProtocol {
 public:
  // Registration states (those of the node).
  static constexpr uint32_t kRegNone = 0;
  static constexpr uint32_t kRegWaiting = 1;
  static constexpr uint32_t kRegDone = 3;

  // The heartbeat sends an alive report upstream on every fifth beat once registered.
  static constexpr uint32_t kAliveEveryBeats = 5;
  static constexpr uint32_t kMaintenanceMs = 600000;
  // A peer silent for this many keep-alive periods is taken for gone: it stopped without
  // a leave (killed, unplugged), and joiners should not be sent to it.
  static constexpr uint32_t kSilentKeepAlives = 4;
  // While unanswered over UDP (a filter dropping datagrams on the way), the registration
  // also goes over TCP, at most once in this many milliseconds, as the node's own does.
  static constexpr uint32_t kTcpRegisterRetryMs = 180000;
  // The request's kind for a registration from a process on this very machine.
  static constexpr uint32_t kLoopback = 0x7F000001;

  CTrackerProtocol(CPeerManager& table, const TrackerSetup& setup) : m_Table(table), m_Setup(setup) {}

  // Handles one parsed packet of `type` that came from `from` (protocol 1 UDP, 0 TCP).
  // 0, or -1 for a packet it does not take or a peer it does not know (nothing sent).
  int Handle(uint16_t type, CPacketBase& packet, const CInetAddr& from, int protocol, ITrackerOutput& out);

  // One beat of the tracker's heartbeat at tick `now`: registers upstream while not
  // registered (over TCP too every kTcpRegisterRetryMs from the first beat), sends the alive report on every fifth beat once registered, forgets the
  // peers silent for longer than SilentLimitMs, and runs the table's maintenance every
  // kMaintenanceMs from the first beat. `self` is this node's
  // record (the address and ports it registers with), `clientType` its client type.
  void Heartbeat(uint32_t now, const PeerRecord& self, uint16_t clientType, ITrackerOutput& out);

  // A lower tracker not heard from for this long is taken for gone.
  static constexpr uint32_t kLowerTrackerSilentMs = 180000;
  // Lower trackers taken at once (each one is a café).
  static constexpr size_t kMaxLowerTrackers = 4096;

  // A lower tracker registered here, as its alive reports describe it.
  struct LowerTracker {
    CGuid guid;
    uint32_t lastSeen = 0;
    uint32_t peers = 0;
    uint32_t games = 0;
  };
  // The lower trackers registered now, by address (host order); the tracker's task only
  // (tests).
  const std::map<uint32_t, LowerTracker>& LowerTrackers() const { return m_Lower; }

  uint32_t SilentLimitMs() const { return uint32_t{m_Setup.keepAliveSec} * 1000u * kSilentKeepAlives; }

  uint32_t RegState() const { return m_nRegState.load(std::memory_order_acquire); }
  // How the upstream answered our registration (ITrackerOutput::kUdp or kTcp); the alive
  // reports take the same road.
  int UpstreamProtocol() const { return m_nUpstreamProtocol.load(std::memory_order_acquire); }
  // The identifier the upstream tracker gave us (zero until registered).
  CGuid UpstreamGuid() const;

  // The identifier of a peer seen at `seenIp` that says its private address is `privateIp`:
  // the carrier code comes from the address pairs (1 for the second address of a pair).
  CGuid GuidFor(uint32_t seenIp, uint32_t privateIp) const;
  // The other address of the pair `ip` belongs to; 0 when it is in none.
  uint32_t TwinOf(uint32_t ip) const;

 private:
  int OnRegister(CPacketBase& packet, const CInetAddr& from, int protocol, ITrackerOutput& out);
  int OnRegAck(CPacketBase& packet, const CInetAddr& from, int protocol);
  int OnJoin(uint16_t type, CPacketBase& packet, const CInetAddr& from, ITrackerOutput& out);
  int OnKeepAlive(CPacketBase& packet, const CInetAddr& from);
  int OnLeave(CPacketBase& packet, const CInetAddr& from);
  int OnSpeedReport(CPacketBase& packet, const CInetAddr& from);
  // True when `from` may speak for the peer `guid`.
  bool SentBy(const CGuid& guid, const CInetAddr& from) const;
  int OnNatRequest(CPacketBase& packet, const CInetAddr& from, ITrackerOutput& out);
  int OnFinishedGames(CPacketBase& packet, const CInetAddr& from, ITrackerOutput& out);
  int OnLowerRegister(CPacketBase& packet, const CInetAddr& from, int protocol, ITrackerOutput& out);
  int OnLowerAlive(CPacketBase& packet, const CInetAddr& from);
  bool AcceptsLower(uint32_t ip) const;
  // Passes a node's list of finished games on to the upstream tracker (see above).
  void RelayUpstream(const CSeedListPacket& list, const CInetAddr& from, ITrackerOutput& out);

  CPeerManager& m_Table;
  const TrackerSetup& m_Setup;
  std::atomic<uint32_t> m_nRegState{kRegNone};
  std::atomic<int> m_nUpstreamProtocol{ITrackerOutput::kUdp};
  // Heartbeat state: touched on the tracker's task only.
  bool m_bBeatStarted = false;
  uint32_t m_nMaintenanceRef = 0;
  uint32_t m_nLastTcpRegister = 0;
  uint32_t m_nBeats = 0;
  uint32_t m_nUpstreamRotation = 0;
  std::map<uint32_t, LowerTracker> m_Lower;
  mutable tovrek::Mutex m_GuidMutex;
  CGuid m_UpstreamGuid GUARDED_BY(m_GuidMutex);
};
