/*
 * Builds the snapshot behind the status pages from copies taken out of CPeerManager. It runs in
 * three passes: every online peer becomes a machine, then each channel's peers add a per-game
 * entry and count towards that game, and then each departed record adds a gone entry. Two maps,
 * from identifier and from hash to vector index, merge the passes into one MachineStatus per peer
 * and one GameStatus per game. Afterwards games and machines are sorted, and the totals are summed
 * from the per-game counts.
 */
#include "tracker/status_report.h"

#include <algorithm>
#include <map>

#include "node/peer_kind.h"
#include "tracker/game_names.h"
#include "tracker/page_html.h"
#include "tracker/peer_manager.h"

namespace {

constexpr uint16_t kStateDownloading = 4;
constexpr uint16_t kStateFinished = 6;
constexpr uint16_t kStateError = 7;

// An age in ticks; a tick taken after `now` (another thread's contact) counts as 0.
uint32_t Age(uint32_t now, uint32_t then) {
  const uint32_t age = now - then;
  return age > 0x80000000u ? 0 : age;
}

MachineGame GameOf(const std::array<uint8_t, 20>& game, const PeerTransfer& f, uint32_t now, uint32_t stallMs) {
  MachineGame g;
  g.game = game;
  g.figures = f;
  // Saturates at UINT64_MAX instead of wrapping when downloaded + left overflows.
  g.length = f.left <= UINT64_MAX - f.downloaded ? f.downloaded + f.left : UINT64_MAX;
  g.complete = f.state == kStateFinished;
  if (g.complete) {
    g.progressPermille = 1000;
  } else if (g.length > 0) {
    // Downloaded 300 with 700 left gives length 1000 and 300 permille. Downloaded is clamped to
    // the length, and a zero length leaves the field at its default.
    g.progressPermille = static_cast<uint32_t>(std::min<uint64_t>(f.downloaded, g.length) * 1000 / g.length);
  }
  // Only a downloading entry can stall. A progress tick taken after `now` ages as 0, so it is
  // stalled only if stallMs is 0.
  g.stalled = f.state == kStateDownloading && Age(now, f.progressAt) >= stallMs;
  return g;
}

// Bytes count for online and gone entries alike, with uploads split by whether the kind is server.
// Only online entries add speeds and fall into exactly one state count: complete, stalled,
// downloading or other. Errors are a subset of other.
void Count(GameStatus& s, const MachineGame& g, uint16_t kind) {
  s.downloaded += g.figures.downloaded;
  (kind == static_cast<uint16_t>(PeerKind::kServer) ? s.servedByServers : s.servedByPeers) += g.figures.uploaded;
  if (g.gone) {
    ++(g.complete ? s.completeGone : s.goneIncomplete);
    return;
  }
  s.downSpeed += g.figures.downSpeed;
  s.upSpeed += g.figures.upSpeed;
  if (g.complete) {
    ++s.complete;
  } else if (g.stalled) {
    ++s.stalled;
  } else if (g.figures.state == kStateDownloading) {
    ++s.downloading;
  } else {
    ++s.other;
    if (g.figures.state == kStateError) ++s.errors;
  }
}

}  // namespace

std::string KindWord(uint16_t kind) {
  // Kinds up to storage use the plain name; larger kinds get the number appended, as in "... (9)".
  if (kind <= static_cast<uint16_t>(PeerKind::kStorage)) return PeerKindName(kind);
  return std::string(PeerKindName(kind)) + " (" + std::to_string(kind) + ")";
}

std::string MachineStateWord(const MachineGame& g) {
  if (g.stalled) return "stalled";
  static const char* const kWords[] = {"deleted", "invalid", "waiting", "downloading", "paused",
                                       "complete", "error",   "starting", "checking"};
  const uint16_t s = g.figures.state;
  // Codes 1 to 9 index the table at s - 1, so 4 gives "downloading" and 6 gives "complete".
  if (s >= 1 && s <= 9) return kWords[s - 1];
  return "state " + std::to_string(s);
}

const GameStatus* StatusReport::FindGame(const std::array<uint8_t, 20>& hash) const {
  for (const GameStatus& g : games) {
    if (g.hash == hash) return &g;
  }
  return nullptr;
}

StatusReport StatusReport::Build(CPeerManager& table, const CGameNames* names, uint32_t startTick, uint32_t now,
                                 uint32_t stallMs) {
  StatusReport r;
  r.uptimeSec = Age(now, startTick) / 1000;
  r.stallMs = stallMs;
  r.totals.refused = table.Refused();

  std::map<CGuid, size_t, GuidOrder> byGuid;
  // The first view of an identifier fixes its kind, ports, presence and last-seen age; later calls
  // return the same entry. Past kMaxMachines, this returns null and marks the report truncated,
  // but callers still count the game figures.
  auto machineFor = [&](const PeerView& v, bool online) -> MachineStatus* {
    auto it = byGuid.find(v.peer.GetGuid());
    if (it != byGuid.end()) return &r.machines[it->second];
    if (r.machines.size() >= kMaxMachines) {
      r.truncated = true;
      return nullptr;
    }
    MachineStatus m;
    m.guid = v.peer.GetGuid();
    m.kind = v.lowerKind;
    m.udpPort = v.peer.GetPubUdpPort();
    m.tcpPort = v.peer.GetPubTcpPort();
    m.online = online;
    m.lastSeenAgoMs = Age(now, v.lastSeen);
    byGuid.emplace(m.guid, r.machines.size());
    // The returned pointer is valid only until the next push_back, so callers use it at once.
    r.machines.push_back(std::move(m));
    return &r.machines.back();
  };
  std::map<std::array<uint8_t, 20>, size_t> byGame;
  auto gameFor = [&](const std::array<uint8_t, 20>& hash) -> GameStatus& {
    auto it = byGame.find(hash);
    if (it != byGame.end()) return r.games[it->second];
    GameStatus g;
    g.hash = hash;
    g.hashText = HashText(hash.data());
    GameLabel label;
    if (names && names->Find(hash, &label)) {
      g.id = label.id;
      g.name = label.name;
      g.version = label.version;
    } else {
      // Without a label, the game's name and id stay empty and only a short version taken from the
      // hash is shown.
      g.version = CGameNames::ShortVersion(hash);
    }
    byGame.emplace(hash, r.games.size());
    r.games.push_back(std::move(g));
    return r.games.back();
  };

  for (const PeerView& v : table.AllPeers()) {
    machineFor(v, true);
    // Kinds above 4 share the last slot.
    ++r.totals.onlineByKind[std::min<uint16_t>(v.lowerKind, 4)];
  }
  // SIZE_MAX takes every channel in one page.
  for (const ChannelSummary& c : table.Channels(0, SIZE_MAX)) {
    GameStatus& game = gameFor(c.hash);
    game.online = true;
    game.length = c.totalLength;
    // At most kMaxMachines peers are read per game.
    for (const PeerView& v : table.ChannelPeers(c.hash, 0, kMaxMachines)) {
      const MachineGame g = GameOf(c.hash, v.figures, now, stallMs);
      Count(game, g, v.lowerKind);
      if (MachineStatus* m = machineFor(v, true)) m->games.push_back(g);
    }
  }
  for (const DepartedPeer& d : table.Departed()) {
    MachineGame g = GameOf(d.game, d.view.figures, now, stallMs);
    g.gone = true;
    // A gone entry is never stalled. A departed peer that is still online in another game attaches
    // to its online machine; otherwise it becomes an offline machine.
    g.stalled = false;
    g.silent = d.silent;
    g.goneAgoMs = Age(now, d.goneAt);
    GameStatus& game = gameFor(d.game);
    // A channel's own length wins. A game known only from departed records takes the first nonzero
    // length reported.
    if (game.length == 0) game.length = g.length;
    Count(game, g, d.view.lowerKind);
    if (MachineStatus* m = machineFor(d.view, false)) m->games.push_back(g);
  }

  // Games are sorted by name, then id, then version. The index maps are not used after this point,
  // so the reordering breaks nothing.
  std::sort(r.games.begin(), r.games.end(), [](const GameStatus& a, const GameStatus& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.id != b.id) return a.id < b.id;
    return a.version < b.version;
  });
  // Online machines come first, then the order runs by public and then private address.
  // stable_sort keeps the first-seen order among equal addresses.
  std::stable_sort(r.machines.begin(), r.machines.end(), [](const MachineStatus& a, const MachineStatus& b) {
    if (a.online != b.online) return a.online;
    if (a.guid.pubip != b.guid.pubip) return a.guid.pubip < b.guid.pubip;
    return a.guid.priip < b.guid.priip;
  });

  StatusTotals& t = r.totals;
  t.games = static_cast<uint32_t>(r.games.size());
  for (const MachineStatus& m : r.machines) ++(m.online ? t.machinesOnline : t.machinesGone);
  for (const GameStatus& g : r.games) {
    t.complete += g.complete;
    t.completeGone += g.completeGone;
    t.downloading += g.downloading;
    t.stalled += g.stalled;
    t.other += g.other;
    t.errors += g.errors;
    t.downSpeed += g.downSpeed;
    t.upSpeed += g.upSpeed;
    t.downloaded += g.downloaded;
    // The uploaded total adds both the bytes served by servers and the bytes served by peers.
    t.uploaded += g.servedByServers + g.servedByPeers;
  }
  return r;
}
