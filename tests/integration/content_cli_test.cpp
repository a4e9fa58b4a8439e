// The content commands run as real processes: seed a directory, print its seed, check it
// fast and in full after damage.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace tovrek::test {
namespace {

// Returns the command's exit status and puts its output in *out, with a 60 s bound.
int Tovrek(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv{TOVREK_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, out, std::chrono::seconds(60));
}

// Equal n and seed always give equal bytes, so a file can be written again identically. Seeds
// differ by 31 in every byte, so files with different seeds differ.
std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed * 31 + i * 7 + i / 251);
  return s;
}

TEST(ContentCli, SeedInfoAndCheckFindDamage) {
  TempDir dir;
  const fs::path game = dir / "Game";
  WriteFile(game / "bin/game.exe", Bytes(300 * 1024, 1));
  WriteFile(game / "data/level.pak", Bytes(200 * 1024 + 5, 2));
  WriteFile(game / "empty.txt", "");

  std::string out;
  ASSERT_EQ(Tovrek({"seed", game.string(), "--block-size", "64", "--id", "77", "--exe", "game.exe"}, &out), 0) << out;
  std::smatch m;
  // 512005 = 300 × 1024 + 200 × 1024 + 5, with the empty file adding nothing. The match must fill
  // a whole line of the output.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("(^|\n)(TOV://Game&512005&[0-9A-F]{40}=77)\n"))) << out;
  const std::string url = m[2];
  ASSERT_TRUE(fs::exists(game / ".tovrek_seed_info"));

  ASSERT_EQ(Tovrek({"seed-info", game.string(), "--hashes"}, &out), 0) << out;
  EXPECT_NE(out.find("Game ID:77\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Game Blk Size:64KB\n"), std::string::npos);
  // The URL ends in the 40 hash digits, '=', and "77", so the hash starts 43 characters from the
  // end.
  EXPECT_NE(out.find("Seed Hash:" + url.substr(url.size() - 43, 40)), std::string::npos);
  EXPECT_NE(out.find("[00000|0000]"), std::string::npos);
  // find equal to rfind means "Game ID:" occurs exactly once.
  EXPECT_EQ(out.find("Game ID:"), out.rfind("Game ID:")) << "the header once: " << out;
  // 512005 / 1024 = 500.005, printed to one decimal as 500.0 KiB.
  EXPECT_NE(out.find("Game Size:500.0 KiB (512005 bytes)"), std::string::npos) << out;

  ASSERT_EQ(Tovrek({"check", game.string()}, &out), 0) << out;
  // 512005 bytes in 64 KiB (65536-byte) blocks is 7.8, rounded up to 8 blocks.
  EXPECT_NE(out.find("blocks: 8 good, 0 missing, 0 bad (of 8)"), std::string::npos) << out;
  // The bitmap is 12 + 1 bytes for these 8 blocks.
  EXPECT_EQ(fs::file_size(game / ".tovrek_bitmap_info"), 12u + 1u);

  // Same length, same time, one byte different: only the full check can tell.
  struct stat st {};
  // Keeps the original times so they can be put back after the rewrite.
  ASSERT_EQ(stat((game / "data/level.pak").c_str(), &st), 0);
  std::string pak = Bytes(200 * 1024 + 5, 2);
  // Flips the lowest bit of one byte, 70 KiB into the file; the length does not change.
  pak[70 * 1024] ^= 1;
  WriteFile(game / "data/level.pak", pak);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  // With size and times restored, the fast check has nothing to tell the file apart from the
  // seeded one.
  ASSERT_EQ(utimensat(AT_FDCWD, (game / "data/level.pak").c_str(), times, 0), 0);
  WriteFile(game / "stray.log", "not part of the game");

  // The fast check passes, with status 0, and removes the stray file that is not part of the seed.
  ASSERT_EQ(Tovrek({"check", game.string()}, &out), 0) << out;
  EXPECT_NE(out.find("1 deleted"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(game / "stray.log"));
  // Only --full rereads the data; it finds the changed block and exits with 1.
  EXPECT_EQ(Tovrek({"check", game.string(), "--full"}, &out), 1) << out;
  EXPECT_NE(out.find("blocks: 7 good, 0 missing, 1 bad (of 8)"), std::string::npos) << out;
  // Paths are printed relative to the game folder, with backslashes.
  EXPECT_NE(out.find("\\data\\level.pak: 1 of 3 blocks missing or bad"), std::string::npos) << out;
  EXPECT_NE(out.find("full check: 100%"), std::string::npos) << "the progress reaches its end: " << out;
}

TEST(ContentCli, ErrorsAreReported) {
  TempDir dir;
  std::string out;
  EXPECT_EQ(Tovrek({"seed", (dir / "missing").string()}, &out), 1);
  EXPECT_NE(out.find("not a directory"), std::string::npos) << out;
  // A folder with no seed gives status 2. A garbled seed file also gives 2 for check, but 1 for
  // seed-info.
  EXPECT_EQ(Tovrek({"check", dir.str()}, &out), 2);
  EXPECT_NE(out.find("no seed"), std::string::npos) << out;
  WriteFile(dir / ".tovrek_seed_info", std::string(64, 'x'));
  EXPECT_EQ(Tovrek({"check", dir.str()}, &out), 2);
  EXPECT_EQ(Tovrek({"seed-info", dir.str()}, &out), 1);
  // '&' in a name is refused, as in IsValidTaskUrlName.
  EXPECT_EQ(Tovrek({"seed", dir.str(), "--name", "a&b"}, &out), 1);
  // A file the seed cannot carry is named.
  WriteFile(dir / "game/sub/a\\b.txt", "x");
  EXPECT_EQ(Tovrek({"seed", (dir / "game").string()}, &out), 1);
  EXPECT_NE(out.find("cannot carry the name " + (dir / "game/sub/a\\b.txt").string()), std::string::npos) << out;
}

TEST(ContentCli, SeedSaysWhatItSkippedAndCheckLeavesItAlone) {
  TempDir dir;
  const fs::path game = dir / "Game";
  WriteFile(game / "bin/game.exe", Bytes(10 * 1024, 1));
  WriteFile(dir / "shared/save.dat", "save");
  // A link leading outside the game and a named pipe: the two entries that seed must skip and
  // check must not delete.
  fs::create_symlink(dir / "shared", game / "saves");
  ASSERT_EQ(mkfifo((game / "pipe").c_str(), 0644), 0);

  std::string out;
  ASSERT_EQ(Tovrek({"seed", game.string(), "--block-size", "4"}, &out), 0) << out;
  EXPECT_NE(out.find("skipped 2 links/special files"), std::string::npos) << out;
  ASSERT_EQ(Tovrek({"check", game.string(), "-v"}, &out), 0) << out;
  EXPECT_NE(out.find("left alone: 2 links/special files"), std::string::npos) << out;
  EXPECT_NE(out.find("  \\saves\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  \\pipe\n"), std::string::npos) << out;
  // After check, the link is still a link, the pipe still exists, and the file behind the link is
  // untouched.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(game / "saves")));
  EXPECT_TRUE(fs::exists(fs::symlink_status(game / "pipe")));
  EXPECT_EQ(ReadFile(dir / "shared/save.dat"), "save");
}

// On a full disk the bitmap file cannot be written; the operator still gets the figures of
// the check, then the error and a failing status. The disk is a small tmpfs, filled up, in
// a mount namespace of the command's own (skipped where that cannot be made).
TEST(ContentCli, CheckOnAFullDiskStillPrintsItsSummary) {
  TempDir dir;
  const fs::path game = dir / "Game";
  WriteFile(game / "a.bin", Bytes(5000, 4));
  std::string out;
  // At 1 KB blocks, 5000 bytes round up to 5 blocks, as the summary below expects.
  ASSERT_EQ(Tovrek({"seed", game.string(), "--block-size", "1"}, &out), 0) << out;
  // With the bitmap removed, the check has to write a new one onto the full disk.
  fs::remove(game / ".tovrek_bitmap_info");
  const fs::path disk = dir / "disk";
  fs::create_directories(disk);
  // Exit code 77 marks a failed mount or copy, which means a skip. dd fills the tmpfs until it is
  // full. exec makes the exit status tovrek's own.
  const std::string script = "mount -t tmpfs -o size=64k none '" + disk.string() + "' || exit 77; cp -a '" +
                             game.string() + "' '" + disk.string() + "/Game' || exit 77; dd if=/dev/zero of='" +
                             disk.string() + "/fill' bs=1k 2>/dev/null; exec '" + TOVREK_BIN + "' check '" +
                             disk.string() + "/Game' --full";
  // unshare -m gives the script a mount namespace of its own, so the tmpfs is never seen outside
  // it. 127 means a program could not be found.
  const int rc = RunCommand({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script}, &out, std::chrono::seconds(60));
  if (rc == 77 || rc == 127) GTEST_SKIP() << "no mount namespace here: " << out;
  // The failed write gives status 2, yet the block summary and the full-check line are still
  // printed before the error.
  EXPECT_EQ(rc, 2) << out;
  EXPECT_NE(out.find("blocks: 5 good, 0 missing, 0 bad (of 5)"), std::string::npos) << out;
  EXPECT_NE(out.find("full check of"), std::string::npos) << out;
  EXPECT_NE(out.find("could not write"), std::string::npos) << out;
}

TEST(ContentCli, SpecialFilesDoNotHangTheCommands) {
  TempDir dir;
  const fs::path game = dir / "Game";
  WriteFile(game / "a.bin", Bytes(5000, 3));
  std::string out;
  ASSERT_EQ(Tovrek({"seed", game.string(), "--block-size", "1"}, &out), 0) << out;
  fs::remove(game / "a.bin");
  // a.bin becomes a named pipe with no writer; opening it to read would wait forever.
  ASSERT_EQ(mkfifo((game / "a.bin").c_str(), 0644), 0);
  // Each run must end on its own well within the bound; a hang is killed at the bound.
  const auto bound = std::chrono::seconds(20);
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{TOVREK_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, &out, bound);
  };
  // With a.bin replaced, both the fast and the full check report damage (status 1) instead of
  // waiting on the pipe.
  EXPECT_EQ(run({"check", game.string()}), 1) << out;
  EXPECT_EQ(run({"check", game.string(), "--full"}), 1) << out;
  fs::remove(game / ".tovrek_seed_info");
  ASSERT_EQ(mkfifo((game / ".tovrek_seed_info").c_str(), 0644), 0);
  // A pipe in place of the seed file is treated as an unreadable seed, status 2.
  EXPECT_EQ(run({"check", game.string()}), 2) << out;
  EXPECT_EQ(run({"seed-info", game.string()}), 1) << out;
  // /dev/zero never ends, so seed-info must refuse it rather than read on.
  EXPECT_EQ(run({"seed-info", "/dev/zero"}), 1) << out;
  EXPECT_EQ(run({"seed-info", (game / ".tovrek_seed_info").string()}), 1) << out;
}

}  // namespace
}  // namespace tovrek::test
