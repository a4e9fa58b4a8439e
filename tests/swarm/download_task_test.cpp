// The download task: its thread and timers on a hand-driven clock, pause before the
// timers exist, the seed request rule, seeds of another game, tracker joins and the
// broken-address table.
#include <gtest/gtest.h>

#include "buffer/ring_buffer.h"
#include "node/net_packet_msg.h"
#include "node/task_handle_table.h"
#include "protocol/message_type.h"
#include "runtime/tee_task.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "swarm/broken_addr_table.h"
#include "swarm/download_fixture.h"
#include "swarm/download_manager.h"
#include "swarm/tovrek_download_task.h"

using namespace tovrek::test;

namespace {

// The fixture registers one name server and one tracker before the task is made, so seed requests
// and joins have a target. buffer is the FakeTaskBuffer built by the manager's factory, and stays
// null if creation failed.
struct TaskFixture {
  explicit TaskFixture(uint32_t gameId = 7) : game(MakeGame(gameId, "alpha")) {
    manager.AddNameServer(CInetAddr("127.0.0.2", 8080));
    node.AddTracker(CInetAddr("127.0.0.9", 7000));
    task = std::dynamic_pointer_cast<TovrekDownLoadTask>(manager.CreateTask(game.url, (dir / "game").string()));
    buffer = task ? static_cast<FakeTaskBuffer*>(task->GetBufferManager()) : nullptr;
  }
  // Stopping the manager here ends task threads before the node, handles and clock they use are
  // destroyed.
  ~TaskFixture() { manager.Stop(); }

  int Sent(uint16_t type) {
    int n = 0;
    for (const auto& s : node.sent()) n += s.type == type;
    return n;
  }
  // This counts sent records whose protocol field is 3; the seed-request test treats each one as
  // one seed fetch.
  int HttpRequests() {
    int n = 0;
    for (const auto& s : node.sent()) n += s.protocol == 3;
    return n;
  }
  // Posts a fetched seed to the task as the node does.
  void PostSeed(const std::vector<uint8_t>& bytes) {
    // The record mimics a seed download from the name server: its type, its sender and its bytes,
    // copied into a ring buffer.
    NetPacketRecord record;
    record.type = kSeedDownloadType;
    record.senderIp = CInetAddr("127.0.0.2", 8080).GetIp();
    record.senderPort = 8080;
    record.buffer = tovrek::MakeRef<RingBuffer>();
    record.buffer->Add(bytes.data(), static_cast<uint32_t>(bytes.size()));
    TeeMsg* msg = NewNetPacketMsg(3, static_cast<uint32_t>(bytes.size()), std::move(record));
    ASSERT_NE(msg, nullptr);
    // The message goes to the task's queue by task id and is handled on the task's own thread, in
    // posting order.
    ASSERT_EQ(tee_task_send_msg(msg, static_cast<uint32_t>(task->GetTaskId())), 0);
  }

  ManualClock clock{100000};
  TempDir dir;
  RegisteredNode node;
  CTaskHandleTable handles;
  DownLoadManager manager{&node, &handles,
                          [](DownLoadTask& t) { return std::make_unique<FakeTaskBuffer>(&t); }};
  GameFixture game;
  std::shared_ptr<TovrekDownLoadTask> task;
  FakeTaskBuffer* buffer = nullptr;
};

}  // namespace

TEST(DownloadTask, PauseRightAfterStartHoldsWhenTheThreadMakesItsTimers) {
  TaskFixture f;
  ASSERT_NE(f.task, nullptr);
  // P2PNewTask with start mode 0: start, then pause at once, before the thread ran.
  ASSERT_TRUE(f.task->Start());
  ASSERT_TRUE(f.task->Pause());
  ASSERT_TRUE(WaitFor([&] { return f.buffer->restores.load() == 1; }));
  // The thread makes its five timers after the restore; ticks before that would shift
  // their phase against the count below.
  ASSERT_TRUE(WaitFor([&] {
    f.node.TimerService().Sync();
    return f.node.TimerService().list_count() >= 5;
  }));
  // Ten ticks while paused must leave maintenance at zero and the thread alive.
  f.node.TimerService().Tick(10);
  EXPECT_EQ(f.task->GetStatus(), IBufferOwner::kStatusPause);
  EXPECT_TRUE(f.task->IsRunning()) << "a paused task keeps its thread";
  EXPECT_EQ(f.buffer->maintains.load(), 0) << "buffer maintenance is paused";

  ASSERT_TRUE(f.task->Start());
  EXPECT_EQ(f.task->GetStatus(), IBufferOwner::kStatusDownloading);
  // After resuming, five ticks yield exactly one buffer maintenance.
  f.node.TimerService().Tick(5);
  EXPECT_TRUE(WaitFor([&] { return f.buffer->maintains.load() == 1; })) << "one maintenance per 1000 ms";
}

TEST(DownloadTask, CompleteGameEndsTheThreadAsDownloaded) {
  TaskFixture f;
  ASSERT_TRUE(f.task->Start());
  ASSERT_TRUE(WaitFor([&] { return f.task->GetStatus() == IBufferOwner::kStatusDownloading; }));
  // Once the fake buffer reports finished, its Maintain returns TEE_TASK_EXIT_CODE, which ends the
  // task thread with the downloaded status.
  f.buffer->finished.store(true);
  f.node.TimerService().Tick(5);
  ASSERT_TRUE(WaitFor([&] { return !f.task->IsRunning(); }));
  EXPECT_EQ(f.task->GetStatus(), IBufferOwner::kStatusDownloaded);
  bool finished = false;
  // The router still maps the game to this task but flags it finished, so its packets are not
  // handed to another task.
  EXPECT_NE(f.manager.FindTaskForGame(f.task->GameHash().data(), &finished), 0u) << "its packets stay its own";
  EXPECT_TRUE(finished) << "and are dropped";
  EXPECT_FALSE(f.task->Pause()) << "a complete game is not shown as paused";
  EXPECT_EQ(f.task->GetStatus(), IBufferOwner::kStatusDownloaded);
  f.node.TimerService().Sync();
  EXPECT_EQ(f.node.TimerService().list_count(), 0) << "the five timers are gone";
}

TEST(DownloadTask, StoppedBeforeCompletionIsPausedAndCancelsTheCheck) {
  TaskFixture f;
  ASSERT_TRUE(f.task->Start());
  ASSERT_TRUE(WaitFor([&] { return f.task->GetStatus() == IBufferOwner::kStatusDownloading; }));
  // Deleting a running, incomplete task stops its thread, leaves it paused and calls CancelCheck
  // on the buffer exactly once.
  EXPECT_EQ(f.manager.DeleteTask(f.task, false), 0);
  EXPECT_FALSE(f.task->IsRunning());
  EXPECT_EQ(f.task->GetStatus(), IBufferOwner::kStatusPause);
  EXPECT_EQ(f.buffer->cancels.load(), 1);
}

TEST(DownloadTask, SeedRequestWaitsForTheAnswerOrThirtySeconds) {
  TaskFixture f;
  // Called as the buffer manager's maintenance does, once a second.
  EXPECT_EQ(f.task->DownLoadGameSeed(), 0);
  EXPECT_EQ(f.HttpRequests(), 1);
  f.clock.Advance(1000);
  EXPECT_EQ(f.task->DownLoadGameSeed(), -1) << "the first request is still unanswered";
  f.clock.Advance(28999);
  EXPECT_EQ(f.task->DownLoadGameSeed(), -1) << "29999 ms after the first";
  f.clock.Advance(1);
  EXPECT_EQ(f.task->DownLoadGameSeed(), 0) << "30000 ms after the first";
  EXPECT_EQ(f.HttpRequests(), 2);

  // An answer (or a broken connection) frees the next request at once.
  f.manager.SeedRequestClosed(CInetAddr("127.0.0.2", 8080));
  EXPECT_EQ(f.task->DownLoadGameSeed(), 0);

  // Server-class nodes retry after 6 s.
  f.manager.SetClientType(5);
  f.clock.Advance(5999);
  EXPECT_EQ(f.task->DownLoadGameSeed(), -1);
  f.clock.Advance(1);
  EXPECT_EQ(f.task->DownLoadGameSeed(), 0);
}

TEST(DownloadTask, SeedOfAnotherGameIsIgnoredAndTheRightOneTaken) {
  TaskFixture f;
  ASSERT_TRUE(f.task->Start());
  ASSERT_TRUE(WaitFor([&] { return f.task->GetStatus() == IBufferOwner::kStatusDownloading; }));
  const GameFixture other = MakeGame(8, "other");
  const GameFixture sameIdOtherVersion = MakeGame(7, "alpha", 9999);
  std::vector<uint8_t> tampered = f.game.seed;
  // The four seeds are a different game id, the same id with a different file length, and a copy
  // of the right seed with one bit flipped halfway in. The last three must all be dropped before
  // the right seed arrives.
  tampered[tampered.size() / 2] ^= 1;

  f.PostSeed(other.seed);
  f.PostSeed(sameIdOtherVersion.seed);
  f.PostSeed(tampered);
  f.PostSeed(f.game.seed);
  ASSERT_TRUE(WaitFor([&] { return f.buffer->seeds.load() >= 1; }));
  // Messages are handled in order: the three wrong seeds came first and were dropped.
  EXPECT_EQ(f.buffer->seeds.load(), 1);
  EXPECT_EQ(f.buffer->seedBytes.load(), f.game.seed.size());
}

TEST(DownloadTask, JoinsRotateAndRespectTheRateLimits) {
  TaskFixture f;
  std::vector<uint16_t> kinds;
  // An immediate retry is refused. 4999 ms later is refused and 5000 ms is granted, then another
  // 5000 ms is granted. The three joins sent cycle left, right, then plain.
  EXPECT_EQ(f.task->GetPeerListFromTracker(), 0);
  EXPECT_EQ(f.task->GetPeerListFromTracker(), -1) << "at once again";
  f.clock.Advance(4999);
  EXPECT_EQ(f.task->GetPeerListFromTracker(), -1) << "without members: 5 s";
  f.clock.Advance(1);
  EXPECT_EQ(f.task->GetPeerListFromTracker(), 0);
  f.clock.Advance(5000);
  EXPECT_EQ(f.task->GetPeerListFromTracker(), 0);
  for (const auto& s : f.node.sent()) kinds.push_back(s.type);
  EXPECT_EQ(kinds, (std::vector<uint16_t>{TEE_PEER_JOIN_LEFT_REQ, TEE_PEER_JOIN_RIGHT_REQ, TEE_PEER_JOIN_REQ}));

  // Once the node is unregistered its own record has no public address, so joins and heartbeats
  // return -1 however long since the last one.
  f.node.registered = false;
  f.clock.Advance(60000);
  EXPECT_EQ(f.task->GetPeerListFromTracker(), -1) << "not registered";
  EXPECT_EQ(f.task->SendHeartbeat(), -1);
}

TEST(DownloadTask, HeartbeatGoesWhenRegisteredAndDeployProgressAtMostEveryHalfSecond) {
  TaskFixture f;
  // A heartbeat shows up on the node as a speed report.
  EXPECT_EQ(f.task->SendHeartbeat(), 0);
  EXPECT_EQ(f.node.speedReports(), 1);
  EXPECT_EQ(f.task->ReportSyncSpeed(), -1) << "no deploy ordered this task";

  const CInetAddr requester("127.0.0.7", 6000);
  // A deploy records the requester. Reports are refused in the tick it was set, go out 500 ms
  // later, and are refused again 499 ms after that. The one report sent is addressed to the
  // requester.
  f.task->SetDeploy(requester, 99);
  EXPECT_EQ(f.task->ReportSyncSpeed(), -1) << "created this very tick";
  f.clock.Advance(500);
  EXPECT_EQ(f.task->ReportSyncSpeed(), 0);
  f.clock.Advance(499);
  EXPECT_EQ(f.task->ReportSyncSpeed(), -1);
  ASSERT_EQ(f.Sent(MESSAGE_TASK_SPEED), 1);
  for (const auto& s : f.node.sent()) {
    if (s.type == MESSAGE_TASK_SPEED) {
      EXPECT_EQ(s.to, requester);
    }
  }
}

// The TCP address is reported broken at 1000. It stays held back up to 31000 inclusive and is free
// at 31001, or at once when asked anyway.
TEST(DownloadTask, BrokenAddressIsHeldBackThirtySecondsAndForgottenAfterNinety) {
  CBrokenAddrTable table;
  CInetAddr peer("127.0.0.5", 6010);
  peer.SetTcp();
  // The UDP address with the same IP and port is a separate entry and is never held back, since
  // only the TCP one was reported.
  CInetAddr udp("127.0.0.5", 6010);
  table.Report(peer, 1000);
  struct Case {
    const char* what;
    CInetAddr addr;
    bool anyway;
    uint32_t now;
    bool available;
  } cases[] = {
      {"just broken", peer, false, 1000, false},
      {"30000 ms later", peer, false, 31000, false},
      {"30001 ms later", peer, false, 31001, true},
      {"asked anyway", peer, true, 1000, true},
      {"the same peer over UDP", udp, false, 1000, true},
  };
  for (const Case& c : cases) EXPECT_EQ(table.IsAvailable(c.addr, c.anyway, c.now), c.available) << c.what;

  // Expiry happens only inside Report. At 90999 the first entry is 89999 ms old and kept; at 91000
  // it is 90000 ms old and dropped, leaving only the new entry.
  CInetAddr other("127.0.0.6", 6010);
  table.Report(other, 90999);
  EXPECT_EQ(table.Size(), 2u) << "89999 ms old: kept";
  table.Report(other, 91000);
  EXPECT_EQ(table.Size(), 1u) << "90000 ms old: dropped by the next report";
}

// A machine switched on a moment after another finds it only in the tracker's channel, which
// a task enters with its report: the first report goes out at the first buffer pass after
// the seed is known, the next ones at the heartbeat period.
TEST(DownloadTask, FirstReportGoesAsSoonAsTheSeedIsKnown) {
  TaskFixture f;
  ASSERT_TRUE(f.task->Start());
  ASSERT_TRUE(WaitFor([&] {
    f.node.TimerService().Sync();
    return f.node.TimerService().list_count() >= 5;
  }));
  // The first ticks run maintenance while no seed is known, which must send no speed report.
  f.node.TimerService().Tick(5);
  ASSERT_TRUE(WaitFor([&] { return f.buffer->maintains.load() >= 1; }));
  EXPECT_EQ(f.node.speedReports(), 0) << "no report before the game is known";

  f.PostSeed(f.game.seed);
  ASSERT_TRUE(WaitFor([&] { return f.buffer->seeds.load() == 1; }));
  // After the seed arrives, the next five ticks send the first report. Five more ticks bring a
  // third maintenance but no second report.
  f.node.TimerService().Tick(5);
  EXPECT_TRUE(WaitFor([&] { return f.node.speedReports() == 1; }));
  f.node.TimerService().Tick(5);
  ASSERT_TRUE(WaitFor([&] { return f.buffer->maintains.load() >= 3; }));
  EXPECT_EQ(f.node.speedReports(), 1) << "later reports keep the heartbeat period";
}
