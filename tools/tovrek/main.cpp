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

// Letters to change, add or drop to turn `a` into `b`.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The first option on the line that the chosen command does not have, with the closest
// name it does have, if any is close. The parser checks required options before unknown
// ones, so a mistyped "--trackr" would otherwise be reported as some missing option.
bool ReportUnknownOption(CLI::App& app, const std::vector<std::string>& args) {
  CLI::App* command = nullptr;
  size_t at = 0;
  for (; at < args.size() && !command; ++at) {
    if (args[at].rfind("-", 0) == 0) return false;
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
      if (sub->get_name() == args[at]) command = sub;
    }
  }
  if (!command) {
    if (args.empty()) return false;
    std::string names;
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) names += " " + sub->get_name();
    std::fprintf(stderr, "tovrek: unknown command \"%s\" (commands:%s; see tovrek --help)\n", args[0].c_str(),
                 names.c_str());
    return true;
  }
  for (; at < args.size(); ++at) {
    const std::string& arg = args[at];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9')) continue;
    const std::string name = arg.substr(0, arg.find('='));
    if (name == "-h" || name == "--help" || command->get_option_no_throw(name) != nullptr) continue;
    std::string closest;
    size_t best = 3;  // at most two letters off
    for (const CLI::Option* o : command->get_options()) {
      for (const std::string& known : o->get_lnames()) {
        const size_t d = EditDistance(name, "--" + known);
        if (d < best) {
          best = d;
          closest = "--" + known;
        }
      }
    }
    const std::string hint = closest.empty() ? "" : "; did you mean " + closest + "?";
    std::fprintf(stderr, "tovrek %s: unknown option %s%s (see tovrek %s --help)\n", command->get_name().c_str(),
                 name.c_str(), hint.c_str(), command->get_name().c_str());
    return true;
  }
  return false;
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
  const std::vector<std::string> given = args;
  // CLI11 takes a vector of arguments last first.
  std::reverse(args.begin(), args.end());
  try {
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    // Help and version are no errors. Every refused line exits with 2, like a refused value.
    if (e.get_exit_code() == 0) return app.exit(e);
    if (!ReportUnknownOption(app, given)) app.exit(e);
    if (!config.empty()) std::fprintf(stderr, "(options were also read from %s)\n", config.c_str());
    return 2;
  }
  return ExitStatus();
}
