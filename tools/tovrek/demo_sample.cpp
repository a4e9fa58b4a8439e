/*
 * Writes the demo's sample game as a tree of pseudo-random files, then makes its next version by
 * flipping bytes in the largest archive. Each file's bytes depend only on its seed and size, so
 * two runs with the same total produce identical trees. MakeDemoGame writes every file through
 * WriteSample and counts them. ChangeDemoBlocks reopens the archive path that both functions share
 * and XORs one byte in evenly spaced blocks of it.
 */
#include "demo_sample.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace fs = std::filesystem;

namespace tovrek::cli {

namespace {

// Also the size of one generation pass: WriteSample fills a MiB of 64-bit words each time.
constexpr uint64_t kMiB = 1048576;

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// Deterministic bytes (xorshift), fast enough that the sample costs little to write.
void WriteSample(const fs::path& path, uint64_t size, uint64_t seed) {
  fs::create_directories(path.parent_path());
  File f(std::fopen(path.c_str(), "wb"), std::fclose);
  // A file that cannot be opened is skipped, yet MakeDemoGame still counts it.
  if (!f) return;
  std::vector<uint64_t> chunk(kMiB / 8);
  // The multiplier is odd, so distinct seeds start from distinct states and files of equal size
  // still differ.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t left = size; left > 0;) {
    for (auto& w : chunk) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    // Only the last pass is partial: 2.5 MiB is written as 1, 1 and 0.5 MiB.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kMiB));
    std::fwrite(chunk.data(), 1, n, f.get());
    left -= n;
  }
}

const char* const kArchive = "data/level1.pak";

}  // namespace

SampleLayout MakeDemoGame(const fs::path& root, uint64_t bytes) {
  // 2048 KiB, so a block is 2 MiB.
  const uint64_t block = kDemoBlockKb * 1024ull;
  SampleLayout layout;
  auto put = [&](const std::string& rel, uint64_t size, uint64_t seed) {
    WriteSample(root / rel, size, seed);
    ++layout.files;
  };
  // Shares of the total: the big archive takes most, the rest spreads over the tree.
  put(kArchive, bytes * 45 / 100, 1);
  put("data/level2.pak", bytes * 20 / 100, 2);
  put("bin/game.exe", bytes * 6 / 100 + 12345, 3);
  put("bin/empty.dll", 0, 4);
  const uint64_t sounds = bytes * 12 / 100;
  // Adding 977 * i gives each of the 12 tracks a different size.
  for (int i = 0; i < 12; ++i) put("data/sound/track" + std::to_string(i) + ".bnk", sounds / 12 + 977 * i, 10 + i);
  // A tail of a third of a block, and a file in a deep folder.
  put("data/movies/intro.bik", bytes * 8 / 100 + block / 3, 30);
  const std::string deep = "data/textures/hd/world/region/east/";
  put(deep + "terrain.tex", bytes * 8 / 100 + 4099, 31);
  // Matches the six folders in `deep` above terrain.tex.
  layout.depth = 6;
  for (int i = 0; i < 40; ++i) put("config/profile" + std::to_string(i) + ".cfg", 4097 + 31 * i, 100 + i);
  put("readme.txt", 1, 200);
  // Created empty and not counted among the files.
  fs::create_directories(root / "saves");
  return layout;
}

uint32_t ChangeDemoBlocks(const fs::path& root, uint32_t gameBlocks, uint32_t blockBytes) {
  const fs::path archive = root / kArchive;
  std::error_code ec;
  const uint64_t size = fs::file_size(archive, ec);
  if (ec || size == 0 || blockBytes == 0) return 0;
  // Ceiling division: a 45 MiB archive in 2 MiB blocks gives 23 blocks.
  const uint64_t archiveBlocks = (size + blockBytes - 1) / blockBytes;
  // About 1 % of the game's blocks, at least one and no more than the archive holds; 50 game
  // blocks give 50 / 100 = 0, raised to 1.
  const uint64_t want = std::min<uint64_t>(archiveBlocks, std::max<uint32_t>(1, gameBlocks / 100));
  const uint64_t step = std::max<uint64_t>(1, archiveBlocks / want);
  File f(std::fopen(archive.c_str(), "r+b"), std::fclose);
  if (!f) return 0;
  uint32_t changed = 0;
  // Starting at step / 2 centres the picks: with 23 blocks and one wanted, step is 23 and block 11
  // is changed.
  for (uint64_t b = step / 2; b < archiveBlocks && changed < want; b += step) {
    // Offset 1234 lies inside the block; a short tail block is clamped to the file's last byte.
    const uint64_t offset = std::min<uint64_t>(size - 1, b * blockBytes + 1234);
    if (std::fseek(f.get(), static_cast<long>(offset), SEEK_SET) != 0) break;
    const int c = std::fgetc(f.get());
    // C stdio needs a seek between reading and writing on an update stream, which also moves back
    // onto the byte just read.
    if (c == EOF || std::fseek(f.get(), static_cast<long>(offset), SEEK_SET) != 0) break;
    // XOR with a non-zero constant always changes the byte.
    std::fputc(c ^ 0x5A, f.get());
    ++changed;
  }
  return changed;
}

}  // namespace tovrek::cli
