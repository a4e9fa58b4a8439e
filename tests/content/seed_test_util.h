#pragma once
// Helpers shared by the content tests: in-memory seeds and byte-level seed surgery.

#include <cstring>
#include <string>
#include <vector>

#include "content/seed_info.h"
#include "runtime/tee_sha1.h"

namespace tovrek::test {

struct FileSpec {
  std::string name;
  uint64_t len;
};

// A seed with the given directories and files; block i's hash is SHA-1 of "tag:i".
inline SeedPtr MakeSeed(uint32_t block_size, const std::vector<std::string>& dirs, const std::vector<FileSpec>& files,
                        const std::string& tag = "v1", uint32_t game_id = 7) {
  SeedPtr seed = CSeedInfo::Create();
  seed->BeginBuild(block_size);
  seed->SetGameId(game_id);
  seed->SetGameName("Sample");
  for (const auto& d : dirs) seed->AddDir(d);
  uint64_t t = 133000000000000000ull;
  for (const auto& f : files) seed->AddFile(f.name, f.len, t++);
  for (uint32_t b = 0; b < seed->GetBlockCount(); ++b) {
    const std::string text = tag + ":" + std::to_string(b);
    uint8_t h[20];
    tee_sha1(text.data(), text.size(), h);
    seed->SetBlkHash(b, h);
  }
  return seed;
}

inline std::vector<uint8_t> SeedBytes(CSeedInfo& seed) {
  std::vector<uint8_t> out;
  seed.GenSeed(&out, true);
  return out;
}

// Recomputes the seed hash after a test has edited bytes, so the edit reaches the parser.
inline void Reseal(std::vector<uint8_t>* bytes) {
  tee_sha1(bytes->data(), bytes->size() - 24, bytes->data() + bytes->size() - 20);
}

}  // namespace tovrek::test
