// `tovrek pull` from a `tovrek share` process on loopback: into an empty folder, into one
// changed by about 1 % (only the changed blocks cross), into an equal one (nothing
// written), a pull killed with SIGKILL part-way that a second run completes (the folder's
// extras survive the killed one), and pulls of a version or game the source does not have.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "content/seed_format.h"
#include "lansync/net_copy_fake_source.h"
#include "node_process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tovrek::test::ChildProcess;
using tovrek::test::ReadFile;
using tovrek::test::TempDir;
using tovrek::test::WriteFile;

namespace {

constexpr uint32_t kBlockKb = 64;
constexpr size_t kBlock = kBlockKb * 1024;
constexpr const char* kShareIp = "127.0.0.41";
constexpr const char* kPullIp = "127.0.0.42";

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

struct Stamp {
  int64_t mtime_ns, ctime_ns;
};
Stamp StampOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return {st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec, st.st_ctim.tv_sec * 1000000000ll + st.st_ctim.tv_nsec};
}

class LanPull : public ::testing::Test {
 protected:
  void SetUp() override {
    // 64 blocks in a.bin, 16 in b.bin, a small file and an empty one.
    WriteFile(tmp_ / "game/a.bin", Pattern(64 * kBlock, 1));
    WriteFile(tmp_ / "game/data/b.bin", Pattern(16 * kBlock, 2));
    WriteFile(tmp_ / "game/data/readme.txt", "hello");
    WriteFile(tmp_ / "game/data/empty", "");
    std::string out;
    ASSERT_EQ(tovrek::test::RunCommand({TOVREK_BIN, "seed", (tmp_ / "game").string(), "--id", "41", "--block-size",
                                        std::to_string(kBlockKb)},
                                       &out),
              0)
        << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("&([0-9A-F]{40})=41")));
    hash_ = m[1];
  }

  // Starts the sharing source; false when it did not come up.
  bool StartShare() {
    std::vector<std::string> argv = {TOVREK_BIN,
                                     "share",
                                     (tmp_ / "game").string(),
                                     "--port",
                                     std::to_string(tovrek::test::NodeBasePort(13)),
                                     "--home",
                                     (tmp_ / "share-home").string(),
                                     "--lock-ip",
                                     kShareIp};
    if (!share_.Start(argv) || !share_.WaitForOutput("share ready", 15s)) return false;
    std::smatch m;
    const std::string out = share_.output();
    if (!std::regex_search(out, m, std::regex("tcp port (\\d+)"))) return false;
    tcp_ = static_cast<uint16_t>(std::stoi(m[1]));
    return true;
  }

  std::vector<std::string> PullArgs(const std::string& from, const fs::path& dir) {
    return {TOVREK_BIN, "pull",     "--from", from, "--id", "41", "--hash", hash_, dir.string(),
            "--port",   std::to_string(tovrek::test::NodeBasePort(14)), "--home", (tmp_ / "pull-home").string(),
            "--lock-ip", kPullIp};
  }

  // Runs a pull to its end; its exit status, and the bytes it reports received.
  int Pull(const fs::path& dir, uint64_t* received = nullptr, std::string* output = nullptr) {
    std::string out;
    const int rc =
        tovrek::test::RunCommand(PullArgs(std::string(kShareIp) + ":" + std::to_string(tcp_), dir), &out, 60s);
    std::smatch m;
    if (received && std::regex_search(out, m, std::regex("received .*\\((\\d+) of (\\d+) bytes\\)"))) {
      *received = std::stoull(m[1]);
    }
    if (output) *output = out;
    return rc;
  }

  void ExpectSameAsGame(const fs::path& dir) {
    const fs::path game = tmp_ / "game";
    for (const auto& e : fs::recursive_directory_iterator(game)) {
      const fs::path rel = fs::relative(e.path(), game);
      ASSERT_TRUE(fs::exists(dir / rel)) << rel;
      if (e.is_regular_file()) {
        EXPECT_EQ(ReadFile(e.path()), ReadFile(dir / rel)) << rel;
        if (rel != kSeedStateFile) {
          EXPECT_EQ(StampOf(e.path()).mtime_ns / 100, StampOf(dir / rel).mtime_ns / 100) << rel;
        }
      }
    }
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.path().filename() == ".tovrek_seed_info.files") continue;  // the copy's record
      EXPECT_TRUE(fs::exists(game / fs::relative(e.path(), dir))) << "left over: " << e.path();
    }
  }

  TempDir tmp_;
  ChildProcess share_;
  uint16_t tcp_ = 0;
  std::string hash_;
};

TEST_F(LanPull, EmptyChangedAndEqualFolders) {
  ASSERT_TRUE(StartShare()) << share_.output();
  const fs::path dst = tmp_ / "dst";
  uint64_t received = 0;
  std::string out;
  ASSERT_EQ(Pull(dst, &received, &out), 0) << out;
  ExpectSameAsGame(dst);
  EXPECT_EQ(received, 80 * kBlock + 5);

  // About 1 %: one block of a.bin changes in place (content and time), plus extras.
  std::string a = ReadFile(dst / "a.bin");
  a[10 * kBlock + 3] ^= 0x7F;
  WriteFile(dst / "a.bin", a);
  WriteFile(dst / "extra/junk.bin", "junk");
  WriteFile(dst / "data/stray.txt", "stray");
  ASSERT_EQ(Pull(dst, &received, &out), 0) << out;
  ExpectSameAsGame(dst);
  EXPECT_EQ(received, kBlock);  // exactly the changed block crossed

  // Equal: nothing is received and nothing is written.
  const Stamp before = StampOf(dst / "a.bin");
  ASSERT_EQ(Pull(dst, &received, &out), 0) << out;
  EXPECT_EQ(received, 0u);
  EXPECT_NE(out.find("(0 of 0 bytes)"), std::string::npos) << out;
  const Stamp after = StampOf(dst / "a.bin");
  EXPECT_EQ(before.mtime_ns, after.mtime_ns);
  EXPECT_EQ(before.ctime_ns, after.ctime_ns);
  ExpectSameAsGame(dst);

  // --full reads every block of the equal folder and still moves nothing.
  std::vector<std::string> args = PullArgs(std::string(kShareIp) + ":" + std::to_string(tcp_), dst);
  args.push_back("--full");
  ASSERT_EQ(tovrek::test::RunCommand(args, &out, 60s), 0) << out;
  EXPECT_NE(out.find("(0 of 0 bytes)"), std::string::npos) << out;
  EXPECT_NE(out.find("; 81 local blocks hashed"), std::string::npos) << out;
  ExpectSameAsGame(dst);
}

TEST_F(LanPull, FailureIsAnExitStatusWithTheResultText) {
  std::string out;
  // Nothing listens at that port.
  const int rc = tovrek::test::RunCommand(PullArgs(std::string(kShareIp) + ":1", tmp_ / "dst"), &out, 60s);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("pull failed: result -1: cannot connect to the source"), std::string::npos) << out;
  EXPECT_EQ(tovrek::test::RunCommand({TOVREK_BIN, "pull", "--from", "x", "--id", "1", "--hash", hash_, "d"}, &out), 2);
}

// A pull names one version. A source that shares another one (or another game under the
// id) is refused before anything in the folder changes, its extras included; a game the
// source does not share at all is called that.
TEST_F(LanPull, AnotherVersionOrAGameNotSharedChangesNothing) {
  ASSERT_TRUE(StartShare()) << share_.output();
  const fs::path dst = tmp_ / "dst";
  std::string out;
  ASSERT_EQ(Pull(dst, nullptr, &out), 0) << out;
  WriteFile(dst / "extra/keep.txt", "mine");
  WriteFile(dst / "a.bin", "an older a.bin");
  const std::string seedBefore = ReadFile(dst / kSeedStateFile);

  const std::string other = std::string(40, '0');
  const std::string otherReal = "0123456789ABCDEF0123456789ABCDEF01234567";
  for (const std::string& asked : {other, otherReal}) {
    std::vector<std::string> argv = PullArgs(std::string(kShareIp) + ":" + std::to_string(tcp_), dst);
    argv[7] = asked;  // --hash
    EXPECT_EQ(tovrek::test::RunCommand(argv, &out, 60s), 31) << out;
    EXPECT_NE(out.find("another version"), std::string::npos) << out;
    EXPECT_NE(out.find("version " + asked), std::string::npos) << out;   // what was asked
    EXPECT_NE(out.find("version " + hash_), std::string::npos) << out;   // what the source has
    EXPECT_EQ(ReadFile(dst / "extra/keep.txt"), "mine");
    EXPECT_EQ(ReadFile(dst / "a.bin"), "an older a.bin");
    EXPECT_EQ(ReadFile(dst / kSeedStateFile), seedBefore);
  }

  std::vector<std::string> argv = PullArgs(std::string(kShareIp) + ":" + std::to_string(tcp_), dst);
  argv[5] = "999";  // --id of a game the source does not share
  EXPECT_EQ(tovrek::test::RunCommand(argv, &out, 60s), 11) << out;
  EXPECT_NE(out.find("not shared"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(dst / "extra/keep.txt"), "mine");
}

// A pull killed part-way through rewriting files in place leaves no seed file and files
// whose times differ from the seed's, so the next pull hashes them and repairs them.
TEST_F(LanPull, KilledPullIsCompletedByTheNextAndNeverTrustsATornFile) {
  const fs::path dst = tmp_ / "dst";
  fs::copy(tmp_ / "game", dst, fs::copy_options::recursive);
  fs::remove(dst / kSeedStateFile);
  // Every block of a.bin differs locally (same length, a new time).
  WriteFile(dst / "a.bin", Pattern(64 * kBlock, 99));
  // Not part of the game: removed only by a pull that completes.
  WriteFile(dst / "extra/keep.txt", "mine");
  const std::string gameA = ReadFile(tmp_ / "game/a.bin");
  const std::string seed = ReadFile(tmp_ / "game" / kSeedStateFile);
  uint8_t hash[20];
  for (int i = 0; i < 20; ++i) hash[i] = static_cast<uint8_t>(std::stoi(hash_.substr(2 * i, 2), nullptr, 16));

  // A source that sends half of what is asked, then holds the connection.
  std::atomic<int> sent{0};
  std::atomic<bool> release{false};
  tovrek::test::FakeSource fake(seed, hash, [&](uint32_t b) { return gameA.substr(size_t{b} * kBlock, kBlock); });
  fake.SetAnswer([&](tovrek::test::FakeSource& s, int fd, const std::vector<tovrek::test::FakeRange>& ranges) {
    std::vector<uint32_t> blocks;
    for (const auto& r : ranges) {
      for (uint32_t b = r.first; b < r.end; ++b) blocks.push_back(b);
    }
    for (size_t i = 0; i < blocks.size() / 2; ++i) {
      tovrek::test::FakeSource::SendBlock(fd, s.hash(), blocks[i], s.Block(blocks[i]));
      ++sent;
    }
    for (int i = 0; i < 300 && !release; ++i) std::this_thread::sleep_for(20ms);
  });
  ASSERT_TRUE(fake.Start(kShareIp));
  ChildProcess pull;
  ASSERT_TRUE(pull.Start(PullArgs(std::string(kShareIp) + ":" + std::to_string(fake.port()), dst)));
  for (int i = 0; i < 500 && sent < 32; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sent.load(), 32) << pull.output();
  // Let the writer put the received half into the file.
  const std::string torn = gameA.substr(0, kBlock);
  for (int i = 0; i < 300 && ReadFile(dst / "a.bin").substr(0, kBlock) != torn; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pull.Stop(SIGKILL, 5s), 128 + SIGKILL);
  release = true;

  const std::string onDisk = ReadFile(dst / "a.bin");
  EXPECT_EQ(onDisk.substr(0, kBlock), torn);  // half rewritten ...
  EXPECT_NE(onDisk, gameA);                   // ... and half not
  EXPECT_FALSE(fs::exists(dst / kSeedStateFile));
  EXPECT_NE(StampOf(dst / "a.bin").mtime_ns / 100, StampOf(tmp_ / "game/a.bin").mtime_ns / 100);
  EXPECT_EQ(ReadFile(dst / "extra/keep.txt"), "mine") << "extras go only once the copy is complete";

  ASSERT_TRUE(StartShare()) << share_.output();
  uint64_t received = 0;
  std::string out;
  ASSERT_EQ(Pull(dst, &received, &out), 0) << out;
  ExpectSameAsGame(dst);
  EXPECT_EQ(received, 32 * kBlock);  // the half that was already right was kept
}

}  // namespace
