// Every body class against hand-written wire bytes, both ways: what a sender writes, and
// what a receiver makes of the same bytes (checked by writing the parsed packet again).
#include <gtest/gtest.h>

#include "golden_packets.h"
#include "protocol/hash_text.h"

namespace {

using golden::Bytes;
using golden::Rows;
using golden::Wire;
using tovrek::Ref;

TEST(PacketGoldenTest, SendersWriteTheGoldenBytes) {
  for (const golden::Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> want = Bytes(row.hex);
    Ref<CPacketBase> p = row.build();
    EXPECT_EQ(p->nLength, want.size());
    EXPECT_EQ(Wire(*p), want);
    EXPECT_STREQ(p->GetClassName(), row.className);

    // The fixed-buffer form writes the same bytes, and needs room for all of them.
    std::vector<uint8_t> fixed(want.size());
    CBufferBase out(fixed.data(), static_cast<uint32_t>(fixed.size()), false);
    CBufferBase tooSmall(fixed.data(), static_cast<uint32_t>(fixed.size() - 1), false);
    if (p->nType == STORAGE_NETBAR_FINISHEDGAME_LIST) {
      EXPECT_EQ(p->ToBuffer(out), -1);  // only ever streamed
      continue;
    }
    ASSERT_EQ(p->ToBuffer(out), 0);
    EXPECT_EQ(out.Position(), want.size());
    EXPECT_EQ(fixed, want);
    EXPECT_EQ(p->ToBuffer(tooSmall), -1);
  }
}

TEST(PacketGoldenTest, ReceiversReadTheGoldenBytes) {
  for (const golden::Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> want = Bytes(row.hex);
    // Trailing bytes of the next packet in the buffer must be left alone.
    std::vector<uint8_t> in = want;
    in.insert(in.end(), {0xEE, 0xEE});
    CBufferBase buf(static_cast<const void*>(in.data()), static_cast<uint32_t>(in.size()));
    Ref<CPacketBase> p = row.blank();
    ASSERT_EQ(p->FromBuffer(buf), 0);
    EXPECT_EQ(buf.Position(), want.size());
    EXPECT_EQ(Wire(*p), want);

    // The in-memory form reads the same packet and consumes exactly it.
    RingBuffer ring;
    ring.Add(in.data(), static_cast<uint32_t>(in.size()));
    Ref<CPacketBase> q = row.blank();
    ASSERT_EQ(q->FromBuffer(ring), 0);
    EXPECT_EQ(ring.Length(), 2u);
    EXPECT_EQ(Wire(*q), want);
  }
}

// Field-level checks where a symmetric mistake in writer and reader would hide: the wire
// bytes above pin the layout, these pin what the receiving side sees.
TEST(PacketGoldenTest, ParsedFieldsHaveTheirMeaning) {
  auto parse = [](const char* name) {
    for (const golden::Row& row : Rows()) {
      if (std::string(row.name) != name) continue;
      std::vector<uint8_t> bytes = Bytes(row.hex);
      CBufferBase buf(static_cast<const void*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
      Ref<CPacketBase> p = row.blank();
      EXPECT_EQ(p->FromBuffer(buf), 0);
      return p;
    }
    return Ref<CPacketBase>();
  };
  Ref<CPacketBase> join = parse("JoinLeft");
  auto* j = static_cast<CPeerJoinGamePacket*>(join.get());
  EXPECT_EQ(j->Peer, golden::Peer());
  EXPECT_EQ(j->nKeepAlive, 7u);
  EXPECT_EQ(0, std::memcmp(j->JoinHash.data(), golden::Hash(), 20));
  EXPECT_EQ(0, std::memcmp(j->GameHash, golden::Hash(), 20));

  Ref<CPacketBase> ack = parse("RegAck");
  auto* a = static_cast<CRegAckPacket*>(ack.get());
  EXPECT_EQ(a->Guid.ToText(), "00000001012300AB0A010203C0A80005");
  EXPECT_EQ(a->nPubUdpPort, 10001);
  EXPECT_EQ(a->nKeepAliveSec, 60);

  Ref<CPacketBase> list = parse("SeedList");
  auto* l = static_cast<CSeedListPacket*>(list.get());
  ASSERT_EQ(l->Games().size(), 2u);
  EXPECT_EQ(l->Games().begin()->first, 7u);
  EXPECT_EQ(0, std::memcmp(l->Games().begin()->second.data(), golden::Hash(), 20));

  Ref<CPacketBase> pkt = parse("PktReq");
  auto* r = static_cast<CDataPktReqPacket*>(pkt.get());
  ASSERT_EQ(r->Items().size(), 2u);
  EXPECT_EQ(r->Items()[0].nSlot, 5u);
  EXPECT_EQ(r->Items()[0].zone, 1);
  EXPECT_EQ(r->Items()[0].Ranges, (std::vector<uint16_t>{0, 3, 7, 9}));
  EXPECT_TRUE(r->Items()[1].Ranges.empty());

  Ref<CPacketBase> sync = parse("SyncTo");
  auto* s = static_cast<CSyncToPacket*>(sync.get());
  EXPECT_EQ(s->Seed->View(), "abc");
  EXPECT_EQ(s->Path->View(), "D:\\g");
  EXPECT_EQ(s->nSenderTcpPort, 10010);
  EXPECT_EQ(s->nGameId, 42u);
}

TEST(PacketGoldenTest, RequestTextForms) {
  for (const golden::Row& row : Rows()) {
    std::string name = row.name;
    if (name == "SlotReq") {
      EXPECT_EQ(row.build()->ToString(), "CDataSlotReqPacket:78[00000001012300AB0A010203C0A80005--100,2--[0,1][3,0]].");
    } else if (name == "PktReq") {
      EXPECT_EQ(row.build()->ToString(),
                "CDataPktReqPacket:90[00000001012300AB0A010203C0A80005--2----0[5,1,4--[0,3)[7,9)]--1[6,0,0--]].");
    } else if (name == "Ping") {
      EXPECT_EQ(row.build()->ToString(),
                "CPacketBase:48[0,0,0,0--1234-1-84-0--5121-256-" + HashToText(golden::Hash()) + "].");
    }
  }
}

// A sender never writes a packet that disagrees with its own nLength or that its receiver
// refuses; the buffer is then left as it was.
TEST(PacketGoldenTest, SendersRefuseInconsistentPackets) {
  const uint8_t* hash = golden::Hash();
  const uint8_t two[2] = {0xFF, 0xFF};
  std::vector<std::pair<const char*, Ref<CPacketBase>>> refused;
  refused.emplace_back("seed length differs from its buffer",
                       tovrek::MakeRef<CSeedPacket>(0, 42, 6, hash, golden::Ring("hello")));
  refused.emplace_back("sync-to without a path", tovrek::MakeRef<CSyncToPacket>(1, 2, 3, 3, hash, golden::Ring("abc"), 0,
                                                                                golden::Ring("")));
  refused.emplace_back("buffer map shorter than its window", tovrek::MakeRef<CBMPacket>(hash, golden::Guid(), 0, 17, two, 2));
  refused.emplace_back("data packet without payload", tovrek::MakeRef<CDataPacket>(hash, 1, 0, nullptr, 0));
  auto edited = tovrek::MakeRef<CBMPacket>(hash, golden::Guid(), 0, 16, two, 2);
  edited->Map.push_back(0);  // nLength not brought up to date
  refused.emplace_back("map changed behind nLength", edited);
  for (auto& [why, p] : refused) {
    SCOPED_TRACE(why);
    RingBuffer ring;
    EXPECT_EQ(p->ToBuffer(ring), -1);
    EXPECT_EQ(ring.Length(), 0u);
    uint8_t area[256];
    CBufferBase fixed(area, sizeof area, false);
    EXPECT_EQ(p->ToBuffer(fixed), -1);
  }
  edited->UpdateLength();
  EXPECT_EQ(edited->nLength, 74u + 3);
  EXPECT_EQ(Wire(*edited).size(), 77u);

  // A frozen buffer (somebody holds a view of it) is not written to at all.
  RingBuffer frozen;
  frozen.Add("x", 1);
  RingBuffer view;
  view.assign_part(&frozen, 0, 1);
  EXPECT_EQ(Rows()[0].build()->ToBuffer(frozen), -1);
  EXPECT_EQ(frozen.Length(), 1u);
}

TEST(PacketGoldenTest, ListAddersKeepLengthsAndRefuseWhatCannotBeSent) {
  const uint8_t* hash = golden::Hash();
  CPeerListPacket list(TEE_PEER_JOIN_ACK, hash);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list.AddPeer(golden::Peer()), 0);
  EXPECT_EQ(list.nLength, 50u + 72);

  CSeedListPacket seeds(STORAGE_NETBAR_FINISHEDGAME_LIST, 2);
  EXPECT_EQ(seeds.AddGame(7, hash), 0);
  EXPECT_EQ(seeds.AddGame(7, hash), -1);
  EXPECT_EQ(seeds.nLength, 52u + 24);

  CDataPktReqPacket req(hash, golden::Guid());
  EXPECT_EQ(req.AddItem(1, 0, {0, 3, 7}), -1);  // half a range
  EXPECT_EQ(req.nLength, 66u);
  EXPECT_EQ(req.AddItem(1, 0, {0, 3, 7, 9}), 0);
  EXPECT_EQ(req.nLength, 66u + 8 + 8);

  CDeployReqPacket deploy(hash, 1, 2);
  EXPECT_EQ(deploy.SetData("tovrek://x", 10), 0);
  EXPECT_EQ(deploy.SetData("again", 5), -1);
  EXPECT_EQ(deploy.nLength, 68u);

  std::vector<uint8_t> block(1024, 0x5A);
  CDataPacket data(hash, 9, 0, block.data(), 1024);
  EXPECT_EQ(data.nLength, 58u + 1024);
  EXPECT_EQ(Wire(data).size(), 58u + 1024);
}

}  // namespace
