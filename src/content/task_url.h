#pragma once
// The task URL names one version of one game:
//   "TOV://" name "&" total "&" seed-hash "=" game-id [ "," extra ]
// The name is the game name, total the game's size in bytes, seed-hash 40 hex digits and
// game-id decimal; the optional extra (a local path in the sync-finished report) is
// ignored by parsers. Pure text functions, safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>

struct TaskUrl {
  std::string name;
  uint64_t total = 0;
  uint8_t hash[20] = {};
  uint32_t game_id = 0;
};

enum class TaskUrlForm {
  kFull,          // name, total, hash and game id (the download manager's parser)
  kNameAndTotal,  // name and total only (the exported URL parser)
};

// 0 on success, -1 for an invalid URL (including "FTP://" and "HTTP://" ones).
int ParseTaskUrl(const char* text, TaskUrlForm form, TaskUrl* out);

// "TOV://%s&%llu&%s=%u", the hash in upper-case hex; with a non-empty extra ",extra" is
// appended. The name must not contain '&' (see IsValidTaskUrlName).
std::string BuildTaskUrl(const TaskUrl& url, std::string_view extra = {});

// A game name a task URL can carry: at most 255 bytes and no '&'.
bool IsValidTaskUrlName(std::string_view name);
