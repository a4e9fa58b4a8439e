// Partner handshake: the identity answer codes, two peers asking each other at once, and
// answers nobody asked for.

#include <gtest/gtest.h>

#include "protocol/member_packets.h"
#include "protocol/message_type.h"
#include "protocol/tracker_packets.h"
#include "support/manual_clock.h"
#include "swarm/member_swarm_fixture.h"

namespace tovrek::test::members {
namespace {

// Tests the partner handshake between identity requests and answers. Each test builds SwarmPeers
// whose capturing nodes keep every packet they are asked to send. Deliver replays those packets
// into another peer as if sent from the first peer's UDP address: partner packet types go to the
// partner manager, everything else to the member manager. The member state drives each answer: a
// stranger, a candidate (kInitBe), a peer already asked (kWillBe), or a partner. The tests check
// the answer code, the resulting partner state on both sides, capacity and the shared partner
// counter.
const uint8_t kHash[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

tovrek::Ref<CPacketBase> IdentityReq(const PeerRecord& from) {
  return tovrek::MakeRef<CPeerRequestPacket>(TEE_PEER_IDENTITY_REQ, kHash, from);
}

// Hands every packet `a` sent since `*seen` to `b`, as coming from `a`'s address.
void Deliver(SwarmPeer& a, SwarmPeer& b, size_t* seen) {
  // `*seen` is a cursor into the sender's packet list, so repeated calls deliver only packets sent
  // since the last call.
  for (; *seen < a.node.packets.size(); ++*seen) {
    auto packet = a.node.packets[*seen].packet;
    const uint16_t type = packet->nType;
    if (type == TEE_PEER_IDENTITY_REQ || type == TEE_PEER_IDENTITY_ACK || type == TEE_PEER_PARTNER_CANCLE ||
        type == TEE_PEER_BUFF_BM) {
      b.partners->HandlePacket(packet, UdpOf(a.node.self));
    } else {
      b.members->HandlePacket(packet, UdpOf(a.node.self));
    }
  }
}

TEST(PartnerHandshake, IdentityRequestAnswerCodes) {
  struct Case {
    const char* name;
    uint16_t ownIsp;
    uint16_t requesterIsp;
    int memberState;  // -1: not a member
    uint32_t capacity;
    bool alreadyPartner;
    int code;  // -1: no answer
  };
  // The answer codes are 1 for accept, 0 for refuse, 2 for no passive place, 3 for already a
  // partner, and no answer for a non-member. When both sides have asked (kWillBe), the side whose
  // identifier is lower accepts. Here the isp field decides, with 5 or 7 against the requester's
  // 6.
  const Case cases[] = {
      {"stranger gets no answer", 5, 6, -1, 20, false, -1},
      {"already a partner", 5, 6, kInitBe, 20, true, 3},
      {"no passive place left", 5, 6, kInitBe, 0, false, 2},
      {"candidate is accepted", 5, 6, kInitBe, 20, false, 1},
      {"both asked, own id lower accepts", 5, 6, kWillBe, 20, false, 1},
      {"both asked, own id higher refuses", 7, 6, kWillBe, 20, false, 0},
  };
  for (const Case& c : cases) {
    ManualClock clock(5000);
    SwarmPeer self(MakePeer(0, c.ownIsp));
    const PeerRecord req = MakePeer(1, c.requesterIsp);
    const CGuid id = FromGuidRecord(req.guid);
    if (c.memberState >= 0) {
      ASSERT_NE(self.members->AddMember(PeerFromRecord(req), 0, 20), nullptr);
      self.members->SetMemberState(id, static_cast<uint32_t>(c.memberState));
    }
    // A first request, answered before the checked one, makes the requester a partner already.
    if (c.alreadyPartner) self.partners->HandlePacket(IdentityReq(req), UdpOf(req));
    self.members->SetOwnCapacity(c.capacity);
    // Clearing the captured packets leaves only the answer to the checked request, so the first
    // packet is that answer.
    self.node.packets.clear();

    self.partners->HandlePacket(IdentityReq(req), UdpOf(req));
    auto acks = self.node.Of<CPeerPartnerIdentityAckPacket>(TEE_PEER_IDENTITY_ACK);
    if (c.code < 0) {
      EXPECT_TRUE(acks.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(acks.size(), 1u) << c.name;
    EXPECT_EQ(acks[0]->nCode, c.code) << c.name;
    EXPECT_EQ(self.node.packets[0].to, UdpOf(req)) << c.name;
    if (c.code == 1) {
      CPeerPartner* p = self.partners->FindPartnerById(id);
      ASSERT_NE(p, nullptr) << c.name;
      EXPECT_EQ(p->GetState(), kPartnerP) << c.name;
      EXPECT_EQ(self.members->GetMemberState(id), kPartnerP) << c.name;
      // Accepting makes the requester a passive partner (kPartnerP) on both the partner and member
      // side. It also takes one passive place from the own capacity, and leaves the active count
      // at 0.
      EXPECT_EQ(self.members->OwnCapacity(), CMemberManager::kDefaultCapacity - 1) << c.name;
      EXPECT_EQ(self.partners->ActiveCount(), 0u) << c.name;
    } else if (!c.alreadyPartner) {
      EXPECT_EQ(self.partners->PartnerCount(), 0u) << c.name;
    }
  }
}

TEST(PartnerHandshake, SimultaneousRequestsEndInExactlyOnePartnership) {
  ManualClock clock(5000);
  SwarmPeer low(MakePeer(1, 1));
  SwarmPeer high(MakePeer(2, 2));
  ASSERT_TRUE(low.Id() < high.Id());
  for (auto [self, other] : {std::pair{&low, &high}, std::pair{&high, &low}}) {
    ASSERT_NE(self->members->AddMember(PeerFromRecord(other->node.self), 0, 20), nullptr);
    self->members->SetMemberState(other->Id(), kInitBe);
  }
  // Both search in the same second: each sends the other an identity request.
  ASSERT_EQ(low.partners->GetMorePartners(), 1);
  ASSERT_EQ(high.partners->GetMorePartners(), 1);
  size_t lowSeen = 0, highSeen = 0;
  for (int round = 0; round < 4; ++round) {
    Deliver(low, high, &lowSeen);
    Deliver(high, low, &highSeen);
  }
  CPeerPartner* atLow = low.partners->FindPartnerById(high.Id());
  CPeerPartner* atHigh = high.partners->FindPartnerById(low.Id());
  ASSERT_NE(atLow, nullptr);
  ASSERT_NE(atHigh, nullptr);
  // Only the lower side accepted, so it holds the passive end while the higher side counts one
  // active partner.
  EXPECT_EQ(atLow->GetState(), kPartnerP) << "the lower identifier accepted";
  EXPECT_EQ(atHigh->GetState(), kPartnerA);
  EXPECT_EQ(low.partners->ActiveCount(), 0u);
  EXPECT_EQ(high.partners->ActiveCount(), 1u);
  EXPECT_EQ(low.members->GetMemberState(high.Id()), kPartnerP);
  EXPECT_EQ(high.members->GetMemberState(low.Id()), kPartnerA);
  EXPECT_EQ(low.members->OwnCapacity(), CMemberManager::kDefaultCapacity - 1);

  // The refusal that crossed the acceptance did not mark the partner dropped: the member
  // survives the next maintenance passes.
  clock.Advance(1000);
  low.members->Maintain();
  high.members->Maintain();
  EXPECT_NE(low.members->FindMember(high.Id()), nullptr);
  EXPECT_NE(high.members->FindMember(low.Id()), nullptr);
}

TEST(PartnerHandshake, RefusalAndUnaskedAcceptance) {
  ManualClock clock(5000);
  SwarmPeer self(MakePeer(0, 1));
  const PeerRecord other = MakePeer(1, 2);
  const CGuid id = FromGuidRecord(other.guid);
  ASSERT_NE(self.members->AddMember(PeerFromRecord(other), 0, 20), nullptr);
  self.members->SetMemberState(id, kInitBe);

  // Nobody asked it: an acceptance makes no partner.
  auto ack = [&](uint8_t code) { return tovrek::MakeRef<CPeerPartnerIdentityAckPacket>(kHash, code, other); };
  // The member is still only a candidate (kInitBe), not asked, so an acceptance is ignored.
  self.partners->HandlePacket(ack(1), UdpOf(other));
  EXPECT_EQ(self.partners->PartnerCount(), 0u);

  // Asked and refused because it is full: back to a candidate, drop stamped.
  self.members->SetMemberState(id, kWillBe);
  // Code 2 sent to an asked member returns it to kInitBe with a nonzero drop stamp.
  self.partners->HandlePacket(ack(2), UdpOf(other));
  EXPECT_EQ(self.members->GetMemberState(id), kInitBe);
  EXPECT_NE(self.members->FindMember(id)->m_nDropped, 0u);
  EXPECT_EQ(self.partners->PartnerCount(), 0u);

  // Asked and accepted: an active partner; a zero public port falls back to the private one.
  PeerRecord noPublic = other;
  noPublic.pubUdpPort = 0;
  self.members->SetMemberState(id, kWillBe);
  // The packet still arrives from the public UDP address, but its record has pubUdpPort 0. The
  // partner takes priUdpPort as its public port.
  self.partners->HandlePacket(tovrek::MakeRef<CPeerPartnerIdentityAckPacket>(kHash, 1, noPublic), UdpOf(other));
  CPeerPartner* p = self.partners->FindPartnerById(id);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetState(), kPartnerA);
  EXPECT_EQ(p->GetPubUdpPort(), other.priUdpPort);
  EXPECT_EQ(self.partners->ActiveCount(), 1u);
  EXPECT_EQ(self.node.Context().counters.partners.load(), 1);

  // A cancel naming it from another host is ignored; from the partner it ends it.
  auto cancel = tovrek::MakeRef<CReqBasePacket>(other.guid, 256, kHash);
  self.partners->HandlePacket(cancel, CInetAddr(0x0B000001u, 6001));
  EXPECT_EQ(self.partners->PartnerCount(), 1u);
  self.partners->HandlePacket(cancel, UdpOf(other));
  EXPECT_EQ(self.partners->PartnerCount(), 0u);
  EXPECT_EQ(self.partners->ActiveCount(), 0u);
  EXPECT_EQ(self.members->GetMemberState(id), kInitBe);
  EXPECT_EQ(self.node.Context().counters.partners.load(), 0);
}

}  // namespace
}  // namespace tovrek::test::members
