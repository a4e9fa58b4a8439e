// `tovrek check DIR`: checks a game directory against its seed (fast: trusts files whose
// length and time match; --full: hashes every block), repairs what the seed says is not
// part of the game, writes the bitmap file and prints a summary. Exit status 0 only when
// every block is good.
#include <cstdio>
#include <memory>

#include "command.h"
#include "content/content_log.h"
#include "content_ops.h"
#include "content_progress.h"

namespace {

void SetupCheck(CLI::App& root) {
  auto dir = std::make_shared<std::string>();
  auto full = std::make_shared<bool>(false);
  auto trace = std::make_shared<bool>(false);
  auto* cmd = root.add_subcommand("check", "Check a game directory against its seed and write its bitmap file");
  cmd->add_option("DIR", *dir, "Game directory")->required();
  cmd->add_flag("--full", *full, "Hash every block instead of trusting matching length and time");
  cmd->add_flag("--trace", *trace, "Print the engine's console traces");
  cmd->callback([dir, full, trace] {
    SetContentConsoleTrace(*trace);
    tovrek::cli::CheckOutcome out;
    std::string error;
    if (tovrek::cli::CheckDirectory(*dir, *full, false, &out, &error) != 0) {
      std::fprintf(stderr, "tovrek check: %s\n", error.c_str());
      tovrek::cli::ExitStatus() = 2;
      return;
    }
    const SanityReport& r = out.report;
    std::printf("blocks: %u good, %u missing, %u bad (of %u)\n", r.blocks_good, r.blocks_missing, r.blocks_bad,
                out.blocks);
    std::printf("files: %u trimmed, %u deleted; folders deleted: %u; renamed to the seed's case: %u\n",
                r.files_trimmed, r.files_deleted, r.dirs_deleted, r.names_recased);
    std::printf("%s check of %s in %.2f s\n", *full ? "full" : "fast", tovrek::cli::HumanBytes(out.bytes).c_str(),
                out.seconds);
    tovrek::cli::ExitStatus() = r.blocks_good == out.blocks ? 0 : 1;
  });
}

}  // namespace

TOVREK_COMMAND("check", SetupCheck);
