/*
 * Keeps the label map behind m_Mutex. AddList and AddSeed build labels and store them through Put,
 * which decides which label wins, while Find and Size only read. AddSeeds reads seed files from
 * disk and calls AddSeed once per seed, so lookups can run between the seeds of one scan.
 */
#include "tracker/game_names.h"

#include <dirent.h>

#include <cstdlib>
#include <vector>

#include "content/seed_info.h"
#include "runtime/tee_text.h"
#include "tracker/game_list.h"

std::string CGameNames::ShortVersion(const Hash& hash) {
  char text[41];
  tee_hex_encode(hash.data(), hash.size(), text);
  return std::string(text, 8);
}

void CGameNames::Put(const Hash& hash, GameLabel label) {
  auto it = m_Labels.find(hash);
  if (it == m_Labels.end()) {
    // A new hash past kMaxGames is dropped; hashes already present can still be relabelled.
    if (m_Labels.size() >= kMaxGames) return;
    m_Labels.emplace(hash, std::move(label));
    return;
  }
  // A seed label never replaces a list label; any other pair replaces the old label.
  if (it->second.fromList && !label.fromList) return;
  it->second = std::move(label);
}

void CGameNames::AddList(const CGameList& list) {
  tovrek::MutexLock lock(&m_Mutex);
  for (const GameListEntry& e : list.Entries()) {
    if (!e.hasHash) continue;
    GameLabel label;
    char* end = nullptr;
    const unsigned long id = std::strtoul(e.id.c_str(), &end, 10);
    // Only a whole decimal that fits 32 bits becomes the id; "12a" or an empty id gives 0.
    label.id = end && *end == '\0' && id <= UINT32_MAX ? static_cast<uint32_t>(id) : 0;
    label.name = e.name;
    label.version = e.version.empty() ? ShortVersion(e.hash) : e.version;
    label.fromList = true;
    Put(e.hash, std::move(label));
  }
}

void CGameNames::AddSeed(const Hash& hash, uint32_t id, const std::string& name) {
  GameLabel label;
  label.id = id;
  label.name = name;
  label.version = ShortVersion(hash);
  tovrek::MutexLock lock(&m_Mutex);
  Put(hash, std::move(label));
}

size_t CGameNames::AddSeeds(const std::string& path) {
  std::vector<std::string> files;
  const std::string& folder = path;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* e = readdir(dir)) {
      if (files.size() >= kMaxSeedsPerScan) break;
      if (e->d_name[0] == '.') continue;
      files.push_back(folder + "/" + e->d_name);
    }
    closedir(dir);
  } else {
    // Not a readable folder: the path is taken as one seed file, and a missing one simply fails to
    // parse.
    files.push_back(path);
  }
  size_t labelled = 0;
  for (const std::string& path : files) {
    // ParseSeed takes only regular files of a seed's size and verifies the seed hash, so
    // a FIFO, a link to a device or a crafted file in the folder names nothing.
    SeedPtr seed = CSeedInfo::Create();
    if (seed->ParseSeed(path) != 0 || !seed->GetSeedHash()) continue;
    Hash hash{};
    std::copy(seed->GetSeedHash(), seed->GetSeedHash() + hash.size(), hash.begin());
    AddSeed(hash, seed->GetGameId(), seed->GetGameName());
    ++labelled;
  }
  return labelled;
}

bool CGameNames::Find(const Hash& hash, GameLabel* out) const {
  tovrek::MutexLock lock(&m_Mutex);
  auto it = m_Labels.find(hash);
  if (it == m_Labels.end()) return false;
  // A null out only tests whether the hash is known.
  if (out) *out = it->second;
  return true;
}

size_t CGameNames::Size() const {
  tovrek::MutexLock lock(&m_Mutex);
  return m_Labels.size();
}
