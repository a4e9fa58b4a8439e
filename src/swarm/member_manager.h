#pragma once
// CMemberManager: the peers one game's swarm is known to have, for one download task (or a
// shared game). It learns members from the tracker's join answers, from member lists other
// members send, from gossip walks and from pings; keeps them alive with pings and pongs
// and measures their round-trip time; asks the tracker to open the way to members behind
// address translation; and forgets members that stop answering, keeping them for a while
// in a dead list so a stale list does not bring them straight back. The partner manager
// picks its partners here and reports partnership changes back.
//
// Threads: the owner's thread only (the task's, or the share manager's). Owned by the
// owner; reaches the node, the owner and the partner manager through the SwarmParts record
// it was given, which outlives it.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "buffer/ref.h"
#include "node/guid.h"
#include "protocol/packet_base.h"
#include "protocol/peer_record.h"
#include "runtime/inet_addr.h"
#include "swarm/peer_member.h"

class CEngineRandom;
class CPeerListPacket;
class CPeerPingPongPacket;
class CPeerGossipPacket;
class CPeerRequestPacket;
class CNatTransCmdPkt;
struct SwarmParts;

class CMemberManager {
 public:
  // The map takes members while it holds at most this many (AddMember); pings, gossip and
  // member answers stop adding one below it.
  static constexpr size_t kMaxMembers = 100;
  static constexpr uint32_t kDefaultCapacity = 20;
  static constexpr uint32_t kGossipTtl = 6;
  static constexpr uint32_t kPingEveryMs = 3000;
  static constexpr uint32_t kIdentityEveryMs = 1000;
  static constexpr uint32_t kIdentityMaxRequests = 30;
  static constexpr uint32_t kMemberReqEveryMs = 5000;
  static constexpr uint32_t kMemberReqPerMemberMs = 15000;
  static constexpr uint32_t kGossipPerMemberMs = 10000;
  static constexpr uint32_t kNatEveryMs = 6000;
  static constexpr uint32_t kNatMaxRequests = 3;
  static constexpr uint32_t kNatAfterMs = 3000;
  // Death rules.
  static constexpr uint32_t kMaxUnansweredPings = 20;
  static constexpr uint32_t kSilentMs = 90000;
  static constexpr uint32_t kDropGraceMs = 5000;
  static constexpr uint32_t kRecycleMs = 360000;
  // Dead-list waits: a peer that never answered, and one that did.
  static constexpr uint32_t kDeadWaitSilentMs = 1800000;
  static constexpr uint32_t kDeadWaitMs = 60000;
  // Mode 0 of SelectNearestMembers admits members heard from this recently.
  static constexpr uint32_t kFreshMs = 10000;
  // Fewer live members than this makes maintenance ask the tracker for more.
  static constexpr uint32_t kWantLiveMembers = 40;
  static constexpr uint32_t kNatPingSeq = 1234;

  CMemberManager(const SwarmParts* parts, CEngineRandom* random);
  ~CMemberManager();
  CMemberManager(const CMemberManager&) = delete;
  CMemberManager& operator=(const CMemberManager&) = delete;

  // A received member-family packet (join and share-peer answers, ping, pong, gossip,
  // member request and answer, NAT command); others are ignored. The packet is released
  // with the reference. 0, or the handler's result.
  int HandlePacket(tovrek::Ref<CPacketBase> packet, const CInetAddr& from);
  // The member timer (every second).
  int Maintain();
  // The node itself was pinged by this peer (it is reachable at `port`).
  int ReversePing(const CGuid& id, uint16_t port);
  // A peer list from the tracker (`fromTracker`) or from a member.
  int PeerJoinACK(const CPeerListPacket& list, bool fromTracker);

  // Null when refused: own or all-zero identifier, already present, or the map full.
  CPeerMember* AddMember(const CPeerBase& peer, uint32_t firstSlot, uint32_t capacity);
  // Exact lookup, then (when `variant`) with the identifier variant.
  CPeerMember* FindMember(const CGuid& id, bool variant = true);
  const CPeerMember* FindMember(const CGuid& id, bool variant = true) const;

  // --- what the partner and buffer managers tell and ask -----------------------------
  void SetMemberState(const CGuid& id, uint32_t state);
  void MarkPartnerDropped(const CGuid& id);
  uint32_t GetMemberState(const CGuid& id) const;
  uint32_t GetMemberCapacity(const CGuid& id) const;
  // The member's round-trip time in ms; -1 unknown.
  int32_t GetMemberRtt(const CGuid& id) const;
  // A request other than a ping went to it (counts as a ping).
  void NoteContact(const CGuid& id, uint32_t tick);
  // It sent a request (keeps it from expiring).
  void NoteRequest(const CGuid& id, uint32_t tick);
  // Lets a peer at `addr` (public or private address) be added again at once.
  void WakeUp(const CInetAddr& addr);
  // The identifier a join of `joinKind` is made around.
  void GetJoinId(CGuid* out, uint16_t joinKind) const;

  // Up to `count` members nearest to `target` in identifier order. Mode 0: INIT_BE members
  // that are servers or were heard from lately; mode 1: members that answered; else all.
  std::vector<CPeerMember*> SelectNearestMembers(const CGuid& target, uint32_t count, int mode);
  // Partner candidates: 2 x count of mode 0, shuffled when more than count, the first count.
  std::vector<CPeerMember*> SelectCandidates(const CGuid& target, uint32_t count);

  uint32_t GetMemberCount() const { return static_cast<uint32_t>(m_Members.size()); }
  // Members that answered (state not NULL_BE) at the last maintenance pass.
  uint32_t LiveCount() const { return m_nLive; }
  const std::map<CGuid, std::unique_ptr<CPeerMember>>& Members() const { return m_Members; }
  bool IsInDeadList(const CGuid& id) const { return m_DeadList.count(id) != 0; }
  size_t DeadListSize() const { return m_DeadList.size(); }

  // How many more passive partners this node takes; a shared game sets its upload limit.
  uint32_t OwnCapacity() const { return m_nOwnCapacity; }
  void SetPartnerCapacity(uint32_t limit);
  // Sets only the current free places (a shared game recounts them before it answers).
  void SetOwnCapacity(uint32_t n) { m_nOwnCapacity = n; }
  uint32_t OwnFirstSlot() const { return m_nOwnFirstSlot; }

  static bool IsDead(const CPeerMember& m, uint32_t now);
  void PrintMembers() const;

 private:
  // The task's scheduler asks on events, and so do member and partner set-up.
  bool Pipelined() const;
  struct DeadEntry {
    uint32_t died;
    uint32_t waitMs;
  };

  int ProcessPing(const CPeerPingPongPacket& ping, const CInetAddr& from);
  int ProcessPong(const CPeerPingPongPacket& pong, const CInetAddr& from);
  int ProcessGossip(const CPeerGossipPacket& gossip, const CInetAddr& from);
  int ProcessRequest(const CPeerRequestPacket& req, const CInetAddr& from);
  int ProcessNatTransCmdPacket(const CNatTransCmdPkt& cmd);
  void RefreshAddr(CPeerMember& m, const CInetAddr& from);
  void PassRttToPartner(const CPeerMember& m, const CInetAddr& from, int32_t rtt);
  void PurgeFullMembers();
  void DeleteMember(std::map<CGuid, std::unique_ptr<CPeerMember>>::iterator it, uint32_t now);
  CPeerMember* RandomMember();

  int SendPing(CPeerMember& m, uint32_t now);
  int SendGossip(CPeerMember& m, uint32_t now);
  int SendMemberRequest(CPeerMember& m, uint32_t now);
  int SendIdentityRequest(CPeerMember& m, uint32_t now);
  int SendNatRequest(CPeerMember& m, uint32_t now);
  int Send(tovrek::Ref<CPacketBase> packet, const CInetAddr& to);
  CInetAddr AddrOf(const CPeerBase& peer) const;
  bool GameComplete() const;
  bool Traced() const;
  void SyncCounter();

  const SwarmParts* m_pParts;
  CEngineRandom* m_pRandom;
  std::map<CGuid, std::unique_ptr<CPeerMember>> m_Members;
  uint32_t m_nLastMemberReq = 0;
  std::map<CGuid, DeadEntry> m_DeadList;
  uint32_t m_nReserved = 0;
  uint32_t m_nOwnCapacity = kDefaultCapacity;
  uint32_t m_nCapacityLimit = kDefaultCapacity;
  uint32_t m_nOwnFirstSlot = 0;
  uint32_t m_nLive = 0;
  // What this manager added to the engine's live-member counter.
  int32_t m_nCounted = 0;
};
