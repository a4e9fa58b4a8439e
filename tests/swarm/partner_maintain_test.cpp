// Partner upkeep: the active limit and the replacement a minute, the sweep of silent and
// useless partners, and the buffer-map walk and merge.

#include <gtest/gtest.h>

#include "protocol/data_packets.h"
#include "protocol/member_packets.h"
#include "protocol/message_type.h"
#include "protocol/tracker_packets.h"
#include "support/manual_clock.h"
#include "swarm/member_swarm_fixture.h"

namespace tovrek::test::members {
namespace {

// Fixed game hash used in every identity request, identity ack and map packet these tests build,
// so each packet names the same game.
const uint8_t kHash[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// `n` members 1..n that answered pongs (candidates).
std::vector<PeerRecord> AddAnsweringMembers(SwarmPeer& self, uint32_t n) {
  // Member i gets MakePeer(i), so index 0 stays free for `self`, which every test builds from
  // MakePeer(0).
  std::vector<PeerRecord> peers;
  for (uint32_t i = 1; i <= n; ++i) {
    peers.push_back(MakePeer(i));
    self.members->AddMember(PeerFromRecord(peers.back()), 0, 20);
    // The kInitBe state is what marks a member as a candidate for GetMorePartners; members left
    // without it only become partners when they ask first.
    self.members->SetMemberState(FromGuidRecord(peers.back().guid), kInitBe);
  }
  return peers;
}

// Records a request at the current tick for every member, so the large clock jumps in these tests
// do not leave members looking idle when candidates are chosen.
void KeepFresh(SwarmPeer& self) {
  for (const auto& [id, m] : self.members->Members()) self.members->NoteRequest(id, tee_get_tick_count());
}

// Answers every identity request sent since `*seen` with `code`, from the peer it went to.
void AnswerRequests(SwarmPeer& self, const std::vector<PeerRecord>& peers, size_t* seen, uint8_t code = 1) {
  // Re-reads the packet count each pass and moves `*seen` forward, so repeated calls answer each
  // request exactly once and also reach requests sent while earlier ones were being answered.
  for (; *seen < self.node.packets.size(); ++*seen) {
    const auto& sent = self.node.packets[*seen];
    if (sent.packet->nType != TEE_PEER_IDENTITY_REQ) continue;
    for (const auto& p : peers) {
      // The request carries no member id here, so the answering peer is found by matching its UDP
      // address with the packet's destination.
      if (UdpOf(p) == sent.to) {
        self.partners->HandlePacket(tovrek::MakeRef<CPeerPartnerIdentityAckPacket>(kHash, code, p), UdpOf(p));
      }
    }
  }
}

TEST(PartnerUpkeep, TwentyActivePartnersThenOneReplacementAMinute) {
  ManualClock clock(5000);
  SwarmPeer self(MakePeer(0));
  auto peers = AddAnsweringMembers(self, 25);
  size_t seen = 0;
  // 25 candidates but only 20 requests: the active limit caps the first fill.
  EXPECT_EQ(self.partners->GetMorePartners(), 20);
  AnswerRequests(self, peers, &seen);
  ASSERT_EQ(self.partners->ActiveCount(), 20u);

  // Full: no candidate is tried within the minute.
  clock.Advance(30000);
  KeepFresh(self);
  EXPECT_EQ(self.partners->GetMorePartners(), 0);
  EXPECT_EQ(self.node.Count(TEE_PEER_IDENTITY_REQ), 20u);

  // After it the weakest partner (fewest requests) makes room for exactly one candidate.
  CGuid weakest;
  // Every partner gets the same count except one, so the one set to 1 is unambiguously the
  // weakest; 7 is just an index into the map's order.
  for (const auto& [id, p] : self.partners->Partners()) p->m_nSmoothReqCount = 10;
  auto it = std::next(self.partners->Partners().begin(), 7);
  it->second->m_nSmoothReqCount = 1;
  weakest = it->first;
  // 30000 + 30001 = 60001 ms since the fill, one past the minute.
  clock.Advance(30001);
  KeepFresh(self);
  EXPECT_EQ(self.partners->GetMorePartners(), 1);
  EXPECT_EQ(self.partners->FindPartnerById(weakest), nullptr);
  EXPECT_EQ(self.partners->ActiveCount(), 19u);
  // The dropped partner's member returns to kInitBe, so it can be chosen again later.
  EXPECT_EQ(self.members->GetMemberState(weakest), kInitBe);
  EXPECT_EQ(self.node.Count(TEE_PEER_IDENTITY_REQ), 21u);
  AnswerRequests(self, peers, &seen);
  EXPECT_EQ(self.partners->ActiveCount(), 20u);
  // And the next replacement waits another minute.
  clock.Advance(2001);
  KeepFresh(self);
  EXPECT_EQ(self.partners->GetMorePartners(), 0);
}

TEST(PartnerUpkeep, NoReplacementWhenTheBestCandidateIsThePartnerToDrop) {
  ManualClock clock(5000);
  SwarmPeer self(MakePeer(0));
  auto peers = AddAnsweringMembers(self, 20);
  size_t seen = 0;
  // All 20 members become partners, so no member other than the one reset below is in kInitBe.
  self.partners->GetMorePartners();
  AnswerRequests(self, peers, &seen);
  ASSERT_EQ(self.partners->ActiveCount(), 20u);
  for (const auto& [id, p] : self.partners->Partners()) p->m_nSmoothReqCount = 10;
  auto it = self.partners->Partners().begin();
  it->second->m_nSmoothReqCount = 0;
  // Its member shows as a plain candidate again, and is the only one.
  self.members->SetMemberState(it->first, kInitBe);
  clock.Advance(60001);
  KeepFresh(self);
  // The only candidate is the partner that would be dropped, so a swap would gain nothing and the
  // partner set stays as it was.
  EXPECT_EQ(self.partners->GetMorePartners(), 0);
  EXPECT_EQ(self.partners->PartnerCount(), 20u);
  EXPECT_EQ(self.partners->ActiveCount(), 20u);
}

TEST(PartnerUpkeep, SweepRemovesSilentPassiveAndUselessActiveButNeverAServer) {
  ManualClock clock(5000);
  SwarmPeer self(MakePeer(0));
  // The kServerIdKind record is what makes this member a server partner, which the sweep must
  // keep.
  const PeerRecord server = MakePeer(1, 1, 1, 1, kServerIdKind);
  const PeerRecord active = MakePeer(2);
  const PeerRecord passive = MakePeer(3), touched = MakePeer(4);
  for (const auto& p : {server, active}) {
    self.members->AddMember(PeerFromRecord(p), 0, 20);
    self.members->SetMemberState(FromGuidRecord(p.guid), kInitBe);
  }
  // These two get no kInitBe state, so they are never asked; they become passive partners by
  // sending their own identity requests.
  for (const auto& p : {passive, touched}) self.members->AddMember(PeerFromRecord(p), 0, 20);
  size_t seen = 0;
  KeepFresh(self);
  self.partners->GetMorePartners();
  AnswerRequests(self, {active}, &seen);
  for (const auto& p : {passive, touched}) {
    self.partners->HandlePacket(tovrek::MakeRef<CPeerRequestPacket>(TEE_PEER_IDENTITY_REQ, kHash, p), UdpOf(p));
  }
  CPeerPartner* s = self.partners->FindPartnerById(FromGuidRecord(server.guid));
  ASSERT_NE(s, nullptr);
  // A server partner is contacted over TCP at the record's public TCP port, not at its UDP
  // address.
  EXPECT_TRUE(s->ContactAddr().IsTcp());
  EXPECT_EQ(s->ContactAddr().GetPort(), server.pubTcpPort);
  ASSERT_EQ(self.partners->PartnerCount(), 4u);
  EXPECT_EQ(self.partners->ActiveCount(), 2u);
  // Each passive partner takes one place of own capacity; removing the passive one below gives one
  // back (18, then 19).
  EXPECT_EQ(self.members->OwnCapacity(), 18u);

  clock.Advance(30000);
  EXPECT_EQ(self.partners->RemoveDeadPartners(), 0) << "nothing is judged within its first minute";
  // Touching only `touched` is what lets it survive the next sweep; `passive` gets received bytes
  // instead, and they do not keep it.
  self.partners->TouchPartner(UdpOf(touched));

  self.partners->NoteReceivedBytes(UdpOf(passive), false, 1024);
  self.partners->NoteReceivedBytes(UdpOf(passive), false, 100);
  // 30000 + 30001 = 60001 ms: past the first minute, so every partner is judged now.
  clock.Advance(30001);
  // Clearing the sent packets leaves only the sweep's cancels to count.
  self.node.packets.clear();
  // Two are removed: the active one, which was never sent data, and the silent passive one;
  // `touched` and the server stay.
  EXPECT_EQ(self.partners->RemoveDeadPartners(), 2);
  ASSERT_EQ(self.partners->ReceivedBytes().count(UdpOf(passive)), 1u) << "what it sent outlives the partnership";
  // 1024 + 100 = 1124: the received-byte record is keyed by address and sums every note, and it is
  // kept after the partner is gone.
  EXPECT_EQ(self.partners->ReceivedBytes().at(UdpOf(passive)).bytes, 1124u);
  EXPECT_NE(self.partners->FindPartnerById(FromGuidRecord(server.guid)), nullptr);
  EXPECT_NE(self.partners->FindPartnerById(FromGuidRecord(touched.guid)), nullptr);
  EXPECT_EQ(self.partners->FindPartnerById(FromGuidRecord(active.guid)), nullptr);
  EXPECT_EQ(self.partners->FindPartnerById(FromGuidRecord(passive.guid)), nullptr);
  EXPECT_EQ(self.partners->ActiveCount(), 1u);
  EXPECT_EQ(self.members->OwnCapacity(), 19u) << "the passive place is given back";
  EXPECT_EQ(self.members->GetMemberState(FromGuidRecord(passive.guid)), kInitBe);
  auto cancels = self.node.Of<CReqBasePacket>(TEE_PEER_PARTNER_CANCLE);
  ASSERT_EQ(cancels.size(), 2u);
  // A cancel carries the sender's own id, not the partner's.
  EXPECT_EQ(FromGuidRecord(cancels[0]->Guid), self.Id());

  // Ten more minutes of silence still do not remove the server.
  clock.Advance(600000);
  self.partners->RemoveDeadPartners();
  EXPECT_NE(self.partners->FindPartnerById(FromGuidRecord(server.guid)), nullptr);
}

TEST(PartnerUpkeep, PassivePartnersOfAFinishedGameMoveToTheSharedGame) {
  ManualClock clock(5000);
  SwarmPeer task(MakePeer(0));
  auto peers = AddAnsweringMembers(task, 3);
  size_t seen = 0;
  task.partners->GetMorePartners();
  // Only peers[0] answers, so it is the one active partner; peers[1] and peers[2] become passive
  // by asking us.
  AnswerRequests(task, {peers[0]}, &seen);
  for (const auto& p : {peers[1], peers[2]}) {
    task.partners->HandlePacket(tovrek::MakeRef<CPeerRequestPacket>(TEE_PEER_IDENTITY_REQ, kHash, p), UdpOf(p));
  }
  ASSERT_EQ(task.partners->PartnerCount(), 3u);
  // The game is complete: the partner it downloaded from is told, the other two stay.
  task.node.packets.clear();
  // With activeOnly set, only active partners are cancelled and told; passive ones stay for
  // TakePassivePartners.
  task.partners->CancelPartners(/*activeOnly=*/true);
  auto cancels = task.node.Of<CReqBasePacket>(TEE_PEER_PARTNER_CANCLE);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(task.node.packets[0].to, UdpOf(peers[0]));
  EXPECT_EQ(FromGuidRecord(cancels[0]->Guid), task.Id());
  EXPECT_EQ(task.partners->PartnerCount(), 2u);
  EXPECT_EQ(task.partners->ActiveCount(), 0u);
  EXPECT_EQ(task.members->GetMemberState(FromGuidRecord(peers[0].guid)), kInitBe);
  // Taking the passive partners moves them out, leaving the task's partner set empty.
  auto passive = task.partners->TakePassivePartners();
  ASSERT_EQ(passive.size(), 2u);
  EXPECT_EQ(task.partners->PartnerCount(), 0u);

  SwarmPeer share(MakePeer(0));
  share.owner.share = true;
  share.members->SetOwnCapacity(1);
  // AdoptPartner returns 0 while the share game has a free place of own capacity and -1 once it
  // has none.
  EXPECT_EQ(share.partners->AdoptPartner(std::move(passive[0])), 0);
  EXPECT_EQ(share.partners->PartnerCount(), 1u);
  // A shared game never searches partners or asks for maps.
  clock.Advance(5000);
  // Maintain on a share game, 5000 ms on, sends no identity requests and no map requests.
  share.partners->Maintain();
  EXPECT_EQ(share.node.Count(TEE_PEER_IDENTITY_REQ) + share.node.Count(TEE_PEER_BUFF_BM_REQ), 0u);
  share.members->SetOwnCapacity(0);
  EXPECT_EQ(share.partners->AdoptPartner(std::move(passive[1])), -1) << "no place left";
  // Sharing stops: the partner it served hears so.
  share.partners->CancelPartners(/*activeOnly=*/false);
  EXPECT_EQ(share.node.Count(TEE_PEER_PARTNER_CANCLE), 1u);
  EXPECT_EQ(share.partners->PartnerCount(), 0u);
}

// A partner whose map walk is followed: the begin of each request and the answers.
struct MapFixture {
  // The block count is set before the partner exists; the partner is passive, made by its own
  // identity request.
  explicit MapFixture(uint32_t blocks) : self(MakePeer(0)), peer(MakePeer(1)) {
    self.partners->SetBlockCount(blocks);
    self.members->AddMember(PeerFromRecord(peer), 0, 20);
    self.partners->HandlePacket(tovrek::MakeRef<CPeerRequestPacket>(TEE_PEER_IDENTITY_REQ, kHash, peer), UdpOf(peer));
    partner = self.partners->FindPartnerById(FromGuidRecord(peer.guid));
  }
  // Builds a map packet with an explicit bit vector, so a test can claim a window larger than the
  // bytes it carries; `from` lets the map come from an address other than the peer's.
  void Answer(uint32_t begin, uint32_t window, std::vector<uint8_t> bits, const CInetAddr* from = nullptr) {
    auto map = tovrek::MakeRef<CBMPacket>(kHash, peer.guid, begin, window, nullptr, 0);
    map->Map = std::move(bits);
    self.partners->HandlePacket(map, from ? *from : UdpOf(peer));
  }
  SwarmPeer self;
  PeerRecord peer;
  CPeerPartner* partner = nullptr;
};

TEST(PartnerBufferMaps, EleventhRequestOfAHundredThousandBlocksStartsAgainAtZero) {
  ManualClock clock(5000);
  MapFixture f(100000);
  ASSERT_NE(f.partner, nullptr);
  std::vector<uint32_t> begins;
  // 100000 blocks in windows of 10400: begins 0, 10400, ..., 93600 (a last window of 6400), then
  // the eleventh wraps to 0.
  for (int i = 0; i < 11; ++i) {
    ASSERT_EQ(f.self.partners->RequestBufferMap(*f.partner, 0), 0);
    // A second request right after the first is refused with -1.
    EXPECT_EQ(f.self.partners->RequestBufferMap(*f.partner, 0), -1) << "one request per ten seconds";
    auto reqs = f.self.node.Of<CBMReqPacket>(TEE_PEER_BUFF_BM_REQ);
    const uint32_t begin = reqs.back()->nFirstSlot;
    begins.push_back(begin);
    EXPECT_EQ(f.self.node.packets.back().to, UdpOf(f.peer));
    // Only the window's first block is present: the map never fills.
    const uint32_t window = std::min<uint32_t>(10400, 100000 - begin);
    std::vector<uint8_t> bits(CBMPacket::BytesForWindow(begin, window), 0);
    bits[0] = 0x80;
    f.Answer(begin, window, bits);
    // Stepping the clock 10000 ms each round meets the ten-second spacing.
    clock.Advance(10000);
  }
  const std::vector<uint32_t> expected = {0, 10400, 20800, 31200, 41600, 52000, 62400, 72800, 83200, 93600, 0};
  EXPECT_EQ(begins, expected);
  uint32_t full = 0;
  f.partner->BufferMap().GetFullCount(&full);
  // Eleven answers each set one block, but the eleventh repeats block 0, so 10 distinct blocks are
  // full.
  EXPECT_EQ(full, 10u);
}

TEST(PartnerBufferMaps, MapClaimingMoreThanItCarriesTakesOnlyItsBytes) {
  ManualClock clock(5000);
  MapFixture f(100000);
  ASSERT_NE(f.partner, nullptr);
  // 800 slots claimed, 10 bytes carried: slots 0..79 present, the rest absent.
  f.Answer(0, 800, std::vector<uint8_t>(10, 0xFF));
  const CBufferSnapshot& map = f.partner->BufferMap();
  uint32_t full = 0;
  map.GetFullCount(&full);
  EXPECT_EQ(full, 80u);
  EXPECT_TRUE(map.TestBit(79));
  EXPECT_FALSE(map.TestBit(80));
  EXPECT_EQ(f.partner->m_nLastBMEndSlot, 800u);

  // Bits beside a small window in its byte are not taken.
  f.Answer(803, 2, {0xFF});
  map.GetFullCount(&full);
  EXPECT_EQ(full, 82u);
  EXPECT_TRUE(map.TestBit(803) && map.TestBit(804));
  EXPECT_FALSE(map.TestBit(802) || map.TestBit(805));

  // A window past the last block is cut at it; a map from another host is not taken.
  f.Answer(99992, 64, std::vector<uint8_t>(8, 0xFF));
  map.GetFullCount(&full);
  EXPECT_EQ(full, 90u);
  EXPECT_EQ(f.partner->m_nLastBMEndSlot, 100000u);
  const CInetAddr stranger(0x0B000001u, 6001);
  // Same game and guid, but it comes from an address that is not the partner's, so block 1000
  // stays unset.
  f.Answer(1000, 8, {0xFF}, &stranger);
  EXPECT_FALSE(map.TestBit(1000));
}

}  // namespace
}  // namespace tovrek::test::members
