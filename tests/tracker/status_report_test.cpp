// The café at a glance: one report built from the peer table answers which machine holds
// which version (complete, downloading, stalled, gone), and the summary page, /status.json
// and /metrics all show that same report. Time is driven by the manual clock.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>

#include "support/manual_clock.h"
#include "tracker/game_list.h"
#include "tracker/game_names.h"
#include "tracker/http_tracker.h"
#include "tracker/peer_manager.h"
#include "tracker/status_metrics.h"
#include "tracker/status_report.h"

namespace {

using Hash = CPeerManager::Hash;
using tovrek::test::ManualClock;

constexpr uint32_t kNet = 0x0A000000;  // 10.0.0.0

// Byte i is seed * 31 + i, cut to 8 bits, so seed 1 gives 31, 32, 33, … and seed 2 gives 62, 63,
// …; each seed used here gets its own game.
Hash GameHash(uint8_t seed) {
  Hash h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(seed * 31 + i);
  return h;
}

// Public and private address are both kNet + host, so the same host always gives the same guid,
// and later UpdateChannel and RemovePeer calls reach the same record.
CPeerBase PeerAt(uint32_t host) { return CPeerBase(CGuid(0, 0, 0, 0, kNet + host, kNet + host), 0, 7000, 0, 7000); }

// Builds one transfer report: state, bytes downloaded, bytes left, download speed and bytes
// uploaded; any other field keeps its PeerTransfer default.
PeerTransfer Report(uint16_t state, uint64_t down, uint64_t left, uint32_t speed = 0, uint64_t up = 0) {
  PeerTransfer t;
  t.state = state;
  t.downloaded = down;
  t.left = left;
  t.downSpeed = speed;
  t.uploaded = up;
  return t;
}

// Searches every machine whose public address is kNet + host for the game's hash; nullptr when the
// machine or the game is absent. The pointer points into r, so r must outlive it.
const MachineGame* GameOfMachine(const StatusReport& r, uint32_t host, const Hash& game) {
  for (const MachineStatus& m : r.machines) {
    if (m.guid.pubip != kNet + host) continue;
    for (const MachineGame& g : m.games) {
      if (g.game == game) return &g;
    }
  }
  return nullptr;
}

// A café of one game: a server holding it, a machine downloading, one stalled, one that
// finished and left, one that vanished half way, one paused.
class CafeTable : public ::testing::Test {
 protected:
  // Round one at the clock's start enters six machines. The clock then moves exactly kStallMs, so
  // round-one progress times are exactly that old. Round two decides each state: host 2's bytes
  // grow (100 to 400), so it is downloading. Host 3 repeats 300, so its progress time stays old
  // and it counts as stalled. Host 4 completes and is removed. Host 5 is not refreshed.
  void SetUp() override {
    const Hash g = GameHash(1);
    // Kind 0 with state 6 and 700 uploaded; this 700 is the only amount in servedByServers.
    table_.UpdateChannel(g, 1000, PeerAt(1), 0, Report(6, 0, 0, 0, 700));  // the café server
    table_.UpdateChannel(g, 1000, PeerAt(2), 4, Report(4, 100, 900, 50));
    table_.UpdateChannel(g, 1000, PeerAt(3), 4, Report(4, 300, 700, 0));
    // The 300 uploaded here by a client is the only amount in servedByPeers.
    table_.UpdateChannel(g, 1000, PeerAt(4), 1, Report(4, 900, 100, 80, 300));
    table_.UpdateChannel(g, 1000, PeerAt(5), 2, Report(4, 500, 500, 10));
    table_.UpdateChannel(g, 1000, PeerAt(6), 1, Report(5, 200, 800));
    clock_.Advance(StatusReport::kStallMs);
    table_.UpdateChannel(g, 1000, PeerAt(2), 4, Report(4, 400, 600, 60));  // moving
    table_.UpdateChannel(g, 1000, PeerAt(3), 4, Report(4, 300, 700, 0));   // standing still
    table_.UpdateChannel(g, 1000, PeerAt(4), 1, Report(6, 1000, 0, 0, 300));
    table_.RemovePeer(PeerAt(4).GetGuid());                                  // finished, left
    table_.UpdateChannel(g, 1000, PeerAt(1), 0, Report(6, 0, 0, 0, 700));
    table_.UpdateChannel(g, 1000, PeerAt(6), 1, Report(5, 200, 800));
    // The limit is one less than the time since round one, so only host 5, last heard kStallMs
    // ago, is dropped; everything reported at now stays. Host 4 was already removed, so it counts
    // as departed, not silent.
    table_.ExpireSilent(clock_.now(), StatusReport::kStallMs - 1);           // 5 went silent
  }

  // Declared before table_, so the clock exists when the table is built; the table takes its times
  // from it, as ProgressTimeMovesOnlyWithTheBytes shows.
  ManualClock clock_;
  CPeerManager table_;
};

TEST_F(CafeTable, ReportCountsEveryMachineByStateAndKeepsTheGoneOnes) {
  const Hash g = GameHash(1);
  // The totals include the gone machines' bytes: 400 + 300 + 1000 + 500 + 200 = 2400. The server
  // adds 0.
  const StatusReport r = StatusReport::Build(table_, nullptr, 0, clock_.now());
  ASSERT_EQ(r.games.size(), 1u);
  const GameStatus& s = r.games[0];
  EXPECT_EQ(s.complete, 1u);       // the server
  EXPECT_EQ(s.completeGone, 1u);   // 4 finished and left
  EXPECT_EQ(s.downloading, 1u);    // 2
  EXPECT_EQ(s.stalled, 1u);        // 3
  EXPECT_EQ(s.other, 1u);          // 6 paused
  EXPECT_EQ(s.goneIncomplete, 1u); // 5
  // Only host 2's latest 60 counts: host 5's 10 is no longer added once it is gone, host 3 and
  // host 6 report 0, and host 4's last report had 0.
  EXPECT_EQ(s.downSpeed, 60u);
  EXPECT_EQ(s.servedByServers, 700u);
  EXPECT_EQ(s.servedByPeers, 300u);
  EXPECT_EQ(s.downloaded, 400u + 300 + 1000 + 500 + 200);

  // What each host should show for the one game: its state word, progress in thousandths, and
  // whether it is gone.
  struct Case {
    uint32_t host;
    const char* word;
    uint32_t permille;
    bool gone;
  };
  // Permille follows the bytes of the 1000-byte game: host 2 has 400 downloaded, so 400. A
  // complete machine gives 1000 even with 0 bytes downloaded, as the server (host 1) does.
  for (const Case& c : {Case{1, "complete", 1000, false}, Case{2, "downloading", 400, false},
                        Case{3, "stalled", 300, false}, Case{4, "complete", 1000, true},
                        Case{5, "downloading", 500, true}, Case{6, "paused", 200, false}}) {
    const MachineGame* m = GameOfMachine(r, c.host, g);
    ASSERT_NE(m, nullptr) << c.host;
    EXPECT_EQ(MachineStateWord(*m), c.word) << c.host;
    EXPECT_EQ(m->progressPermille, c.permille) << c.host;
    EXPECT_EQ(m->gone, c.gone) << c.host;
  }
  // Host 4 left by RemovePeer and host 5 by ExpireSilent; only the second is flagged silent.
  EXPECT_FALSE(GameOfMachine(r, 4, g)->silent);
  EXPECT_TRUE(GameOfMachine(r, 5, g)->silent);
  // Online are hosts 1, 2, 3 and 6; gone are 4 and 5.
  EXPECT_EQ(r.totals.machinesOnline, 4u);
  EXPECT_EQ(r.totals.machinesGone, 2u);
  // Here the first listed machine is online and the last one is gone.
  EXPECT_EQ(r.machines.front().online, true);
  EXPECT_EQ(r.machines.back().online, false);

  // A machine that comes back is online again, and no longer listed as gone.
  table_.UpdateChannel(g, 1000, PeerAt(5), 2, Report(4, 600, 400, 10));
  // Host 5 reported again just above; it leaves goneIncomplete, and machinesGone drops to host 4
  // alone.
  const StatusReport back = StatusReport::Build(table_, nullptr, 0, clock_.now());
  EXPECT_EQ(back.games[0].goneIncomplete, 0u);
  EXPECT_FALSE(GameOfMachine(back, 5, g)->gone);
  EXPECT_EQ(back.totals.machinesGone, 1u);
}

// Departed records are bounded: a flood of peers that join and leave keeps the newest
// kMaxDeparted, the oldest go first, and a peer that leaves twice is recorded once.
TEST(DepartedPeers, BoundedNewestKeptAndOnePerPeerAndGame) {
  ManualClock clock;
  CPeerManager table;
  // A limit of 0 here lets every one of the kMaxDeparted + 10 hosts join; the loop asserts that
  // none is refused.
  TrackerLimits unbounded;
  unbounded.maxPeers = 0;
  unbounded.peersPerAddress = 0;
  table.SetLimits(unbounded);
  const Hash g = GameHash(3);
  // Ten more than the cap, so exactly ten departed records must be pushed out.
  const uint32_t total = CPeerManager::kMaxDeparted + 10;
  // Each host joins complete (state 6) and leaves at once, adding one departed record per host.
  for (uint32_t host = 1; host <= total; ++host) {
    ASSERT_EQ(table.UpdateChannel(g, 10, PeerAt(host), 1, Report(6, 10, 0)), 0);
    ASSERT_EQ(table.RemovePeer(PeerAt(host).GetGuid()), 0);
  }
  // The last host returns downloading and leaves again. The count below stays at kMaxDeparted, so
  // its second departure replaces its first record and pushes out nothing else.
  table.UpdateChannel(g, 10, PeerAt(total), 1, Report(4, 5, 5));  // back, and gone again
  table.RemovePeer(PeerAt(total).GetGuid());
  const std::vector<DepartedPeer> gone = table.Departed();
  ASSERT_EQ(gone.size(), CPeerManager::kMaxDeparted);
  // Hosts 1 to 10, the oldest departures, are the ones pushed out.
  EXPECT_EQ(gone.front().view.peer.GetGuid().pubip, kNet + 11) << "the oldest ten went first";
  EXPECT_EQ(gone.back().view.peer.GetGuid().pubip, kNet + total);
  // State 4 comes from the second departure and has replaced the first departure's state 6.
  EXPECT_EQ(gone.back().view.figures.state, 4) << "the last departure's figures";
  const StatusReport r = StatusReport::Build(table, nullptr, 0, clock.now());
  // Every departed record is counted once, either as complete or as incomplete.
  EXPECT_EQ(r.games[0].completeGone + r.games[0].goneIncomplete, CPeerManager::kMaxDeparted);
}

// A downloader's progress time moves only when its bytes or state do.
TEST(DepartedPeers, ProgressTimeMovesOnlyWithTheBytes) {
  ManualClock clock;
  CPeerManager table;
  const Hash g = GameHash(4);
  table.UpdateChannel(g, 100, PeerAt(1), 1, Report(4, 10, 90));
  // The time of the first report; progressAt keeps it while only the speed changes.
  const uint32_t first = clock.now();
  clock.Advance(5000);
  // Same bytes and state, new speed: reportedAt moves to now, progressAt does not.
  table.UpdateChannel(g, 100, PeerAt(1), 1, Report(4, 10, 90, 7));  // a new speed, no bytes
  std::vector<PeerView> v = table.ChannelPeers(g, 0, 10);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].figures.progressAt, first);
  EXPECT_EQ(v[0].figures.reportedAt, first + 5000);
  clock.Advance(5000);
  // Downloaded grows from 10 to 20, so progressAt jumps to now, 10000 ms after the first report.
  table.UpdateChannel(g, 100, PeerAt(1), 1, Report(4, 20, 80));
  v = table.ChannelPeers(g, 0, 10);
  EXPECT_EQ(v[0].figures.progressAt, first + 10000);
}

TEST(StatusReportWords, KindsAndStatesInWords) {
  // A kind without a word falls back to "Unknow (n)" with its number.
  EXPECT_EQ(KindWord(0), "Server");
  EXPECT_EQ(KindWord(3), "Storage");
  EXPECT_EQ(KindWord(4), "Unknow (4)");
  // Only figures.state changes between cases. A state without a word, such as 0 or 42, gives
  // "state n".
  MachineGame g;
  for (const auto& [state, word] : std::map<uint16_t, std::string>{
           {1, "deleted"}, {3, "waiting"}, {7, "error"}, {8, "starting"}, {9, "checking"}, {0, "state 0"},
           {42, "state 42"}}) {
    g.figures.state = state;
    EXPECT_EQ(MachineStateWord(g), word) << state;
  }
}

TEST(GameNames, ListWinsOverSeedsAndVersionsFallBackToTheHash) {
  CGameNames names;
  const Hash a = GameHash(1), b = GameHash(2);
  // A seed is added before the list. The list still wins for hash a, and a later seed for a does
  // not take it back.
  names.AddSeed(a, 7, "From seed");
  CGameList list;
  std::ostringstream xml;
  char hex[41];
  // Two uppercase hex digits per byte of the 20-byte hash; snprintf writes its terminating zero
  // too, hence 41 chars.
  for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02X", a[i]);
  xml << "<ListRoot><Game><GameId>7</GameId><GameName>Listed</GameName><Version>2.1</Version><IndexHash>" << hex
      << "</IndexHash></Game></ListRoot>";
  ASSERT_EQ(list.Parse(xml.str()), 0);
  names.AddList(list);
  names.AddSeed(a, 7, "From seed again");
  // Hash b is named only by a seed, so its version falls back to the hash: ShortVersion, the 8
  // characters checked below.
  names.AddSeed(b, 9, "Other");
  GameLabel label;
  ASSERT_TRUE(names.Find(a, &label));
  EXPECT_EQ(label.name, "Listed");
  EXPECT_EQ(label.version, "2.1");
  ASSERT_TRUE(names.Find(b, &label));
  EXPECT_EQ(label.name, "Other");
  EXPECT_EQ(label.version, CGameNames::ShortVersion(b));
  EXPECT_EQ(label.version.size(), 8u);
  // A seeds path that cannot be read adds nothing and returns 0.
  EXPECT_EQ(names.AddSeeds("/nonexistent/seeds"), 0u);
}

// One metrics line: name, labels, value.
struct MetricLine {
  std::string name;
  // A std::map, so if a line repeats a label key, the later value wins.
  std::map<std::string, std::string> labels;
  uint64_t value = 0;
};

// A small parser of the text format: comments are "# HELP" / "# TYPE"; a sample is a
// name, optional {key="value",...} with \\ \" \n escapes, a blank and an integer.
bool ParseMetrics(const std::string& text, std::vector<MetricLine>* out, std::string* bad) {
  std::istringstream in(text);
  std::string line;
  // The metric name rule: a letter, underscore or colon first, then also digits.
  static const std::regex kName("[a-zA-Z_:][a-zA-Z0-9_:]*");
  while (std::getline(in, line)) {
    // rfind with position 0 is a prefix test. Any other line starting with "#" is not skipped and
    // fails the name check.
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) continue;
    MetricLine m;
    size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    m.name = line.substr(0, i);
    // The comma operator stores the offending line in *bad and then returns false. Every failure
    // below does the same.
    if (!std::regex_match(m.name, kName)) return *bad = line, false;
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        // The key is everything from i up to the next `="`, so `presence="online"` gives key
        // presence.
        const size_t eq = line.find("=\"", i);
        if (eq == std::string::npos) return *bad = line, false;
        const std::string key = line.substr(i, eq - i);
        std::string value;
        for (i = eq + 2; i < line.size() && line[i] != '"'; ++i) {
          if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            value.push_back(line[i] == 'n' ? '\n' : line[i]);
          } else {
            value.push_back(line[i]);
          }
        }
        // The line ended inside a quoted value.
        if (i >= line.size()) return *bad = line, false;
        ++i;  // closing quote
        // The comma between labels is optional, so the loop also accepts labels written next to
        // each other.
        if (i < line.size() && line[i] == ',') ++i;
        m.labels[key] = value;
      }
      // No closing brace before the line ended.
      if (i >= line.size()) return *bad = line, false;
      ++i;
    }
    // Exactly one space must separate the name or labels from the value.
    if (i >= line.size() || line[i] != ' ') return *bad = line, false;
    const std::string value = line.substr(i + 1);
    // Only plain digits pass: a sign, decimal point, exponent or trailing timestamp makes the
    // parse fail. For example, `tovrek_machines{presence="online"} 4` gives value 4.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return *bad = line, false;
    m.value = std::stoull(value);
    out->push_back(std::move(m));
  }
  return true;
}

// Puts the HTTP views on the same café table that CafeTable fills.
class StatusViews : public CafeTable {
 protected:
  // Sends a GET of target from 127.0.0.1. Authorization is null while auth_ is empty, so no
  // credentials are sent until a test sets them.
  std::string Get(const std::string& target) {
    line_ = "GET " + target + " HTTP/1.1";
    HttpTrackerRequest r;
    r.firstLine = line_;
    r.authorization = auth_.empty() ? nullptr : &auth_;
    r.remoteIp = 0x7F000001;
    return http_.Handle(r);
  }
  // Text after the first blank line, or empty if the answer has no body.
  static std::string Body(const std::string& answer) {
    const size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
  }

  CHttpTracker http_{table_, 0};
  std::string line_;
  std::string auth_;
};

TEST_F(StatusViews, PageJsonAndMetricsShowTheSameFacts) {
  // A hostile name: it must stay text on the page, a string in JSON, an escaped label.
  http_.Names().AddSeed(GameHash(1), 77, "<b>Game\" \\one\n</b>");
  // Three views of one report, built after the hostile name was added.
  const std::string page = Body(Get("/"));
  const std::string json = Body(Get("/status.json"));
  const std::string metrics = Body(Get("/metrics"));
  // Body drops the headers, so these requests are made again to check the content types.
  EXPECT_NE(Get("/status.json").find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(Get("/metrics").find("Content-Type: text/plain; version=0.0.4"), std::string::npos);

  EXPECT_NE(page.find("<meta http-equiv=\"refresh\""), std::string::npos);
  // The page turns < > and " into entities but keeps the backslash and the newline.
  EXPECT_EQ(page.find("<b>Game"), std::string::npos) << "a name became markup";
  EXPECT_NE(page.find("&lt;b&gt;Game&quot; \\one\n&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(page.find("class=\"legend\""), std::string::npos);

  const nlohmann::json doc = nlohmann::json::parse(json);
  ASSERT_EQ(doc["games"].size(), 1u);
  const nlohmann::json& game = doc["games"][0];
  // JSON gives back the name byte for byte, escapes undone.
  EXPECT_EQ(game["name"], "<b>Game\" \\one\n</b>");
  EXPECT_EQ(game["id"], 77);
  // Every per-game count the JSON gives is the one in the page's games row.
  const std::string row = page.substr(page.find("<tr><td><a href=\"/?channel_info="));
  std::smatch m;
  // Captures, in order: id; after one skipped cell, complete; an optional "+ N gone" count;
  // downloading; stalled; other; left early. The gone count is present here because CafeTable has
  // one complete machine that left.
  ASSERT_TRUE(std::regex_search(row, m,
                                std::regex("</a></td><td>(\\d+)</td><td>[^<]*</td><td>(\\d+)(?: \\+ (\\d+) gone)?"
                                           "</td><td>(\\d+)</td><td class=\"state-stalled\">(\\d+)</td><td>(\\d+)"
                                           "</td><td>(\\d+)</td>")))
      << row.substr(0, 400);
  EXPECT_EQ(std::stoul(m[1]), game["id"].get<unsigned>());
  EXPECT_EQ(std::stoul(m[2]), game["complete"].get<unsigned>());
  EXPECT_EQ(std::stoul(m[3]), game["complete_gone"].get<unsigned>());
  EXPECT_EQ(std::stoul(m[4]), game["downloading"].get<unsigned>());
  EXPECT_EQ(std::stoul(m[5]), game["stalled"].get<unsigned>());
  EXPECT_EQ(std::stoul(m[6]), game["other"].get<unsigned>());
  EXPECT_EQ(std::stoul(m[7]), game["left_early"].get<unsigned>());
  // Every machine of the JSON has a row with its state in words.
  for (const nlohmann::json& machine : doc["machines"]) {
    for (const nlohmann::json& g : machine["games"]) {
      const std::string state = g["state"].get<std::string>();
      const std::string address = machine["address"].get<std::string>();
      // Each machine's address link is followed by its kind name.
      EXPECT_NE(page.find(address + "</a></td><td>" + machine["kind_name"].get<std::string>()), std::string::npos)
          << address;
      // The row's class is "state-" plus the state word, and " gone" for a departed machine.
      EXPECT_NE(page.find("<tr class=\"state-" + state + (g["gone"].get<bool>() ? " gone" : "") + "\"><td><a href=\"/?peer_ip=" + address),
                std::string::npos)
          << address << " " << state;
    }
  }

  std::vector<MetricLine> lines;
  std::string bad;
  // The whole /metrics body must parse. bad names the first line that does not.
  ASSERT_TRUE(ParseMetrics(metrics, &lines, &bad)) << bad;
  std::map<std::string, uint64_t> byState;
  for (const MetricLine& l : lines) {
    if (l.name != "tovrek_game_machines") continue;
    // After unescaping, the label equals the raw name, so the escapes round-trip.
    EXPECT_EQ(l.labels.at("name"), "<b>Game\" \\one\n</b>");
    EXPECT_EQ(l.labels.at("game"), game["hash"].get<std::string>());
    byState[l.labels.at("state")] = l.value;
  }
  for (const char* state : {"complete", "complete_gone", "downloading", "stalled", "other", "left_early"}) {
    // byState gives 0 for a state with no sample line, so a missing line only passes if the JSON
    // count is also 0.
    EXPECT_EQ(byState[state], game[state].get<uint64_t>()) << state;
  }
  for (const MetricLine& l : lines) {
    // The online presence sample must equal the JSON total.
    if (l.name == "tovrek_machines" && l.labels.at("presence") == "online") {
      EXPECT_EQ(l.value, doc["totals"]["machines_online"].get<uint64_t>());
    }
  }
}

TEST_F(StatusViews, MachineReadableViewsNeedTheCredentials) {
  // Once credentials are set, both machine views answer 401 without them and 200 with them.
  http_.SetCredentials(CHttpCredentials("admin", "secret"));
  for (const char* path : {"/status.json", "/metrics"}) {
    EXPECT_EQ(Get(path).substr(0, 25), "HTTP/1.1 401 Unauthorized") << path;
  }
  auth_ = "Basic YWRtaW46c2VjcmV0";  // admin:secret
  for (const char* path : {"/status.json", "/metrics"}) {
    EXPECT_EQ(Get(path).substr(0, 15), "HTTP/1.1 200 OK") << path;
  }
}

TEST_F(StatusViews, GamePageShowsNameVersionAndItsMachines) {
  http_.Names().AddSeed(GameHash(1), 77, "Racer");
  char hex[41];
  const Hash g = GameHash(1);
  for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02X", g[i]);
  const std::string page = Body(Get(std::string("/?channel_info=") + hex));
  // No list names this game, so the heading's version is the first eight hex digits of the hash.
  EXPECT_NE(page.find("<h1>Racer (id 77), version " + std::string(hex, 8) + "</h1>"), std::string::npos) << page;
  // Host 3's stalled row and host 4's departed complete row from CafeTable.
  EXPECT_NE(page.find("<tr class=\"state-stalled\">"), std::string::npos);
  EXPECT_NE(page.find("<tr class=\"state-complete gone\">"), std::string::npos);
  EXPECT_NE(page.find("complete, left "), std::string::npos);
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\""), std::string::npos);
  // The all-games page shows the same name and hash-based version.
  const std::string games = Body(Get("/?all_games="));
  EXPECT_NE(games.find("</a></td><td>Racer</td><td>" + std::string(hex, 8) + "</td>"), std::string::npos) << games;
}

}  // namespace
