// Entry point of the `tovrek` command: collects the registered sub-commands and runs one.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "command.h"
#include "config_file.h"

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
  std::vector<std::string> args(argv + 1, argv + argc);
  RouteTrackerXmlConfig(&args);
  std::string config;
  if (!ExpandConfigFile(app, &args, &config)) return 2;
  // CLI11 takes a vector of arguments last first.
  std::reverse(args.begin(), args.end());
  try {
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    if (!config.empty() && rc != 0) std::fprintf(stderr, "(options were also read from %s)\n", config.c_str());
    return rc;
  }
  return ExitStatus();
}
