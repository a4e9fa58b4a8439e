#pragma once
// CLocationPages: the pages built from the address location data: one address's carrier,
// province and city ("/ip_info?ip=a.b.c.d"), and the count of online peers per province
// and carrier ("/peer_region"; counts only, no peer is named). And the game check page
// ("/check_tovrek_game"): every game of the game list with what this tracker knows of it.
// Names from the data files and the game list are escaped like any other text.
//
// Threads: any (the table copies out under its own locks; the data is read-only).

#include <cstdint>
#include <string>
#include <vector>

#include "tracker/peer_manager.h"

class CGameList;
class CLandmark;
class CPeerManager;

class CLocationPages {
 public:
  static std::string IpInfo(const CLandmark& landmark, const std::string& ipText);
  // From a copy of the table (CStatusPages::Snapshot).
  static std::string Regions(const CLandmark& landmark, const std::vector<PeerView>& peers);
  static std::string GameCheck(const CGameList* list, CPeerManager& table);
};
