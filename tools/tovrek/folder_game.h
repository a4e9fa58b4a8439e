#pragma once
// What `tovrek push` and `tovrek deploy` do the same way before they send anything: read
// the game a folder holds (its seed gives the task URL, the id and the hash, which --id and
// --hash may override), and start a node that shares the folder, because the engine pushes
// and deploys only games this node shares.

#include <cstdint>
#include <string>
#include <vector>

#include "node_host.h"

#include "tovrek/tovrek.h"

namespace tovrek::cli {

struct FolderGame {
  std::string url;  // the folder's own game, as a task URL
  uint32_t gameId = 0;
  uint64_t totalBytes = 0;  // the folder's game
  uint8_t hash[20] = {};
};

// false, with the reason on standard error, when DIR holds no usable seed, its name cannot
// be carried in a task URL, or `hashText` is not 40 hexadecimal digits. `id` < 0 and an
// empty `hashText` keep the folder's own.
bool ReadFolderGame(const std::string& dir, int64_t id, const std::string& hashText, FolderGame* out);

enum class SharingNode { kStarted, kNoNode, kNotShared };

// P2PInit under `name` on `port`, the trackers (the node registers and announces the game
// only when it has some), then P2PAddShareFile(url, dir); says on standard error what
// failed. After kNotShared the node runs and the caller closes it.
SharingNode StartSharingNode(const char* name, uint16_t port, FCallBackFunc callback, bool trace,
                             const std::string& dir, const std::string& url,
                             const std::vector<ServerAddr>& trackers = {});

}  // namespace tovrek::cli
