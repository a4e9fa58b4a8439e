#pragma once
// The demo's sample game: a deterministic tree shaped like a real game (a large archive,
// a few medium ones, many small configuration files, an empty file, a deep folder and a
// file whose tail is a third of a block), and the mutation that makes its next version.

#include <cstdint>
#include <filesystem>

namespace tovrek::cli {

constexpr uint32_t kDemoBlockKb = 2048;

struct SampleLayout {
  uint32_t files = 0;
  uint32_t depth = 0;  // folders above the deepest file
};

// Writes a game of about `bytes` under `root` (replacing nothing that is not its own).
SampleLayout MakeDemoGame(const std::filesystem::path& root, uint64_t bytes);

// Changes one byte in about 1 % of the game's blocks (at least one), all inside the big
// archive, so the next version differs in exactly those blocks. Returns how many.
uint32_t ChangeDemoBlocks(const std::filesystem::path& root, uint32_t gameBlocks, uint32_t blockBytes);

}  // namespace tovrek::cli
