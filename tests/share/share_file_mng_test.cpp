// The share manager against a stand-in node: which games it accepts, the heartbeat's
// rotation over many shares, the answers it gives to seed, repair and hash-update
// requests, and what it refuses to take over UDP.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "content/seed_format.h"
#include "content/seed_info.h"
#include "content/state_files.h"
#include "content/task_url.h"
#include "protocol/message_type.h"
#include "protocol/seed_packets.h"
#include "protocol/tracker_packets.h"
#include "runtime/console_sink.h"
#include "runtime/tee_path.h"
#include "runtime/tee_task.h"
#include "share/share_file_mng.h"
#include "support/fake_node_services.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tovrek::test::TempDir;
using tovrek::test::WriteFile;

namespace {

// Keeps every packet the manager sends, so a test can read what it said.
class RecordingNode : public tovrek::test::FakeNodeServices {
 public:
  // The packet is stored under the lock and waiters are notified after it is released. It is then
  // passed on to the base fake so that its own send handling still runs.
  int SendPacket(tovrek::Ref<CPacketBase> packet, const CInetAddr& to, int protocol) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      packets_.push_back(packet);
    }
    cv_.notify_all();
    return FakeNodeServices::SendPacket(std::move(packet), to, protocol);
  }
  // Waits (bounded) until `count` packets went out.
  std::vector<tovrek::Ref<CPacketBase>> WaitFor(size_t count,
                                               std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // On timeout this returns whatever arrived so far, so callers check the size themselves. The
    // vector is returned as a copy taken under the lock.
    cv_.wait_for(lock, wait, [&] { return packets_.size() >= count; });
    return packets_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<tovrek::Ref<CPacketBase>> packets_;
};

struct FakeState : IShareNodeState {
  bool Registered() override { return registered; }
  uint16_t ClientType() override { return clientType; }
  // It is atomic because the share task's thread reads it while a test thread flips it.
  std::atomic<bool> registered{true};
  uint16_t clientType = 1;
};

struct FakeDownloads : IDownloadRouter {
  uint32_t FindTaskForGame(const uint8_t hash[20], bool*) override {
    // Only the hash held in `downloading` counts as a game being downloaded, reported with task
    // 0x3100. Every other hash returns 0.
    return std::equal(hash, hash + 20, downloading.begin()) ? 0x3100 : 0;
  }
  uint32_t FindTaskForSeedName(const char*) override { return 0; }
  void ForEachTask(void (*)(uint32_t, void*), void*) override {}
  uint32_t RunningDownloads() override { return 0; }
  int AddNameServer(const CInetAddr&) override { return 0; }
  void Stop() override {}
  std::array<uint8_t, 20> downloading{};
};

// A game directory holding the seed of one small file (the file itself is not needed to
// share the seed); returns its task URL.
std::string MakeGame(const fs::path& dir, uint32_t gameId, const std::string& content = "") {
  // The default content "game <id>" differs per game, so each game gets its own seed and its own
  // seed hash.
  const std::string data = content.empty() ? "game " + std::to_string(gameId) : content;
  SeedPtr seed = CSeedInfo::Create();
  seed->BeginBuild(1024);
  seed->SetGameId(gameId);
  const CBtFileInfo* file = seed->AddFile("data.bin", data.size(), 0);
  EXPECT_NE(file, nullptr);
  uint8_t blockHash[20] = {};
  // The block hash is just the first bytes of the content, zero-padded. That is enough to make
  // different contents give different seeds.
  std::copy(data.begin(), data.begin() + std::min<size_t>(data.size(), 20), blockHash);
  EXPECT_EQ(seed->SetBlkHash(0, blockHash), 0);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(seed->GenSeed(&bytes, true), 0);
  // A plain write: the crash-safe one flushes to the device, 120 times in the rotation test.
  WriteFile(dir / kSeedStateFile, std::string(bytes.begin(), bytes.end()));
  TaskUrl url;
  url.name = "g" + std::to_string(gameId);
  url.total = seed->GetTotalSize();
  // The URL's hash comes from the built seed. That is the value AddShareFile compares against the
  // seed file on disk.
  std::copy(seed->SeedHash().begin(), seed->SeedHash().end(), url.hash);
  url.game_id = gameId;
  return BuildTaskUrl(url);
}

std::array<uint8_t, 20> HashOf(const TaskUrl& url) {
  std::array<uint8_t, 20> hash{};
  std::copy(url.hash, url.hash + 20, hash.begin());
  return hash;
}

TaskUrl Parse(const std::string& text) {
  TaskUrl url;
  EXPECT_EQ(ParseTaskUrl(text.c_str(), TaskUrlForm::kFull, &url), 0);
  return url;
}

// Posts a received packet to the manager's task as dispatch would.
void PostPacket(CShareFileMng& mng, tovrek::Ref<CPacketBase> packet, int protocol) {
  NetPacketRecord record;
  record.type = packet->nType;
  record.senderIp = 0x7F000002;
  record.senderPort = 7777;
  record.packet = std::move(packet);
  TeeMsg* msg = NewNetPacketMsg(protocol, 0, std::move(record));
  ASSERT_NE(msg, nullptr);
  // The message goes through the task's queue, so it is handled on the share task's thread only
  // after Start. Stop works off what is queued.
  ASSERT_EQ(tee_task_send_msg(msg, mng.TaskId()), 0);
}

class ShareFileMngTest : public ::testing::Test {
 protected:
  void SetUp() override { node_.AddTracker(CInetAddr("127.0.0.9", 7000)); }

  TempDir tmp_;
  RecordingNode node_;
  FakeState state_;
  FakeDownloads downloads_;
  // mng_ is declared last, so node_, state_ and downloads_ exist before it takes references to
  // them and outlive it.
  CShareFileMng mng_{node_, state_, &downloads_};
};

TEST_F(ShareFileMngTest, AddRefusesWhatCannotBeSharedAndReplacesTheSameGame) {
  const std::string url = MakeGame(tmp_ / "a", 11);
  const std::string other = MakeGame(tmp_ / "b", 12);
  fs::create_directories(tmp_ / "empty");
  TaskUrl wrongHash = Parse(url);
  wrongHash.hash[0] ^= 1;
  TaskUrl wrongId = Parse(url);
  wrongId.game_id = 99;
  // Game 13 lies inside game 11's directory, so sharing it would nest one share in another.
  const std::string nested = MakeGame(tmp_ / "a" / "inner", 13);
  // Game 12 is marked as being downloaded, so sharing it must return kBeingDownloaded.
  downloads_.downloading = HashOf(Parse(other));

  struct Case {
    const char* what;
    std::string url;
    std::string dir;
    int expected;
  } cases[] = {
      {"unparsable url", "TOV://nothing", (tmp_ / "a").string(), -1},
      {"missing directory", url, (tmp_ / "gone").string(), -1},
      {"directory without a seed", url, (tmp_ / "empty").string(), -1},
      {"url hash differs from the seed", BuildTaskUrl(wrongHash), (tmp_ / "a").string(), -1},
      {"url game id differs from the seed", BuildTaskUrl(wrongId), (tmp_ / "a").string(), -1},
      {"game being downloaded", other, (tmp_ / "b").string(), CShareFileMng::kBeingDownloaded},
      {"first share", url, (tmp_ / "a").string(), 0},
      {"same game again replaces it", url, (tmp_ / "a").string(), 0},
      {"another game inside a share", nested, (tmp_ / "a" / "inner").string(), -1},
  };
  // Order matters here. "same game again" needs the first share to exist already, and the nested
  // case is refused only because a is already shared.
  for (const Case& c : cases) {
    EXPECT_EQ(mng_.AddShareFile(c.url.c_str(), c.dir.c_str()), c.expected) << c.what;
  }
  // Replacing game 11 did not add a second entry.
  EXPECT_EQ(mng_.ShareCount(), 1u);
  // Adding a share does not make it routable; SharesGame sees it only once the task runs after
  // Start.
  EXPECT_TRUE(mng_.SharesGame(Parse(url).hash) == false) << "not routed before the task runs";
  ASSERT_EQ(mng_.Start(), 0);
  EXPECT_TRUE(mng_.SharesGame(Parse(url).hash));

  // What a download task asks before it takes a directory.
  EXPECT_TRUE(mng_.NestsWithShare((tmp_ / "a" / "inner").c_str(), 99));
  // tmp_ encloses share a, so a directory around a share also counts as nesting.
  EXPECT_TRUE(mng_.NestsWithShare(tmp_.str().c_str(), 99));
  // A share's own game in its own directory does not count as nesting.
  EXPECT_FALSE(mng_.NestsWithShare((tmp_ / "a").c_str(), 11)) << "the same game";
  EXPECT_FALSE(mng_.NestsWithShare((tmp_ / "b").c_str(), 99));

  // A directory around an existing share is refused as well.
  downloads_.downloading = {};
  // With the download mark cleared, game 12 is refused only because tmp_ encloses share a.
  EXPECT_EQ(mng_.AddShareFile(other.c_str(), tmp_.str().c_str()), -1);
  EXPECT_EQ(mng_.RemoveShareFile(url.c_str()), 0);
  // Removing an absent share fails, both by URL here and by hash below.
  EXPECT_EQ(mng_.RemoveShareFile(url.c_str()), -1);
  EXPECT_EQ(mng_.ShareCount(), 0u);
  ASSERT_EQ(mng_.AddShareFile(url.c_str(), (tmp_ / "a").c_str()), 0);
  EXPECT_EQ(mng_.RemoveShare(Parse(url).hash), 0);
  EXPECT_EQ(mng_.RemoveShare(Parse(url).hash), -1);
}

// A share added before the node is registered is announced once it is: within one timer
// period under the pipelining policy, at the next maintenance pass under the tick one.
TEST(ShareAnnounce, NewShareGoesOutSoonAfterRegistration) {
  for (const bool pipelined : {true, false}) {
    SCOPED_TRACE(pipelined ? "pipeline" : "tick");
    TempDir tmp;
    RecordingNode node;
    node.AddTracker(CInetAddr("127.0.0.9", 7000));
    node.Context().swarm.pipeline.store(pipelined);
    FakeState state;
    state.registered = false;
    FakeDownloads downloads;
    CShareFileMng mng(node, state, &downloads);
    const std::string url = MakeGame(tmp / "a", 21);
    ASSERT_EQ(mng.AddShareFile(url.c_str(), (tmp / "a").string().c_str()), 0);
    ASSERT_EQ(mng.Start(), 0);
    // The pipelining policy runs one timer more than the tick policy. The loop polls for up to
    // about 5 s until the task has started its timers.
    const int timers = pipelined ? 3 : 2;
    for (int i = 0; i < 5000 && node.TimerService().list_count() < timers; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      node.TimerService().Sync();
    }
    ASSERT_EQ(node.TimerService().list_count(), timers);
    // 10 ticks of 200 ms make the two seconds. No packet may go out while the node is
    // unregistered.
    ASSERT_EQ(node.TimerService().Tick(10), 0);  // two seconds unregistered: nothing
    node.TimerService().Sync();
    EXPECT_TRUE(node.WaitFor(1, std::chrono::milliseconds(100)).empty());
    state.registered = true;
    int ticks = 0;
    // Ticks are sent one at a time, up to ten, each followed by a 50 ms wait. The count is of
    // ticks before the first packet appears.
    while (ticks < 10 && node.WaitFor(1, std::chrono::milliseconds(50)).empty()) {
      ASSERT_EQ(node.TimerService().Tick(1), 0);
      node.TimerService().Sync();
      ++ticks;
    }
    const auto sent = node.WaitFor(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(dynamic_cast<CSeedListPacket*>(sent[0].get()), nullptr);
    // One tick is 200 ms: the pipelining node announces at the first, the tick one at the
    // maintenance pass after registration.
    if (pipelined) {
      EXPECT_EQ(ticks, 1);
    } else {
      EXPECT_GE(ticks, 1);
      EXPECT_LE(ticks, 5);
    }
    mng.Stop();
  }
}

TEST_F(ShareFileMngTest, HeartbeatCursorWalksOneHundredTwentySharesFiftyAtATime) {
  std::vector<std::pair<std::array<uint8_t, 20>, uint32_t>> byHash;
  for (uint32_t id = 1; id <= 120; ++id) {
    const fs::path dir = tmp_ / ("g" + std::to_string(id));
    const std::string url = MakeGame(dir, id);
    ASSERT_EQ(mng_.AddShareFile(url.c_str(), dir.string().c_str()), 0);
    byHash.push_back({HashOf(Parse(url)), id});
  }
  // Announced in the order of the share map (by hash), wrapping round after the last.
  std::sort(byHash.begin(), byHash.end());
  std::vector<uint32_t> order;
  for (auto& [hash, id] : byHash) order.push_back(id);

  ASSERT_EQ(mng_.Start(), 0);
  // The share task starts its timers (heartbeat, games' maintenance, the check for a
  // pending announce) once it runs; ticks before that would be lost.
  for (int i = 0; i < 5000 && node_.TimerService().list_count() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    node_.TimerService().Sync();
  }
  ASSERT_EQ(node_.TimerService().list_count(), 3);
  // The first announce check sends the new shares at once; the 30 s heartbeats
  // then go on from where it stopped.
  for (int beat = 1; beat <= 3; ++beat) {
    // kHeartbeatMs / 200 converts one heartbeat period into 200 ms ticks; for example, 30000 ms
    // becomes 150 ticks.
    ASSERT_EQ(node_.TimerService().Tick(CShareFileMng::kHeartbeatMs / 200), 0);
    ASSERT_EQ(node_.WaitFor(beat + 1).size(), static_cast<size_t>(beat + 1));
  }
  const auto packets = node_.WaitFor(4);
  // Four packets of 50 games each: the first announce check covers positions 0–49, and the
  // heartbeats cover 50–99, 100–149 and 150–199. With 120 shares the last one wraps: 150 % 120 =
  // 30 through 199 % 120 = 79.
  const std::pair<size_t, size_t> expected[] = {{0, 50}, {50, 100}, {100, 150}, {150, 200}};
  for (int i = 0; i < 4; ++i) {
    auto* list = dynamic_cast<CSeedListPacket*>(packets[i].get());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->nType, STORAGE_NETBAR_FINISHEDGAME_LIST);
    EXPECT_EQ(list->nTaskId, 0x203u);
    std::vector<uint32_t> want;
    for (size_t k = expected[i].first; k < expected[i].second; ++k) want.push_back(order[k % order.size()]);
    // got is compared unsorted with the sorted want, so each packet must list its games in
    // ascending id order.
    std::sort(want.begin(), want.end());
    std::vector<uint32_t> got;
    for (auto& [id, hash] : list->Games()) got.push_back(id);
    EXPECT_EQ(got, want) << "heartbeat " << i + 1;
  }
}

TEST_F(ShareFileMngTest, HeartbeatWaitsForRegistrationAndShares) {
  // The heartbeat can be called directly, without Start. It fails while nothing is shared.
  EXPECT_EQ(mng_.SendHeartBeatPacket(), -1) << "nothing shared";
  const std::string url = MakeGame(tmp_ / "a", 5);
  ASSERT_EQ(mng_.AddShareFile(url.c_str(), (tmp_ / "a").c_str()), 0);
  state_.registered = false;
  EXPECT_EQ(mng_.SendHeartBeatPacket(), -1);
  EXPECT_TRUE(node_.sent().empty());
  state_.registered = true;
  EXPECT_EQ(mng_.SendHeartBeatPacket(), 0);
  ASSERT_EQ(node_.sent().size(), 1u);
  // The heartbeat goes out on protocol 1, the same value these tests post UDP packets with.
  EXPECT_EQ(node_.sent()[0].protocol, 1);
}

TEST_F(ShareFileMngTest, SeedRequestIsAnsweredWithTheStoredBytes) {
  const std::string url = MakeGame(tmp_ / "a", 21);
  ASSERT_EQ(mng_.AddShareFile(url.c_str(), (tmp_ / "a").c_str()), 0);
  ASSERT_EQ(mng_.Start(), 0);
  const TaskUrl parsed = Parse(url);
  PostPacket(mng_, tovrek::MakeRef<CSeedPacketReq>(21, parsed.hash, MESSAGE_SEED_REQUEST), 1);
  // The same hash with game id 22 gets no reply, so the id must match the share as well as the
  // hash.
  PostPacket(mng_, tovrek::MakeRef<CSeedPacketReq>(22, parsed.hash, MESSAGE_SEED_REQUEST), 1);
  mng_.Stop();  // works off the queue

  const auto packets = node_.WaitFor(1);
  ASSERT_EQ(packets.size(), 1u) << "an unknown game gets no answer";
  auto* seed = dynamic_cast<CSeedPacket*>(packets[0].get());
  ASSERT_NE(seed, nullptr);
  EXPECT_EQ(seed->nGameId, 21u);
  const std::string stored = tovrek::test::ReadFile(tmp_ / "a" / kSeedStateFile);
  ASSERT_TRUE(seed->Seed);
  // The reply carries the seed file's bytes exactly as they are stored.
  EXPECT_EQ(std::string(seed->Seed->View()), stored);
}

TEST_F(ShareFileMngTest, BlockRequestAllOverUdpIsDroppedAndReleased) {
  const std::string url = MakeGame(tmp_ / "a", 31);
  ASSERT_EQ(mng_.AddShareFile(url.c_str(), (tmp_ / "a").c_str()), 0);
  ASSERT_EQ(mng_.Start(), 0);
  std::string console;
  std::mutex consoleMutex;
  tovrek::ConsoleSetOpen(true);
  tovrek::ConsoleSetWriter([&](tovrek::ConsoleStream, std::string_view line) {
    std::lock_guard<std::mutex> lock(consoleMutex);
    console += line;
  });
  auto request = tovrek::MakeRef<CPacketBase>(48, 1, MESSAGE_BLOCK_REQUEST_ALL, 0x100, Parse(url).hash);
  // held keeps a second reference, so a count of 1 after Stop shows that the manager dropped the
  // record's reference.
  tovrek::Ref<CPacketBase> held = request;
  PostPacket(mng_, std::move(request), 1);
  mng_.Stop();
  tovrek::ConsoleSetWriter(nullptr);
  tovrek::ConsoleSetOpen(false);

  // The console message is matched as the manager writes it, spelling included.
  EXPECT_NE(console.find("OnlySuport TCP"), std::string::npos) << console;
  EXPECT_EQ(held->RefCount(), 1) << "the record's reference was released";
  EXPECT_TRUE(node_.sent().empty());
}

TEST_F(ShareFileMngTest, RepairRequestsAppendLinesAndNeverFollowALink) {
  const fs::path home = tmp_ / "home";
  fs::create_directories(home);
  // TOVREK_HOME relocates the program directory, where the repair list is kept. The reset makes
  // the new value take effect.
  setenv("TOVREK_HOME", home.c_str(), 1);
  tee_reset_program_dir();
  // A share served to the sender (a LAN copy's all-blocks request) takes its repair
  // requests; the serving-side rules are tested with the swarm's data path.
  const std::string url = MakeGame(tmp_ / "g7", 7);
  ASSERT_EQ(mng_.AddShareFile(url.c_str(), (tmp_ / "g7").c_str()), 0);
  // The stub handler accepts the all-block request, which marks the share as served to 127.0.0.2.
  // Only then is a repair request from there taken.
  mng_.SetAllBlockHandler([](NetPacketRecord&, const CInetAddr&, const ShareRecord&) { return 0; });
  ASSERT_EQ(mng_.Start(), 0);
  auto all = tovrek::MakeRef<CPacketBase>(48, 1, MESSAGE_BLOCK_REQUEST_ALL, 0x100, Parse(url).hash);
  all->nParam1 = 7;
  PostPacket(mng_, std::move(all), 0);
  auto repair = tovrek::MakeRef<CPacketBase>(48, 1, MESSAGE_REPAIR_REQUEST, 0x100);
  repair->nParam1 = 7;
  // nParam1 is the game id appended to the repair list. nParam2 reappears as the key of the single
  // event raised.
  repair->nParam2 = 44;
  PostPacket(mng_, std::move(repair), 1);
  mng_.Stop();
  // AppendRepairId can be called directly. It appends the id and a newline after the 7 written by
  // the request.
  EXPECT_EQ(mng_.AppendRepairId(8), 0);
  EXPECT_EQ(tovrek::test::ReadFile(home / CShareFileMng::kRepairFileName), "7\n8\n");
  const auto events = node_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 276u);
  EXPECT_EQ(events[0].key, 44);

  // A link put in the list's place is not written through (and not waited on).
  fs::remove(home / CShareFileMng::kRepairFileName);
  WriteFile(tmp_ / "victim", "keep");
  fs::create_symlink(tmp_ / "victim", home / CShareFileMng::kRepairFileName);
  // With a symbolic link in the list's place the append fails, and the link's target keeps its
  // content.
  EXPECT_EQ(mng_.AppendRepairId(9), -1);
  EXPECT_EQ(tovrek::test::ReadFile(tmp_ / "victim"), "keep");
  // The environment and the cached program directory are restored, so later tests use the default
  // location.
  unsetenv("TOVREK_HOME");
  tee_reset_program_dir();
}

TEST_F(ShareFileMngTest, HashUpdateTakesTheNewSeedOrKeepsTheOldOne) {
  const fs::path dir = tmp_ / "a";
  const std::string url = MakeGame(dir, 41, "first version");
  ASSERT_EQ(mng_.AddShareFile(url.c_str(), dir.c_str()), 0);
  ASSERT_EQ(mng_.Start(), 0);
  // Rewriting the seed in the same directory with other content changes its hash. The update
  // packet names game 41 in nParam2 so the manager rereads that seed.
  const std::string newer = MakeGame(dir, 41, "second version, longer");
  auto update = tovrek::MakeRef<CPacketBase>(48, 1, MESSAGE_SHARE_HASH_UPDATE, 0x100);
  update->nParam2 = 41;
  PostPacket(mng_, std::move(update), 1);
  mng_.Stop();
  auto record = mng_.FindById(41);
  ASSERT_TRUE(record);
  EXPECT_TRUE(std::equal(record->url.hash, record->url.hash + 20, Parse(newer).hash));
  EXPECT_EQ(mng_.ShareCount(), 1u);

  // A seed file too short to hold a hash changes nothing.
  CShareFileMng other(node_, state_, nullptr);
  ASSERT_EQ(other.AddShareFile(newer.c_str(), dir.c_str()), 0);
  // 19 bytes is one short of the 20-byte hash, so the update must keep the hash it has.
  WriteFile(dir / kSeedStateFile, std::string(19, 'x'));
  ASSERT_EQ(other.Start(), 0);
  auto shortUpdate = tovrek::MakeRef<CPacketBase>(48, 1, MESSAGE_SHARE_HASH_UPDATE, 0x100);
  shortUpdate->nParam2 = 41;
  PostPacket(other, std::move(shortUpdate), 1);
  other.Stop();
  record = other.FindById(41);
  ASSERT_TRUE(record);
  EXPECT_TRUE(std::equal(record->url.hash, record->url.hash + 20, Parse(newer).hash));
}

TEST(ShareUploadPartners, LimitFollowsTheClientType) {
  tovrek::test::FakeNodeServices node;
  FakeState state;
  CShareFileMng mng(node, state, nullptr);
  // Client type 1 allows 30 partners. Free places are the limit minus the partners, floored at
  // zero: 29 gives 1, and 31 gives 0, not an underflow.
  EXPECT_EQ(mng.UploadPartnerLimit(), 30u);
  EXPECT_EQ(mng.FreeUploadPlaces(29), 1u);
  EXPECT_EQ(mng.FreeUploadPlaces(31), 0u);
  state.clientType = 2;
  EXPECT_EQ(mng.UploadPartnerLimit(), 100u);
}

}  // namespace
