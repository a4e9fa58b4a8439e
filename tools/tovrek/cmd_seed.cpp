// `tovrek seed DIR`: builds the seed of a game directory, stores it as DIR/.tovrek_seed_info
// and prints the task URL that names this version of the game.
#include <cstdio>
#include <memory>

#include "command.h"
#include "runtime/console_sink.h"
#include "content_ops.h"
#include "content_progress.h"

namespace {

// Registers the `seed` subcommand. The options and the trace flag sit in shared_ptrs that the
// callback captures, so they outlive this function and still hold the values CLI11 parsed into
// them when the callback runs.
void SetupSeed(CLI::App& root) {
  auto opts = std::make_shared<tovrek::cli::SeedOptions>();
  auto trace = std::make_shared<bool>(false);
  auto* cmd = root.add_subcommand("seed", "Build the seed of a game directory and print its task URL");
  cmd->add_option("DIR", opts->dir, "Game directory")->required();
  cmd->add_option("--block-size", opts->block_kb,
                  "Block size in KB (default: 1024 up to 4 GiB of game, 2048 up to 8 GiB, 4096 above)");
  cmd->add_option("--name", opts->name, "Game name (default: the directory's name)");
  cmd->add_option("--id", opts->game_id, "Game id")->capture_default_str();
  cmd->add_option("--exe", opts->exe, "Program to start the game");
  cmd->add_option("--exe-param", opts->exe_param, "Arguments of that program");
  cmd->add_flag("--trace", *trace, "Print the engine's console traces");
  cmd->callback([opts, trace] {
    // Set before SeedDirectory so that its engine traces reach the console when --trace is given.
    tovrek::ConsoleSetOpen(*trace);
    tovrek::cli::SeedOutcome out;
    std::string error;
    // On failure, only the error goes to stderr and the exit status is 1, so stdout stays empty.
    if (tovrek::cli::SeedDirectory(*opts, &out, &error) != 0) {
      std::fprintf(stderr, "tovrek seed: %s\n", error.c_str());
      tovrek::cli::ExitStatus() = 1;
      return;
    }
    // The rate is bytes over seconds, with 0 when no time was measured; for example, 2048 MiB in 4
    // s gives 512 MiB/s.
    std::fprintf(stderr, "%u files, %u blocks of %u KB, %s in %.2f s (%s/s)\n", out.files, out.blocks, out.block_kb,
                 tovrek::cli::HumanBytes(out.bytes).c_str(), out.seconds,
                 tovrek::cli::HumanBytes(out.seconds > 0 ? static_cast<uint64_t>(out.bytes / out.seconds) : 0).c_str());
    // Skipped entries are listed but do not fail the command.
    if (!out.skipped.empty()) {
      std::fprintf(stderr, "skipped %zu links/special files (not part of the seed):\n", out.skipped.size());
      for (const std::string& name : out.skipped) std::fprintf(stderr, "  %s\n", name.c_str());
    }
    // The URL is the only line on stdout, so a script can capture it.
    std::printf("%s\n", out.url.c_str());
  });
}

}  // namespace

TOVREK_COMMAND("seed", SetupSeed);
