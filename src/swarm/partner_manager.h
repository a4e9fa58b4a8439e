#pragma once
// CPartnerManager: the members of one game's swarm this node actually exchanges blocks
// with. It turns members into partners by the identity handshake, keeps at most 20 that
// this node chose (active) and accepts those that chose it (passive) while its passive
// places last, replaces the weakest active partner once a minute when full, drops partners
// that stop delivering, and keeps each partner's buffer map, asking for it piece by piece.
// The scheduler reads the partners' maps and abilities; the buffer manager serves partners
// from their block caches. A shared game has one too, with passive partners only.
//
// Threads: the owner's thread only. Owned by the owner (a download task or a shared game);
// reaches the node, the owner, the member manager and the buffer manager through the
// SwarmParts record it was given, which outlives it. Owns its partner records.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "buffer/ref.h"
#include "node/guid.h"
#include "protocol/packet_base.h"
#include "runtime/inet_addr.h"
#include "swarm/peer_partner.h"

class CBMPacket;
class CEngineRandom;
class CPeerBase;
class CPeerPartnerIdentityAckPacket;
class CPeerRequestPacket;
class CReqBasePacket;
class INodeServices;
struct SwarmParts;

class CPartnerManager : public IPartnerSet {
 public:
  static constexpr uint32_t kMaxActive = 20;
  static constexpr uint32_t kReplaceEveryMs = 60000;
  static constexpr uint32_t kSearchEveryMs = 2000;
  static constexpr uint32_t kSweepEveryMs = 15000;
  static constexpr uint32_t kSmoothEveryMs = 30000;
  static constexpr uint32_t kCacheIdleMs = 60000;
  // An active partner is judged only after this long; a passive one silent this long goes.
  static constexpr uint32_t kJudgeAfterMs = 60000;
  static constexpr uint32_t kPassiveSilentMs = 60000;
  static constexpr float kInactiveRatio = 0.05f;
  // A partner's map is asked for at most this often.
  static constexpr uint32_t kBmRequestEveryMs = 10000;
  // ...and under the pipelining scheduler.
  static constexpr uint32_t kPipeBmRequestEveryMs = 500;
  // Maps are asked for once per partner-timer period.
  static constexpr uint32_t kBmPassEveryMs = 1000;
  // The value partner packets carry where a task number is expected.
  static constexpr uint32_t kGameTaskValue = 256;

  // Identity answer codes.
  enum IdentityCode : uint8_t { kRefused = 0, kAccepted = 1, kFull = 2, kAlreadyPartner = 3 };

  CPartnerManager(const SwarmParts* parts, CEngineRandom* random);
  ~CPartnerManager() override;
  CPartnerManager(const CPartnerManager&) = delete;
  CPartnerManager& operator=(const CPartnerManager&) = delete;

  // 4890 buffer map, 5126 identity request, 5127 identity answer, 5128 cancel; anything
  // else is refused. The packet goes with the reference. Always 0.
  int HandlePacket(tovrek::Ref<CPacketBase> packet, const CInetAddr& from);
  // The partner timer (every second).
  int Maintain();

  // The partner with that identifier; a non-server partner found at another address than
  // `addr` takes `addr` as its contact address.
  CPeerPartner* FindPartner(const CGuid& id, const CInetAddr& addr);
  // The first partner whose public or private address is `addr`'s (ports not compared).
  CPeerPartner* FindPartnerByAddr(const CInetAddr& addr);
  CPeerPartner* FindPartnerById(const CGuid& id);
  // State of the partner with that contact address; 0 when none.
  uint32_t GetPartnerStateByAddr(const CInetAddr& addr) const;
  // The partner with that contact address was served: its last activity is now.
  void TouchPartner(const CInetAddr& addr);
  // Appends every partner whose map has `slot`; returns how many of them are not servers.
  int CountPartnersHaving(uint32_t slot, std::vector<CPeerPartner*>* out) const;
  // Packet counts per contact address, for the partner print.
  void NotePacket(const CPeerPartner& partner, uint32_t sent, uint32_t received);
  // A round-trip time measured by the member manager reaches the partner (a pong revives
  // a partner the scheduler marked dead).
  void SetPartnerRtt(const CGuid& id, const CInetAddr& from, int32_t rtt);
  // All partners (in identifier order) and their number.
  uint32_t GetPartnerList(std::vector<CPeerPartner*>* out) const;
  const PartnerMap& Partners() const override { return m_Partners; }
  size_t PartnerCount() const { return m_Partners.size(); }
  uint32_t ActiveCount() const { return m_nActive; }
  uint32_t ServerCount() const { return m_nServers; }
  // Forgets every partner without a word (the game is gone from this node's view).
  void ReleasePartners();
  // Tells every partner (or only the active ones) that the partnership ends, and forgets
  // it: a partner that is not told keeps asking this node for its blocks and only finds
  // it gone after its stalls, which at the end of a download is the whole tail. The
  // active ones go when a download completes (they are no longer asked; the passive ones
  // are served on by sharing), all of them when a node stops.
  void CancelPartners(bool activeOnly);
  // The cancel itself, for a partner of the game `gameHash` held elsewhere.
  static void SendCancel(INodeServices& node, const uint8_t gameHash[20], const CPeerPartner& partner);

  // The passive partners leave this manager (a finished task hands them to sharing).
  std::vector<std::unique_ptr<CPeerPartner>> TakePassivePartners();
  // Takes a passive partner handed over from a finished task. -1 when one with that
  // identifier is already here or no passive place is left.
  int AdoptPartner(std::unique_ptr<CPeerPartner> partner);

  // Asks the partner for its map from `begin` on (the walk wraps at the block count).
  int RequestBufferMap(CPeerPartner& partner, uint32_t begin);
  int ProcessBufferMap(const CBMPacket& map, const CInetAddr& from);
  int ProcessIdentityReq(const CPeerRequestPacket& req, const CInetAddr& from);
  int ProcessIdentityAck(const CPeerPartnerIdentityAckPacket& ack, const CInetAddr& from);
  int ProcessCanclePartner(const CReqBasePacket& cancel, const CInetAddr& from);
  int GetMorePartners();
  int RemoveDeadPartners();
  void SmoothRates();
  // The game's block count when no buffer manager is attached (tests, tools); with one,
  // its bitmap decides.
  void SetBlockCount(uint32_t blocks) { m_nBlockCount = blocks; }

  // Counters per contact address: packets sent to it and received from it.
  struct AddrCounts {
    uint32_t sent = 0;
    uint32_t received = 0;
  };
  const std::map<CInetAddr, AddrCounts>& AddrCounters() const { return m_AddrCounts; }

  // Data bytes taken in from each sender address, kept after its partner is gone, so a
  // finished game can say where it came from. `server`: a server partner sent it.
  struct ReceivedFrom {
    uint64_t bytes = 0;
    bool server = false;
  };
  void NoteReceivedBytes(const CInetAddr& from, bool server, uint32_t bytes);
  const std::map<CInetAddr, ReceivedFrom>& ReceivedBytes() const { return m_Received; }

  void PrintPartners() const;

 public:
  // Asks every partner whose map may be stale (its own spacing applies); the pipelining
  // scheduler calls it on its full pass.
  void RequestStaleBufferMaps();

 private:
  // Ends a partnership on this side: the member may be asked again, the active count
  // follows. Returns the next partner.
  PartnerMap::iterator Forget(PartnerMap::iterator it);
  bool Pipelined() const;
  // Inserts a new partner made from `peer`; null when the identifier is already there.
  CPeerPartner* Insert(const CPeerBase& peer, const CInetAddr& contact, uint32_t state);
  void RemoveMostInactivePartner(PartnerMap::iterator it);
  PartnerMap::iterator MostInactivePartner();
  void RequestAllBufferMaps(uint32_t now);
  int Send(tovrek::Ref<CPacketBase> packet, const CInetAddr& to, int protocol);
  bool GameComplete() const;
  bool IsShare() const;
  bool Traced() const;
  uint32_t OwnPubIp() const;
  uint32_t BlockCount() const;
  // A packet that names a partner is only believed from an address that partner has.
  static bool SentBy(const CPeerPartner& p, const CInetAddr& from);

  const SwarmParts* m_pParts;
  CEngineRandom* m_pRandom;
  PartnerMap m_Partners;
  uint32_t m_nActive = 0;
  uint32_t m_nLastSmooth;
  uint32_t m_nReservedTick;
  uint32_t m_nLastReplace;
  uint32_t m_nLastSweep;
  uint32_t m_nLastSearch;
  uint32_t m_nLastBmPass;
  uint32_t m_nCreated;
  uint32_t m_nServers = 0;
  uint32_t m_nBlockCount = 0;
  std::map<CInetAddr, AddrCounts> m_AddrCounts;
  std::map<CInetAddr, ReceivedFrom> m_Received;
};
