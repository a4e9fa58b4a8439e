// `tovrek status URL`: the café at a glance in a terminal. It reads the tracker's
// /status.json (the facts of its summary page) and prints the games (complete,
// downloading, stalled, gone; speed and bytes) and every machine's state in each game;
// --json prints the document itself for scripts. The URL is checked before anything is
// sent. Credentials: --user, with the password in TOVREK_TRACKER_PASSWORD (never on the
// command line, where the process list would show it).
//
// Exit status: 0 shown, 1 the tracker could not be read, 2 a wrong option.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "command.h"
#include "status_fetch.h"
#include "status_table.h"

namespace tovrek::cli {
namespace {

struct StatusOptions {
  std::string url;
  std::string user;
  bool json = false;
  int timeout_s = 10;
};

int RunStatus(const StatusOptions& opt) {
  StatusUrl url;
  const std::string problem = ParseStatusUrl(opt.url, &url);
  if (!problem.empty()) {
    std::fprintf(stderr, "status URL %s: %s\n", opt.url.c_str(), problem.c_str());
    return 2;
  }
  const char* envPassword = std::getenv("TOVREK_TRACKER_PASSWORD");
  if (!opt.user.empty() && !envPassword) {
    std::fprintf(stderr, "--user %s: set the password in the environment variable TOVREK_TRACKER_PASSWORD\n",
                 opt.user.c_str());
    return 2;
  }
  std::string body, error;
  if (FetchStatus(url, opt.user, envPassword ? envPassword : "", opt.timeout_s * 1000, &body, &error) != 0) {
    std::fprintf(stderr, "cannot read the status of %s: %s\n", opt.url.c_str(), error.c_str());
    return 1;
  }
  std::string tables;
  if (!StatusTables(body, &tables)) {
    std::fprintf(stderr, "cannot read the status of %s: the answer is not a status document\n", opt.url.c_str());
    return 1;
  }
  if (opt.json) {
    std::fwrite(body.data(), 1, body.size(), stdout);
  } else {
    std::fwrite(tables.data(), 1, tables.size(), stdout);
  }
  return 0;
}

void SetupStatus(CLI::App& root) {
  auto opt = std::make_shared<StatusOptions>();
  auto* cmd = root.add_subcommand("status", "Show a tracker's view of the café: games, versions and machines");
  cmd->add_option("url", opt->url, "The tracker's status URL: http://HOST:PORT/ (its HTTP port, P + 20)")
      ->required();
  cmd->add_flag("--json", opt->json, "Print the status document (JSON) instead of the tables");
  cmd->add_option("--user", opt->user, "User name of the tracker's pages (password in TOVREK_TRACKER_PASSWORD)");
  cmd->add_option("--timeout", opt->timeout_s, "Seconds to wait for the tracker")->check(CLI::Range(1, 600));
  cmd->callback([opt] { ExitStatus() = RunStatus(*opt); });
}

}  // namespace

TOVREK_COMMAND("status", SetupStatus);

}  // namespace tovrek::cli
