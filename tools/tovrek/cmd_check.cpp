// `tovrek check DIR`: checks a game directory against its seed (fast: trusts files whose
// length and time match; --full: hashes every block), repairs what the seed says is not
// part of the game, writes the bitmap file and prints a summary. Exit status 0 only when
// every block is good.
#include <cstdio>
#include <memory>

#include "command.h"
#include "runtime/console_sink.h"
#include "content_ops.h"
#include "content_progress.h"

namespace {

void SetupCheck(CLI::App& root) {
  auto dir = std::make_shared<std::string>();
  auto full = std::make_shared<bool>(false);
  auto trace = std::make_shared<bool>(false);
  auto verbose = std::make_shared<bool>(false);
  auto* cmd = root.add_subcommand("check", "Check a game directory against its seed and write its bitmap file");
  cmd->add_option("DIR", *dir, "Game directory")->required();
  cmd->add_flag("--full", *full, "Hash every block instead of trusting matching length and time");
  cmd->add_flag("--trace", *trace, "Print the engine's console traces");
  cmd->add_flag("-v,--verbose", *verbose, "List the links and special files the check left alone");
  cmd->callback([dir, full, trace, verbose] {
    tovrek::ConsoleSetOpen(*trace);
    tovrek::cli::CheckOutcome out;
    std::string error;
    const int rc = tovrek::cli::CheckDirectory(*dir, *full, false, &out, &error);
    if (rc != 0 && !out.checked) {
      std::fprintf(stderr, "tovrek check: %s\n", error.c_str());
      tovrek::cli::ExitStatus() = 2;
      return;
    }
    // The figures are shown whenever the blocks were checked, also when the bitmap file
    // could not be written afterwards (a full disk): they are what the operator needs.
    const SanityReport& r = out.report;
    std::printf("blocks: %u good, %u missing, %u bad (of %u)\n", r.blocks_good, r.blocks_missing, r.blocks_bad,
                out.blocks);
    for (const auto& d : out.damaged) {
      std::printf("  %s: %u of %u blocks missing or bad\n", d.name.c_str(), d.notGood, d.blocks);
    }
    std::printf("files: %u trimmed, %u deleted; folders deleted: %u; renamed to the seed's case: %u\n",
                r.files_trimmed, r.files_deleted, r.dirs_deleted, r.names_recased);
    // Links and special files are never followed or deleted: an operator's link to shared
    // saves must survive a check. They are only reported.
    if (!r.left_alone.empty()) {
      std::printf("left alone: %zu links/special files\n", r.left_alone.size());
      if (*verbose || *trace) {
        for (const std::string& name : r.left_alone) std::printf("  %s\n", name.c_str());
      }
    }
    std::printf("%s check of %s in %.2f s\n", *full ? "full" : "fast", tovrek::cli::HumanBytes(out.bytes).c_str(),
                out.seconds);
    if (rc != 0) {
      std::fprintf(stderr, "tovrek check: %s; the figures above are not saved\n", error.c_str());
      tovrek::cli::ExitStatus() = 2;
      return;
    }
    tovrek::cli::ExitStatus() = r.blocks_good == out.blocks ? 0 : 1;
  });
}

}  // namespace

TOVREK_COMMAND("check", SetupCheck);
