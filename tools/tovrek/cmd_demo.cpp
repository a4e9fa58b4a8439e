// `tovrek demo`: a short tour of the content store on a sample game. It builds a game of
// about 32 MiB in a temporary directory, seeds it, checks it fast and in full, damages one
// block behind the fast check's back (same length, same time) and shows the full check
// finding it, mirrors the game to a second folder as a café machine would get it (a first
// copy, then a run that finds nothing to do) and checks the copy, then prints the task URL
// and the timings.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "command.h"
#include "content/seed_info.h"
#include "content/state_files.h"
#include "content_ops.h"
#include "content_progress.h"
#include "runtime/tee_file.h"
#include "tovrek/tovrek.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint32_t kDemoBlockKb = 256;

// Deterministic bytes, fast enough that writing the sample costs little.
void WriteSample(const fs::path& path, uint64_t size, uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) return;
  std::vector<uint64_t> chunk(kMiB / 8);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t left = size; left > 0;) {
    for (auto& w : chunk) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kMiB));
    std::fwrite(chunk.data(), 1, n, f.get());
    left -= n;
  }
}

void MakeSampleGame(const fs::path& root) {
  constexpr uint64_t kB = kDemoBlockKb * 1024ull;
  WriteSample(root / "bin/game.exe", 6 * kMiB + 12345, 1);
  WriteSample(root / "bin/empty.dll", 0, 2);
  WriteSample(root / "data/level1.pak", 16 * kMiB, 3);
  WriteSample(root / "data/sound/music.bnk", 6 * kMiB + kB / 3, 4);  // tail gets its own block
  WriteSample(root / "data/textures/hd/world.tex", 3 * kMiB + kB / 3 - 1, 5);  // tail merged
  WriteSample(root / "readme.txt", 1, 6);
  WriteSample(root / "config/default.cfg", 4097, 7);
  fs::create_directories(root / "saves");
}

// Flips one byte in the middle of a block and puts the file's time back, so only hashing
// can tell.
bool DamageOneBlock(const fs::path& file, uint64_t offset) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return false;
  TeeFile fd = tee_file_open_ex(file.c_str(), TEE_FILE_READ_WRITE, 0);
  if (fd == TEE_INVALID_FILE) return false;
  uint8_t b = 0;
  bool ok = tee_read_file_offset(fd, offset, &b, 1) == 1;
  b ^= 0xA5;
  ok = ok && tee_write_file_offset(fd, offset, &b, 1) == 1;
  tee_file_close(fd);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  return ok && utimensat(AT_FDCWD, file.c_str(), times, 0) == 0;
}

void PrintCheck(const char* what, const tovrek::cli::CheckOutcome& c) {
  std::printf("  %-28s %6.3f s  blocks: %u good, %u missing, %u bad (of %u)\n", what, c.seconds,
              c.report.blocks_good, c.report.blocks_missing, c.report.blocks_bad, c.blocks);
}

// Bytes P2PSyncPath copied, from its progress reports.
struct MirrorTally {
  uint64_t copied = 0;
};

void OnMirrorProgress(void* context, uint32_t, uint32_t, uint32_t copied_low, uint32_t copied_high, uint32_t,
                      uint32_t, uint32_t done_low, uint32_t done_high, const char*, double, uint8_t*) {
  auto* tally = static_cast<MirrorTally*>(context);
  const uint64_t copied = (static_cast<uint64_t>(copied_high) << 32 | copied_low) +
                          (static_cast<uint64_t>(done_high) << 32 | done_low);
  if (copied > tally->copied) tally->copied = copied;
}

// One mirror run of `src` into `dst`; false with the engine's error text.
bool Mirror(const fs::path& src, const fs::path& dst, MirrorTally* tally, double* seconds, std::string* error) {
  char err[512] = {0};
  const auto start = std::chrono::steady_clock::now();
  const int32_t rc = P2PSyncPath(src.c_str(), dst.c_str(), 4, 0, tally, 0, 0, err, sizeof err, OnMirrorProgress);
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != 0) *error = err[0] ? err : "mirror failed";
  return rc == 0;
}

int RunDemo(bool keep) {
  using namespace tovrek::cli;
  char pattern[] = "/tmp/tovrek-demo-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::fprintf(stderr, "tovrek demo: cannot make a temporary directory\n");
    return 1;
  }
  const fs::path root = fs::path(pattern) / "SampleGame";
  std::printf("TovRek content store demo\n");
  std::printf("1. Building a sample game in %s\n", root.c_str());
  MakeSampleGame(root);

  SeedOptions seed_opts;
  seed_opts.dir = root.string();
  seed_opts.block_kb = kDemoBlockKb;
  seed_opts.name = "Sample Game";
  seed_opts.game_id = 1001;
  seed_opts.exe = "bin\\game.exe";
  seed_opts.quiet = true;
  SeedOutcome seeded;
  std::string error;
  int status = 0;
  auto fail = [&](const char* step) {
    std::fprintf(stderr, "tovrek demo: %s: %s\n", step, error.c_str());
    status = 1;
  };
  CheckOutcome fast, full, fast_damaged, full_damaged;
  if (SeedDirectory(seed_opts, &seeded, &error) != 0) {
    fail("seed");
  } else {
    std::printf("2. Seeded %u files, %u blocks of %u KB, %s in %.3f s (%s/s)\n", seeded.files, seeded.blocks,
                kDemoBlockKb, HumanBytes(seeded.bytes).c_str(), seeded.seconds,
                HumanBytes(seeded.seconds > 0 ? static_cast<uint64_t>(seeded.bytes / seeded.seconds) : 0).c_str());
    std::printf("3. Checking the game against its seed\n");
    if (CheckDirectory(root.string(), false, true, &fast, &error) != 0) fail("fast check");
    if (status == 0 && CheckDirectory(root.string(), true, true, &full, &error) != 0) fail("full check");
  }
  CheckOutcome copy_full;
  if (status == 0) {
    PrintCheck("fast check (length + time):", fast);
    PrintCheck("full check (every block):", full);
    const fs::path copy = fs::path(pattern) / "SecondMachine" / "SampleGame";
    std::printf("4. Mirroring the game to %s\n", copy.c_str());
    MirrorTally first, again;
    double first_secs = 0, again_secs = 0;
    std::fflush(stdout);
    if (!Mirror(root, copy, &first, &first_secs, &error) || !Mirror(root, copy, &again, &again_secs, &error)) {
      fail("mirror");
    } else {
      std::printf("  first copy:                 %6.3f s  %s copied\n", first_secs, HumanBytes(first.copied).c_str());
      std::printf("  again, nothing changed:     %6.3f s  %s copied\n", again_secs, HumanBytes(again.copied).c_str());
      if (CheckDirectory(copy.string(), true, true, &copy_full, &error) != 0) fail("check of the copy");
    }
  }
  if (status == 0) {
    PrintCheck("full check of the copy:", copy_full);
    const uint64_t offset = 5 * kDemoBlockKb * 1024ull + 777;
    std::printf("5. Damaging one byte of data/level1.pak at offset %" PRIu64 " (block 5 of the file), keeping its time\n",
                offset);
    if (!DamageOneBlock(root / "data/level1.pak", offset)) {
      error = "cannot modify the sample file";
      fail("damage");
    }
  }
  if (status == 0) {
    if (CheckDirectory(root.string(), false, true, &fast_damaged, &error) != 0) fail("fast check");
    if (status == 0 && CheckDirectory(root.string(), true, true, &full_damaged, &error) != 0) fail("full check");
  }
  if (status == 0) {
    PrintCheck("fast check trusts the file:", fast_damaged);
    PrintCheck("full check finds the block:", full_damaged);
    const bool as_expected = fast.report.blocks_good == fast.blocks && full.report.blocks_good == full.blocks &&
                             copy_full.report.blocks_good == copy_full.blocks &&
                             fast_damaged.report.blocks_bad == 0 && full_damaged.report.blocks_bad == 1;
    std::printf("6. Task URL of this version of the game:\n%s\n", seeded.url.c_str());
    std::printf("%s\n", as_expected ? "Demo finished: the full check found the damaged block."
                                    : "Demo finished, but the checks did not find what was expected.");
    if (!as_expected) status = 1;
  }
  std::error_code ec;
  if (keep) {
    std::printf("The sample game stays in %s\n", root.c_str());
  } else {
    fs::remove_all(pattern, ec);
  }
  return status;
}

void SetupDemo(CLI::App& root) {
  auto keep = std::make_shared<bool>(false);
  auto* cmd = root.add_subcommand("demo", "Seed, check and mirror a sample game, and show the full check finding damage");
  cmd->add_flag("--keep", *keep, "Keep the sample game directory");
  cmd->callback([keep] { tovrek::cli::ExitStatus() = RunDemo(*keep); });
}

}  // namespace

TOVREK_COMMAND("demo", SetupDemo);
