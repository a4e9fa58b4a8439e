#pragma once
// A swarm of real `tovrek` processes on loopback for the end-to-end download tests: a
// `tovrek tracker` through which the nodes find each other, sharers (`tovrek share`) and
// getters (`tovrek get`), each on its own 127.0.0.x address with its own program folder.
// Every process is a ChildProcess, so it is stopped when the test ends whatever happened.
//
// Game files are filled from a generator seeded by their path: the same plan always gives
// the same bytes, and two files never share a block by accident (a block served for the
// wrong place would still be caught).
//
// What a process did is read from /proc/<pid>/io: wchar counts the bytes it wrote (a
// getter writes each block it downloads once), rchar the bytes it read (a sharer reads each
// block it serves from its files). Both also count a little else (logs, state files,
// reading /proc); the tests compare them with margins well above that.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "node_process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tovrek::test::swarm {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct GameFile {
  std::string path;  // relative, '/' separated
  uint64_t size;
};

// Deterministic, path-dependent bytes.
inline std::string FileBytes(const std::string& path, uint64_t size) {
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char c : path) x = (x ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
  std::string bytes(size, '\0');
  for (uint64_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (uint64_t k = 0; k < 8 && i + k < size; ++k) bytes[i + k] = static_cast<char>(x >> (8 * k));
  }
  return bytes;
}

inline void WriteGame(const fs::path& root, const std::vector<GameFile>& files) {
  for (const GameFile& f : files) WriteFile(root / f.path, FileBytes(f.path, f.size));
}

// Seeds the folder (blocks of block_kb KiB) and returns its task URL; "" on failure.
inline std::string SeedGame(const fs::path& game, uint32_t id, uint32_t blockKb) {
  std::string out;
  if (RunCommand({TOVREK_BIN, "seed", game.string(), "--id", std::to_string(id), "--block-size",
                  std::to_string(blockKb)},
                 &out) != 0) {
    return "";
  }
  std::smatch m;
  return std::regex_search(out, m, std::regex("TOV://[^\n]+")) ? m.str() : "";
}

// The first difference between the game files of two trees (state files left out), or ""
// when every file exists in both with the same bytes.
inline std::string FirstDifference(const fs::path& want, const fs::path& got) {
  auto isState = [](const fs::path& p) { return p.filename().string().rfind(".tovrek_", 0) == 0; };
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(want)) {
    if (isState(e.path())) continue;
    const fs::path rel = fs::relative(e.path(), want);
    const fs::path other = got / rel;
    if (e.is_directory()) {
      if (!fs::is_directory(other)) return rel.string() + ": folder missing";
      continue;
    }
    ++files;
    if (!fs::is_regular_file(other)) return rel.string() + ": file missing";
    if (fs::file_size(other) != e.file_size()) {
      return rel.string() + ": " + std::to_string(fs::file_size(other)) + " bytes, want " +
             std::to_string(e.file_size());
    }
    if (ReadFile(other) != ReadFile(e.path())) return rel.string() + ": bytes differ";
  }
  for (const auto& e : fs::recursive_directory_iterator(got)) {
    if (isState(e.path()) || e.is_directory()) continue;
    if (!fs::exists(want / fs::relative(e.path(), got))) return fs::relative(e.path(), got).string() + ": extra file";
  }
  return files ? "" : "no files compared";
}

struct ProcIo {
  uint64_t rchar = 0, wchar = 0;
};

inline ProcIo ReadProcIo(pid_t pid) {
  ProcIo io;
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") io.rchar = value;
    if (key == "wchar:") io.wchar = value;
  }
  return io;
}

// The "have" of the last progress line a getter printed, -1 before the first one.
inline int64_t LastProgress(const std::string& out, uint64_t* total = nullptr) {
  static const std::regex line("progress .*\\((\\d+) of (\\d+) bytes\\)");
  int64_t have = -1;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    have = std::stoll((*it)[1]);
    if (total) *total = std::stoull((*it)[2]);
  }
  return have;
}

// The last `lines` lines of a process's output, for failure messages.
inline std::string Tail(const std::string& out, size_t lines = 40) {
  size_t at = out.size();
  for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) at = out.rfind('\n', at - 1);
  return at == std::string::npos ? out : out.substr(at + 1);
}

// One process of the swarm with its own program folder.
class Node {
 public:
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node() { Stop(); }

  bool Start(std::vector<std::string> argv, const std::string& ip) {
    ip_ = ip;
    argv.insert(argv.end(), {"--home", home_.str(), "--lock-ip", ip});
    argv_ = argv;
    return child_.Start(argv);
  }
  // The same command again (a restarted getter), after the old process ended.
  bool Restart() { return child_.Start(argv_); }
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    return child_.WaitForOutput(text, timeout);
  }
  // The first number after `label` in the output ("udp port 4242").
  uint16_t Port(const std::string& label) {
    std::smatch m;
    const std::string out = child_.output();
    return std::regex_search(out, m, std::regex(label + " (\\d+)")) ? static_cast<uint16_t>(std::stoi(m[1])) : 0;
  }
  std::string Endpoint(const std::string& label) { return ip_ + ":" + std::to_string(Port(label)); }
  const std::string& output() { return child_.output(); }
  pid_t pid() const { return child_.pid(); }
  int Wait(std::chrono::milliseconds timeout) { return child_.Wait(timeout); }
  int Stop(int sig = SIGTERM) { return child_.pid() > 0 ? child_.Stop(sig, 10s) : -1; }
  const std::string& ip() const { return ip_; }
  // Writes the node's settings file before it starts.
  void Settings(const std::string& ini) { WriteFile(home_ / "sync_config.ini", ini); }
  // Everything the node wrote into its log folder.
  std::string LogText() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(home_ / "log", ec)) {
      if (e.is_regular_file()) all += ReadFile(e.path());
    }
    return all;
  }

 private:
  TempDir home_;
  ChildProcess child_;
  std::string ip_;
  std::vector<std::string> argv_;
};

// The tracker every node of a test registers with; "" when it did not come up.
inline std::string StartTracker(Node& tracker, const std::string& ip, int slot) {
  if (!tracker.Start({TOVREK_BIN, "tracker", "--port", std::to_string(NodeBasePort(slot))}, ip) ||
      !tracker.WaitFor("tracker ready", 15s)) {
    return "";
  }
  return tracker.Endpoint("udp port");
}

// A sharer of `game` as a LAN-class node; its HTTP port serves the seed to getters.
// Returns its HTTP endpoint (the getters' name server), "" when it did not come up.
inline std::string StartSharer(Node& sharer, const fs::path& game, const std::string& ip, int slot,
                               const std::string& tracker) {
  if (!sharer.Start({TOVREK_BIN, "share", game.string(), "--port", std::to_string(NodeBasePort(slot)), "--tracker",
                     tracker, "--client-type", "4"},
                    ip) ||
      !sharer.WaitFor("share ready", 15s)) {
    return "";
  }
  return sharer.Endpoint("http port");
}

inline bool StartGetter(Node& getter, const std::string& url, const fs::path& into, const std::string& ip, int slot,
                        const std::string& tracker, const std::string& nameServer,
                        const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {TOVREK_BIN, "get", url, into.string(), "--port", std::to_string(NodeBasePort(slot)),
                                   "--tracker", tracker, "--name-server", nameServer, "--client-type", "4",
                                   "--timeout", "90"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return getter.Start(argv, ip);
}

// Polls until pred() holds, at most `timeout`.
template <typename Pred>
bool PollUntil(Pred pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

}  // namespace tovrek::test::swarm
