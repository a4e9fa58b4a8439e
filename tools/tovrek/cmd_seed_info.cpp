// `tovrek seed-info PATH`: prints a seed file (or the seed of a game directory).
#include <cstdio>
#include <memory>

#include "command.h"
#include "content/seed_info.h"
#include "content/state_files.h"
#include "runtime/tee_file.h"

namespace {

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
    const std::string text = seed->DumpText(*hashes);
    std::fwrite(text.data(), 1, text.size(), stdout);
  });
}

}  // namespace

TOVREK_COMMAND("seed-info", SetupSeedInfo);
