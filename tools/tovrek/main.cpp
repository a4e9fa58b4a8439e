// Entry point of the `tovrek` command: collects the registered sub-commands and runs one.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "command.h"

namespace tovrek::cli {
namespace {

std::vector<std::pair<std::string, CommandSetup>>& Registry() {
  static std::vector<std::pair<std::string, CommandSetup>> commands;
  return commands;
}

}  // namespace

bool RegisterCommand(const char* name, CommandSetup setup) {
  Registry().emplace_back(name, setup);
  return true;
}

int& ExitStatus() {
  static int status = 0;
  return status;
}

}  // namespace tovrek::cli

int main(int argc, char** argv) {
  using namespace tovrek::cli;
  CLI::App app{"TovRek: peer-to-peer game distribution for internet cafés", "tovrek"};
  app.require_subcommand(1);
  auto& commands = Registry();
  // Static registration order differs between builds; list commands by name.
  std::sort(commands.begin(), commands.end());
  for (auto& [name, setup] : commands) setup(app);
  CLI11_PARSE(app, argc, argv);
  return ExitStatus();
}
