#pragma once
// The small sample game the content tests build on disk: nested folders, a zero-length
// file, files on both sides of the tail rule, an empty folder; and its seed.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "content/seed_info.h"
#include "support/temp_dir.h"

namespace tovrek::test {

constexpr uint32_t kSampleBlock = 3072;

inline std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 13);
  return s;
}

inline void MakeGame(const std::filesystem::path& root) {
  WriteFile(root / "bin/game.exe", Pattern(2 * kSampleBlock + 1023, 'a'));
  WriteFile(root / "bin/empty.dll", "");
  WriteFile(root / "data/deep/er/level.pak", Pattern(3 * kSampleBlock + 1024, 'b'));
  WriteFile(root / "readme.txt", Pattern(100, 'c'));
  std::filesystem::create_directories(root / "saves");
}

inline SeedPtr SeedOf(const std::filesystem::path& root) {
  SeedPtr seed = CSeedInfo::Create();
  seed->SetGameId(9);
  EXPECT_EQ(seed->GenSeed(root.string(), kSampleBlock, "game.exe", "-x", "Demo"), 0);
  return seed;
}

}  // namespace tovrek::test
