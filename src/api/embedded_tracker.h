#pragma once
// The tracker every node carries: what P2PInit starts it with. The settings file's
// [Tracker] section says whether it runs and where its configuration, page assets and
// content host are; the environment of the process may override each value (the `tovrek`
// commands hand their options down that way, before P2PInit):
//
//   TOVREK_TRACKER            0 or 1 (Embedded)
//   TOVREK_TRACKER_CONFIG     the XML configuration (Config)
//   TOVREK_TRACKER_PASSWORD   the pages' password, instead of the file's element
//   TOVREK_TRACKER_WEB        page templates and stylesheet (Web)
//   TOVREK_CONTENT_HOST       HOST[:PORT] of the game list (ContentHost)
//   TOVREK_TRACKER_UPSTREAM   HOST:PORT[,...] trackers to register with (Upstream)
//   TOVREK_ACCEPT_TRACKERS    IPv4[,...] or "*": lower trackers taken (AcceptTrackers)
//   TOVREK_TRACKER_SEEDS      seed files or folders the pages name games from, one per line
//   TOVREK_TRACKER_STALL_SECONDS  seconds without progress before a machine shows stalled
//
// A value that is named but wrong (a configuration that does not load, an upstream that
// does not resolve, an address that is not IPv4) stops the start with the reason: an
// operator who asked for credentials must not get open pages instead.
//
// Threads: PlanEmbeddedTracker runs on the thread of P2PInit; the HTTP factory it returns
// runs once, on the same thread, when the tracker exists.

#include <cstdint>
#include <string>
#include <vector>

#include "api/engine_life.h"
#include "node/node_settings.h"

namespace tovrek::api {

struct EmbeddedTrackerPlan {
  bool enabled = false;
  TrackerSetup setup;
  CEngineLife::TrackerHttpFactory makeHttp;
};

// Fills *out from the settings and the environment. false, with *error set, when a named
// value is wrong.
bool PlanEmbeddedTracker(const NodeSettings& settings, EmbeddedTrackerPlan* out, std::string* error);

// What the status pages are told beyond the tracker's setup.
struct TrackerPages {
  std::vector<std::string> seeds;  // besides the program directory's "seed" folder
  uint32_t stallSeconds = 0;       // 0: the pages' default
};
// The tracker's HTTP side (announce, scrape, status pages, static files) with the page
// assets of `web` ("" for the built-in look), the credentials of `setup`, the game list,
// seeds and location data of `programDir`, and the content host (empty: none).
CEngineLife::TrackerHttpFactory TrackerHttpFactoryFor(const TrackerSetup& setup, const std::string& web,
                                                      const std::string& programDir, const std::string& contentHost,
                                                      uint16_t contentPort, const TrackerPages& pages = {});

}  // namespace tovrek::api
