/*
 * Reads the game a folder's seed state describes into a task URL, game id, size and hash, and
 * starts an engine node that shares that folder. StartSharingNode takes the URL ReadFolderGame
 * built, so the read comes first; both report their failures on standard error.
 */
#include "folder_game.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "content/seed_format.h"
#include "content/state_files.h"
#include "content/task_url.h"
#include "protocol/hash_text.h"

namespace tovrek::cli {

bool ReadFolderGame(const std::string& dir, int64_t id, const std::string& hashText, FolderGame* out) {
  SeedPtr seed;
  // Any result other than kOk counts as no usable seed.
  if (LoadSeedState(dir, &seed) != StateLoad::kOk) {
    std::fprintf(stderr, "%s: no usable %s (make one with `tovrek seed %s`)\n", dir.c_str(), kSeedStateFile,
                 dir.c_str());
    return false;
  }
  TaskUrl own;
  own.name = seed->GetGameName();
  own.total = seed->GetTotalSize();
  std::copy(seed->SeedHash().begin(), seed->SeedHash().end(), own.hash);
  own.game_id = seed->GetGameId();
  if (!IsValidTaskUrlName(own.name)) {
    std::fprintf(stderr, "%s: the game name cannot be carried in a task URL\n", dir.c_str());
    return false;
  }
  // The URL is built from the folder's own id and hash, so --id and --hash change only gameId and
  // hash, never the URL.
  out->url = BuildTaskUrl(own);
  out->totalBytes = own.total;
  // A different game than the folder's is refused by the engine (not shared), which is
  // what the host should see.
  out->gameId = id >= 0 ? static_cast<uint32_t>(id) : own.game_id;
  std::memcpy(out->hash, own.hash, sizeof out->hash);
  // The length is checked first; a non-zero result from HashFromText is taken as bad digits.
  if (!hashText.empty() && (hashText.size() != 40 || HashFromText(hashText, out->hash) != 0)) {
    std::fprintf(stderr, "--hash wants 40 hexadecimal digits\n");
    return false;
  }
  return true;
}

SharingNode StartSharingNode(const char* name, uint16_t port, FCallBackFunc callback, bool trace,
                             const std::string& dir, const std::string& url, const std::vector<ServerAddr>& trackers) {
  if (trace) P2POpenDbg();
  // Client id bit 0: no built-in servers and no registration, unless trackers are given.
  if (!P2PInit(name, port, trackers.empty() ? 1 : 0, 0, 0, callback, 0)) {
    std::fprintf(stderr, "the node did not start%s\n", trace ? " (see the lines above)" : "; --trace shows why");
    return SharingNode::kNoNode;
  }
  for (const ServerAddr& t : trackers) {
    // The first tracker that fails stops the loop, so later trackers are not set and the folder is
    // not shared.
    if (P2PSetTracker(t.host.c_str(), t.port) != 0) {
      std::fprintf(stderr, "--tracker %s:%u: the name did not resolve\n", t.host.c_str(), t.port);
      return SharingNode::kNotShared;
    }
  }
  // Any non-zero result counts as not shared.
  if (P2PAddShareFile(url.c_str(), dir.c_str()) != 0) {
    std::fprintf(stderr, "%s: not shared (see --trace for the reason)\n", dir.c_str());
    return SharingNode::kNotShared;
  }
  return SharingNode::kStarted;
}

}  // namespace tovrek::cli
