// The sync-to and deploy target: who may order, where a sync may write, the queue bound,
// the disk rules, and a whole order carried out against a fake source.
#include "lansync/sync_target.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "buffer/ring_buffer.h"
#include "content/seed_format.h"
#include "content/seed_info.h"
#include "lansync/net_copy.h"
#include "lansync/net_copy_fake_source.h"
#include "protocol/message_type.h"
#include "protocol/sync_packets.h"
#include "support/fake_node_services.h"
#include "support/temp_dir.h"
#include "tovrek/tovrek.h"

namespace fs = std::filesystem;
using tovrek::test::FakeSource;
using tovrek::test::ReadFile;
using tovrek::test::TempDir;
using tovrek::test::WriteFile;

namespace {

// With this block size, a.bin is exactly 5 blocks and d/b.bin is 1 block plus 9 bytes, so 2
// blocks.
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kGameId = 31;

// Records the result code of every reply and answers the folder question of a deploy.
class RecordingNode : public tovrek::test::FakeNodeServices {
 public:
  // One outgoing packet: its type, its result (nClientType), both params, the destination and the
  // protocol argument.
  struct Reply {
    uint16_t type;
    uint16_t result;
    uint32_t param1, param2;
    CInetAddr to;
    int protocol;
  };
  // Each packet is recorded under the lock, then still passed to the base fake.
  int SendPacket(tovrek::Ref<CPacketBase> packet, const CInetAddr& to, int protocol) override {
    {
      std::lock_guard<std::mutex> lock(m_);
      replies_.push_back({packet->nType, packet->nClientType, packet->nParam1, packet->nParam2, to, protocol});
    }
    return FakeNodeServices::SendPacket(std::move(packet), to, protocol);
  }
  int NotifyHost(uint32_t code, void* data, int32_t len, int32_t key) override {
    // An empty saveDir writes nothing into the host's buffer; the "host gives no folder" deploy
    // case relies on this.
    if (code == CMD_GET_GAME_SAVE_DIR && !saveDir.empty()) std::strcpy(static_cast<char*>(data), saveDir.c_str());
    // The finish URL is copied as exactly len bytes; the buffer is not read as a NUL-terminated
    // string.
    if (code == CMD_SYNC_GAME_FINISH) {
      std::lock_guard<std::mutex> lock(m_);
      finishUrl.assign(static_cast<const char*>(data), static_cast<size_t>(len));
    }
    return FakeNodeServices::NotifyHost(code, data, len, key);
  }
  // Returns a copy taken under the lock, because the worker thread may still be appending.
  std::vector<Reply> replies() {
    std::lock_guard<std::mutex> lock(m_);
    return replies_;
  }
  std::string saveDir;
  std::string finishUrl;

 private:
  std::mutex m_;
  std::vector<Reply> replies_;
};

// Records each deploy start as a (url, folder) pair and reports success.
class FakeStarter : public IDeployStarter {
 public:
  int StartDeployTask(const std::string& url, const std::string& dir, const CInetAddr&, uint32_t) override {
    calls.emplace_back(url, dir);
    return 0;
  }
  std::vector<std::pair<std::string, std::string>> calls;
};

// Wraps a string in a ring buffer, the form the order packet takes its seed and path in.
tovrek::Ref<RingBuffer> Buffer(const std::string& bytes) {
  auto b = tovrek::MakeRef<RingBuffer>();
  b->Add(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return b;
}

// Port 0 here: the whole-order test shows replies go to the port carried in the order, not this
// one.
const CInetAddr kSource("127.0.0.1", 0);

class SyncTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(game / "a.bin", std::string(5 * kBlock, 'a'));
    WriteFile(game / "d/b.bin", std::string(kBlock + 9, 'b'));
    seed = CSeedInfo::Create();
    seed->SetGameId(kGameId);
    ASSERT_EQ(seed->GenSeed(game.str(), kBlock, "a.bin", "", "Demo"), 0);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(seed->GenSeed(&bytes, true), 0);
    seedBytes.assign(bytes.begin(), bytes.end());
    // The orders carry this hash, so it matches the seed they carry.
    std::memcpy(hash, seed->SeedHash().data(), 20);
  }

  // Every target built this way gets root as its only root; trust is optional so refusals can be
  // tested.
  CSyncRoots Roots(bool trust = true) {
    CSyncRoots r;
    if (trust) r.AddTrusted("127.0.0.1");
    r.AddRoot(root.str());
    return r;
  }

  // withSeed = false sends a zero seed length and no seed buffer, which the target rejects with
  // kNoSeed.
  tovrek::Ref<CPacketBase> Order(const std::string& path, uint16_t tcpPort, bool withSeed = true) {
    auto order = tovrek::MakeRef<CSyncToPacket>(0x0A000001u, tcpPort, kGameId,
                                                withSeed ? static_cast<uint32_t>(seedBytes.size()) : 0, hash,
                                                withSeed ? Buffer(seedBytes) : nullptr,
                                                static_cast<uint32_t>(path.size()), Buffer(path));
    order->nType = MESSAGE_SYNC_TO;
    order->nParam1 = 0;
    // The tests expect this value back as param2 of the reply.
    order->nParam2 = 9;
    return order;
  }

  // Waits (bounded) until the worker has carried out `n` orders.
  static bool WaitDone(CSyncTarget& t, uint32_t n) {
    // Waits at most 1000 × 10 ms, about 10 s.
    for (int i = 0; i < 1000 && t.OrdersDone() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return t.OrdersDone() >= n;
  }

  // Reports 1 << 20 MiB (1 TiB) free, so disk rules never get in the way.
  static void PlentyOfSpace(CSyncTarget& t) {
    t.SetFreeSpaceProbe([](const std::string&, uint64_t* mib) {
      *mib = 1 << 20;
      return true;
    });
  }

  TempDir game, root;
  SeedPtr seed;
  std::string seedBytes;
  uint8_t hash[20];
  RecordingNode node;
};

TEST_F(SyncTargetTest, WholeOrderCopiesReportsAndAnswersOk) {
  // Serves block b from the real files: GetBlkInfo gives the file name, length and index, the
  // name's first character is dropped, and backslashes become slashes to form a path below game.
  FakeSource source(seedBytes, hash, [this](uint32_t b) {
    std::string name;
    uint32_t len = 0, index = 0;
    seed->GetBlkInfo(b, &name, &len, &index);
    std::string rel = name.substr(1);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    return ReadFile(game / rel).substr(size_t{index} * kBlock, len);
  });
  ASSERT_TRUE(source.Start());
  CSyncTarget target(node, nullptr, Roots());
  PlentyOfSpace(target);
  target.SetReceiverTuning(0);
  const std::string path = (root / "games/demo").string();
  // 0 only means the order was queued; the copy runs on the worker, hence WaitDone.
  ASSERT_EQ(target.ProcessMsgSyncTo(Order(path, source.port()), kSource), 0);
  ASSERT_TRUE(WaitDone(target, 1));
  EXPECT_EQ(ReadFile(root / "games/demo/a.bin"), ReadFile(game / "a.bin"));
  EXPECT_EQ(ReadFile(root / "games/demo" / kSeedStateFile), seedBytes);
  const auto replies = node.replies();
  // A successful copy sends exactly two replies, a speed report followed by OK with result 0.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].type, MESSAGE_SYNC_TO_SPEED);
  EXPECT_EQ(replies[1].type, MESSAGE_SYNC_TO_OK);
  EXPECT_EQ(replies[1].result, 0);
  EXPECT_EQ(replies[1].param2, 9u);
  EXPECT_EQ(replies[1].to.GetPort(), source.port());  // the order's port, the sender's address
  EXPECT_EQ(replies[1].protocol, 0);                  // TCP
  EXPECT_NE(node.finishUrl.find("TOV://Demo&"), std::string::npos);
  // The finish URL holds the seed's name "Demo", the game id 31, and then the folder the order
  // wrote to.
  EXPECT_NE(node.finishUrl.find("=31," + path), std::string::npos) << node.finishUrl;
}

// Shutting the node down does not wait for a copy whose source went quiet.
TEST_F(SyncTargetTest, StopAbortsACopyWaitingForItsSource) {
  // The source's answer blocks for up to 10 s unless release is set, so the copy sits waiting on a
  // silent source.
  std::atomic<bool> asked{false}, release{false};
  FakeSource source(seedBytes, hash, [](uint32_t) { return std::string(); });
  source.SetAnswer([&](FakeSource&, int, const std::vector<tovrek::test::FakeRange>&) {
    asked = true;
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  ASSERT_TRUE(source.Start());
  CSyncTarget target(node, nullptr, Roots());
  PlentyOfSpace(target);
  ASSERT_EQ(target.ProcessMsgSyncTo(Order((root / "g").string(), source.port()), kSource), 0);
  // Stop is only tried once the copy has actually asked the source for data.
  for (int i = 0; i < 500 && !asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(asked.load());
  const auto start = std::chrono::steady_clock::now();
  target.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  release = true;
  EXPECT_TRUE(node.replies().empty());  // no answer for a copy the node itself cut
  // A copy that was cut leaves no seed state file behind.
  EXPECT_FALSE(fs::exists(root / "g" / kSeedStateFile));
}

TEST_F(SyncTargetTest, UntrustedSenderOrPathOutsideTheRootsTouchesNothing) {
  TempDir outside;
  WriteFile(outside / "keep", "k");
  // Another game under the root, in a folder whose name is the first 255 bytes of a
  // longer path.
  std::string longPath = (root / "").string();
  // The filler brings root plus 'o's to exactly 255 bytes; that folder, other, holds another game.
  longPath += std::string(255 - longPath.size(), 'o');
  const fs::path other = longPath;
  WriteFile(other / "keep.bin", "other game");
  WriteFile(root / "other/keep.bin", "other game");
  // Appending past byte 255 gives a path whose first 255 bytes name other.
  longPath += "/more/than/255";
  // A link inside the root that points at the outside folder.
  fs::create_directory_symlink(outside.path(), root / "link");
  struct Case {
    const char* name;
    bool trusted;
    std::string path;
    uint16_t expect;
  };
  // Every trusted case is queued and then answered by the worker. The link case passes the
  // up-front path check but fails in the copy with kErrDirectory.
  const std::vector<Case> cases = {
      {"sender not trusted", false, (root / "g").string(), CSyncTarget::kNotTrusted},
      {"path outside every root", true, (outside / "g").string(), CSyncTarget::kPathRefused},
      {"path climbing out", true, (root / "../g").string(), CSyncTarget::kPathRefused},
      {"relative path", true, "g", CSyncTarget::kPathRefused},
      {"through a link in the root", true, (root / "link/g").string(), static_cast<uint16_t>(TNetCopy::kErrDirectory)},
      // Everything in the root that the game does not name would be deleted.
      {"the root itself", true, root.str(), CSyncTarget::kPathRefused},
      {"the root itself, trailing slash", true, root.str() + "/", CSyncTarget::kPathRefused},
      {"the root itself, by ..", true, (root / "x/..").string(), CSyncTarget::kPathRefused},
      // Cut at 255 bytes (or at the NUL) the path would name the other game's folder.
      {"longer than 255 bytes", true, longPath, CSyncTarget::kPathRefused},
      {"NUL inside", true, (root / "other").string() + std::string("\0/x", 3), CSyncTarget::kPathRefused},
  };
  // A fresh node and target per case, so replies and queues do not carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingNode n;
    CSyncTarget target(n, nullptr, Roots(c.trusted));
    PlentyOfSpace(target);
    const int rc = target.ProcessMsgSyncTo(Order(c.path, 1), kSource);
    // Untrusted orders are refused on the spot with -1 and nothing queued. Trusted ones return 0
    // and are refused once the worker takes them.
    if (c.trusted) {
      ASSERT_EQ(rc, 0);
      ASSERT_TRUE(WaitDone(target, 1));
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(target.QueueLength(), 0u);
    }
    const auto replies = n.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].type, MESSAGE_SYNC_TO_NORMAL_ERR);
    EXPECT_EQ(replies[0].result, c.expect);
  }
  // The outside folder still holds only "keep", and nothing was created under root/g.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(root / "g"));
  EXPECT_EQ(ReadFile(other / "keep.bin"), "other game");
  EXPECT_EQ(ReadFile(root / "other/keep.bin"), "other game");
}

// A folder that holds another game is never emptied to make room for this one; the same
// game in an older version is what a sync-to updates.
TEST_F(SyncTargetTest, FolderHoldingAnotherGameIsRefused) {
  auto seedWithId = [&](uint32_t id) {
    std::string bytes = seedBytes;
    std::memcpy(bytes.data() + 8, &id, 4);  // the header's game id (little-endian)
    return bytes;
  };
  struct Case {
    const char* name;
    std::string seedRel;  // where a game's seed lies below the order's folder
    uint32_t id;
    uint16_t expect;
  };
  // Port 1 refuses connections. kErrConnect therefore shows a case got past the folder check,
  // while kErrOtherGame stops it before any connect.
  const std::vector<Case> cases = {
      {"another game's seed in the folder", kSeedStateFile, kGameId + 1, static_cast<uint16_t>(TNetCopy::kErrOtherGame)},
      {"a game in a folder below", std::string("sub/") + kSeedStateFile, kGameId,
       static_cast<uint16_t>(TNetCopy::kErrOtherGame)},
      {"a download below", std::string("sub/") + kBitmapStateFile, kGameId,
       static_cast<uint16_t>(TNetCopy::kErrOtherGame)},
      {"inside a game's folder", std::string("../") + kSeedStateFile, kGameId + 1,
       static_cast<uint16_t>(TNetCopy::kErrOtherGame)},
      // Same game id: accepted, the copy goes on to connect to the source (port 1: -1).
      {"this game, another version", kSeedStateFile, kGameId, static_cast<uint16_t>(TNetCopy::kErrConnect)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir r;
    // Each case gets its own root, so seeds left by earlier cases cannot interfere.
    const fs::path dir = r / "games/demo";
    WriteFile(dir / c.seedRel, seedWithId(c.id));
    WriteFile(dir / "sub/keep.bin", "kept");
    RecordingNode n;
    CSyncRoots roots;
    roots.AddTrusted("127.0.0.1");
    roots.AddRoot(r.str());
    CSyncTarget target(n, nullptr, std::move(roots));
    PlentyOfSpace(target);
    target.SetReceiverTuning(0);
    ASSERT_EQ(target.ProcessMsgSyncTo(Order(dir.string(), 1), kSource), 0);
    ASSERT_TRUE(WaitDone(target, 1));
    const auto replies = n.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].type, MESSAGE_SYNC_TO_NORMAL_ERR);
    EXPECT_EQ(replies[0].result, c.expect);
    // A refusal deletes nothing: both the other game's file and its seed are still there.
    if (c.expect == static_cast<uint16_t>(TNetCopy::kErrOtherGame)) {
      EXPECT_EQ(ReadFile(dir / "sub/keep.bin"), "kept");
      EXPECT_TRUE(fs::exists(dir / c.seedRel));
    }
  }
}

// Roots without any trusted address refuse the local sender at once with -1 and kNotTrusted.
TEST_F(SyncTargetTest, NoTrustListRefusesEveryOrder) {
  CSyncRoots none;
  none.AddRoot(root.str());
  CSyncTarget target(node, nullptr, none);
  EXPECT_EQ(target.ProcessMsgSyncTo(Order((root / "g").string(), 1), kSource), -1);
  ASSERT_EQ(node.replies().size(), 1u);
  EXPECT_EQ(node.replies()[0].result, CSyncTarget::kNotTrusted);
}

TEST_F(SyncTargetTest, ThirtyFirstWaitingOrderIsRefused) {
  CSyncTarget target(node, nullptr, Roots());
  // HoldWorker keeps the worker from taking orders, so every accepted order stays in the queue.
  target.HoldWorker(true);
  for (size_t i = 0; i < CSyncTarget::kMaxSyncToQueueSize; ++i) {
    ASSERT_EQ(target.ProcessMsgSyncTo(Order((root / "g").string(), 1), kSource), 0) << i;
  }
  EXPECT_TRUE(node.replies().empty());
  // Once the queue holds kMaxSyncToQueueSize orders, the next one is refused and is not queued.
  EXPECT_EQ(target.ProcessMsgSyncTo(Order((root / "g").string(), 1), kSource), -1);
  ASSERT_EQ(node.replies().size(), 1u);
  EXPECT_EQ(node.replies()[0].type, MESSAGE_SYNC_TO_NORMAL_ERR);
  EXPECT_EQ(node.replies()[0].result, CSyncTarget::kQueueFull);
  EXPECT_EQ(target.QueueLength(), CSyncTarget::kMaxSyncToQueueSize);
  target.Stop();  // the waiting orders are dropped, the worker ends
}

TEST_F(SyncTargetTest, MissingPartsAndTooLittleDiskAreRefused) {
  // The game holds 5 × 4096 + 4105 = 24585 bytes, which rounds up to 1 MiB. Without covering, the
  // cases show a floor between 20479 and 20480 MiB free. With covering, 1 + 1024 = 1025 MiB is
  // needed: 1025 passes and 1024 does not. 2000 MiB fails the floor alone but passes covering.
  struct Case {
    const char* name;
    bool seed;
    std::string path;
    uint64_t freeMiB;
    uint16_t type, result;
    bool cover = true;
  };
  const uint16_t started = static_cast<uint16_t>(TNetCopy::kErrConnect);  // the copy began: port 1 refuses
  // The game needs 1 MiB (rounded up); the covering rule wants that plus 1024 MiB.
  const std::vector<Case> cases = {
      {"no seed", false, (root / "g").string(), 1 << 20, MESSAGE_SYNC_TO_NORMAL_ERR, CSyncTarget::kNoSeed},
      {"empty path", true, "", 1 << 20, MESSAGE_SYNC_TO_NORMAL_ERR, CSyncTarget::kEmptyPath},
      {"floor only, 20479 MiB free", true, (root / "g").string(), 20479, MESSAGE_SYNC_TO_DISK_AVALID_ERR, 0, false},
      {"floor only, 20480 MiB free", true, (root / "g").string(), 20480, MESSAGE_SYNC_TO_NORMAL_ERR, started, false},
      {"floor only, 2000 MiB free", true, (root / "g").string(), 2000, MESSAGE_SYNC_TO_DISK_AVALID_ERR, 0, false},
      {"covering, 2000 MiB free", true, (root / "g").string(), 2000, MESSAGE_SYNC_TO_NORMAL_ERR, started, true},
      {"covering, 1025 MiB free", true, (root / "g").string(), 1025, MESSAGE_SYNC_TO_NORMAL_ERR, started, true},
      {"covering, 1024 MiB free", true, (root / "g").string(), 1024, MESSAGE_SYNC_TO_DISK_AVALID_ERR, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingNode n;
    CSyncTarget target(n, nullptr, Roots());
    SyncSpaceRule rule;
    rule.coverNeeded = c.cover;
    target.SetSpaceRule(rule);
    target.SetReceiverTuning(0);
    // The probe captures c by reference; the worker calls it before this loop iteration ends,
    // because WaitDone blocks until then.
    target.SetFreeSpaceProbe([&](const std::string&, uint64_t* mib) {
      *mib = c.freeMiB;
      return true;
    });
    ASSERT_EQ(target.ProcessMsgSyncTo(Order(c.path, 1, c.seed), kSource), 0);
    ASSERT_TRUE(WaitDone(target, 1));
    const auto replies = n.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].type, c.type);
    // A disk refusal comes as its own message type with result 0. The others are NORMAL_ERR
    // carrying a code.
    EXPECT_EQ(replies[0].result, c.result);
  }
}

TEST_F(SyncTargetTest, DeployAsksForAFolderChecksTheDiskAndStartsTheTask) {
  // The URL states 1073741824 bytes, i.e. 1 GiB (1024 MiB).
  const std::string url = "TOV://Demo&1073741824&" + std::string(40, 'A') + "=31";
  struct Case {
    const char* name;
    bool trusted;
    std::string dir;
    uint64_t freeMiB;
    uint16_t expect;
    size_t starts;
  };
  // 3072 MiB free is accepted and 3071 is refused, so a 1024 MiB deploy needs 2048 MiB more than
  // its own size.
  const std::vector<Case> cases = {
      {"1 GiB game, 3072 MiB free", true, "/games/demo", 3072, MESSAGE_DEPLOY_PROCCING, 1},
      {"1 GiB game, 3071 MiB free", true, "/games/demo", 3071, MESSAGE_DEPLOY_DISK_ERR, 0},
      {"host gives no folder", true, "", 1 << 20, MESSAGE_DEPLOY_ERR, 0},
      {"sender not trusted", false, "/games/demo", 1 << 20, MESSAGE_DEPLOY_ERR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingNode n;
    n.saveDir = c.dir;
    FakeStarter starter;
    CSyncTarget target(n, &starter, Roots(c.trusted));
    target.SetFreeSpaceProbe([&](const std::string&, uint64_t* mib) {
      *mib = c.freeMiB;
      return true;
    });
    // The request carries its own address and port 4321, and the reply goes there by UDP.
    auto request = tovrek::MakeRef<CDeployReqPacket>(hash, 0x7F000001u, 4321);
    request->SetData(url.data(), static_cast<uint32_t>(url.size()));
    request->nParam1 = kGameId;
    request->nParam2 = 3;
    target.ProcessDeployGame(request, kSource);
    const auto replies = n.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].type, c.expect);
    EXPECT_EQ(replies[0].protocol, 1);  // UDP, to the port the request carries
    EXPECT_EQ(replies[0].to.GetPort(), 4321);
    EXPECT_EQ(replies[0].param1, kGameId);
    // The task is started only in the accepted case; every refusal still sends exactly one reply.
    EXPECT_EQ(starter.calls.size(), c.starts);
  }
}

}  // namespace
