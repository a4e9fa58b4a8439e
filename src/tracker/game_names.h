#pragma once
// CGameNames: what the status pages call a game hash. A game hash names one version of a
// game; the operator wants the game's name, its id and which version it is. Labels come
// from the game list ("GameInfo.xml": id, name and an optional version text) and from the
// seeds in the tracker's seed folders (id and name; the version is the hash's first eight
// digits, which is how two versions of one game are told apart). A label from the game
// list wins over one from a seed.
//
// Threads: any; one lock guards the map. Scanning a folder reads the disk, so it runs on
// the host's own thread, never on the loop that answers HTTP; the pages only look up.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "runtime/thread_annotations.h"

class CGameList;

struct GameLabel {
  uint32_t id = 0;
  std::string name;
  std::string version;
  bool fromList = false;
};

class CGameNames {
 public:
  using Hash = std::array<uint8_t, 20>;
  static constexpr size_t kMaxGames = 100000;
  // Seeds read per scan of one folder; a seed is small, a folder of them may not be.
  static constexpr size_t kMaxSeedsPerScan = 10000;

  void AddList(const CGameList& list);
  // `path` is a seed file or a folder of seeds: reads every regular file there that parses
  // as a seed; the number of games labelled. A missing path gives 0.
  size_t AddSeeds(const std::string& path);
  // A seed's label (kept unless the game list named the game already).
  void AddSeed(const Hash& hash, uint32_t id, const std::string& name);
  bool Find(const Hash& hash, GameLabel* out) const;
  size_t Size() const;

  // The version text a hash gets when nothing better is known.
  static std::string ShortVersion(const Hash& hash);

 private:
  void Put(const Hash& hash, GameLabel label) REQUIRES(m_Mutex);

  mutable tovrek::Mutex m_Mutex;
  std::map<Hash, GameLabel> m_Labels GUARDED_BY(m_Mutex);
};
