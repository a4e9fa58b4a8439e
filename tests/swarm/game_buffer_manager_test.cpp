// The buffer manager's state: first seed, restore (trusted bitmap or a check of the files),
// a newer version of the game, verified block writes, a full disk and the figures.
#include "swarm/game_buffer_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "buffer/ring_buffer.h"
#include "content/block_store.h"
#include "content/buffer_snapshot.h"
#include "content/memory_block_store.h"
#include "content/seed_format.h"
#include "content/state_files.h"
#include "runtime/tee_msg.h"
#include "runtime/tee_sha1.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "swarm/buffer_owner.h"

namespace tovrek::test {
namespace {

namespace fs = std::filesystem;
// Block size every game is seeded with unless a test passes another. Pattern also mixes it in so
// that neighbouring blocks of one file never repeat.
constexpr uint32_t kBlock = 1024;
// MakeGame stamps this id into every seed and FakeOwner reports it by default; a seed whose id
// differs from the owner's is refused (see SeedOfAnotherGameOrVersionWritesNothing).
constexpr uint32_t kGameId = 41;

// Stands in for the task that owns the manager. Getters return public fields a test sets before
// building the manager, setters record what the manager pushes back, and the callbacks only count
// calls so tests can assert how often each happened.
class FakeOwner : public IBufferOwner {
 public:
  explicit FakeOwner(std::string dir) : dir_(std::move(dir)) {}
  const std::string& GetSaveDir() const override { return dir_; }
  uint32_t GetGameId() const override { return gameId; }
  void GetGameHash(uint8_t out[20]) const override { std::memcpy(out, hash, 20); }
  void SetGameHash(const uint8_t h[20]) override { std::memcpy(hash, h, 20); }
  void SetBlkCount(uint32_t count) override { blkCount = count; }
  int32_t GetCheckMode() const override { return checkMode; }
  uint32_t GetStatus() const override { return status; }
  void SetStatus(uint32_t s) override { status = s; }
  // Only counts the request; the tests hand the seed to ProcessGameSeed themselves.
  int DownLoadGameSeed() override {
    ++seedRequests;
    return 0;
  }
  bool IsDeploy() const override { return deploy; }
  int ReportSyncSpeed() override {
    ++speedReports;
    return 0;
  }
  int SendDeployFinish(uint32_t id) override {
    finishedGame = id;
    return 0;
  }
  void HandOverPartners() override { ++handOvers; }

  uint32_t gameId = kGameId;
  // Game hash the task expects. Tests copy the seed's trailing 20 bytes here; the manager
  // overwrites it through SetGameHash when it adopts a newer version.
  uint8_t hash[20] = {};
  uint32_t blkCount = 0;
  // With 0 a restart trusts the bitmap file for an incomplete game; 1 and 3 make the restore read
  // the game files.
  int32_t checkMode = 0;
  uint32_t status = kStatusInitialize;
  int seedRequests = 0;
  bool deploy = false;
  int speedReports = 0;
  uint32_t finishedGame = 0;
  // Incremented by HandOverPartners, which the finish path calls once per completed game.
  int handOvers = 0;

 private:
  std::string dir_;
};

// Byte i is seed + 7*i + i/kBlock, truncated to char. Since 7*1024 = 7168 = 28*256, the 7*i term
// alone would repeat every 1024 bytes and give every block the same hash; the i/kBlock term adds 1
// per block, so block k differs from block k+1 at each offset.
std::string Pattern(size_t len, char seed) {
  std::string s(len, '\0');
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>(seed + i * 7 + i / kBlock);
  return s;
}

// Builds a game tree in `dir` and returns its seed bytes (game id kGameId).
std::vector<uint8_t> MakeGame(const fs::path& dir, const std::map<std::string, std::string>& files,
                              uint32_t block_size = kBlock) {
  // Files are written first because GenSeed hashes the tree as it is on disk. The id is set before
  // serializing so it is in the returned bytes, and HashOf later reads the owner's expected hash
  // from those final bytes.
  fs::create_directories(dir);
  for (const auto& [name, bytes] : files) WriteFile(dir / name, bytes);
  SeedPtr seed = CSeedInfo::Create();
  EXPECT_EQ(seed->GenSeed(dir.string(), block_size, "game.exe", "", "Game"), 0);
  seed->SetGameId(kGameId);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(seed->GenSeed(&bytes, true), 0);
  return bytes;
}

// Gives a test its own parsed copy of the seed, independent of the manager, to look up block
// lengths, hashes and file positions.
SeedPtr Parse(const std::vector<uint8_t>& bytes) {
  SeedPtr seed = CSeedInfo::Create();
  EXPECT_EQ(seed->ParseSeed(bytes.data(), bytes.size()), 0);
  return seed;
}

// Takes the last 20 bytes of the serialized seed as the game hash the owner expects; this relies
// on the seed format ending with it.
const uint8_t* HashOf(const std::vector<uint8_t>& seed_bytes) { return seed_bytes.data() + seed_bytes.size() - 20; }

// Block `blk` of the game as the source tree holds it.
std::vector<uint8_t> SourceBlock(const fs::path& src, const CSeedInfo& seed, uint32_t blk) {
  // Seed names use backslashes and begin with one (as in the "\\a.bin" lookups), so they are
  // turned into slashes and the first character is dropped to get a path relative to src. The
  // offset is the block's index within its file times the block size: index 2 with 1024-byte
  // blocks starts at 2048.
  std::string name;
  uint32_t len = 0, index = 0;
  EXPECT_EQ(seed.GetBlkInfo(blk, &name, &len, &index), 0);
  std::replace(name.begin(), name.end(), '\\', '/');
  const std::string all = ReadFile(src / name.substr(1));
  const size_t off = size_t{index} * seed.GetBlockSize();
  return std::vector<uint8_t>(all.begin() + off, all.begin() + off + len);
}

// Loads the bitmap state file for exactly count blocks. Anything but kOk yields null, so an
// ASSERT_NE on the result checks that the file exists, is intact and has that size.
std::unique_ptr<CBufferSnapshot> SavedBitmap(const std::string& dir, uint32_t count) {
  auto w = std::make_unique<CBufferSnapshot>();
  if (LoadBitmapState(dir, count, w.get()) != StateLoad::kOk) return nullptr;
  return w;
}

// The return of GetFullCount is ignored; if it fails, the count stays 0.
uint32_t FullCount(const CBufferSnapshot& w) {
  uint32_t n = 0;
  w.GetFullCount(&n);
  return n;
}

// Each test gets a fresh temp directory: src is where the game is built and dst is the manager's
// save directory. The default game has a 3000-byte file spanning several blocks with a short last
// one, a file in a subdirectory, and an empty file that must still be laid out.
class GameBufferManagerTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path src = tmp / "src";
  fs::path dst = tmp / "dst";
  std::map<std::string, std::string> files{
      {"a.bin", Pattern(3000, 'a')}, {"sub/b.bin", Pattern(1500, 'b')}, {"empty.txt", ""}};
};

TEST_F(GameBufferManagerTest, FirstSeedStoresReceivedBytesAndLaysOutTheGame) {
  const std::vector<uint8_t> bytes = MakeGame(src, files);
  FakeOwner owner(dst.string());
  std::memcpy(owner.hash, HashOf(bytes), 20);
  GameBufferManager mgr(&owner);

  WriteFile(dst / kSeedStateFile, "");  // an empty seed file counts as none
  // With no usable seed, restore succeeds but leaves the task waiting, and each Maintain pass
  // requests a seed.
  ASSERT_EQ(mgr.RestoreState(), 0);
  EXPECT_EQ(owner.status, IBufferOwner::kStatusWait);
  EXPECT_EQ(mgr.Maintain(), 0);
  EXPECT_EQ(owner.seedRequests, 1) << "without a seed every pass asks a name server";

  // The seed arrives as the body of an HTTP response.
  RingBuffer body;
  // Overload taking a RingBuffer and a byte count, as a response body would arrive.
  ASSERT_EQ(body.Add(bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
  ASSERT_EQ(mgr.ProcessGameSeed(body, body.Length()), 0);
  EXPECT_TRUE(mgr.IsInited());
  EXPECT_EQ(owner.status, IBufferOwner::kStatusDownloading);
  const std::string stored = ReadFile(dst / kSeedStateFile);
  EXPECT_EQ(stored, std::string(bytes.begin(), bytes.end()));
  EXPECT_TRUE(fs::is_directory(dst / "sub"));
  ASSERT_TRUE(fs::exists(dst / "empty.txt"));
  EXPECT_EQ(fs::file_size(dst / "empty.txt"), 0u);
  EXPECT_EQ(fs::file_size(dst / "a.bin"), 3000u) << "files are laid out at their final length";
  EXPECT_EQ(fs::file_size(dst / "sub/b.bin"), 1500u);
  // blkCount is only known through SetBlkCount, which the manager calls when it takes the seed.
  const uint32_t n = owner.blkCount;
  ASSERT_GT(n, 2u);
  // Taking the seed already writes a bitmap file for all n blocks, with none of them set.
  auto saved = SavedBitmap(dst.string(), n);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(FullCount(*saved), 0u);
  EXPECT_EQ(mgr.GetFinishedSize(), 0u);
}

TEST_F(GameBufferManagerTest, SeedOfAnotherGameOrVersionWritesNothing) {
  const std::vector<uint8_t> bytes = MakeGame(src, files);
  struct Case {
    const char* what;
    uint32_t task_game;
    bool wrong_hash;
  } cases[] = {{"other game id", kGameId + 1, false}, {"other game hash", kGameId, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeOwner owner(dst.string());
    owner.gameId = c.task_game;
    std::memcpy(owner.hash, HashOf(bytes), 20);
    if (c.wrong_hash) owner.hash[3] ^= 1;
    GameBufferManager mgr(&owner);
    EXPECT_EQ(mgr.ProcessGameSeed(bytes.data(), bytes.size()), -1);
    EXPECT_FALSE(mgr.IsInited());
    EXPECT_FALSE(fs::exists(dst / kSeedStateFile));
    EXPECT_FALSE(fs::exists(dst / "a.bin"));
  }
}

TEST_F(GameBufferManagerTest, VerifiedBlocksAreWrittenAndTheGameFinishes) {
  // The clock is advanced exactly one second before Maintain, so the average speed it computes
  // equals the bytes counted in that second.
  ManualClock clock(5000);
  const std::vector<uint8_t> bytes = MakeGame(src, files);
  const SeedPtr seed = Parse(bytes);
  FakeOwner owner(dst.string());
  // A deploy task makes the manager report sync speed after writes and send the deploy-finish
  // message with the game id.
  owner.deploy = true;
  std::memcpy(owner.hash, HashOf(bytes), 20);
  GameBufferManager mgr(&owner);
  ASSERT_EQ(mgr.ProcessGameSeed(bytes.data(), bytes.size()), 0);
  const uint32_t n = seed->GetBlockCount();

  // A block whose bytes do not hash to the seed's is refused and counted as failed.
  std::vector<uint8_t> bad = SourceBlock(src, *seed, 0);
  // One flipped byte is enough for the block's hash to differ from the seed's.
  bad[5] ^= 0xFF;
  // CountReceived is called before each write, as a receiver would, so the refused block's bytes
  // are counted both as received and as failed.
  mgr.CountReceived(static_cast<uint32_t>(bad.size()), false);
  EXPECT_EQ(mgr.WriteVerifiedBlock(0, bad.data(), static_cast<uint32_t>(bad.size())), -1);
  EXPECT_FALSE(mgr.HasBlock(0));
  EXPECT_EQ(mgr.Statistics().GetFailed(), bad.size());

  uint64_t written = 0;
  // Writes every block but the last, so the first Maintain sees an incomplete game.
  for (uint32_t b = 0; b + 1 < n; ++b) {
    const std::vector<uint8_t> blk = SourceBlock(src, *seed, b);
    mgr.CountReceived(static_cast<uint32_t>(blk.size()), false);
    ASSERT_EQ(mgr.WriteVerifiedBlock(b, blk.data(), static_cast<uint32_t>(blk.size())), 0) << b;
    written += blk.size();
  }
  clock.Advance(1000);
  EXPECT_EQ(mgr.Maintain(), 0);
  // Both the refused block and the written ones were counted in the same one-second window, so the
  // average includes the refused bytes.
  EXPECT_EQ(mgr.Statistics().GetAvgDownloadSpeed(), written + bad.size()) << "one second's bytes";
  EXPECT_EQ(mgr.Statistics().GetDownloaded(), written) << "the refused block is not kept";
  // PublishedFigures returns the snapshot the last Maintain pass took, not live values.
  GameBufferManager::Figures fig = mgr.PublishedFigures();
  EXPECT_EQ(fig.avgDownSpeed, written + bad.size()) << "host threads see the pass's figures";
  EXPECT_EQ(fig.total, mgr.GetTotalSize());
  EXPECT_EQ(fig.finished, mgr.GetFinishedSize());
  EXPECT_FALSE(fig.complete);
  auto saved = SavedBitmap(dst.string(), n);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(FullCount(*saved), n - 1) << "maintenance saves the written blocks";
  EXPECT_FALSE(mgr.IsFinished());
  EXPECT_LT(mgr.GetFinishedSize(), mgr.GetTotalSize());

  const std::vector<uint8_t> last = SourceBlock(src, *seed, n - 1);
  mgr.CountReceived(static_cast<uint32_t>(last.size()), false);
  ASSERT_EQ(mgr.WriteVerifiedBlock(n - 1, last.data(), static_cast<uint32_t>(last.size())), 0);
  EXPECT_TRUE(mgr.IsFinished());
  EXPECT_EQ(mgr.GetFinishedSize(), mgr.GetTotalSize());
  EXPECT_EQ(owner.handOvers, 0);
  // The first Maintain after the last block returns the task exit code and marks the owner
  // downloaded.
  EXPECT_EQ(mgr.Maintain(), TEE_TASK_EXIT_CODE);
  EXPECT_EQ(owner.status, IBufferOwner::kStatusDownloaded);
  fig = mgr.PublishedFigures();
  EXPECT_TRUE(fig.complete);
  EXPECT_EQ(fig.finished, fig.total);
  // A deploy hears of every written block and of the end; partners go on as shares.
  EXPECT_EQ(owner.speedReports, static_cast<int>(n) + 1);
  EXPECT_EQ(owner.finishedGame, kGameId);
  EXPECT_EQ(owner.handOvers, 1);
  EXPECT_EQ(ReadFile(dst / "a.bin"), files["a.bin"]);
  EXPECT_EQ(ReadFile(dst / "sub/b.bin"), files["sub/b.bin"]);
  saved = SavedBitmap(dst.string(), n);
  ASSERT_NE(saved, nullptr);
  EXPECT_TRUE(saved->IsFull());
}

// A restart with check mode 0 trusts the bitmap file: block 0 stays present although its
// bytes on disk were spoiled, which any check of the files would notice.
TEST_F(GameBufferManagerTest, RestartTrustsTheBitmapFileOnlyInCheckModeZero) {
  const std::vector<uint8_t> bytes = MakeGame(src, files);
  const SeedPtr seed = Parse(bytes);
  const uint32_t len0 = seed->GetBlockLen(0);
  struct Case {
    int32_t check_mode;
    bool block0_present;
  } cases[] = {{0, true}, {1, false}, {3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.check_mode);
    // Clears dst so each case starts from a fresh save directory, with nothing left over from the
    // previous mode.
    fs::remove_all(dst);
    {
      FakeOwner owner(dst.string());
      std::memcpy(owner.hash, HashOf(bytes), 20);
      GameBufferManager mgr(&owner);
      ASSERT_EQ(mgr.ProcessGameSeed(bytes.data(), bytes.size()), 0);
      const std::vector<uint8_t> blk = SourceBlock(src, *seed, 0);
      ASSERT_EQ(mgr.WriteVerifiedBlock(0, blk.data(), len0), 0);
      ASSERT_EQ(mgr.SaveState(), 0);
    }
    {
      std::string spoiled = ReadFile(dst / "a.bin");
      // The test relies on byte 10 of a.bin lying inside the game's block 0, the one block written
      // above.
      spoiled[10] ^= 0x55;
      WriteFile(dst / "a.bin", spoiled);
    }
    FakeOwner owner(dst.string());
    owner.checkMode = c.check_mode;
    std::memcpy(owner.hash, HashOf(bytes), 20);
    GameBufferManager mgr(&owner);
    ASSERT_EQ(mgr.RestoreState(), 0);
    EXPECT_TRUE(mgr.IsInited());
    EXPECT_EQ(owner.status, IBufferOwner::kStatusDownloading);
    EXPECT_EQ(owner.blkCount, seed->GetBlockCount());
    EXPECT_EQ(mgr.HasBlock(0), c.block0_present);
    // Restored blocks count as downloaded bytes, so the figure is block 0's length or zero
    // depending on the mode.
    EXPECT_EQ(mgr.Statistics().GetDownloaded(), c.block0_present ? len0 : 0u);
    if (c.check_mode == 0) {
      EXPECT_EQ(mgr.Statistics().GetReceivedOrRestored(), len0);
      EXPECT_EQ(mgr.CheckProgress(), 0u) << "no game file was read";
    } else {
      EXPECT_GT(mgr.CheckProgress(), 0u);
    }
  }
}

// A bitmap file that says the game is complete is not trusted even in check mode 0: the
// game is announced as finished only after its files were looked at.
TEST_F(GameBufferManagerTest, CompleteBitmapFileStillChecksTheFiles) {
  const std::vector<uint8_t> bytes = MakeGame(src, files);
  const SeedPtr seed = Parse(bytes);
  const uint32_t n = seed->GetBlockCount();
  // dst becomes a complete copy of the game with one byte of a.bin changed, plus a seed file and a
  // bitmap file marking every block present.
  fs::copy(src, dst, fs::copy_options::recursive);
  std::string spoiled = files["a.bin"];
  spoiled[1] ^= 0x55;
  WriteFile(dst / "a.bin", spoiled);
  WriteFile(dst / kSeedStateFile, std::string(bytes.begin(), bytes.end()));
  CBufferSnapshot all;
  // Sizes the window to n blocks starting at block 0 with all bits clear; every bit is then set
  // one by one.
  ASSERT_EQ(all.Set(0, n, nullptr), 0);
  for (uint32_t b = 0; b < n; ++b) all.SetBit(b);
  ASSERT_EQ(SaveBitmapState(dst.string(), all), 0);

  FakeOwner owner(dst.string());
  std::memcpy(owner.hash, HashOf(bytes), 20);
  GameBufferManager mgr(&owner);
  ASSERT_EQ(mgr.RestoreState(), 0);
  // Although the check mode is the default 0, a full bitmap file triggers the file check.
  EXPECT_GT(mgr.CheckProgress(), 0u);
  EXPECT_FALSE(mgr.HasBlock(0));
  EXPECT_FALSE(mgr.IsFinished());
  // After the check, the bitmap file is rewritten with only the spoiled block dropped.
  EXPECT_EQ(FullCount(*SavedBitmap(dst.string(), n)), n - 1);
}

TEST_F(GameBufferManagerTest, DamagedBitmapFileFallsBackToCheckingTheFiles) {
  const std::vector<uint8_t> bytes = MakeGame(src, files);
  const SeedPtr seed = Parse(bytes);
  const uint32_t n = seed->GetBlockCount();
  CBufferSnapshot all;
  ASSERT_EQ(all.Set(0, n, nullptr), 0);
  for (uint32_t b = 0; b < n; ++b) all.SetBit(b);
  std::vector<uint8_t> good;
  // good is a valid serialization of a full window; every case below is derived from it or is
  // otherwise unusable for n blocks.
  all.Serialize(&good);
  // Byte 11 is the low byte of the stored byte count.
  auto with_count = [&](uint8_t v) {
    std::vector<uint8_t> b = good;
    b[11] = v;
    return b;
  };
  // A well-formed file for n - 1 blocks, which must still be rejected because the seed has n
  // blocks.
  CBufferSnapshot shorter;
  ASSERT_EQ(shorter.Set(0, n - 1, nullptr), 0);
  std::vector<uint8_t> other_window;
  shorter.Serialize(&other_window);
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
  } cases[] = {{"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1)},
               {"byte count too large", with_count(static_cast<uint8_t>(good[11] + 1))},
               {"byte count too small", with_count(static_cast<uint8_t>(good[11] - 1))},
               {"window of another size", other_window},
               {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 12)},
               {"empty", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dst);
    fs::create_directories(dst);
    WriteFile(dst / kSeedStateFile, std::string(bytes.begin(), bytes.end()));
    WriteFile(dst / kBitmapStateFile, std::string(c.file.begin(), c.file.end()));
    // Only a.bin is provided, so a file check can confirm a.bin's blocks alone; the result shows
    // that none of the bad bitmap files was trusted.
    WriteFile(dst / "a.bin", files["a.bin"]);  // sub/b.bin is missing
    FakeOwner owner(dst.string());
    std::memcpy(owner.hash, HashOf(bytes), 20);
    GameBufferManager mgr(&owner);
    ASSERT_EQ(mgr.RestoreState(), 0);
    EXPECT_TRUE(mgr.IsInited());
    const CBtFileInfo* a = seed->GetBtFileByName("\\a.bin");
    const CBtFileInfo* b = seed->GetBtFileByName("\\sub\\b.bin");
    ASSERT_TRUE(a && b);
    for (uint32_t i = 0; i < a->m_nBlkCount; ++i) EXPECT_TRUE(mgr.HasBlock(a->m_nBeginBlk + i));
    for (uint32_t i = 0; i < b->m_nBlkCount; ++i) EXPECT_FALSE(mgr.HasBlock(b->m_nBeginBlk + i));
    auto saved = SavedBitmap(dst.string(), n);
    ASSERT_NE(saved, nullptr) << "the rebuilt window is saved at once";
    // The rebuilt window counts exactly a.bin's blocks, which shows that nothing came from the
    // damaged file.
    EXPECT_EQ(FullCount(*saved), a->m_nBlkCount);
  }
}

// v1 -> v2: a.bin has its block 2 changed, b.bin grows by a block, c.bin is unchanged but
// its first block had not arrived yet, gone.bin is dropped, new.bin is added, Case.bin is
// now spelt case.bin (another file here: its block is fetched again).
TEST_F(GameBufferManagerTest, NewVersionKeepsEveryBlockWhoseHashIsUnchanged) {
  const fs::path v1 = tmp / "v1";
  const fs::path v2 = tmp / "v2";
  std::map<std::string, std::string> f1{{"a.bin", Pattern(5 * kBlock, 'a')},
                                        {"b.bin", Pattern(3 * kBlock, 'b')},
                                        {"c.bin", Pattern(3 * kBlock, 'c')},
                                        {"gone.bin", Pattern(2 * kBlock, 'g')},
                                        {"link.bin", Pattern(kBlock, 'l')},
                                        {"Case.bin", Pattern(kBlock, 'k')}};
  std::map<std::string, std::string> f2 = f1;
  f2.erase("Case.bin");
  f2["case.bin"] = f1["Case.bin"];
  // The changed byte is at offset 2*kBlock + 9, so only a.bin's block 2 gets a new hash.
  f2["a.bin"][2 * kBlock + 9] ^= 0x7F;
  // b.bin's first three blocks keep their bytes and hashes; only a fourth block is added.
  f2["b.bin"] += Pattern(kBlock, 'B');
  f2.erase("gone.bin");
  f2.erase("link.bin");
  f2["new.bin"] = Pattern(2 * kBlock, 'n');
  const std::vector<uint8_t> s1 = MakeGame(v1, f1);
  const std::vector<uint8_t> s2 = MakeGame(v2, f2);
  const SeedPtr seed1 = Parse(s1);

  // The game directory holds v1 complete except c.bin's first block; link.bin has been
  // swapped for a link to a file outside the game.
  fs::copy(v1, dst, fs::copy_options::recursive);
  WriteFile(tmp / "outside.txt", "keep me");
  fs::remove(dst / "link.bin");
  // Replaces link.bin with a symlink pointing outside the game, to check that dropping the file
  // from the game does not touch its target.
  fs::create_symlink(tmp / "outside.txt", dst / "link.bin");
  WriteFile(dst / kSeedStateFile, std::string(s1.begin(), s1.end()));
  CBufferSnapshot w;
  ASSERT_EQ(w.Set(0, seed1->GetBlockCount(), nullptr), 0);
  for (uint32_t b = 0; b < seed1->GetBlockCount(); ++b) w.SetBit(b);
  // c.bin's first block is marked absent even though its bytes are on disk, so it cannot be
  // carried over as a kept block.
  w.ClearBit(seed1->GetBtFileByName("\\c.bin")->m_nBeginBlk);
  ASSERT_EQ(SaveBitmapState(dst.string(), w), 0);

  // The task was created for v2: restore finds v1 and waits for the newer seed.
  FakeOwner owner(dst.string());
  // The owner expects v2's hash, so the v1 seed found on disk is not adopted; the task waits for a
  // seed instead.
  std::memcpy(owner.hash, HashOf(s2), 20);
  GameBufferManager mgr(&owner);
  ASSERT_EQ(mgr.RestoreState(), 0);
  EXPECT_FALSE(mgr.IsInited());
  EXPECT_EQ(mgr.Maintain(), 0);
  EXPECT_EQ(owner.seedRequests, 1);

  ASSERT_EQ(mgr.ProcessGameSeed(s2.data(), s2.size()), 0);
  EXPECT_TRUE(mgr.IsInited());
  const SeedPtr seed2 = Parse(s2);
  EXPECT_EQ(owner.blkCount, seed2->GetBlockCount());
  EXPECT_EQ(std::memcmp(owner.hash, HashOf(s2), 20), 0);
  // Kept: a 4 of 5, b 3 of 3 old ones, c 2 (its first block was never there).
  const uint32_t kept = 4 + 3 + 2;
  // Bitmap() is the in-memory window; the saved file is checked separately below.
  EXPECT_EQ(FullCount(*mgr.Bitmap()), kept);
  const CBtFileInfo* a = seed2->GetBtFileByName("\\a.bin");
  EXPECT_FALSE(mgr.HasBlock(a->m_nBeginBlk + 2));
  EXPECT_TRUE(mgr.HasBlock(a->m_nBeginBlk + 3));
  const CBtFileInfo* c = seed2->GetBtFileByName("\\c.bin");
  EXPECT_FALSE(mgr.HasBlock(c->m_nBeginBlk));
  EXPECT_TRUE(mgr.HasBlock(c->m_nBeginBlk + 1));
  EXPECT_TRUE(mgr.HasBlock(c->m_nBeginBlk + 2));
  EXPECT_FALSE(mgr.HasBlock(seed2->GetBtFileByName("\\case.bin")->m_nBeginBlk));

  EXPECT_FALSE(fs::exists(dst / "gone.bin"));
  EXPECT_TRUE(fs::is_symlink(dst / "link.bin")) << "a link is never deleted through";
  EXPECT_EQ(ReadFile(tmp / "outside.txt"), "keep me");
  EXPECT_EQ(ReadFile(dst / kSeedStateFile), std::string(s2.begin(), s2.end()));
  // The grown file is laid out at its new four-block length.
  EXPECT_EQ(fs::file_size(dst / "b.bin"), 4u * kBlock);
  EXPECT_EQ(fs::file_size(dst / "new.bin"), 2u * kBlock);
  auto saved = SavedBitmap(dst.string(), seed2->GetBlockCount());
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(FullCount(*saved), kept);
  uint64_t kept_bytes = 0;
  for (uint32_t b = 0; b < seed2->GetBlockCount(); ++b) {
    if (mgr.HasBlock(b)) kept_bytes += seed2->GetBlockLen(b);
  }
  // Downloaded equals the summed lengths of the kept blocks, which ties the figure to what was
  // carried over.
  EXPECT_EQ(mgr.Statistics().GetDownloaded(), kept_bytes);

  // The same seed once more changes nothing.
  EXPECT_EQ(mgr.ProcessGameSeed(s2.data(), s2.size()), 0);
  EXPECT_EQ(FullCount(*mgr.Bitmap()), kept);
}

// No block of the older version lines up with a newer one of another block size: the
// files are checked against the newer seed instead of the task asking for it for ever.
TEST_F(GameBufferManagerTest, NewVersionWithAnotherBlockSizeChecksTheFiles) {
  const fs::path v1 = tmp / "v1";
  const fs::path v2 = tmp / "v2";
  std::map<std::string, std::string> f1{{"a.bin", Pattern(4 * kBlock, 'a')},
                                        {"b.bin", Pattern(4 * kBlock, 'b')},
                                        {"gone.bin", Pattern(kBlock, 'g')}};
  std::map<std::string, std::string> f2 = f1;
  f2["b.bin"][10] ^= 0x7F;
  f2.erase("gone.bin");
  const std::vector<uint8_t> s1 = MakeGame(v1, f1);
  // v2 uses 2*kBlock blocks, so no v1 block has the same extent as a v2 block.
  const std::vector<uint8_t> s2 = MakeGame(v2, f2, 2 * kBlock);
  fs::copy(v1, dst, fs::copy_options::recursive);
  WriteFile(dst / kSeedStateFile, std::string(s1.begin(), s1.end()));

  FakeOwner owner(dst.string());
  // Check mode 1 has the files read at restore, and the complete v1 copy then counts as finished
  // under the v1 seed.
  owner.checkMode = 1;
  std::memcpy(owner.hash, HashOf(s2), 20);
  GameBufferManager mgr(&owner);
  ASSERT_EQ(mgr.RestoreState(), 0);
  ASSERT_TRUE(mgr.IsFinished()) << "the older version is complete on disk";
  ASSERT_FALSE(mgr.IsInited()) << "waiting for the newer seed";
  ASSERT_EQ(mgr.ProcessGameSeed(s2.data(), s2.size()), 0);
  EXPECT_TRUE(mgr.IsInited());
  const SeedPtr seed2 = Parse(s2);
  EXPECT_EQ(owner.blkCount, seed2->GetBlockCount());
  EXPECT_EQ(std::memcmp(owner.hash, HashOf(s2), 20), 0);
  const CBtFileInfo* a = seed2->GetBtFileByName("\\a.bin");
  const CBtFileInfo* b = seed2->GetBtFileByName("\\b.bin");
  ASSERT_TRUE(a && b);
  // a.bin is unchanged, so both of its 2 KiB blocks pass the check against v2's hashes. b.bin's
  // change at byte 10 fails only its first block.
  EXPECT_TRUE(mgr.HasBlock(a->m_nBeginBlk) && mgr.HasBlock(a->m_nBeginBlk + 1));
  EXPECT_FALSE(mgr.HasBlock(b->m_nBeginBlk));
  EXPECT_TRUE(mgr.HasBlock(b->m_nBeginBlk + 1));
  EXPECT_FALSE(fs::exists(dst / "gone.bin"));
  EXPECT_EQ(ReadFile(dst / kSeedStateFile), std::string(s2.begin(), s2.end()));
}

// A store whose writes fail with a chosen errno.
class FailingStore : public CMemoryBlockStore {
 public:
  FailingStore(const SeedPtr& seed, int err) : CMemoryBlockStore(seed), err_(err) {}
  int WriteBlock(uint32_t, const uint8_t*, uint32_t) override {
    errno = err_;
    return -1;
  }

 private:
  int err_;
};

TEST_F(GameBufferManagerTest, WriteOnFullDiskStopsTheTaskOnce) {
  const std::vector<uint8_t> bytes = MakeGame(src, files);
  const SeedPtr seed = Parse(bytes);
  struct Case {
    int err;
    bool stops;
  } cases[] = {{ENOSPC, true}, {EDQUOT, true}, {EIO, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    fs::remove_all(dst);
    FakeOwner owner(dst.string());
    std::memcpy(owner.hash, HashOf(bytes), 20);
    GameBufferManager mgr(&owner);
    ASSERT_EQ(mgr.ProcessGameSeed(bytes.data(), bytes.size()), 0);
    FailingStore store(seed, c.err);
    // Blocks now go to the failing store instead of the game files.
    mgr.SetBlockStore(&store);
    const std::vector<uint8_t> blk = SourceBlock(src, *seed, 0);
    EXPECT_EQ(mgr.WriteVerifiedBlock(0, blk.data(), static_cast<uint32_t>(blk.size())), -1);
    EXPECT_FALSE(mgr.HasBlock(0)) << "a block that was not written is never marked";
    EXPECT_EQ(mgr.Statistics().GetFailed(), blk.size());
    EXPECT_EQ(mgr.IsDiskFull(), c.stops);
    // The stop is returned by the next Maintain only, and that pass clears the disk-full flag.
    EXPECT_EQ(mgr.Maintain(), c.stops ? TEE_TASK_EXIT_CODE : 0);
    EXPECT_FALSE(mgr.IsDiskFull()) << "the stop is reported once";
    EXPECT_EQ(mgr.Maintain(), 0);
    // store is destroyed before mgr at the end of each iteration, so the manager is detached from
    // it first.
    mgr.SetBlockStore(nullptr);
  }
}

// Blocks go to the in-memory store; the bitmap file on disk follows them.
TEST_F(GameBufferManagerTest, BlocksThroughAnotherStoreAreReadBackOnlyWhenPresent) {
  const std::vector<uint8_t> bytes = MakeGame(src, files);
  const SeedPtr seed = Parse(bytes);
  FakeOwner owner(dst.string());
  std::memcpy(owner.hash, HashOf(bytes), 20);
  GameBufferManager mgr(&owner);
  ASSERT_EQ(mgr.ProcessGameSeed(bytes.data(), bytes.size()), 0);
  CMemoryBlockStore store(seed);
  mgr.SetBlockStore(&store);
  const std::vector<uint8_t> blk = SourceBlock(src, *seed, 1);
  RingBuffer out;
  // Block 1 is not marked yet, so reading it fails even though the store exists.
  EXPECT_EQ(mgr.ReadBlock(1, &out), -1);
  ASSERT_EQ(mgr.WriteVerifiedBlock(1, blk.data(), static_cast<uint32_t>(blk.size())), 0);
  EXPECT_EQ(store.WriteCount(), 1u);
  ASSERT_EQ(mgr.ReadBlock(1, &out), 0);
  EXPECT_EQ(std::vector<uint8_t>(out.Data(), out.Data() + out.Length()), blk);
  // SaveState flushes the store before writing the bitmap file, so a saved bit never refers to
  // unflushed bytes.
  EXPECT_EQ(mgr.SaveState(), 0);
  EXPECT_GE(store.FlushCount(), 1u) << "blocks are flushed before their bits are saved";
  auto saved = SavedBitmap(dst.string(), seed->GetBlockCount());
  ASSERT_NE(saved, nullptr);
  EXPECT_TRUE(saved->TestBit(1));
  // Detached before store, which is declared after mgr and so is destroyed first.
  mgr.SetBlockStore(nullptr);
}

TEST_F(GameBufferManagerTest, SharedGameSeedIsLoadedOnUseAndDroppedWhenIdle) {
  ManualClock clock(10000);
  // The game is built directly in dst and the seed file is written beside it. No restore or
  // ProcessGameSeed is called: GetSeed loads the seed from the file on first use.
  const std::vector<uint8_t> bytes = MakeGame(dst, files);
  WriteFile(dst / kSeedStateFile, std::string(bytes.begin(), bytes.end()));
  FakeOwner owner(dst.string());
  std::memcpy(owner.hash, HashOf(bytes), 20);
  owner.checkMode = 1;
  GameBufferManager mgr(&owner);
  SeedPtr seed = mgr.GetSeed();
  ASSERT_TRUE(seed);
  EXPECT_TRUE(mgr.IsFinished()) << "the shared game's files are all good";
  // Exactly kSeedIdleMs of idleness is not enough; the seed is dropped only after more time than
  // that has passed.
  clock.Advance(GameBufferManager::kSeedIdleMs);
  EXPECT_EQ(mgr.DeleteSeed(), -1) << "not idle long enough";
  clock.Advance(1);
  EXPECT_EQ(mgr.DeleteSeed(), 0);
  // Seed() returns the current pointer without loading it, unlike GetSeed, which reloads from the
  // seed file.
  EXPECT_FALSE(mgr.Seed());
  EXPECT_TRUE(mgr.GetSeed()) << "loaded again from the seed file";
}

// A writer killed at any moment leaves state files that never claim a block whose bytes
// are not on disk, and a seed file that parses.
TEST_F(GameBufferManagerTest, KilledWriterLeavesConsistentStateFiles) {
  // A single file of 300 blocks, so block b starts at b * kBlock in big.bin, as the check below
  // assumes.
  std::map<std::string, std::string> big{{"big.bin", Pattern(300 * kBlock, 'z')}};
  const std::vector<uint8_t> bytes = MakeGame(src, big);
  const SeedPtr seed = Parse(bytes);
  const uint32_t n = seed->GetBlockCount();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(dst);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child writes every block and saves its state after each one, so the kill can land
    // anywhere in a write or save.
    if (pid == 0) {
      FakeOwner owner(dst.string());
      std::memcpy(owner.hash, HashOf(bytes), 20);
      GameBufferManager mgr(&owner);
      // _exit leaves without running atexit handlers or static destructors, so the child never
      // runs the parent's test teardown.
      if (mgr.ProcessGameSeed(bytes.data(), bytes.size()) != 0) _exit(1);
      for (uint32_t b = 0; b < n; ++b) {
        const std::vector<uint8_t> blk = SourceBlock(src, *seed, b);
        mgr.WriteVerifiedBlock(b, blk.data(), static_cast<uint32_t>(blk.size()));
        mgr.SaveState();
      }
      _exit(0);
    }
    // Let the child get some way into its writes, then kill it without warning.
    const uint32_t want = 3 + 10 * static_cast<uint32_t>(round);
    bool started = false;
    // Polls the saved bitmap every millisecond, up to 5000 times; a partly written or absent file
    // simply yields null here.
    for (int i = 0; i < 5000 && !started; ++i) {
      auto seen = SavedBitmap(dst.string(), n);
      started = seen && FullCount(*seen) >= want;
      if (!started) usleep(1000);
    }
    kill(pid, SIGKILL);
    int status = 0;
    // The child is reaped before the started check, so a failed assertion leaves no unreaped child
    // behind.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started);

    SeedPtr stored;
    // The seed file must still parse after the kill.
    ASSERT_EQ(LoadSeedState(dst.string(), &stored), StateLoad::kOk);
    auto saved = SavedBitmap(dst.string(), n);
    ASSERT_NE(saved, nullptr);
    EXPECT_GE(FullCount(*saved), want);
    const std::string on_disk = ReadFile(dst / "big.bin");
    for (uint32_t b = 0; b < n; ++b) {
      if (!saved->TestBit(b)) continue;
      const size_t off = size_t{b} * kBlock;
      ASSERT_LE(off + seed->GetBlockLen(b), on_disk.size());
      uint8_t got[20], want[20];
      // Each block the bitmap claims is re-hashed from the bytes on disk and compared with the
      // seed's hash for that block.
      tee_sha1(on_disk.data() + off, seed->GetBlockLen(b), got);
      ASSERT_EQ(seed->GetBlkHash(b, want), 0);
      ASSERT_EQ(std::memcmp(got, want, 20), 0) << "block " << b << " marked but not on disk";
    }
  }
}

}  // namespace
}  // namespace tovrek::test
