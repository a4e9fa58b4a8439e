#pragma once
// The work behind `tovrek seed`, `tovrek check` and `tovrek demo`, shared so the demo runs
// exactly what the commands run. Errors come back as text in `error`.

#include <cstdint>
#include <string>
#include <vector>

#include "content/raw_file_system.h"

namespace tovrek::cli {

// The block size `tovrek seed` picks when none is given, in KB: 1 MiB up to 4 GiB of game,
// then doubling so that a game has at most about 4096 blocks per 4 MiB step, and never
// more than 4 MiB. Larger blocks mean a shorter seed and fewer requests; smaller ones
// mean less memory per partner (a getter and a sharer each hold two blocks per partner)
// and less data lost to one bad packet.
uint32_t AutoBlockKb(uint64_t gameBytes);

struct SeedOptions {
  std::string dir;
  uint32_t block_kb = 0;  // 0: AutoBlockKb of the folder's size
  std::string name;  // empty: the directory's own name
  uint32_t game_id = 1;
  std::string exe;
  std::string exe_param;
  bool quiet = false;  // no progress display
};

struct SeedOutcome {
  std::string url;
  uint32_t block_kb = 0;  // the block size used
  uint32_t files = 0;
  uint32_t blocks = 0;
  uint64_t bytes = 0;
  double seconds = 0;
  std::vector<std::string> skipped;  // links and special files left out of the seed
};

// Builds the seed of the directory, writes DIR/.tovrek_seed_info. 0 or -1.
int SeedDirectory(const SeedOptions& options, SeedOutcome* outcome, std::string* error);

struct CheckOutcome {
  uint32_t blocks = 0;
  SanityReport report;
  struct DamagedFile {
    std::string name;    // as the seed names it ('\' separated)
    uint32_t notGood = 0;  // blocks missing or bad
    uint32_t blocks = 0;
  };
  std::vector<DamagedFile> damaged;  // the files whose blocks are not all good
  uint64_t bytes = 0;
  double seconds = 0;
  // The blocks were checked (the figures above hold) even when writing the bitmap file
  // afterwards failed (a full disk).
  bool checked = false;
};

// Checks the directory against its stored seed and writes the bitmap file. 0 when the
// check ran (whatever it found), -1 when it could not run or its bitmap file could not be
// written (then `checked` tells whether the figures are there to show).
int CheckDirectory(const std::string& dir, bool full, bool quiet, CheckOutcome* outcome, std::string* error);

}  // namespace tovrek::cli
