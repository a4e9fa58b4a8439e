// The peer table: who a joiner is offered (servers first, then walking away from its
// position), the state counters, a leave reaching every list, and maintenance.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "support/manual_clock.h"
#include "node/peer_kind.h"
#include "tracker/guid_order.h"
#include "tracker/peer_manager.h"

namespace {

using Hash = CPeerManager::Hash;

constexpr uint32_t kNet = 0x0A000000;  // 10.0.0.0

Hash GameHash(uint8_t seed) {
  Hash h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(seed * 31 + i);
  return h;
}

CPeerBase PeerAt(uint32_t host) { return CPeerBase(CGuid(0, 0, 0, 0, kNet + host, kNet + host), 0, 7000, 0, 7000); }

PeerTransfer State(uint16_t state, uint64_t up = 0, uint64_t down = 0, uint32_t speed = 0) {
  PeerTransfer t;
  t.state = state;
  t.uploaded = up;
  t.downloaded = down;
  t.downSpeed = speed;
  return t;
}

std::vector<uint32_t> Hosts(const std::vector<CPeerBase>& peers) {
  std::vector<uint32_t> out;
  for (const CPeerBase& p : peers) out.push_back(p.GetGuid().pubip - kNet);
  return out;
}

uint16_t Kind(PeerKind k) { return static_cast<uint16_t>(k); }

}  // namespace

TEST(GuidOrder, SortsExactlyAsTheIdentifierOperator) {
  // Each field alone, at its extremes, and the boundary between the two packed words.
  const std::vector<CGuid> guids = {
      CGuid(),
      CGuid(1, 0, 0, 0, 0, 0),
      CGuid(0xFFFF, 0, 0, 0, 0, 0),
      CGuid(0, 1, 0, 0, 0, 0),
      CGuid(0, 0xFFFF, 0, 0, 0, 0),
      CGuid(0, 0, 1, 0, 0, 0),
      CGuid(0, 0, 0, 1, 0, 0),
      CGuid(0, 0, 0, 0, 0x0000FFFF, 0),
      CGuid(0, 0, 0, 0, 0x00010000, 0),
      CGuid(0, 0, 0, 0, 0xFFFFFFFF, 0),
      CGuid(0, 0, 0, 0, 0, 1),
      CGuid(0, 0, 0, 0, 0, 0xFFFFFFFF),
      CGuid(0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF),
      CGuid(7, 1, 3, 2, 0x0A000001, 0xC0A80001),
      CGuid(6, 1, 3, 2, 0x0A000001, 0xC0A80002),
  };
  for (const CGuid& a : guids) {
    for (const CGuid& b : guids) {
      EXPECT_EQ(GuidOrder()(a, b), a < b) << a.ToText() << " vs " << b.ToText();
    }
  }
}

TEST(PeerManager, JoinOffersServersFirstThenWalksAwayFromTheJoiner) {
  CPeerManager table;
  const Hash game = GameHash(1);
  for (uint32_t host = 1; host <= 9; ++host) table.UpdateChannel(game, 100, PeerAt(host), Kind(PeerKind::kTovRek), {});
  table.UpdateChannel(game, 100, PeerAt(20), Kind(PeerKind::kServer), {});

  struct Case {
    uint32_t joiner;
    int direction;
    size_t count;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      // Servers first, then the nearest before the joiner, going down.
      {5, -1, 4, {20, 4, 3, 2}},
      // After the joiner (itself listed, so skipped), going up.
      {5, +1, 4, {20, 6, 7, 8}},
      // Both sides, nearest first, alternating.
      {5, 0, 5, {20, 4, 6, 3, 7}},
      // A joiner that is not listed walks from where it would be.
      {0, -1, 5, {20}},
      {0, +1, 3, {20, 1, 2}},
      // The walk never gives more than it was asked for, nor the server twice.
      {9, +1, 3, {20}},
      {9, 0, 50, {20, 8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    std::vector<CPeerBase> got;
    table.FindPeers(game, PeerAt(c.joiner).GetGuid(), c.direction, c.count, &got);
    EXPECT_EQ(Hosts(got), c.want) << "joiner " << c.joiner << " direction " << c.direction << " count " << c.count;
  }
  EXPECT_EQ(table.FindPeers(GameHash(2), PeerAt(1).GetGuid(), 0, 50, nullptr), -1) << "no channel";
}

TEST(PeerManager, JoinAnswerHoldsAtMostFiftyPeersAndTenServers) {
  CPeerManager table;
  const Hash game = GameHash(3);
  for (uint32_t host = 1; host <= 80; ++host) table.UpdateChannel(game, 0, PeerAt(host), Kind(PeerKind::kNetBar), {});
  for (uint32_t host = 100; host < 115; ++host) table.UpdateChannel(game, 0, PeerAt(host), Kind(PeerKind::kServer), {});

  std::vector<CPeerBase> got;
  ASSERT_EQ(table.FindPeers(game, PeerAt(40).GetGuid(), 0, CPeerManager::kJoinAnswerPeers, &got), 50);
  const std::vector<uint32_t> hosts = Hosts(got);
  EXPECT_EQ(std::count_if(hosts.begin(), hosts.begin() + 10, [](uint32_t h) { return h >= 100; }), 10);
  EXPECT_EQ(std::set<uint32_t>(hosts.begin(), hosts.end()).size(), hosts.size()) << "a peer given twice";
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), 40u), 0) << "the joiner offered to itself";
}

TEST(PeerManager, StateCountersFollowEveryChangeOfReportedState) {
  CPeerManager table;
  const Hash game = GameHash(4);
  const CPeerBase peer = PeerAt(1);
  ChannelSummary s;
  struct Step {
    uint16_t state;
    uint32_t finished, downloading, paused;
  };
  // Includes leaving state 6 and 5, which must not leave the old counter behind.
  const Step steps[] = {{4, 0, 1, 0}, {6, 1, 0, 0}, {5, 0, 0, 1}, {6, 1, 0, 0}, {4, 0, 1, 0}, {4, 0, 1, 0}};
  for (const Step& step : steps) {
    table.UpdateChannel(game, 0, peer, Kind(PeerKind::kTovRek), State(step.state));
    ASSERT_TRUE(table.ChannelInfo(game, &s));
    EXPECT_EQ(s.finished, step.finished) << "after state " << step.state;
    EXPECT_EQ(s.downloading, step.downloading) << "after state " << step.state;
    EXPECT_EQ(s.paused, step.paused) << "after state " << step.state;
  }
}

TEST(PeerManager, LeaveRemovesThePeerFromEveryListAndCounter) {
  CPeerManager table;
  const CPeerBase storage = PeerAt(7);
  table.UpdateChannel(GameHash(5), 0, storage, Kind(PeerKind::kStorage), State(6));
  table.UpdateChannel(GameHash(6), 0, storage, Kind(PeerKind::kStorage), State(4));
  table.UpdateChannel(GameHash(6), 0, PeerAt(8), Kind(PeerKind::kServer), State(4));
  TableCounts c = table.Counts();
  ASSERT_EQ(c.storagePeers, 1u);
  ASSERT_EQ(c.byKind[3], 1u);

  EXPECT_EQ(table.RemovePeer(storage.GetGuid()), 0);
  EXPECT_EQ(table.RemovePeer(storage.GetGuid()), -1) << "an unknown peer";
  c = table.Counts();
  EXPECT_EQ(c.peers, 1u);
  EXPECT_EQ(c.storagePeers, 0u);
  EXPECT_EQ(c.byKind[3], 0u);
  EXPECT_FALSE(table.HasPeer(storage.GetGuid()));
  ChannelSummary s;
  ASSERT_TRUE(table.ChannelInfo(GameHash(5), &s));
  EXPECT_EQ(s.peers, 0u);
  EXPECT_EQ(s.finished, 0u);
  ASSERT_TRUE(table.ChannelInfo(GameHash(6), &s));
  EXPECT_EQ(s.peers, 1u);
  EXPECT_EQ(s.downloading, 1u);
  std::vector<CPeerBase> got;
  table.FindPeers(GameHash(6), PeerAt(1).GetGuid(), 0, 50, &got);
  EXPECT_EQ(Hosts(got), std::vector<uint32_t>{8});
}

TEST(PeerManager, SilentPeersExpireUnlessRefreshedPinnedOrAllowedLonger) {
  tovrek::test::ManualClock clock(5000);
  CPeerManager table;
  const Hash game = GameHash(9);
  constexpr uint32_t kLimit = 120000;
  // 1 falls silent, 2 keeps sending keep-alives, 3 is this node's own entry, 4 is an HTTP
  // announcer allowed a longer silence, 5 a storage peer that falls silent.
  for (uint32_t host : {1u, 2u, 3u, 4u}) table.UpdateChannel(game, 0, PeerAt(host), Kind(PeerKind::kTovRek), State(4));
  table.UpdateChannel(game, 0, PeerAt(5), Kind(PeerKind::kStorage), State(6));
  ASSERT_EQ(table.PinPeer(PeerAt(3).GetGuid()), 0);
  ASSERT_EQ(table.AllowSilence(PeerAt(4).GetGuid(), 2 * kLimit), 0);
  EXPECT_EQ(table.PinPeer(PeerAt(99).GetGuid()), -1);

  clock.Advance(kLimit);
  table.KeepAlive(PeerAt(2), 30, Kind(PeerKind::kTovRek));
  EXPECT_EQ(table.ExpireSilent(clock.now(), kLimit), 0u) << "exactly at the bound is not yet silent";
  clock.Advance(1);
  EXPECT_EQ(table.ExpireSilent(clock.now(), kLimit), 2u);
  for (uint32_t host : {1u, 5u}) EXPECT_FALSE(table.HasPeer(PeerAt(host).GetGuid())) << host;

  TableCounts c = table.Counts();
  EXPECT_EQ(c.peers, 3u);
  EXPECT_EQ(c.storagePeers, 0u);
  EXPECT_EQ(c.byKind[Kind(PeerKind::kStorage)], 0u);
  ChannelSummary s;
  ASSERT_TRUE(table.ChannelInfo(game, &s));
  EXPECT_EQ(s.peers, 3u);
  EXPECT_EQ(s.finished, 0u);
  std::vector<CPeerBase> got;
  table.FindPeers(game, PeerAt(50).GetGuid(), 0, 50, &got);
  std::vector<uint32_t> hosts = Hosts(got);
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<uint32_t>{2, 3, 4}));

  // The announcer's own allowance runs out later; the pinned entry stays for good.
  clock.Advance(kLimit);
  EXPECT_EQ(table.ExpireSilent(clock.now(), kLimit), 2u);
  EXPECT_FALSE(table.HasPeer(PeerAt(4).GetGuid()));
  clock.Advance(10 * kLimit);
  table.ExpireSilent(clock.now(), kLimit);
  EXPECT_TRUE(table.HasPeer(PeerAt(3).GetGuid()));

  // A contact stamped after the pass read its clock is not taken for an old one.
  table.KeepAlive(PeerAt(6), 30, Kind(PeerKind::kTovRek));
  EXPECT_EQ(table.ExpireSilent(clock.now() - 1, kLimit), 0u);
}

TEST(PeerManager, MaintenanceRecomputesFiguresAndForgetsEmptyGames) {
  CPeerManager table;
  table.UpdateChannel(GameHash(7), 0, PeerAt(1), 1, State(4, 100, 10, 300));
  table.UpdateChannel(GameHash(7), 0, PeerAt(2), 1, State(4, 50, 20, 100));
  table.UpdateChannel(GameHash(8), 0, PeerAt(3), 1, State(6, 7, 0, 0));
  table.UpdateChannel(GameHash(9), 0, PeerAt(4), 1, State(6));
  table.RemovePeer(PeerAt(4).GetGuid());

  table.Maintain();
  ChannelSummary s;
  ASSERT_TRUE(table.ChannelInfo(GameHash(7), &s));
  EXPECT_EQ(s.minSpeed, 100u);
  EXPECT_EQ(s.maxSpeed, 300u);
  EXPECT_EQ(s.avgSpeed, 200u);
  EXPECT_EQ(s.uploaded, 150u);
  TableCounts c = table.Counts();
  EXPECT_EQ(c.uploaded, 157u);
  EXPECT_EQ(c.downloaded, 30u);
  EXPECT_EQ(c.channels, 2u);
  EXPECT_FALSE(table.ChannelInfo(GameHash(9), nullptr));

  // Totals start from 0 on every run, they do not pile up.
  table.Maintain();
  EXPECT_EQ(table.Counts().uploaded, 157u);
}

TEST(PeerManager, GamesSharingABucketStayApart) {
  CPeerManager table;
  // Find two game hashes that land in one bucket.
  Hash a = GameHash(10), b{};
  bool found = false;
  for (uint32_t i = 0; i < 100000 && !found; ++i) {
    b = a;
    b[16] = static_cast<uint8_t>(i);
    b[17] = static_cast<uint8_t>(i >> 8);
    b[18] = static_cast<uint8_t>(i >> 16);
    found = b != a && CPeerManager::BucketOf(a) == CPeerManager::BucketOf(b);
  }
  ASSERT_TRUE(found);
  table.UpdateChannel(a, 0, PeerAt(1), 1, {});
  table.UpdateChannel(b, 0, PeerAt(2), 1, {});
  std::vector<CPeerBase> got;
  table.FindPeers(b, PeerAt(9).GetGuid(), 0, 50, &got);
  EXPECT_EQ(Hosts(got), std::vector<uint32_t>{2});
}

// One address that invents identifiers (or one peer that invents games) gets its share
// and no more; the table as a whole is bounded; other addresses go on being entered.
TEST(PeerManager, BoundsPerAddressPerPeerAndForTheTable) {
  struct Case {
    const char* name;
    TrackerLimits limits;
    uint32_t addresses, idsEach, gamesEach;
    uint32_t wantPeers, wantGames;
  };
  auto limits = [](uint32_t perAddress, uint32_t gamesPerPeer, uint32_t maxPeers, uint32_t maxGames) {
    TrackerLimits l;
    l.peersPerAddress = perAddress;
    l.gamesPerPeer = gamesPerPeer;
    l.maxPeers = maxPeers;
    l.maxGames = maxGames;
    return l;
  };
  const Case cases[] = {
      {"identifiers per address", limits(5, 0, 0, 0), 3, 20, 1, 15, 1},
      {"games per peer", limits(0, 4, 0, 0), 1, 1, 30, 1, 4},
      {"whole table", limits(0, 0, 12, 0), 4, 10, 1, 12, 1},
      {"games in the table", limits(0, 0, 0, 7), 2, 1, 10, 2, 7},
      {"no bounds", limits(0, 0, 0, 0), 3, 20, 2, 60, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CPeerManager table;
    table.SetLimits(c.limits);
    for (uint32_t a = 0; a < c.addresses; ++a) {
      const uint32_t ip = kNet + 0x100 * (a + 1);
      for (uint32_t id = 0; id < c.idsEach; ++id) {
        // The sender picks every field but the address it is seen from.
        const CPeerBase peer(CGuid(0, static_cast<uint16_t>(id), 7, 9, ip, 0xC0A80000 + id), 0, 7000, 0, 7000);
        for (uint8_t g = 0; g < c.gamesEach; ++g) {
          table.UpdateChannel(GameHash(g), 0, peer, Kind(PeerKind::kTovRek), {}, ip);
        }
      }
    }
    const TableCounts counts = table.Counts();
    EXPECT_EQ(counts.peers, c.wantPeers);
    EXPECT_EQ(counts.channels, c.wantGames);
    EXPECT_EQ(table.Refused() > 0, c.wantPeers * c.wantGames < c.addresses * c.idsEach * c.gamesEach);
    // A refused identifier is entered once an old one of its address has left.
    if (c.limits.peersPerAddress) {
      const uint32_t ip = kNet + 0x100;
      const CPeerBase first(CGuid(0, 0, 7, 9, ip, 0xC0A80000), 0, 7000, 0, 7000);
      const CPeerBase later(CGuid(0, 19, 7, 9, ip, 0xC0A80000 + 19), 0, 7000, 0, 7000);
      EXPECT_EQ(table.KeepAlive(later, 30, 1, ip), -1);
      ASSERT_EQ(table.RemovePeer(first.GetGuid()), 0);
      EXPECT_EQ(table.KeepAlive(later, 30, 1, ip), 0);
      EXPECT_EQ(table.SourceOf(later.GetGuid()), ip);
    }
  }
}

// A joiner is not handed fifty peers of one address while others are to be had; its own
// address (its neighbours) is not bounded. The plain walk stays selectable.
TEST(PeerManager, JoinAnswerPrefersVarietyOfAddresses) {
  const Hash game = GameHash(4);
  const uint32_t crowd = kNet + 0x200;  // one address with many identifiers
  auto fill = [&](CPeerManager& table) {
    for (uint16_t id = 0; id < 300; ++id) {
      table.UpdateChannel(game, 0, CPeerBase(CGuid(0, 0, 0, 0, crowd, id), 0, 7000, 0, 7000), Kind(PeerKind::kTovRek),
                          {}, crowd);
    }
    for (uint32_t host = 1; host <= 20; ++host) {
      table.UpdateChannel(game, 0, PeerAt(0x300 + host), Kind(PeerKind::kTovRek), {});
    }
  };
  auto fromCrowd = [&](const std::vector<CPeerBase>& got) {
    return std::count_if(got.begin(), got.end(), [&](const CPeerBase& p) { return p.GetGuid().pubip == crowd; });
  };
  // A joiner placed right next to the crowd in identifier order.
  const CGuid joiner(0, 0, 0, 0, crowd - 1, 0);
  struct Case {
    uint32_t perAddress;
    long wantFromCrowd;
  };
  for (const Case& c : {Case{8, 30}, Case{0, 50}}) {
    SCOPED_TRACE(c.perAddress);
    CPeerManager table;
    TrackerLimits l;
    l.joinPeersPerAddress = c.perAddress;
    table.SetLimits(l);
    fill(table);
    std::vector<CPeerBase> got;
    ASSERT_EQ(table.FindPeers(game, joiner, 0, CPeerManager::kJoinAnswerPeers, &got), 50);
    // Bounded: the 20 other addresses, the rest filled from the crowd; plain: the walk's
    // nearest 50, all of the crowd.
    EXPECT_EQ(fromCrowd(got), c.wantFromCrowd);
  }
  // The joiner's own address is its neighbourhood: not bounded. Two crowds, the joiner in
  // the first: its side fills the answer, the other crowd gets its share.
  CPeerManager table;
  const uint32_t other = crowd + 1;
  for (uint16_t id = 0; id < 300; ++id) {
    table.UpdateChannel(game, 0, CPeerBase(CGuid(0, 0, 0, 0, crowd, id), 0, 7000, 0, 7000), Kind(PeerKind::kTovRek),
                        {}, crowd);
    table.UpdateChannel(game, 0, CPeerBase(CGuid(0, 0, 0, 0, other, id), 0, 7000, 0, 7000), Kind(PeerKind::kTovRek),
                        {}, other);
  }
  std::vector<CPeerBase> got;
  ASSERT_EQ(table.FindPeers(game, CGuid(0, 0, 0, 0, crowd, 5000), 0, CPeerManager::kJoinAnswerPeers, &got), 50);
  EXPECT_EQ(fromCrowd(got), 42);
}
