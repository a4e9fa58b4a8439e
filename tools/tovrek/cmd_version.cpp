// `tovrek version`: prints the engine version.
#include <cstdio>

#include "command.h"

namespace {

void SetupVersion(CLI::App& root) {
  auto* cmd = root.add_subcommand("version", "Print the engine version");
  cmd->callback([] { std::printf("tovrek %d.%d.%d\n", 2, 95, 1875); });
}

}  // namespace

TOVREK_COMMAND("version", SetupVersion);
