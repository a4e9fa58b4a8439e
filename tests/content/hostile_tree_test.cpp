// Game directories that café users have tampered with: links to files and folders outside
// the game, FIFOs and sockets where game files belong, surplus trees deeper than a path can
// name. Nothing outside the game may change, nothing may hang, and nothing that is not a
// regular file or folder of the game may be deleted.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "content/buffer_snapshot.h"
#include "content/raw_file_system.h"
#include "content/seed_info.h"
#include "content/state_files.h"
#include "runtime/tee_safe_path.h"
#include "sample_game.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace tovrek::test {
namespace {

constexpr uint32_t kB = kSampleBlock;

// What a file outside the game looks like; it must not change.
struct Sentinel {
  std::string bytes;
  timespec mtime;
};

Sentinel Look(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return {ReadFile(p), st.st_mtim};
}

void ExpectUnchanged(const fs::path& p, const Sentinel& before) {
  const Sentinel now = Look(p);
  EXPECT_EQ(now.bytes, before.bytes) << p;
  EXPECT_EQ(now.mtime.tv_sec, before.mtime.tv_sec) << p;
  EXPECT_EQ(now.mtime.tv_nsec, before.mtime.tv_nsec) << p;
}

bool IsLink(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }

int RunCheck(const fs::path& root, const SeedPtr& seed, bool full, SanityReport* report) {
  CRawFileSystem store;
  store.Init(root.string(), seed);
  CBufferSnapshot window;
  window.Set(0, seed->GetBlockCount(), nullptr);
  std::atomic<uint64_t> progress{0};
  const int rc = full ? store.FullSanityCheck(&window, &progress, nullptr, true)
                      : store.FastSanityCheck(&window, &progress, nullptr, true);
  *report = store.LastReport();
  return rc;
}

TEST(HostileTree, LinksToOutsideAreNeverFollowedNorDeleted) {
  for (bool full : {false, true}) {
    TempDir outside, game;
    MakeGame(game.path());
    SeedPtr seed = SeedOf(game.path());
    // A link's listed size is the length of its target text: a target longer than the
    // seed's 100 bytes made the check "cut" the file it pointed to.
    const fs::path long_target = outside / (std::string(150, 's') + ".bin");
    WriteFile(long_target, Pattern(5000, 'x'));
    WriteFile(outside / "empty_target", "must stay");
    fs::create_directories(outside / "folder");
    fs::create_directories(outside / "saves");
    const Sentinel file_before = Look(long_target);
    const Sentinel empty_before = Look(outside / "empty_target");

    fs::remove(game / "readme.txt");
    fs::create_symlink(long_target, game / "readme.txt");           // file, at the leaf
    fs::remove(game / "bin/empty.dll");
    fs::create_symlink(outside / "empty_target", game / "bin/empty.dll");  // zero-length file
    fs::remove_all(game / "data/deep");
    fs::create_symlink(outside / "folder", game / "data/deep");      // folder, mid-path
    fs::remove(game / "saves");
    fs::create_symlink(outside / "saves", game / "saves");           // folder, at the leaf

    SanityReport report;
    ASSERT_EQ(RunCheck(game.path(), seed, full, &report), 0) << full;
    ExpectUnchanged(long_target, file_before);
    ExpectUnchanged(outside / "empty_target", empty_before);
    EXPECT_TRUE(fs::is_empty(outside / "folder")) << full;
    EXPECT_TRUE(fs::is_empty(outside / "saves")) << full;
    for (const char* link : {"readme.txt", "bin/empty.dll", "data/deep", "saves"}) {
      EXPECT_TRUE(IsLink(game / link)) << link << " full=" << full;
    }
    EXPECT_EQ(report.left_alone.size(), 4u) << full;
    // readme.txt and level.pak have no copy in the game: their blocks are missing.
    EXPECT_EQ(report.blocks_missing, 1u + seed->GetBtFileByName("\\data\\deep\\er\\level.pak")->m_nBlkCount);

    // Block writes refuse the same paths instead of going through them.
    CRawFileSystem store;
    store.Init(game.str(), seed);
    const CBtFileInfo* readme = seed->GetBtFileByName("\\readme.txt");
    const CBtFileInfo* pak = seed->GetBtFileByName("\\data\\deep\\er\\level.pak");
    const std::string block(kB, 'w');
    EXPECT_EQ(store.WriteFullBlk(readme->m_nBeginBlk, reinterpret_cast<const uint8_t*>(block.data()), 100, nullptr,
                                 nullptr), -1);
    EXPECT_EQ(store.WriteFullBlk(pak->m_nBeginBlk, reinterpret_cast<const uint8_t*>(block.data()), kB, nullptr,
                                 nullptr), -1);
    std::vector<uint8_t> read;
    EXPECT_EQ(store.ReadFullBlk(readme->m_nBeginBlk, &read), -1);
    ExpectUnchanged(long_target, file_before);
    EXPECT_TRUE(fs::is_empty(outside / "folder"));
  }
}

TEST(HostileTree, FifosWhereFilesBelongDoNotHang) {
  TempDir game;
  MakeGame(game.path());
  SeedPtr seed = SeedOf(game.path());
  std::vector<uint8_t> seed_bytes;
  ASSERT_EQ(seed->GenSeed(&seed_bytes, false), 0);
  fs::remove(game / "bin/game.exe");
  ASSERT_EQ(mkfifo((game / "bin/game.exe").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((game / ".tovrek_seed_info").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((game / ".tovrek_bitmap_info").c_str(), 0644), 0);

  auto bounded = [&](const std::function<void()>& work) {
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "blocked on a FIFO";
      // Release the reader so the test can end.
      for (const char* f : {"bin/game.exe", ".tovrek_seed_info", ".tovrek_bitmap_info"}) {
        const int fd = open((game / f).c_str(), O_RDWR | O_NONBLOCK);
        if (fd >= 0) close(fd);
      }
    }
    done.wait();
  };
  bounded([&] {
    SeedPtr loaded;
    EXPECT_EQ(LoadSeedState(game.str(), &loaded), StateLoad::kMissing);
    CBufferSnapshot window;
    EXPECT_EQ(LoadBitmapState(game.str(), seed->GetBlockCount(), &window), StateLoad::kMissing);
    SeedPtr from_path = CSeedInfo::Create();
    EXPECT_EQ(from_path->ParseSeed((game / ".tovrek_seed_info").string()), -1);
  });
  for (bool full : {false, true}) {
    bounded([&] {
      SanityReport report;
      EXPECT_EQ(RunCheck(game.path(), seed, full, &report), 0);
      EXPECT_EQ(report.blocks_missing, seed->GetBtFileByName("\\bin\\game.exe")->m_nBlkCount);
    });
  }
  struct stat st {};
  ASSERT_EQ(lstat((game / "bin/game.exe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Makes `levels` nested folders of 100-byte names below root by descriptor, so the deepest
// path is longer than any path the system accepts.
void MakeDeepTree(const fs::path& root, int levels) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string name(100, 'd');
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int file = openat(fd, "bottom.bin", O_CREAT | O_WRONLY, 0644);
  close(file);
  close(fd);
}

TEST(HostileTree, SurplusLinksStayAndDeepSurplusTreesGo) {
  TempDir outside, game;
  MakeGame(game.path());
  SeedPtr seed = SeedOf(game.path());
  WriteFile(outside / "shared/save.dat", "save");
  fs::create_symlink(outside / "shared", game / "shared_saves");
  ASSERT_EQ(mkfifo((game / "pipe").c_str(), 0644), 0);
  {
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (game / "bin/sock").string();
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::copy(path.begin(), path.end(), addr.sun_path);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(s);
  }
  fs::create_directories(game / "old");
  fs::create_symlink(outside / "shared", game / "old/link_inside");
  WriteFile(game / "old/junk.bin", "junk");
  fs::create_directories(game / "abyss");
  MakeDeepTree(game / "abyss", 45);

  SanityReport report;
  ASSERT_EQ(RunCheck(game.path(), seed, false, &report), 0);
  EXPECT_TRUE(IsLink(game / "shared_saves"));
  EXPECT_TRUE(fs::exists(game / "pipe"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(game / "bin/sock")));
  EXPECT_TRUE(IsLink(game / "old/link_inside"));
  EXPECT_FALSE(fs::exists(game / "old/junk.bin"));
  EXPECT_EQ(ReadFile(outside / "shared/save.dat"), "save");
  EXPECT_FALSE(fs::exists(game / "abyss"));
  EXPECT_EQ(report.dirs_deleted, 1u);  // abyss; old keeps its link
  std::vector<std::string> left = report.left_alone;
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"\\bin\\sock", "\\old\\link_inside", "\\pipe", "\\shared_saves"}));
  EXPECT_EQ(report.blocks_good, seed->GetBlockCount());
}

}  // namespace
}  // namespace tovrek::test
