// `tovrek push` between two real processes on loopback: a pushing node (the source, which
// shares the game for the push) and a `tovrek node` target that trusts it and allows a
// sync root. What crosses the wire is counted from the source's sender log.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "node_process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tovrek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kBlockKb = 64;
constexpr uint32_t kGameId = 7;
const char* const kSourceIp = "127.0.0.61";
const char* const kTargetIp = "127.0.0.62";

std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

// Every regular file below root, by relative path, with its bytes.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), root).string();
    if (rel.rfind(".tovrek", 0) == 0) continue;  // the engine's state files
    out[rel] = ReadFile(e.path());
  }
  return out;
}

struct PushResult {
  int status = -1;
  std::string output;
  long blocksSent = -1;  // from the sender's log; -1 when no sender ran
  std::string syncLog;   // the source node's sync trace
  std::string repairList;  // the source's "repair-id.task"
};

class LanPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    game = dir / "game";
    WriteFile(game / "bin/game.exe", Bytes(700 * 1024 + 17, 1));
    WriteFile(game / "data/level1.pak", Bytes(1500 * 1024, 2));
    WriteFile(game / "data/deep/level2.pak", Bytes(900 * 1024 + 5, 3));
    WriteFile(game / "readme.txt", Bytes(300, 4));
    WriteFile(game / "empty.cfg", "");
    Seed();
    fs::create_directories(dir / "root");
    dst = dir / "root" / "game";
    target = std::make_unique<NodeProcess>(
        kTargetIp, NodeBasePort(7),
        std::vector<std::string>{"--trust", kSourceIp, "--sync-root", (dir / "root").string()});
    ASSERT_TRUE(target->ready()) << target->output();
    targetTcp = target->ports().tcp;
  }

  void Seed() {
    std::string out;
    ASSERT_EQ(RunCommand({TOVREK_BIN, "seed", game.string(), "--id", std::to_string(kGameId), "--block-size",
                          std::to_string(kBlockKb)},
                         &out),
              0)
        << out;
  }

  PushResult Push(const std::string& path) {
    PushResult r;
    TempDir home;  // a fresh one per push: its sender log holds this push only
    r.status = RunCommand({TOVREK_BIN, "push", game.string(), "--to",
                           std::string(kTargetIp) + ":" + std::to_string(targetTcp), "--path", path,
                           "--port", std::to_string(NodeBasePort(8)), "--home", home.str(), "--lock-ip", kSourceIp,
                           "--timeout", "60"},
                          &r.output, 90s);
    r.repairList = ReadFile(home / "repair-id.task");
    for (const auto& e : fs::directory_iterator(home / "log")) {
      if (e.path().filename().string().find("SYNC.txt") != std::string::npos) r.syncLog += ReadFile(e.path());
      if (e.path().filename().string().find("syncto-") == std::string::npos) continue;
      std::smatch m;
      const std::string log = ReadFile(e.path());
      if (std::regex_search(log, m, std::regex("blocks sent (\\d+)"))) r.blocksSent = std::stol(m[1]);
    }
    return r;
  }

  TempDir dir;
  fs::path game;
  fs::path dst;
  std::unique_ptr<NodeProcess> target;
  uint16_t targetTcp = 0;  // kept when the target is gone
};

TEST_F(LanPushTest, EmptyThenChangedThenEqualDirectoryEndsByteIdentical) {
  // 1. Into an empty directory: every block crosses.
  PushResult first = Push(dst.string());
  ASSERT_EQ(first.status, 0) << first.output << target->output();
  EXPECT_NE(first.output.find("push ok: "), std::string::npos) << first.output;
  const uint64_t gameBytes = 700 * 1024 + 17 + 1500 * 1024 + 900 * 1024 + 5 + 300;
  EXPECT_NE(first.output.find("(" + std::to_string(gameBytes) + " of " + std::to_string(gameBytes) + " bytes)"),
            std::string::npos)
      << first.output;
  EXPECT_EQ(Tree(dst), Tree(game));
  EXPECT_TRUE(fs::exists(dst / "empty.cfg"));
  // 11 + 24 + 14 + 1 blocks of 64 KiB (short tails merged into the block before them).
  EXPECT_EQ(first.blocksSent, 50);

  // 2. About 1 % changed: one block of one file rewritten, one file grown by a block; an
  //    extra file on the target goes.
  {
    std::string pak = ReadFile(game / "data/level1.pak");
    for (size_t i = 0; i < 100; ++i) pak[5 * kBlockKb * 1024 + 1000 + i] ^= 0x5A;
    WriteFile(game / "data/level1.pak", pak);
  }
  Seed();
  WriteFile(dst / "data/stale.tmp", "left by someone");
  PushResult second = Push(dst.string());
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(second.blocksSent, 1) << "only the changed block crosses the wire";
  EXPECT_NE(second.output.find("push ok: sent " + std::to_string(kBlockKb) + ".0 KiB of "), std::string::npos)
      << second.output;
  EXPECT_EQ(Tree(dst), Tree(game));
  EXPECT_FALSE(fs::exists(dst / "data/stale.tmp"));

  // 3. Equal: the target still asks (an empty request), nothing is sent or written.
  struct stat before {};
  ASSERT_EQ(::stat((dst / "data/level1.pak").c_str(), &before), 0);
  PushResult third = Push(dst.string());
  ASSERT_EQ(third.status, 0) << third.output;
  EXPECT_LE(third.blocksSent, 0);
  EXPECT_NE(third.syncLog.find("PairCount:0 "), std::string::npos) << third.syncLog;
  EXPECT_NE(third.output.find("push ok: sent 0 B of "), std::string::npos) << third.output;
  struct stat after {};
  ASSERT_EQ(::stat((dst / "data/level1.pak").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(Tree(dst), Tree(game));
}

TEST_F(LanPushTest, ABlockDamagedAtTheSourceFailsThePushAndListsTheGameForRepair) {
  // The file changes after its seed was made: the block that crosses no longer matches the
  // seed, the target refuses it and asks the source for a repair instead of replying.
  std::string exe = ReadFile(game / "bin/game.exe");
  exe[3 * kBlockKb * 1024 + 10] ^= 0x01;
  WriteFile(game / "bin/game.exe", exe);
  PushResult r = Push(dst.string());
  EXPECT_EQ(r.status, 1) << r.output << target->output();
  EXPECT_NE(r.output.find("needs repair"), std::string::npos) << r.output;
  EXPECT_EQ(r.repairList, std::to_string(kGameId) + "\n");
}

TEST_F(LanPushTest, RefusedPushesTouchNothingAndSayWhy) {
  // Another game already lives under the root; no push may delete it.
  const fs::path other = dir / "root" / "other";
  WriteFile(other / "save/slot1.dat", Bytes(5000, 9));
  std::string seedOut;
  ASSERT_EQ(RunCommand({TOVREK_BIN, "seed", other.string(), "--id", "99"}, &seedOut), 0) << seedOut;
  const auto otherBefore = Tree(other);
  struct Case {
    std::string path;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {(dir / "elsewhere" / "game").string(), 1, "refuses the path"},
      {(dir / "root" / ".." / "escape").string(), 1, "refuses the path"},
      {(dir / "root").string(), 1, "not a root itself"},
      {(dir / "root" / "x" / "..").string(), 1, "not a root itself"},
      {other.string(), 1, "holds another game"},
  };
  for (const Case& c : cases) {
    PushResult r = Push(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << "\n" << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
    EXPECT_EQ(r.blocksSent, -1);
    EXPECT_EQ(Tree(other), otherBefore) << c.path;
    EXPECT_TRUE(fs::exists(other / ".tovrek_seed_info")) << c.path;
  }
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_FALSE(fs::exists(dir / "escape"));

  // A target that does not trust the source refuses the order.
  target.reset();
  target = std::make_unique<NodeProcess>(
      kTargetIp, NodeBasePort(7), std::vector<std::string>{"--trust", "127.0.0.99", "--sync-root", (dir / "root").string()});
  ASSERT_TRUE(target->ready());
  targetTcp = target->ports().tcp;
  PushResult untrusted = Push(dst.string());
  EXPECT_EQ(untrusted.status, 1) << untrusted.output;
  EXPECT_NE(untrusted.output.find("does not trust this node"), std::string::npos) << untrusted.output;
  EXPECT_FALSE(fs::exists(dst));

  // Nobody listening: the sender's own code.
  target.reset();
  PushResult unreachable = Push(dst.string());
  EXPECT_EQ(unreachable.status, 4) << unreachable.output;
  EXPECT_NE(unreachable.output.find("sender code 2"), std::string::npos) << unreachable.output;
}

}  // namespace
}  // namespace tovrek::test
