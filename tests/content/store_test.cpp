/*
 * Exercises the content store on a sample game built on disk. A directory is seeded into a
 * CSeedInfo, then CRawFileSystem runs fast and full sanity checks, and the outcome is read from a
 * CBufferSnapshot bitmap and a SanityReport. Each test builds the tree, seeds it, damages it, and
 * calls Init on a store with the root and seed before any check, block write or read. Tests that
 * need permission bits or thread limits to apply fork a child through RunAsNobody. The last test
 * covers the state files saved beside the game.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "content/buffer_snapshot.h"
#include "content/file_dir_list.h"
#include "content/raw_file_system.h"
#include "content/seed_info.h"
#include "content/state_files.h"
#include "runtime/tee_file.h"
#include "runtime/tee_sha1.h"
#include "sample_game.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace tovrek::test {
namespace {

constexpr uint32_t kB = kSampleBlock;

// Keeps the bitmap and report from one check, so a test can inspect them after the store that
// produced them is gone.
struct Checked {
  CBufferSnapshot window;
  SanityReport report;
};

// Runs a fast or full check on a fresh store over every block of the seed. It expects success, and
// progress must reach the seed's total byte size for the fast check too, even when it trusts files
// without reading them.
void Check(const fs::path& root, const SeedPtr& seed, bool full, Checked& out) {
  CRawFileSystem store;
  store.Init(root.string(), seed);
  EXPECT_EQ(out.window.Set(0, seed->GetBlockCount(), nullptr), 0);
  std::atomic<uint64_t> progress{0};
  const int rc = full ? store.FullSanityCheck(&out.window, &progress, nullptr, true)
                      : store.FastSanityCheck(&out.window, &progress, nullptr, true);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(progress.load(), seed->GetTotalSize());
  out.report = store.LastReport();
}

// Counts the window's set bits, which the tests treat as the number of blocks a check found good;
// GetFullCount's return code is not checked.
uint32_t FullCount(const CBufferSnapshot& w) {
  uint32_t n = 0;
  w.GetFullCount(&n);
  return n;
}

TEST(GenSeed, DescribesTheTreeAndHashesEveryBlock) {
  TempDir dir;
  MakeGame(dir.path());
  WriteFile(dir / ".tovrek_bitmap_info", "state");
  WriteFile(dir / ".tovrek_seed_info.tmp", "torn");
  SeedPtr seed = SeedOf(dir.path());
  // game.exe is 2B+1023 bytes; its 1023-byte tail is under B/3 = 1024, so it merges into 2 blocks.
  // level.pak is 3B+1024; its tail equals B/3 and gets its own block, so 4. readme.txt takes 1 and
  // empty.dll takes 0, for 7 in total.
  EXPECT_EQ(seed->GetBlockCount(), 2u + 4u + 1u);
  EXPECT_EQ(seed->Dirs(), (std::vector<std::string>{"\\bin", "\\data", "\\data\\deep", "\\data\\deep\\er", "\\saves"}));
  ASSERT_EQ(seed->EmptyFiles().size(), 1u);
  EXPECT_EQ(seed->EmptyFiles()[0]->m_strName, "\\bin\\empty.dll");
  // The state files written before seeding must not appear among the seed's files.
  EXPECT_EQ(seed->GetBtFileByName(".tovrek_bitmap_info"), nullptr);

  // Every hash equals a plain SHA-1 of the block, whatever thread computed it.
  const std::string level = ReadFile(dir / "data/deep/er/level.pak");
  const CBtFileInfo* f = seed->GetBtFileByName("\\data\\deep\\er\\level.pak");
  ASSERT_NE(f, nullptr);
  for (uint32_t i = 0; i < f->m_nBlkCount; ++i) {
    uint8_t want[20], got[20];
    // Block i starts at i*B and runs for GetBlockLen bytes, so level.pak's last block hashes only
    // its 1024-byte tail.
    tee_sha1(level.data() + static_cast<size_t>(i) * kB, f->GetBlockLen(i, kB), want);
    ASSERT_EQ(seed->GetBlkHash(f->m_nBeginBlk + i, got), 0);
    EXPECT_EQ(0, memcmp(want, got, 20)) << i;
  }

  // Seeding the same tree twice must give identical bytes, and those bytes must parse back with
  // the empty file kept.
  std::vector<uint8_t> bytes;
  ASSERT_EQ(seed->GenSeed(&bytes, false), 0);
  SeedPtr again = SeedOf(dir.path());
  std::vector<uint8_t> bytes2;
  ASSERT_EQ(again->GenSeed(&bytes2, false), 0);
  EXPECT_EQ(bytes, bytes2);
  SeedPtr parsed = CSeedInfo::Create();
  ASSERT_EQ(parsed->ParseSeed(bytes.data(), bytes.size()), 0);
  EXPECT_EQ(parsed->EmptyFiles().size(), 1u);

  // Seeding a root that does not exist fails.
  EXPECT_EQ(seed->GenSeed((dir / "nope").string(), kB, nullptr, nullptr, nullptr), -1);
  // Names a seed cannot carry: a backslash is the seed's separator, "C:" a drive.
  for (const char* bad : {"a\\b.dat", "C:/x.dat"}) {
    TempDir odd;
    WriteFile(odd / bad, "x");
    EXPECT_EQ(seed->GenSeed(odd.str(), kB, nullptr, nullptr, nullptr), -1) << bad;
  }
}

// Runs `body` in a child process as nobody (root ignores permission bits and thread limits),
// with the tree under `dir` handed to nobody first, and an optional process limit. Returns
// the child's exit status: body's result, 2 when the drop failed, 5 when body threw.
int RunAsNobody(const fs::path& dir, int process_limit, const std::function<int()>& body) {
  constexpr uid_t kNobody = 65534;
  // lchown hands over links themselves, not their targets. The root is changed separately because
  // the iterator does not yield it.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (lchown(entry.path().c_str(), kNobody, kNobody) != 0) return -1;
  }
  if (chown(dir.c_str(), kNobody, kNobody) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // setgid must come before setuid, because once the user ID is dropped the process may no
    // longer change its group.
    const rlimit limit{static_cast<rlim_t>(process_limit), static_cast<rlim_t>(process_limit)};
    if ((process_limit > 0 && setrlimit(RLIMIT_NPROC, &limit) != 0) || setgid(kNobody) != 0 ||
        setuid(kNobody) != 0) {
      _exit(2);
    }
    try {
      // _exit skips atexit handlers and the flushing of stdio buffers the child inherited from the
      // test process.
      _exit(body());
    } catch (...) {
      _exit(5);  // the child must never return into the test runner
    }
  }
  int status = 0;
  // A child killed by a signal counts as a failure, the same as a failed wait.
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A process at its thread limit still seeds, on the calling thread alone, the same bytes.
// Root is not held to the limit, so the run happens in a child that drops to nobody.
TEST(GenSeed, ThreadLimitOnlySlowsHashing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to a user held to a thread limit";
  TempDir dir;
  MakeGame(dir.path());
  std::vector<uint8_t> expected;
  ASSERT_EQ(SeedOf(dir.path())->GenSeed(&expected, false), 0);
  // With a limit of 1, the child already fills its quota, so any extra hashing thread it tries to
  // start is refused.
  const int status = RunAsNobody(dir.path(), 1, [&] {
    SeedPtr seed = CSeedInfo::Create();
    seed->SetGameId(9);
    std::vector<uint8_t> bytes;
    if (seed->GenSeed(dir.path().string(), kB, "game.exe", "-x", "Demo") != 0 || seed->GenSeed(&bytes, false) != 0) {
      return 3;
    }
    return bytes == expected ? 0 : 4;
  });
  EXPECT_EQ(status, 0) << "2: could not drop to nobody, 3: seeding failed, 4: other bytes, 5: an exception escaped";
}

TEST(SanityCheck, FastTrustsMatchingTimeFullFindsBadBlock) {
  TempDir dir;
  MakeGame(dir.path());
  SeedPtr seed = SeedOf(dir.path());
  const fs::path pak = dir / "data/deep/er/level.pak";
  const auto mtime = fs::last_write_time(pak);
  std::string bytes = ReadFile(pak);
  bytes[kB + 5] ^= 1;  // block 1 of the file
  WriteFile(pak, bytes);
  // Restoring the old time makes the fast check, which trusts matching times, treat the damaged
  // file as unchanged.
  fs::last_write_time(pak, mtime);

  // A file the seed lists as empty gained bytes: only the full check lays empty files out.
  WriteFile(dir / "bin/empty.dll", "junk");

  Checked fast, full;
  Check(dir.path(), seed, false, fast);
  // The fast check marks every block good, including the flipped one, because it never reads
  // level.pak.
  EXPECT_TRUE(fast.window.IsFull());
  Check(dir.path(), seed, true, full);
  const uint32_t bad = seed->GetBtFileByName("\\data\\deep\\er\\level.pak")->m_nBeginBlk + 1;
  EXPECT_FALSE(full.window.TestBit(bad));
  // 7 blocks with 1 bad leaves 6 good.
  EXPECT_EQ(FullCount(full.window), seed->GetBlockCount() - 1);
  EXPECT_EQ(full.report.blocks_bad, 1u);
  // The full check cut the empty file back to zero bytes and gave it the seed's time.
  EXPECT_EQ(fs::file_size(dir / "bin/empty.dll"), 0u);
  uint64_t t = 0;
  ASSERT_EQ(tee_get_file_mtime((dir / "bin/empty.dll").c_str(), &t), 0);
  EXPECT_EQ(t, seed->EmptyFiles()[0]->m_nLastWriteTime);
}

// Café machines often keep installed games read-only: their good blocks stay good. Root
// ignores permission bits, so as root the checks run in a child that drops to nobody.
TEST(SanityCheck, ReadOnlyGameFilesAreCheckedNotMissing) {
  TempDir dir;
  MakeGame(dir.path());
  SeedPtr seed = SeedOf(dir.path());
  for (const char* name : {"bin/game.exe", "data/deep/er/level.pak", "readme.txt"}) {
    // Only the files become read-only; their folders stay writable.
    ASSERT_EQ(chmod((dir / name).c_str(), 0444), 0);
  }
  auto all_good = [&] {
    for (bool full : {false, true}) {
      Checked checked;
      Check(dir.path(), seed, full, checked);
      if (!checked.window.IsFull() || checked.report.blocks_missing != 0) return false;
    }
    return true;
  };
  // Without root the permission bits already apply, so the checks run in this process.
  if (geteuid() != 0) {
    EXPECT_TRUE(all_good());
    return;
  }
  EXPECT_EQ(RunAsNobody(dir.path(), 0, [&] { return all_good() ? 0 : 1; }), 0)
      << "1: a check did not find every block good";
}

TEST(SanityCheck, RepairsTheDirectoryAroundTheSeed) {
  TempDir dir;
  MakeGame(dir.path());
  SeedPtr seed = SeedOf(dir.path());
  // Damage: a longer file, a surplus file and folder, a missing file and folder, a state
  // file that must stay, and a tree whose case differs from the seed.
  std::string exe = ReadFile(dir / "bin/game.exe");
  WriteFile(dir / "bin/game.exe", exe + std::string(100, 'z'));
  WriteFile(dir / "junk.tmp", "x");
  WriteFile(dir / "old/stuff.bin", "y");
  WriteFile(dir / "data/.tovrek_seed_info", "kept");
  fs::remove(dir / "readme.txt");
  fs::remove(dir / "saves");
  fs::rename(dir / "data", dir / "DATA");
  fs::rename(dir / "DATA/deep/er/level.pak", dir / "DATA/deep/er/Level.PAK");

  Checked c;
  Check(dir.path(), seed, false, c);
  // Only game.exe grew, so exactly one file is trimmed.
  EXPECT_EQ(c.report.files_trimmed, 1u);
  EXPECT_EQ(fs::file_size(dir / "bin/game.exe"), exe.size());
  EXPECT_FALSE(fs::exists(dir / "junk.tmp"));
  EXPECT_FALSE(fs::exists(dir / "old"));
  // The state file is not in the seed, yet it survives the removal of surplus files.
  EXPECT_TRUE(fs::exists(dir / "data/.tovrek_seed_info"));
  EXPECT_TRUE(fs::is_directory(dir / "saves"));
  EXPECT_TRUE(fs::exists(dir / "bin/empty.dll"));
  EXPECT_TRUE(fs::exists(dir / "data/deep/er/level.pak")) << "renamed to the seed's spelling";
  EXPECT_FALSE(fs::exists(dir / "DATA"));
  // readme.txt has one block; losing it leaves 6 of 7 good.
  EXPECT_EQ(c.report.blocks_missing, 1u);
  EXPECT_EQ(FullCount(c.window), seed->GetBlockCount() - 1);
  EXPECT_FALSE(c.window.TestBit(seed->GetBtFileByName("\\readme.txt")->m_nBeginBlk));
  // The trimmed file verified good and now carries the seed's time: the next fast check
  // trusts it without reading.
  EXPECT_TRUE(c.window.TestBit(seed->GetBtFileByName("\\bin\\game.exe")->m_nBeginBlk));
  // A fresh directory listing confirms the stamped time on disk, not just in the report.
  CFileDirList list(dir.str());
  ASSERT_EQ(list.LoadFromDir(true), 0);
  EXPECT_EQ(list.Files().at("\\bin\\game.exe").m_nLastWriteTime, seed->GetBtFileByName("\\bin\\game.exe")->m_nLastWriteTime);
}

TEST(SanityCheck, CancelStopsEarlyAndReturnsNormally) {
  TempDir dir;
  MakeGame(dir.path());
  SeedPtr seed = SeedOf(dir.path());
  CRawFileSystem store;
  store.Init(dir.str(), seed);
  // Cancelling before the check starts makes it return 0, set the cancelled flag and mark no
  // blocks. A null window is refused with -1.
  store.Cancel();
  CBufferSnapshot window;
  window.Set(0, seed->GetBlockCount(), nullptr);
  EXPECT_EQ(store.FullSanityCheck(&window, nullptr, nullptr, false), 0);
  EXPECT_TRUE(store.LastReport().cancelled);
  EXPECT_EQ(FullCount(window), 0u);
  EXPECT_EQ(store.FullSanityCheck(nullptr, nullptr, nullptr, false), -1);
}

TEST(RawFileSystem, WriteCreatesFileAndLastBlockStampsTime) {
  TempDir src, dst;
  WriteFile(src / "a/f.bin", Pattern(3 * kB, 'q'));
  SeedPtr seed = SeedOf(src.path());
  const std::string content = ReadFile(src / "a/f.bin");
  CRawFileSystem store;
  store.Init(dst.str(), seed);
  CBufferSnapshot window;
  // 3B bytes is an exact multiple, so the file has 3 blocks.
  window.Set(0, 3, nullptr);
  auto block = [&](uint32_t b) { return reinterpret_cast<const uint8_t*>(content.data()) + b * kB; };

  bool created = false;
  // The length must equal the block's length; kB-1 is refused before anything is created.
  EXPECT_EQ(store.WriteFullBlk(1, block(1), kB - 1, &window, &created), -1) << "wrong length";
  // Writing block 2 first creates the file at its full 3B size.
  ASSERT_EQ(store.WriteFullBlk(2, block(2), kB, &window, &created), 0);
  EXPECT_TRUE(created);
  EXPECT_EQ(fs::file_size(dst / "a/f.bin"), 3u * kB);
  // The test sets each block's bit after writing it. The store stamps the seed's time only when
  // the write completes the file: after blocks 2 and 0, block 1 finishes it.
  window.SetBit(2);
  ASSERT_EQ(store.WriteFullBlk(0, block(0), kB, &window, &created), 0);
  EXPECT_FALSE(created);
  window.SetBit(0);
  uint64_t t = 0;
  tee_get_file_mtime((dst / "a/f.bin").c_str(), &t);
  const uint64_t seed_time = seed->GetBtFile(0)->m_nLastWriteTime;
  EXPECT_NE(t, seed_time) << "not finished yet";
  ASSERT_EQ(store.WriteFullBlk(1, block(1), kB, &window, &created), 0);
  tee_get_file_mtime((dst / "a/f.bin").c_str(), &t);
  EXPECT_EQ(t, seed_time);
  EXPECT_EQ(ReadFile(dst / "a/f.bin"), content);

  std::vector<uint8_t> back;
  ASSERT_EQ(store.ReadFullBlk(1, &back), 0);
  EXPECT_EQ(std::string(back.begin(), back.end()), content.substr(kB, kB));
  // Block 3 is past the seed's last block, so the read is refused.
  EXPECT_EQ(store.ReadFullBlk(3, &back), -1);
}

TEST(RawFileSystem, BlocksBeyondFourGiBUseTrueOffsets) {
  TempDir dir;
  constexpr uint32_t kMiB = 1048576;
  // 4 GiB+100 in 1 MiB blocks gives 4096 blocks; the 100-byte tail is under B/3 and merges, so
  // block 4095 is 1 MiB+100 bytes and ends past 2^32.
  const uint64_t len = (4ull << 30) + 100;
  SeedPtr seed = CSeedInfo::Create();
  seed->BeginBuild(kMiB);
  seed->AddFile("\\huge.pak", len, 0);
  ASSERT_EQ(seed->GetBlockCount(), 4096u);
  CRawFileSystem store;
  store.Init(dir.str(), seed);
  std::vector<uint8_t> last(kMiB + 100);
  for (size_t i = 0; i < last.size(); ++i) last[i] = static_cast<uint8_t>(i * 31);
  bool created = false;
  ASSERT_EQ(store.WriteFullBlk(4095, last.data(), static_cast<uint32_t>(last.size()), nullptr, &created), 0);
  EXPECT_TRUE(created);
  EXPECT_EQ(fs::file_size(dir / "huge.pak"), len);  // sparse
  std::vector<uint8_t> back;
  ASSERT_EQ(store.ReadFullBlk(4095, &back), 0);
  EXPECT_EQ(back, last);
  // Reading the raw file at 4095*kMiB shows the block landed at its true offset.
  TeeFile fd = tee_file_open((dir / "huge.pak").c_str());
  uint8_t probe[4];
  ASSERT_EQ(tee_read_file_offset(fd, 4095ull * kMiB, probe, 4), 4);
  tee_file_close(fd);
  EXPECT_EQ(0, memcmp(probe, last.data(), 4));
}

TEST(RawFileSystem, EraseAndResizeEmptyTheirInputs) {
  TempDir dir;
  MakeGame(dir.path());
  SeedPtr seed = SeedOf(dir.path());
  CRawFileSystem store;
  store.Init(dir.str(), seed);
  // 999 is no block of the seed, yet the set must still come back empty.
  std::set<uint32_t> removed{seed->GetBtFileByName("\\readme.txt")->m_nBeginBlk, 999};
  CRawFileSystem::ChangedMap changed{{seed->GetBtFileByName("\\bin\\game.exe")->m_nBeginBlk, {1}}};
  ASSERT_EQ(store.EraseDirtyData(&removed, &changed), 0);
  EXPECT_TRUE(removed.empty());
  EXPECT_FALSE(fs::exists(dir / "readme.txt"));
  // ResizeFile must restore the seed's length, 2B+1023, from a 5-byte file, and empty the changed
  // map.
  WriteFile(dir / "bin/game.exe", "short");
  ASSERT_EQ(store.ResizeFile(seed.get(), &changed), 0);
  EXPECT_TRUE(changed.empty());
  EXPECT_EQ(fs::file_size(dir / "bin/game.exe"), 2u * kB + 1023);
}

TEST(StateFiles, BitmapFileMustMatchTheSeed) {
  TempDir dir;
  CBufferSnapshot w;
  w.Set(0, 10, nullptr);
  w.SetBit(3);
  // The save goes into a folder that does not exist yet and must leave no temporary file behind.
  ASSERT_EQ(SaveBitmapState((dir / "game").string(), w), 0);
  EXPECT_FALSE(fs::exists(dir / "game/.tovrek_bitmap_info.tmp"));
  CBufferSnapshot back;
  EXPECT_EQ(LoadBitmapState((dir / "game").string(), 10, &back), StateLoad::kOk);
  EXPECT_TRUE(back.TestBit(3));
  // A bitmap saved for 10 blocks is unusable for 11, and a missing folder reports kMissing.
  EXPECT_EQ(LoadBitmapState((dir / "game").string(), 11, &back), StateLoad::kUnusable);
  EXPECT_EQ(LoadBitmapState((dir / "none").string(), 10, &back), StateLoad::kMissing);
  const std::string bytes = ReadFile(dir / "game/.tovrek_bitmap_info");
  ASSERT_EQ(bytes.size(), 14u);
  // Dropping one byte of the 14 makes the file unusable.
  WriteFile(dir / "game/.tovrek_bitmap_info", bytes.substr(0, 13));
  EXPECT_EQ(LoadBitmapState((dir / "game").string(), 10, &back), StateLoad::kUnusable);

  SeedPtr seed;
  // A seed file that does not parse counts as unusable, not missing.
  WriteFile(dir / "game/.tovrek_seed_info", "not a seed at all, but long enough to hash");
  EXPECT_EQ(LoadSeedState((dir / "game").string(), &seed), StateLoad::kUnusable);
}

}  // namespace
}  // namespace tovrek::test
