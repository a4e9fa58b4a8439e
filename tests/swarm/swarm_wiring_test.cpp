// The download task's wiring of the swarm pieces: received packets reach the member and
// partner managers by type, a ping of the node itself counts as an answer of that member,
// and the task's member count is the member manager's.
#include <gtest/gtest.h>

#include <cstring>

#include "node/net_packet_msg.h"
#include "node/task_handle_table.h"
#include "protocol/member_packets.h"
#include "protocol/message_type.h"
#include "runtime/tee_task.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "swarm/download_fixture.h"
#include "swarm/download_manager.h"
#include "swarm/tovrek_download_task.h"

using namespace tovrek::test;

namespace {

struct WiringFixture {
  WiringFixture() : game(MakeGame(7, "alpha")) {
    node.AddTracker(CInetAddr("127.0.0.9", 7000));
    task = std::dynamic_pointer_cast<TovrekDownLoadTask>(manager.CreateTask(game.url, (dir / "game").string()));
  }
  ~WiringFixture() { manager.Stop(); }

  int Sent(uint16_t type, const CInetAddr& to) {
    int n = 0;
    for (const auto& s : node.sent()) n += s.type == type && s.to == to;
    return n;
  }
  void Post(TeeMsg* msg) {
    ASSERT_NE(msg, nullptr);
    ASSERT_EQ(tee_task_send_msg(msg, static_cast<uint32_t>(task->GetTaskId())), 0);
  }
  void PostPacket(tovrek::Ref<CPacketBase> packet, const CInetAddr& from) {
    NetPacketRecord record;
    record.type = packet->nType;
    record.senderIp = from.GetIp();
    record.senderPort = from.GetPort();
    record.packet = std::move(packet);
    Post(NewNetPacketMsg(1, 0, std::move(record)));
  }
  // The node was pinged by `peer` (the notice the node posts to every task).
  void PostNodePing(const PeerRecord& peer) {
    const std::string text = peer.guid.ToText();
    TeeMsg* msg = tee_msg_alloc(kGuidTextLen);
    ASSERT_NE(msg, nullptr);
    msg->event = TEE_NET_SOCKET_MSG;
    msg->code = kSocketMsgPing;
    msg->param2 = peer.pubUdpPort;
    std::memset(tee_msg_data(msg), 0, kGuidTextLen);
    std::memcpy(tee_msg_data(msg), text.data(), text.size());
    Post(msg);
  }
  // One partner-timer period.
  void PartnerTick() { node.TimerService().Tick(5); }

  ManualClock clock{100000};
  TempDir dir;
  RegisteredNode node;
  CTaskHandleTable handles;
  DownLoadManager manager{&node, &handles,
                          [](DownLoadTask& t) { return std::make_unique<FakeTaskBuffer>(&t); }};
  GameFixture game;
  std::shared_ptr<TovrekDownLoadTask> task;
};

TEST(SwarmWiring, PacketsReachTheMembersAndANodePingMakesThePeerACandidate) {
  WiringFixture f;
  ASSERT_NE(f.task, nullptr);
  ASSERT_TRUE(f.task->Start());
  ASSERT_TRUE(WaitFor([&] {
    f.node.TimerService().Sync();
    return f.node.TimerService().list_count() >= 5;
  }));
  PeerRecord peer;
  peer.guid.isp = 1;
  peer.guid.pubip = peer.guid.priip = CInetAddr("127.0.0.5", 0).GetIp();
  peer.pubUdpPort = peer.priUdpPort = 6000;
  peer.pubTcpPort = peer.priTcpPort = 6010;
  const CInetAddr at("127.0.0.5", 6000);
  const uint8_t* hash = f.task->GameHash().data();

  f.PostPacket(tovrek::MakeRef<CPeerPingPongPacket>(TEE_PEER_PING, hash, 3, 0, 20, peer), at);
  ASSERT_TRUE(WaitFor([&] { return f.Sent(TEE_PEER_PONG, at) == 1; })) << "the ping is answered";
  EXPECT_TRUE(WaitFor([&] { return f.task->MemberCount() == 1; }));

  // It never answered a ping of ours: not yet a partner candidate.
  f.PartnerTick();
  f.node.TimerService().Sync();
  EXPECT_EQ(f.Sent(TEE_PEER_IDENTITY_REQ, at), 0);

  // It pinged the node itself, so it is reachable: the next partner search asks it.
  // (The timer service delivers on its own thread: tick until a pass came after the notice.)
  f.PostNodePing(peer);
  EXPECT_TRUE(WaitFor([&] {
    f.PartnerTick();
    return f.Sent(TEE_PEER_IDENTITY_REQ, at) == 1;
  }));
}

}  // namespace
