/*
 * Builds the seed of a folder and checks a folder against its stored seed, handing back figures
 * and text errors instead of printing. SeedDirectory picks the block size, checks the name and
 * launch fields, runs the build with a byte counter that RunWithProgress shows, saves the
 * serialized seed in the folder and builds the task URL. CheckDirectory loads that saved seed,
 * hashes the blocks through CRawFileSystem into a window of block bits, lists files with bad
 * blocks and writes the bits as the bitmap file.
 */
#include "content_ops.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "content/buffer_snapshot.h"
#include "content/seed_info.h"
#include "content/state_files.h"
#include "content/task_url.h"
#include "content_progress.h"
#include "runtime/tee_file.h"

namespace tovrek::cli {
namespace {

// Sum of the file lengths under dir, for the progress bar of seeding.
uint64_t TreeBytes(const std::string& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_regular_file follows links, so is_symlink keeps linked files out of the sum.
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += it->file_size(ec);
  }
  return total;
}

}  // namespace

uint32_t AutoBlockKb(uint64_t gameBytes) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // Example: a 6 GiB game gets 2048 KB blocks, 3072 in all; a 20 GiB game gets 4096 KB blocks,
  // 5120 in all.
  if (gameBytes <= 4 * kGiB) return 1024;
  if (gameBytes <= 8 * kGiB) return 2048;
  return 4096;
}

int SeedDirectory(const SeedOptions& options, SeedOutcome* outcome, std::string* error) {
  if (tee_is_dir(options.dir.c_str()) != 1) {
    *error = "not a directory: " + options.dir;
    return -1;
  }
  // The tree is walked for its size only when no block size was given.
  const uint32_t block_kb = options.block_kb != 0 ? options.block_kb : AutoBlockKb(TreeBytes(options.dir));
  outcome->block_kb = block_kb;
  // Multiplied in 64 bits so a large block_kb cannot wrap; 4194303 KB is the largest that fits
  // UINT32_MAX bytes, as 4194304 KB is exactly 2^32.
  const uint64_t block_size = static_cast<uint64_t>(block_kb) * 1024u;
  if (block_size < seed_format::kMinBlockSize || block_size > UINT32_MAX) {
    *error = "the block size must be between 1 and 4194303 KB";
    return -1;
  }
  std::string name = options.name;
  if (name.empty()) {
    // Example: "games/racer/" normalizes to a path ending in a separator, whose filename is empty,
    // so the parent's name "racer" is used.
    name = std::filesystem::absolute(options.dir).lexically_normal().filename().string();
    if (name.empty()) name = std::filesystem::absolute(options.dir).lexically_normal().parent_path().filename().string();
  }
  if (!IsValidTaskUrlName(name)) {
    *error = "the game name must be at most 255 bytes and contain no '&'";
    return -1;
  }
  if (options.exe.size() > 255 || options.exe_param.size() > 255) {
    *error = "--exe and --exe-param take at most 255 bytes";
    return -1;
  }

  SeedPtr seed = CSeedInfo::Create();
  seed->SetGameId(options.game_id);
  std::atomic<uint64_t> done{0};
  // The total only feeds the display, so quiet runs skip this walk.
  const uint64_t total = options.quiet ? 0 : TreeBytes(options.dir);
  auto work = [&] {
    // GenSeed adds to done as it reads and records the links and special files it leaves out in
    // outcome->skipped.
    return seed->GenSeed(options.dir, static_cast<uint32_t>(block_size), options.exe.c_str(),
                         options.exe_param.c_str(), name.c_str(), &done, &outcome->skipped);
  };
  int rc = 0;
  if (options.quiet) {
    const auto start = std::chrono::steady_clock::now();
    rc = work();
    outcome->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } else {
    rc = RunWithProgress("seed", total, &done, work, &outcome->seconds);
  }
  if (rc != 0) {
    *error = "could not build the seed of " + options.dir + ": " +
             (seed->BuildError().empty() ? std::string("the seed could not be encoded") : seed->BuildError());
    return -1;
  }
  std::vector<uint8_t> bytes;
  // The built seed is serialized and stored in the folder, where CheckDirectory later loads it
  // with LoadSeedState.
  if (seed->GenSeed(&bytes, false) != 0 || SaveSeedState(options.dir, bytes) != 0) {
    *error = "could not write " + SeedStatePath(options.dir);
    return -1;
  }
  TaskUrl url;
  url.name = name;
  url.total = seed->GetTotalSize();
  std::copy(seed->SeedHash().begin(), seed->SeedHash().end(), url.hash);
  url.game_id = seed->GetGameId();
  outcome->url = BuildTaskUrl(url);
  // Empty files hold no blocks and are kept apart from Files, so both lists are counted.
  outcome->files = static_cast<uint32_t>(seed->Files().size() + seed->EmptyFiles().size());
  outcome->blocks = seed->GetBlockCount();
  outcome->bytes = seed->GetTotalSize();
  return 0;
}

int CheckDirectory(const std::string& dir, bool full, bool quiet, CheckOutcome* outcome, std::string* error) {
  SeedPtr seed;
  switch (LoadSeedState(dir, &seed)) {
    case StateLoad::kMissing:
      *error = "no seed in " + dir + " (run `tovrek seed` first)";
      return -1;
    case StateLoad::kUnusable:
      *error = SeedStatePath(dir) + " is damaged or not a seed";
      return -1;
    case StateLoad::kOk:
      break;
  }
  outcome->blocks = seed->GetBlockCount();
  outcome->bytes = seed->GetTotalSize();
  CRawFileSystem store;
  store.Init(dir, seed);
  CBufferSnapshot window;
  // This path returns before checked is set and writes no bitmap file.
  if (seed->GetBlockCount() == 0) {
    // Only empty files: nothing to hash, but the directory work still applies.
    seed->CreateAllDir(dir);
    seed->CreateEmptyFile(dir);
    return 0;
  }
  // The window spans every block; the damage count below reads a clear bit as a block not good.
  window.Set(0, seed->GetBlockCount(), nullptr);
  std::atomic<uint64_t> done{0};
  auto work = [&] {
    return full ? store.FullSanityCheck(&window, &done, nullptr, true)
                : store.FastSanityCheck(&window, &done, nullptr, true);
  };
  // Unless KeepCatchingInterrupts was called, the handler fires once: the first SIGINT or SIGTERM
  // sets the flag that the poll below turns into store.Cancel, and a second takes the default
  // action; quiet runs have no poll.
  CatchInterrupt();
  int rc = 0;
  if (quiet) {
    const auto start = std::chrono::steady_clock::now();
    rc = work();
    outcome->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } else {
    rc = RunWithProgress(full ? "full check" : "check", seed->GetTotalSize(), &done, work, &outcome->seconds, [&] {
      if (InterruptRequested()) store.Cancel();
    });
  }
  // Taken before rc is checked, so the report is kept however the check ended.
  outcome->report = store.LastReport();
  if (rc != 0) {
    *error = "could not list " + dir;
    return -1;
  }
  if (outcome->report.cancelled) {
    *error = "check interrupted; the bitmap file was left as it was";
    return -1;
  }
  for (const auto& [begin, f] : seed->Files()) {
    uint32_t notGood = 0;
    // Counts clear bits over the file's own block range; example: a file of blocks 10 to 14 with
    // 12 and 13 clear is listed as 2 of 5.
    for (uint32_t i = 0; i < f->GetBlkCount(); ++i) notGood += window.TestBit(f->GetBeginBlk() + i) ? 0 : 1;
    if (notGood) outcome->damaged.push_back({f->GetName(), notGood, f->GetBlkCount()});
  }
  // Set before the save, so the caller can still show the figures when writing the bitmap fails.
  outcome->checked = true;
  if (SaveBitmapState(dir, window) != 0) {
    // errno is saved before building the message, which could change it.
    const int err = errno;
    *error = "could not write " + BitmapStatePath(dir) + ": " + std::strerror(err);
    return -1;
  }
  return 0;
}

}  // namespace tovrek::cli
