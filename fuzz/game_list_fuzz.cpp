// The game list comes from the content-management host (or a hand-written GameInfo.xml)
// and names games on the tracker's pages: any text parses or fails, and whatever entries
// it yields label games without a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tracker/game_list.h"
#include "tracker/game_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CGameList list;
  if (list.Parse(std::string(reinterpret_cast<const char*>(data), size)) != 0) return 0;
  CGameNames names;
  names.AddList(list);
  for (const GameListEntry& e : list.Entries()) {
    GameLabel label;
    if (e.hasHash) names.Find(e.hash, &label);
  }
  return 0;
}
