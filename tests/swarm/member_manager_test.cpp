// Member manager: who becomes a member, how members are kept alive and when they die, the
// dead list, and the identifier walk the partner search uses.

#include <gtest/gtest.h>

#include "protocol/member_packets.h"
#include "protocol/message_type.h"
#include "support/manual_clock.h"
#include "swarm/member_swarm_fixture.h"

namespace tovrek::test::members {
namespace {

// Exercises CMemberManager through the SwarmPeer fixture under a ManualClock: a test feeds packets
// to HandlePacket, moves time with the clock, runs Maintain for the periodic pass, and then reads
// the manager's state and the packets the capturing node was asked to send. The manager's
// maintenance depends on the clock, so a test always advances the clock before a Maintain pass
// that should see new times. The static IsDead rules are checked on their own. Members come from
// tracker answers, pings, gossip or AddMember. The dead list, nearest-member order, join
// identifiers and the shared live-member counter are checked through the same calls. These bytes
// are the same as the ones FakeSwarmOwner::GetGameHash writes (i + 1 for i = 0..19).
const uint8_t kHash[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// Builds a peer-list packet carrying every given record, of the join-ack type unless another type
// is passed, which these tests hand in as the tracker's answer.
tovrek::Ref<CPacketBase> JoinAnswer(const std::vector<PeerRecord>& peers, uint16_t type = TEE_PEER_JOIN_ACK) {
  auto list = tovrek::MakeRef<CPeerListPacket>(type, kHash);
  for (const auto& p : peers) list->AddPeer(p);
  return list;
}

// The fifth argument is the advertised passive capacity: 20 here, and 0 where
// JoinIdAndTrackerAnswers sends a member that has no place left.
tovrek::Ref<CPacketBase> Ping(uint16_t type, const PeerRecord& from, uint32_t seq = 0) {
  return tovrek::MakeRef<CPeerPingPongPacket>(type, kHash, seq, 0, 20, from);
}

// Each row builds a member from ages relative to `now` and compares IsDead with the expected
// verdict. The boundaries are checked on both sides. A silent member lives at 20 pings and dies at
// 21. An answered member lives when last heard 90000 ms ago and dies at 90001. A drop 4999 ms ago
// kills, while one 5000 ms ago does not. Creation more than 360000 ms ago kills an answered
// member. Active partners and server identifiers survive ages that kill others.
TEST(MemberRules, DeathRulesTable) {
  struct Case {
    const char* name;
    uint32_t state;
    uint32_t pings;
    uint32_t heardAgo;
    uint32_t droppedAgo;  // 0: never dropped
    uint32_t createdAgo;
    bool server;
    bool dead;
  };
  const Case cases[] = {
      {"silent after 20 pings lives", kNullBe, 20, 70000, 0, 70000, false, false},
      {"silent after 21 pings dies", kNullBe, 21, 70000, 0, 70000, false, true},
      {"answered, heard 90 s ago lives", kInitBe, 50, 90000, 0, 100000, false, false},
      {"answered, silent over 90 s dies", kInitBe, 50, 90001, 0, 100000, false, true},
      {"dropped under 5 s ago dies", kInitBe, 5, 10, 4999, 20000, false, true},
      {"dropped 5 s ago lives", kInitBe, 5, 10, 5000, 20000, false, false},
      {"answered, older than 6 min dies", kInitBe, 5, 10, 0, 360001, false, true},
      {"partner never expires here", kPartnerA, 500, 900000, 0, 900000, false, false},
      {"silent server lives", kNullBe, 500, 900000, 0, 900000, true, false},
      {"old dropped server lives", kInitBe, 500, 900000, 10, 900000, true, false},
  };
  // `now` is far above every age in the table (at most 900000), so `now - age` never wraps below
  // zero as an unsigned value.
  const uint32_t now = 10000000;
  for (const Case& c : cases) {
    PeerRecord rec = MakePeer(1, 1, 1, 1, c.server ? kServerIdKind : 0);
    CPeerMember m(PeerFromRecord(rec), now - c.createdAgo);
    m.m_nState = c.state;
    m.m_nPingCount = c.pings;
    m.m_nLastHeard = now - c.heardAgo;
    // A zero age is turned into a zero stamp, the value the rules read as "never dropped", and not
    // into `now`.
    m.m_nDropped = c.droppedAgo ? now - c.droppedAgo : 0;
    EXPECT_EQ(CMemberManager::IsDead(m, now), c.dead) << c.name;
  }
}

// The member joins from a tracker answer, and Maintain runs every 3000 ms until it disappears. The
// 100-round bound ends the loop if the member never dies.
TEST(MemberRules, SilentMemberDiesAfterItsTwentyFirstPingAndWaitsHalfAnHour) {
  ManualClock clock(5000);
  SwarmPeer self(MakePeer(0));
  const PeerRecord other = MakePeer(1);
  self.members->HandlePacket(JoinAnswer({other}), CInetAddr(0x0A0000FEu, 7000));
  ASSERT_EQ(self.members->GetMemberCount(), 1u);
  int rounds = 0;
  while (self.members->GetMemberCount() == 1 && rounds < 100) {
    self.members->Maintain();
    clock.Advance(3000);
    ++rounds;
  }
  // The loop ends on the pass that removes the member, after exactly 21 pings have gone out.
  EXPECT_EQ(self.node.Count(TEE_PEER_PING), 21u);
  ASSERT_TRUE(self.members->IsInDeadList(FromGuidRecord(other.guid)));

  // A tracker answer does not bring it back while it waits.
  self.members->HandlePacket(JoinAnswer({other}), CInetAddr(0x0A0000FEu, 7000));
  EXPECT_EQ(self.members->GetMemberCount(), 0u);
  // The loop already advanced 3000 ms after the dying pass, so this brings the clock to exactly
  // kDeadWaitSilentMs after it. The entry must still be listed at that instant.
  clock.Advance(CMemberManager::kDeadWaitSilentMs - 3000);
  self.members->Maintain();
  EXPECT_TRUE(self.members->IsInDeadList(FromGuidRecord(other.guid)));
  clock.Advance(3001);
  self.members->Maintain();
  EXPECT_FALSE(self.members->IsInDeadList(FromGuidRecord(other.guid)));
  // Once the dead-list entry has expired, the same tracker answer admits the peer again.
  self.members->HandlePacket(JoinAnswer({other}), CInetAddr(0x0A0000FEu, 7000));
  EXPECT_EQ(self.members->GetMemberCount(), 1u);
}

TEST(MemberRules, DroppedPartnerWaitsOneMinuteUnlessWokenByItsData) {
  ManualClock clock(5000);
  SwarmPeer self(MakePeer(0));
  const PeerRecord other = MakePeer(1);
  const CGuid id = FromGuidRecord(other.guid);
  self.members->HandlePacket(JoinAnswer({other}), CInetAddr());
  self.members->Maintain();  // pings it
  self.members->HandlePacket(Ping(TEE_PEER_PONG, other), UdpOf(other));
  ASSERT_EQ(self.members->GetMemberState(id), kInitBe);
  // Marking the drop stamps the member. The Maintain pass 1000 ms later kills it under the
  // "dropped under 5 s ago" rule.
  self.members->MarkPartnerDropped(id);
  clock.Advance(1000);
  self.members->Maintain();
  ASSERT_EQ(self.members->GetMemberCount(), 0u);
  ASSERT_TRUE(self.members->IsInDeadList(id));

  // The clock now reads exactly kDeadWaitMs after the dying pass. The entry leaves only one
  // millisecond later.
  clock.Advance(CMemberManager::kDeadWaitMs);
  self.members->Maintain();
  EXPECT_TRUE(self.members->IsInDeadList(id)) << "a wait of exactly one minute has not passed";
  clock.Advance(1);
  self.members->Maintain();
  EXPECT_FALSE(self.members->IsInDeadList(id));

  // Killed again; data from its address (any port) wakes it at once.
  self.members->HandlePacket(JoinAnswer({other}), CInetAddr());
  self.members->Maintain();
  self.members->HandlePacket(Ping(TEE_PEER_PONG, other), UdpOf(other));
  self.members->MarkPartnerDropped(id);
  clock.Advance(1000);
  self.members->Maintain();
  ASSERT_TRUE(self.members->IsInDeadList(id));
  // Port 1 differs from the peer's UDP port 6001, so waking matches on the host address alone.
  self.members->WakeUp(CInetAddr(other.guid.priip, 1));
  EXPECT_FALSE(self.members->IsInDeadList(id));
}

// Seven members surround a target at isp 5, city 500, postcode 50. The expected order shows the
// identifier distance ranks differences in the isp field above postcode, postcode above city, and
// city above the address. Within one level, the smaller absolute gap comes first: -1 before +100,
// +1 before -2, +1 before -3.
TEST(MemberRules, NearestMembersComeInIdentifierDistanceOrder) {
  ManualClock clock(5000);
  // Own isp, city and postcode are all 9, far from every entry, so the own record cannot slip into
  // the order.
  SwarmPeer self(MakePeer(0, 9, 9, 9));
  // Target: isp 5, postcode 50, city 500, address of peer 5.
  const PeerRecord target = MakePeer(5, 5, 500, 50);
  struct Entry {
    const char* name;
    PeerRecord rec;
  };
  const Entry entries[] = {
      {"same isp, postcode +1", MakePeer(1, 5, 500, 51)},
      {"same isp, postcode -2", MakePeer(2, 5, 500, 48)},
      {"same isp and postcode, city +100", MakePeer(3, 5, 600, 50)},
      {"same isp and postcode, city -1", MakePeer(4, 5, 499, 50)},
      {"isp +1", MakePeer(6, 6, 500, 50)},
      {"isp -3", MakePeer(7, 2, 500, 50)},
      {"same location, next address", MakePeer(8, 5, 500, 50)},
  };
  std::vector<PeerRecord> all;
  for (const auto& e : entries) all.push_back(e.rec);
  self.members->HandlePacket(JoinAnswer(all), CInetAddr());
  ASSERT_EQ(self.members->GetMemberCount(), all.size());

  // In the call, 10 is a limit on the result's length, and mode 2 admits members that have not
  // answered yet.
  const auto near = self.members->SelectNearestMembers(FromGuidRecord(target.guid), 10, 2);
  const char* expected[] = {"same location, next address", "same isp and postcode, city -1",
                            "same isp and postcode, city +100", "same isp, postcode +1", "same isp, postcode -2",
                            "isp +1", "isp -3"};
  ASSERT_EQ(near.size(), 7u);
  for (size_t i = 0; i < near.size(); ++i) {
    const char* got = "?";
    for (const auto& e : entries) {
      if (FromGuidRecord(e.rec.guid) == near[i]->GetGuid()) got = e.name;
    }
    EXPECT_STREQ(got, expected[i]) << "position " << i;
  }
  // With the limit lowered to 3, only the first three of the seven come back.
  EXPECT_EQ(self.members->SelectNearestMembers(FromGuidRecord(target.guid), 3, 2).size(), 3u);
  // Nobody answered yet: modes 0 and 1 admit none.
  EXPECT_TRUE(self.members->SelectNearestMembers(FromGuidRecord(target.guid), 10, 0).empty());
  EXPECT_TRUE(self.members->SelectNearestMembers(FromGuidRecord(target.guid), 10, 1).empty());
}

// A ping from an unknown peer makes it a member and is answered. The pong echoes sequence 77 and
// carries the manager's default capacity.
TEST(MemberRules, PingAddsAndIsAnsweredPongSetsRttAndState) {
  ManualClock clock(5000);
  SwarmPeer self(MakePeer(0));
  const PeerRecord other = MakePeer(1);
  const CGuid id = FromGuidRecord(other.guid);

  self.members->HandlePacket(Ping(TEE_PEER_PING, other, 77), UdpOf(other));
  ASSERT_EQ(self.members->GetMemberCount(), 1u);
  auto pongs = self.node.Of<CPeerPingPongPacket>(TEE_PEER_PONG);
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0]->nSeq, 77u);
  EXPECT_EQ(pongs[0]->nCapacity, CMemberManager::kDefaultCapacity);

  // A pong in the same millisecond as the ping measures 10 ms.
  self.members->Maintain();
  ASSERT_EQ(self.node.Count(TEE_PEER_PING), 1u);
  self.members->HandlePacket(Ping(TEE_PEER_PONG, other), UdpOf(other));
  EXPECT_EQ(self.members->GetMemberRtt(id), 10);
  EXPECT_EQ(self.members->GetMemberState(id), kInitBe);
  // The ping goes out at the Maintain pass, and the pong arrives 42 ms later, so the round-trip
  // time reads 42.
  clock.Advance(3000);
  self.members->Maintain();
  clock.Advance(42);
  self.members->HandlePacket(Ping(TEE_PEER_PONG, other), UdpOf(other));
  EXPECT_EQ(self.members->GetMemberRtt(id), 42);

  // A pong from a stranger changes nothing.
  self.members->HandlePacket(Ping(TEE_PEER_PONG, MakePeer(2)), UdpOf(MakePeer(2)));
  EXPECT_EQ(self.members->GetMemberCount(), 1u);
}

TEST(MemberRules, PingIsRefusedWhenFullOrWhenItsRecordIsNotItsSender) {
  ManualClock clock(5000);
  SwarmPeer self(MakePeer(0));
  // A record naming 10.0.2.1 sent from elsewhere is not believed (and not answered).
  self.members->HandlePacket(Ping(TEE_PEER_PING, MakePeer(2)), CInetAddr(0x0B000001u, 6000));
  EXPECT_EQ(self.members->GetMemberCount(), 0u);
  EXPECT_EQ(self.node.Count(TEE_PEER_PONG), 0u);

  std::vector<PeerRecord> many;
  // A hundred tracker records fill the member map. A ping from a 101st peer is then refused on the
  // HandlePacket path.
  for (uint32_t i = 1; i <= 100; ++i) many.push_back(MakePeer(i));
  self.members->HandlePacket(JoinAnswer(many), CInetAddr());
  ASSERT_EQ(self.members->GetMemberCount(), 100u);
  self.members->HandlePacket(Ping(TEE_PEER_PING, MakePeer(200)), UdpOf(MakePeer(200)));
  EXPECT_EQ(self.members->GetMemberCount(), 100u);
  // AddMember itself still takes one more.
  EXPECT_NE(self.members->AddMember(PeerFromRecord(MakePeer(201)), 0, 20), nullptr);
  EXPECT_EQ(self.members->AddMember(PeerFromRecord(MakePeer(202)), 0, 20), nullptr);
}

TEST(MemberRules, GossipWithTtlOneAddsButIsNotForwarded) {
  ManualClock clock(5000);
  SwarmPeer self(MakePeer(0));
  const PeerRecord relay = MakePeer(1);
  // The relay joins, is pinged and answers, which makes it an answering member that can receive
  // forwarded gossip.
  self.members->HandlePacket(JoinAnswer({relay}), CInetAddr());
  self.members->Maintain();
  self.members->HandlePacket(Ping(TEE_PEER_PONG, relay), UdpOf(relay));
  const size_t before = self.node.Count(TEE_PEER_GOSSIP);

  // A gossip with time to live 1, relayed by the member, adds the peer it names (member count 2).
  // The number of gossip packets sent stays unchanged.
  self.members->HandlePacket(tovrek::MakeRef<CPeerGossipPacket>(kHash, 1, 0, 20, MakePeer(2)), UdpOf(relay));
  EXPECT_EQ(self.members->GetMemberCount(), 2u);
  EXPECT_EQ(self.node.Count(TEE_PEER_GOSSIP), before);

  // With time to live left it goes on, one step shorter, to an answering member.
  for (int i = 0; i < 20 && self.node.Count(TEE_PEER_GOSSIP) == before; ++i) {
    clock.Advance(1001);
    self.members->HandlePacket(tovrek::MakeRef<CPeerGossipPacket>(kHash, 6, 0, 20, MakePeer(3)), UdpOf(relay));
  }
  auto fwd = self.node.Of<CPeerGossipPacket>(TEE_PEER_GOSSIP);
  ASSERT_GT(fwd.size(), before);
  // The forwarded copy goes from 6 to 5 and still names peer 3.
  EXPECT_EQ(fwd.back()->nTtl, 5u);
  EXPECT_EQ(FromGuidRecord(fwd.back()->Peer.guid), FromGuidRecord(MakePeer(3).guid));
  // A spent gossip is dropped whole.
  self.members->HandlePacket(tovrek::MakeRef<CPeerGossipPacket>(kHash, 0, 0, 20, MakePeer(4)), UdpOf(relay));
  EXPECT_EQ(self.members->FindMember(FromGuidRecord(MakePeer(4).guid)), nullptr);
}

TEST(MemberRules, JoinIdAndTrackerAnswers) {
  ManualClock clock(5000);
  // The own isp is 3, between the two members created below (isp 1 and isp 9).
  SwarmPeer self(MakePeer(0, 3));
  CGuid id;
  // With the member map empty, every join request type yields the own identifier.
  self.members->GetJoinId(&id, TEE_PEER_JOIN_LEFT_REQ);
  EXPECT_EQ(id, self.Id()) << "no members: the own identifier";

  const PeerRecord low = MakePeer(1, 1), high = MakePeer(2, 9);
  self.members->HandlePacket(JoinAnswer({high, low}), CInetAddr());
  // Two records count as a short answer, so the manager calls GetPeerListFromTracker once.
  EXPECT_EQ(self.owner.trackerCalls, 1) << "a short answer asks the tracker again";
  // The left request picks the member below the own isp (isp 1), the right request the one above
  // (isp 9), and the plain join request keeps the own identifier.
  self.members->GetJoinId(&id, TEE_PEER_JOIN_LEFT_REQ);
  EXPECT_EQ(id, FromGuidRecord(low.guid));
  self.members->GetJoinId(&id, TEE_PEER_JOIN_RIGHT_REQ);
  EXPECT_EQ(id, FromGuidRecord(high.guid));
  self.members->GetJoinId(&id, TEE_PEER_JOIN_REQ);
  EXPECT_EQ(id, self.Id());

  // A member that answered with no passive place left is purged by the next answer.
  self.members->Maintain();
  // A pong that advertises capacity 0 marks the low member as having no passive place left.
  auto full = tovrek::MakeRef<CPeerPingPongPacket>(TEE_PEER_PONG, kHash, 0, 0, 0, low);
  self.members->HandlePacket(full, UdpOf(low));
  // Even an empty tracker answer triggers the purge. The low member moves to the dead list, and
  // the shared live-member count falls to 1, the high member alone.
  self.members->HandlePacket(JoinAnswer({}), CInetAddr());
  EXPECT_EQ(self.members->FindMember(FromGuidRecord(low.guid)), nullptr);
  EXPECT_TRUE(self.members->IsInDeadList(FromGuidRecord(low.guid)));
  EXPECT_EQ(self.node.Context().counters.members.load(), 1);
}

TEST(MemberRules, LiveMemberCounterFollowsTheMapAndIsGivenBack) {
  ManualClock clock(5000);
  CapturingNode* node = nullptr;
  {
    SwarmPeer self(MakePeer(0));
    node = &self.node;
    // Each of the three admitted members adds one to the node context's live-member counter.
    self.members->HandlePacket(JoinAnswer({MakePeer(1), MakePeer(2), MakePeer(3)}), CInetAddr());
    EXPECT_EQ(self.node.Context().counters.members.load(), 3);
    // Destroying the manager while its members are still in the map gives all three back, so the
    // counter returns to 0.
    self.members.reset();
    EXPECT_EQ(self.node.Context().counters.members.load(), 0);
  }
  (void)node;
}

}  // namespace
}  // namespace tovrek::test::members
