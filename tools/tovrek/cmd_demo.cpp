// `tovrek demo`: a café on one machine. It makes a sample game and seeds it, starts a
// tracker, the café server (a sharing node) and N café machines (getters), each a real
// `tovrek` process on its own 127.0.0.x address, and shows the machines downloading the
// game from the swarm. Then it checks every copy block by block, publishes a new version
// with about 1 % of its blocks changed, pushes it to one machine and pulls it to another
// over the LAN path, and prints how many bytes crossed the wire next to the game's size.
//
// Every step says what failed and why; the exit status is 0 only when every copy
// verified. The processes die with the demo whatever ends it (a parent-death signal),
// and the scratch folder goes unless --dir named it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "content_ops.h"
#include "content_progress.h"
#include "demo_node.h"
#include "demo_sample.h"
#include "node_host.h"

namespace fs = std::filesystem;

namespace {

using namespace tovrek::cli;

// Filled by the `demo` options in SetupDemo; Run rejects a getters count outside 1 to 200 and a
// size below 1 MiB before anything starts.
struct DemoOptions {
  std::string dir;
  // Size of the sample game in MiB; MakeGame shifts it left by 20 to get bytes, so the default 256
  // becomes 268435456 bytes.
  uint32_t size_mb = 256;
  uint32_t getters = 3;
  // Base UDP port shared by every node, each on its own address; TCP is reached at Port(10) and
  // HTTP at Port(20), as the push, pull, name server and status page below use.
  uint16_t port = 27700;
  // One limit in seconds, used for the download watch and for the push and pull waits, and passed
  // to the get and push processes.
  uint32_t timeout_s = 600;
  // With --keep, Run waits on the tracker at the end and PullUpdate leaves the second share
  // running.
  bool keep = false;
};

// The same id seeds both versions, so the pull can name the new version by this id and the new
// hash.
constexpr uint32_t kGameId = 1001;
// How long Ready waits for a ready line; the failure text says 15 s, so the two must change
// together.
constexpr uint32_t kStartMs = 15000;

// Tracker is .20, server .21, machine i+1 is .22+i; with at most 200 getters the last address is
// .221.
std::string Ip(int last) { return "127.0.0." + std::to_string(last); }

// What a getter's plain progress lines say: "progress P% ... (D of T bytes), ... (S B/s)".
struct Progress {
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t speed = 0;
  bool complete = false;
};

// Parses the figures from the node's last "progress " line; if none matches, the figures stay zero
// and the table shows "starting". A "complete:" line wins: done becomes total, so a last line of
// 90 of 100 bytes followed by completion shows 100 of 100.
Progress ReadProgress(const DemoNode& node) {
  Progress p;
  const std::string line = node.LastLineStarting("progress ");
  static const std::regex figures(R"(\((\d+) of (\d+) bytes\).*\((\d+) B/s\))");
  std::smatch m;
  if (std::regex_search(line, m, figures)) {
    p.done = std::stoull(m[1]);
    p.total = std::stoull(m[2]);
    p.speed = std::stoull(m[3]);
  }
  if (!node.LastLineStarting("complete:").empty()) {
    p.complete = true;
    if (p.total) p.done = p.total;
  }
  return p;
}

// The live table: redrawn in place on a terminal, a plain line per change otherwise.
class ProgressTable {
 public:
  explicit ProgressTable(bool tty) : tty_(tty) {}

  // Rows line up with getters by index. Percent is done/total, e.g. 50 MiB of 200 MiB shows 25.0
  // %; with total still 0 it shows 0 % and "starting".
  void Show(const std::vector<std::unique_ptr<DemoNode>>& getters, const std::vector<Progress>& rows) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < rows.size(); ++i) {
      const Progress& p = rows[i];
      const double pct = p.total ? 100.0 * static_cast<double>(p.done) / static_cast<double>(p.total) : 0.0;
      char text[200];
      std::snprintf(text, sizeof text, "  %-10s %-11s %6.1f%%  %10s / %-10s %10s/s  %s", getters[i]->Name().c_str(),
                    getters[i]->Ip().c_str(), pct, HumanBytes(p.done).c_str(), HumanBytes(p.total).c_str(),
                    HumanBytes(p.speed).c_str(), p.complete ? "complete" : (p.total ? "downloading" : "starting"));
      lines.emplace_back(text);
    }
    // On a terminal the cursor moves up drawn_ lines and each line is cleared and rewritten; the
    // first call moves nothing, and any other output printed between calls would be overwritten.
    if (tty_) {
      if (drawn_) std::printf("\x1b[%zuA", drawn_);
      for (auto& l : lines) std::printf("\r\x1b[2K%s\n", l.c_str());
      drawn_ = lines.size();
    } else {
      // Off a terminal only lines that differ from the last call are printed, so a log gets one
      // line per change, not one per poll.
      for (size_t i = 0; i < lines.size(); ++i) {
        if (i >= last_.size() || last_[i] != lines[i]) std::printf("%s\n", lines[i].c_str());
      }
      last_ = lines;
    }
    std::fflush(stdout);
  }

 private:
  bool tty_;
  // Number of lines the previous terminal draw wrote, which is how far the next draw moves up.
  size_t drawn_ = 0;
  // The lines of the previous plain draw, compared line by line with the next one.
  std::vector<std::string> last_;
};

class Demo {
 public:
  explicit Demo(const DemoOptions& o) : opt_(o) {}
  // Nodes still running when the Demo is destroyed are stopped here as well as at the end of Run.
  ~Demo() { StopAll(); }

  int Run();

 private:
  // Always returns false, so a step can end with `return Fail(...)`; stdout is flushed first so
  // the error follows the progress already printed.
  bool Fail(const std::string& step, const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "tovrek demo: %s: %s\n", step.c_str(), why.c_str());
    return false;
  }
  DemoNode* Spawn(const std::string& name, const std::string& ip, const std::vector<std::string>& args);
  // Waits for the node's ready line; on failure names the node, its address and its last words.
  bool Ready(DemoNode* node, const std::string& readyLine, const std::string& step);
  void StopAll();
  std::string Home(const std::string& name) const { return (scratch_ / "homes" / name).string(); }
  std::string Port(int plus = 0) const { return std::to_string(opt_.port + plus); }

  bool PortsFree();
  bool MakeGame();
  bool StartSwarm();
  bool WatchDownloads();
  bool VerifyCopies();
  bool PublishUpdate();
  bool HoldsNewVersion(const fs::path& dir, const std::string& who);
  bool PushUpdate();
  bool PullUpdate();
  void PrintSources();

  DemoOptions opt_;
  fs::path scratch_;
  bool own_scratch_ = false;
  fs::path server_game_;
  std::vector<fs::path> machine_games_;
  SeedOutcome seed_;
  SeedOutcome update_;
  std::vector<std::unique_ptr<DemoNode>> nodes_;
  std::vector<std::unique_ptr<DemoNode>> getters_;
  DemoNode* tracker_ = nullptr;
  DemoNode* server_ = nullptr;
  double swarm_secs_ = 0;
};

// The node's output goes to out/NAME.txt; on a failed start the node is dropped and null returned,
// otherwise nodes_ owns it and the returned pointer lives as long as the Demo.
DemoNode* Demo::Spawn(const std::string& name, const std::string& ip, const std::vector<std::string>& args) {
  fs::create_directories(scratch_ / "out");
  auto node = std::make_unique<DemoNode>(name, ip, (scratch_ / "out" / (name + ".txt")).string());
  if (!node->Start(args)) return nullptr;
  nodes_.push_back(std::move(node));
  return nodes_.back().get();
}

// A null node means Spawn could not start it; otherwise the failure text tells a node still
// running but silent apart from one that ended, and adds its last line.
bool Demo::Ready(DemoNode* node, const std::string& readyLine, const std::string& step) {
  if (!node) return Fail(step, "cannot start a process");
  if (node->WaitForLine(readyLine, kStartMs)) return true;
  const std::string why = node->Running() ? "no answer within 15 s" : "it ended";
  std::string last = node->LastLine();
  return Fail(step, node->Name() + " on " + node->Ip() + ":" + Port() + " did not start (" + why + ")" +
                        (last.empty() ? "" : ": " + last));
}

// Getters are held apart from nodes_ because StartSwarm starts them directly rather than through
// Spawn, so both lists are stopped.
void Demo::StopAll() {
  for (auto& g : getters_) g->Stop();
  for (auto& n : nodes_) n->Stop();
}

// A node whose port is taken moves to the next free one, which would leave the demo
// talking to the wrong ports; so every address and port is checked before anything starts.
bool Demo::PortsFree() {
  // The same names and addresses StartSwarm uses; the later push and pull nodes reuse the server
  // and machine addresses after those nodes are stopped, so they are not checked separately.
  std::vector<std::pair<std::string, std::string>> nodes{{"tracker", Ip(20)}, {"server", Ip(21)}};
  for (uint32_t i = 0; i < opt_.getters; ++i) nodes.emplace_back("machine" + std::to_string(i + 1), Ip(22 + static_cast<int>(i)));
  for (const auto& [name, ip] : nodes) {
    const std::string problem = NodePortProblem(ip, opt_.port);
    if (!problem.empty()) return Fail("ports", name + " cannot use its ports: " + problem + " (try another --port)");
  }
  return true;
}

// Builds the sample folder and seeds it; seed_ keeps the file, block and byte counts and the task
// URL that the getters and the checks use later.
bool Demo::MakeGame() {
  server_game_ = scratch_ / "server" / "SampleGame";
  std::printf("1. Making a sample game of about %u MiB in %s\n", opt_.size_mb, server_game_.c_str());
  std::string error;
  const SampleLayout layout = MakeDemoGame(server_game_, static_cast<uint64_t>(opt_.size_mb) << 20);
  SeedOptions so;
  so.dir = server_game_.string();
  so.block_kb = kDemoBlockKb;
  so.name = "SampleGame";
  so.game_id = kGameId;
  so.exe = "bin\\game.exe";
  so.quiet = true;
  // A non-zero result from SeedDirectory ends the demo with its error text.
  if (SeedDirectory(so, &seed_, &error) != 0) return Fail("seed", error);
  std::printf("   %u files (one empty, a folder %u deep), %u blocks of %u KiB, %s; seeded in %.2f s\n",
              seed_.files, layout.depth, seed_.blocks, kDemoBlockKb, HumanBytes(seed_.bytes).c_str(), seed_.seconds);
  std::printf("   task URL %s\n", seed_.url.c_str());
  return true;
}

bool Demo::StartSwarm() {
  std::printf("2. Starting a tracker, the café server and %u café machines, each on its own address\n",
              opt_.getters);
  const std::string trackerIp = Ip(20);
  const std::string serverIp = Ip(21);
  // The tracker is pointed at the seed info file inside the server's game folder.
  tracker_ = Spawn("tracker", trackerIp,
                   {"tracker", "--port", Port(), "--lock-ip", trackerIp, "--home", Home("tracker"), "--seeds",
                    (server_game_ / ".tovrek_seed_info").string()});
  if (!Ready(tracker_, "tracker ready", "start the tracker")) return false;
  // The tracker's address as HOST:PORT, handed to the server and to every getter.
  const std::string trackerAddr = trackerIp + ":" + Port();
  // The server shares the seeded folder with client type 4, the type the getters also use.
  server_ = Spawn("server", serverIp,
                  {"share", server_game_.string(), "--port", Port(), "--lock-ip", serverIp, "--home", Home("server"),
                   "--tracker", trackerAddr, "--client-type", "4"});
  if (!Ready(server_, "share ready", "start the café server")) return false;
  std::printf("   tracker   %s  (status page http://%s:%s/)\n", trackerAddr.c_str(), trackerIp.c_str(),
              Port(20).c_str());
  std::printf("   server    %s:%s  shares the game\n", serverIp.c_str(), Port().c_str());
  for (uint32_t i = 0; i < opt_.getters; ++i) {
    const std::string ip = Ip(22 + static_cast<int>(i));
    const std::string name = "machine" + std::to_string(i + 1);
    const fs::path dir = scratch_ / name / "SampleGame";
    machine_games_.push_back(dir);
    fs::create_directories(dir.parent_path());
    // Built here rather than through Spawn so it lands in getters_, which the watch loop and later
    // steps index in step with machine_games_.
    auto node = std::make_unique<DemoNode>(name, ip, (scratch_ / "out" / (name + ".txt")).string());
    // Seeds come from the server's HTTP port (Port(20)); --keep-sharing keeps the machine in the
    // swarm after its copy is complete.
    if (!node->Start({"get", seed_.url, dir.string(), "--port", Port(), "--lock-ip", ip, "--home", Home(name),
                      "--tracker", trackerAddr, "--name-server", serverIp + ":" + Port(20), "--client-type", "4",
                      "--timeout", std::to_string(opt_.timeout_s), "--keep-sharing"})) {
      return Fail("start " + name, "cannot start a process");
    }
    getters_.push_back(std::move(node));
    // Machines are switched on one after another, as in a café; a machine that joins the
    // swarm after another finds it in the tracker's answer and the two trade blocks.
    if (i + 1 < opt_.getters) std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  }
  return true;
}

bool Demo::WatchDownloads() {
  std::printf("3. The machines download the game from the swarm\n");
  const bool tty = isatty(STDOUT_FILENO) != 0;
  ProgressTable table(tty);
  const uint64_t start = DemoNowMs();
  // Deadline in milliseconds: the default 600 s gives start + 600000.
  const uint64_t end = start + static_cast<uint64_t>(opt_.timeout_s) * 1000;
  std::vector<Progress> rows(getters_.size());
  // Each pass reads every row; a getter that is not complete and no longer running ends the step
  // at once, after one last table draw.
  while (!InterruptRequested()) {
    bool all = true;
    for (size_t i = 0; i < getters_.size(); ++i) {
      rows[i] = ReadProgress(*getters_[i]);
      if (!rows[i].complete) {
        all = false;
        if (!getters_[i]->Running()) {
          table.Show(getters_, rows);
          std::string last = getters_[i]->LastLine();
          return Fail("download", getters_[i]->Name() + " on " + getters_[i]->Ip() + " stopped before the game was complete" +
                                      (last.empty() ? "" : ": " + last));
        }
      }
    }
    table.Show(getters_, rows);
    if (all) break;
    // Checked after the draw, so the table shows how far each machine got before the timeout
    // message.
    if (DemoNowMs() > end) return Fail("download", "not complete after " + std::to_string(opt_.timeout_s) + " s");
    // Polls every 250 ms on a terminal and every second otherwise, which keeps plain logs short.
    std::this_thread::sleep_for(std::chrono::milliseconds(tty ? 250 : 1000));
  }
  // The loop leaves on an interrupt without failing, so the interrupt is turned into a failure
  // here.
  if (InterruptRequested()) return Fail("download", "interrupted");
  swarm_secs_ = static_cast<double>(DemoNowMs() - start) / 1000.0;
  // Bytes delivered count every machine's copy: 256 MiB to 3 machines is 768 MiB, and over 12 s
  // that reports 64 MiB/s aggregate.
  const double total = static_cast<double>(seed_.bytes) * static_cast<double>(getters_.size());
  std::printf("   every machine complete in %.1f s: %s delivered in all, %s/s aggregate\n", swarm_secs_,
              HumanBytes(static_cast<uint64_t>(total)).c_str(),
              HumanBytes(static_cast<uint64_t>(swarm_secs_ > 0 ? total / swarm_secs_ : 0)).c_str());
  // The swarm's part is done: the machines stop (their engines write where each byte came
  // from as they finish) and the LAN steps below start their own nodes.
  for (auto& g : getters_) g->Stop();
  // The server stops too; PullUpdate later starts a new share on the same address and port.
  if (server_) server_->Stop();
  PrintSources();
  return true;
}

// Where each machine's bytes came from, as its engine logged them when its game completed.
void Demo::PrintSources() {
  // Matches lines such as "received N bytes from X (server)" or "(peer)" and sums them per machine
  // over every file under its home's log folder.
  const std::regex line(R"(received (\d+) bytes from (\S+) \((server|peer)\))");
  for (size_t i = 0; i < getters_.size(); ++i) {
    uint64_t fromServer = 0, fromPeers = 0;
    bool any = false;
    std::error_code ec;
    const fs::path logs = fs::path(Home(getters_[i]->Name())) / "log";
    // Iteration errors end the walk quietly; a machine with no matching line gets no output line.
    for (auto it = fs::recursive_directory_iterator(logs, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::ifstream in(it->path());
      std::string text;
      while (std::getline(in, text)) {
        std::smatch m;
        if (!std::regex_search(text, m, line)) continue;
        any = true;
        const uint64_t n = std::stoull(m[1].str());
        if (m[3] == "server") fromServer += n;
        else fromPeers += n;
      }
    }
    if (any) {
      std::printf("   %-10s received %10s from the server, %10s from other machines\n", getters_[i]->Name().c_str(),
                  HumanBytes(fromServer).c_str(), HumanBytes(fromPeers).c_str());
    }
  }
}

// Each copy must have every block good and as many blocks as the seed; a failed check or any
// missing or bad block ends the demo.
bool Demo::VerifyCopies() {
  std::printf("4. Checking every copy block by block against the seed\n");
  for (size_t i = 0; i < machine_games_.size(); ++i) {
    CheckOutcome c;
    std::string error;
    if (CheckDirectory(machine_games_[i].string(), true, true, &c, &error) != 0) {
      return Fail("verify " + getters_[i]->Name(), error);
    }
    std::printf("   %-10s %u of %u blocks good (%.2f s)\n", getters_[i]->Name().c_str(), c.report.blocks_good, c.blocks,
                c.seconds);
    if (c.report.blocks_good != c.blocks || c.blocks != seed_.blocks) {
      return Fail("verify " + getters_[i]->Name(), std::to_string(c.report.blocks_missing) + " blocks missing, " +
                                                       std::to_string(c.report.blocks_bad) + " bad");
    }
  }
  return true;
}

bool Demo::PublishUpdate() {
  // Changes blocks in the server's folder and returns how many; reseeding with the same options as
  // MakeGame gives update_ its own URL and block count.
  const uint32_t changed = ChangeDemoBlocks(server_game_, seed_.blocks, kDemoBlockKb * 1024u);
  SeedOptions so;
  so.dir = server_game_.string();
  so.block_kb = kDemoBlockKb;
  so.name = "SampleGame";
  so.game_id = kGameId;
  so.exe = "bin\\game.exe";
  so.quiet = true;
  std::string error;
  if (SeedDirectory(so, &update_, &error) != 0) return Fail("seed the new version", error);
  // Changed bytes are changed blocks times the block size in bytes, i.e. kDemoBlockKb × 1024 each.
  std::printf("5. New version: %u of %u blocks changed (%s of %s)\n", changed, update_.blocks,
              HumanBytes(static_cast<uint64_t>(changed) * kDemoBlockKb * 1024u).c_str(),
              HumanBytes(update_.bytes).c_str());
  return true;
}

// The hash part of a task URL ("...&HASH=id").
std::string HashOf(const std::string& url) {
  const size_t eq = url.rfind('=');
  const size_t amp = url.rfind('&', eq);
  if (eq == std::string::npos || amp == std::string::npos) return {};
  return url.substr(amp + 1, eq - amp - 1);
}

// A full check of a machine's copy against the new version's seed.
bool Demo::HoldsNewVersion(const fs::path& dir, const std::string& who) {
  // Like VerifyCopies, but compared with the new version's block count.
  CheckOutcome c;
  std::string error;
  if (CheckDirectory(dir.string(), true, true, &c, &error) != 0) return Fail("verify " + who, error);
  if (c.report.blocks_good != c.blocks || c.blocks != update_.blocks) {
    return Fail("verify " + who, "the copy does not match the new version (" + std::to_string(c.report.blocks_good) +
                                     " of " + std::to_string(update_.blocks) + " blocks good)");
  }
  std::printf("   %s holds the new version: %u of %u blocks good\n", who.c_str(), c.report.blocks_good, c.blocks);
  return true;
}

bool Demo::PushUpdate() {
  // The café server pushes the new version to machine 1, whose node trusts the server
  // and keeps games under its folder.
  const std::string serverIp = Ip(21);
  // Machine 1's node takes over the address and port its stopped getter used.
  const std::string targetIp = getters_[0]->Ip();
  DemoNode* target = Spawn("machine1-node", targetIp,
                           {"node", "--port", Port(), "--lock-ip", targetIp, "--home", Home("machine1-node"),
                            "--trust", serverIp, "--sync-root", machine_games_[0].parent_path().string()});
  if (!Ready(target, "node ready", "start machine 1's node")) return false;
  // Sent from the server's address to the target's TCP port, naming machine 1's game folder as the
  // destination.
  DemoNode* push = Spawn("push", serverIp,
                         {"push", server_game_.string(), "--to", targetIp + ":" + Port(10), "--path",
                          machine_games_[0].string(), "--port", Port(), "--lock-ip", serverIp, "--home",
                          Home("server-push"), "--timeout", std::to_string(opt_.timeout_s)});
  if (!push) return Fail("push", "cannot start a process");
  const uint64_t start = DemoNowMs();
  // Fails when the push does not exit within the timeout or exits non-zero; the push's last line
  // becomes the reason.
  if (!push->WaitForExit(opt_.timeout_s * 1000u) || push->ExitCode() != 0) {
    push->Stop();
    return Fail("push to machine 1", push->LastLine());
  }
  const double secs = static_cast<double>(DemoNowMs() - start) / 1000.0;
  std::printf("6. Pushed to machine 1 over the LAN in %.2f s: %s\n", secs, push->LastLineStarting("push ok").c_str());
  // The target node is stopped before its folder is checked.
  target->Stop();
  return HoldsNewVersion(machine_games_[0], "machine 1");
}

bool Demo::PullUpdate() {
  // With a single machine there is no second copy to pull to, so the step counts as passed.
  if (machine_games_.size() < 2) return true;
  const std::string serverIp = Ip(21);
  // A share of the updated folder on the server's address, with no tracker, for the pull to reach
  // directly.
  DemoNode* share = Spawn("server-v2", serverIp,
                          {"share", server_game_.string(), "--port", Port(), "--lock-ip", serverIp, "--home",
                           Home("server-v2")});
  if (!Ready(share, "share ready", "share the new version")) return false;
  const std::string ip = getters_[1]->Ip();
  // The pull asks the server's TCP port for the game by id and the new version's hash.
  DemoNode* pull = Spawn("pull", ip,
                         {"pull", "--from", serverIp + ":" + Port(10), "--id", std::to_string(kGameId), "--hash",
                          HashOf(update_.url), machine_games_[1].string(), "--port", Port(), "--lock-ip", ip,
                          "--home", Home("machine2-pull")});
  if (!pull) return Fail("pull", "cannot start a process");
  const uint64_t start = DemoNowMs();
  if (!pull->WaitForExit(opt_.timeout_s * 1000u) || pull->ExitCode() != 0) {
    pull->Stop();
    return Fail("pull to machine 2", pull->LastLine());
  }
  const double secs = static_cast<double>(DemoNowMs() - start) / 1000.0;
  std::printf("7. Machine 2 pulled the new version in %.2f s: %s\n", secs, pull->LastLineStarting("received").c_str());
  // With --keep the share stays up until Run's final StopAll, after the tracker wait.
  if (!opt_.keep) share->Stop();
  return HoldsNewVersion(machine_games_[1], "machine 2");
}

int Demo::Run() {
  // Bad option values return 2 before any folder or process is made.
  if (opt_.getters < 1 || opt_.getters > 200) {
    std::fprintf(stderr, "tovrek demo: --getters wants 1 to 200\n");
    return 2;
  }
  if (opt_.size_mb < 1) {
    std::fprintf(stderr, "tovrek demo: --size wants at least 1 MiB\n");
    return 2;
  }
  if (opt_.dir.empty()) {
    // mkdtemp fills in the XXXXXX in place; own_scratch_ marks the folder for removal at the end.
    char pattern[] = "/tmp/tovrek-demo-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      std::fprintf(stderr, "tovrek demo: cannot make a scratch folder in /tmp\n");
      return 1;
    }
    scratch_ = pattern;
    own_scratch_ = true;
  } else {
    // A --dir folder is made absolute and kept at the end.
    scratch_ = fs::absolute(opt_.dir);
    std::error_code ec;
    fs::create_directories(scratch_, ec);
    if (ec) {
      std::fprintf(stderr, "tovrek demo: cannot make %s: %s\n", scratch_.c_str(), ec.message().c_str());
      return 1;
    }
  }
  std::printf("TovRek demo: a café on one machine (scratch folder %s)\n", scratch_.c_str());
  // Set before anything starts and kept: a signal to this process alone (not only a
  // Ctrl-C to the whole group) ends the step that runs, stops every node and removes the
  // scratch folder; the seeding and checking below must not put a one-shot handler back.
  KeepCatchingInterrupts();
  // Each step runs only when every step before it succeeded.
  bool ok = PortsFree() && MakeGame() && StartSwarm() && WatchDownloads() && VerifyCopies() && PublishUpdate() && PushUpdate() &&
            PullUpdate();
  if (ok) {
    std::printf("Demo finished: every copy verified.\n");
    if (opt_.keep) {
      std::printf("The tracker keeps running: its status page is http://%s:%s/ (Ctrl-C stops)\n", Ip(20).c_str(),
                  Port(20).c_str());
      std::fflush(stdout);
      // Stays until a signal arrives or the tracker process ends.
      while (!InterruptRequested() && tracker_ && tracker_->Running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    } else {
      std::printf("The tracker's status page was http://%s:%s/ (run with --keep to browse it)\n", Ip(20).c_str(),
                  Port(20).c_str());
    }
  }
  // Every node stops before the scratch folder is removed.
  StopAll();
  std::error_code ec;
  if (own_scratch_) fs::remove_all(scratch_, ec);
  else std::printf("Files and logs stay in %s\n", scratch_.c_str());
  if (InterruptRequested()) std::printf("Demo stopped on a signal\n");
  // 0 only when every step, including both checks of the new version, passed.
  return ok ? 0 : 1;
}

void SetupDemo(CLI::App& root) {
  // Shared so the options outlive SetupDemo; the callback keeps them and runs the demo with the
  // parsed values.
  auto opt = std::make_shared<DemoOptions>();
  auto* cmd = root.add_subcommand("demo", "A café on one machine: a swarm download, then a LAN push and pull");
  cmd->add_option("--dir", opt->dir, "Scratch folder to use and keep (default: a temporary one, removed at the end)");
  cmd->add_option("--size", opt->size_mb, "Size of the sample game in MiB")->capture_default_str();
  cmd->add_option("--getters", opt->getters, "Number of café machines downloading")->capture_default_str();
  cmd->add_option("--port", opt->port, "UDP port of every node (TCP on +10, HTTP on +20)")->capture_default_str();
  cmd->add_option("--timeout", opt->timeout_s, "Give up a step after this many seconds")->capture_default_str();
  cmd->add_flag("--keep", opt->keep, "Leave the tracker running at the end until Ctrl-C");
  // The demo's exit status becomes the program's.
  cmd->callback([opt] { tovrek::cli::ExitStatus() = Demo(*opt).Run(); });
}

}  // namespace

TOVREK_COMMAND("demo", SetupDemo);
