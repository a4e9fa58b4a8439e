#pragma once
// StatusReport: the café at a glance, built once from copies of the peer table and read by
// every view of it (the HTML pages, /status.json, /metrics), so the three never disagree.
// It answers the operator's questions: which machines hold which version of each game
// (complete, downloading, stalled, gone), how fast it goes, and what is broken.
//
// A machine's state in a game is the task state it last reported, in words; a downloader
// whose bytes have not moved for kStallMs is "stalled". Machines that left a game stay in
// the report as gone, with the state they left in (a getter that finished and exited
// shows as complete).
//
// Pure data and a pure builder; any thread.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "node/guid.h"
#include "tracker/tracker_channel.h"

class CPeerManager;
class CGameNames;

struct MachineGame {
  std::array<uint8_t, 20> game{};
  PeerTransfer figures;
  uint64_t length = 0;         // the game's length as this machine reported it (bytes done + left)
  uint32_t progressPermille = 0;
  bool complete = false;
  bool stalled = false;
  bool gone = false;
  bool silent = false;         // gone without a leave
  uint32_t goneAgoMs = 0;
};

struct MachineStatus {
  CGuid guid;
  uint16_t kind = 0;
  uint16_t udpPort = 0;
  uint16_t tcpPort = 0;
  bool online = false;
  uint32_t lastSeenAgoMs = 0;
  std::vector<MachineGame> games;
};

struct GameStatus {
  std::array<uint8_t, 20> hash{};
  std::string hashText;
  uint32_t id = 0;
  std::string name;     // "" when nothing names the game
  std::string version;  // the operator's version text, else the hash's first digits
  uint64_t length = 0;
  bool online = false;  // the tracker has a live channel for it
  uint32_t complete = 0;       // online machines holding the whole game
  uint32_t completeGone = 0;   // machines that finished and left
  uint32_t downloading = 0;    // online and moving
  uint32_t stalled = 0;        // online, downloading, bytes standing still
  uint32_t other = 0;          // online in any other state (paused, waiting, error, ...)
  uint32_t errors = 0;         // of `other`: those in the error state
  uint32_t goneIncomplete = 0; // left before finishing
  uint64_t downSpeed = 0;      // bytes/s, summed over online machines
  uint64_t upSpeed = 0;
  uint64_t downloaded = 0;     // bytes the machines report having fetched (gone ones included)
  uint64_t servedByServers = 0; // bytes uploaded as reported by kind-0 (server) peers
  uint64_t servedByPeers = 0;   // ... and by every other peer
};

struct StatusTotals {
  uint32_t games = 0;
  uint32_t machinesOnline = 0;
  uint32_t machinesGone = 0;
  uint32_t complete = 0;
  uint32_t completeGone = 0;
  uint32_t downloading = 0;
  uint32_t stalled = 0;
  uint32_t other = 0;
  uint32_t errors = 0;
  uint64_t downSpeed = 0;
  uint64_t upSpeed = 0;
  uint64_t downloaded = 0;
  uint64_t uploaded = 0;
  std::array<uint32_t, 5> onlineByKind{};  // Server, TovRek, NetBar, Storage, any other kind
  uint64_t refused = 0;                    // contacts a table bound refused
};

struct StatusReport {
  static constexpr uint32_t kStallMs = 30000;
  static constexpr size_t kMaxMachines = 10000;

  uint32_t uptimeSec = 0;
  uint32_t stallMs = kStallMs;
  std::vector<GameStatus> games;        // by name, then version
  std::vector<MachineStatus> machines;  // online first, each group by address
  StatusTotals totals;
  bool truncated = false;  // more machines than kMaxMachines

  // `startTick`: when the tracker started; `now`: the engine tick to judge ages by.
  static StatusReport Build(CPeerManager& table, const CGameNames* names, uint32_t startTick, uint32_t now,
                            uint32_t stallMs = kStallMs);

  const GameStatus* FindGame(const std::array<uint8_t, 20>& hash) const;
};

// Words for what a machine is doing with a game: "complete", "downloading", "stalled",
// "paused", "waiting", "error", "starting", "checking", "deleted", "invalid", or
// "state N" for a number outside the task states.
std::string MachineStateWord(const MachineGame& g);
// "Server", "TovRek", "NetBar", "Storage", else "Unknow (N)".
std::string KindWord(uint16_t kind);
