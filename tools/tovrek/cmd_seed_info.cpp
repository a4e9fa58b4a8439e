// `tovrek seed-info PATH`: prints a seed file (or the seed of a game directory).
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "content/seed_info.h"
#include "content/seed_name.h"
#include "content_progress.h"
#include "content/state_files.h"
#include "runtime/tee_file.h"

namespace {

void Append(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string* out, const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  *out += line;
}

// The seed as an operator reads it: the game's header once, its folders, then one line per
// file (size, blocks, time) and, when asked, the file's block hashes below it. The engine's
// own dump (its console) repeats the header at the end; a terminal needs it once.
std::string SeedText(const CSeedInfo& seed, bool withHashes) {
  std::string out;
  Append(&out, "Game ID:%u\n", seed.GetGameId());
  Append(&out, "Game Name:%s\n", seed.GetGameName().c_str());
  Append(&out, "Game ExeModule:%s\n", seed.GetExeModule().c_str());
  Append(&out, "Game ExeName:%s\n", seed.GetExeName().c_str());
  Append(&out, "Game ExeParam:%s\n", seed.GetExeParam().c_str());
  Append(&out, "Game Blk Size:%uKB\n", seed.GetBlockSize() / 1024);
  Append(&out, "Game Blk Num:%u\n", seed.GetBlockCount());
  Append(&out, "Game Size:%s\n", tovrek::cli::SizeText(seed.GetTotalSize()).c_str());
  Append(&out, "Seed Hash:%s\n", HashHex(seed.SeedHash().data()).c_str());
  for (const std::string& dir : seed.Dirs()) Append(&out, "DIR  %s\n", dir.c_str());
  auto fileLine = [&](const CBtFileInfo& f) {
    Append(&out, "FILE %s  %s, %u blocks, %s\n", f.GetName().c_str(), tovrek::cli::SizeText(f.GetFileLen()).c_str(),
           f.GetBlkCount(), f.FormatLastWriteTime().c_str());
    if (!withHashes) return;
    std::vector<uint8_t> hash(20);
    for (uint32_t i = 0; i < f.GetBlkCount(); ++i) {
      const uint32_t blk = f.GetBeginBlk() + i;
      const std::string h = seed.GetBlkHash(blk, hash.data()) == 0 ? HashHex(hash.data()) : "ERROR";
      Append(&out, "  [%05u|%04u] %s\n", blk, i, h.c_str());
    }
  };
  for (const auto& f : seed.EmptyFiles()) fileLine(*f);
  for (const auto& [begin, f] : seed.Files()) fileLine(*f);
  return out;
}

void SetupSeedInfo(CLI::App& root) {
  auto path = std::make_shared<std::string>();
  auto hashes = std::make_shared<bool>(false);
  auto* cmd = root.add_subcommand("seed-info", "Print a seed file or the seed of a game directory");
  cmd->add_option("PATH", *path, "Seed file or game directory")->required();
  cmd->add_flag("--hashes", *hashes, "Also print every block hash");
  cmd->callback([path, hashes] {
    const bool game_dir = tee_is_dir(path->c_str()) == 1;
    const std::string file = game_dir ? SeedStatePath(*path) : *path;
    SeedPtr seed = CSeedInfo::Create();
    // A game directory's seed is read as the engine reads it: never through a link. A path
    // given on the command line is the operator's own and may be one.
    const bool parsed = game_dir ? LoadSeedState(*path, &seed) == StateLoad::kOk : seed->ParseSeed(file) == 0;
    if (!parsed) {
      std::fprintf(stderr, "tovrek seed-info: %s is missing, not a regular file, too large, damaged or not a seed\n",
                   file.c_str());
      tovrek::cli::ExitStatus() = 1;
      return;
    }
    const std::string text = SeedText(*seed, *hashes);
    std::fwrite(text.data(), 1, text.size(), stdout);
  });
}

}  // namespace

TOVREK_COMMAND("seed-info", SetupSeedInfo);
