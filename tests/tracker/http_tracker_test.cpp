// The tracker's HTTP side end to end over its request handler: announces through the
// real peer table, credentials in front of the pages, and escaping of request text on the
// pages.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "content/seed_info.h"
#include "runtime/disk_pool.h"
#include "runtime/tee_clock.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "tracker/game_names.h"
#include "tracker/game_list.h"
#include "tracker/http_announce_reply.h"
#include "tracker/http_tracker.h"
#include "tracker/landmark.h"
#include "tracker/page_location.h"
#include "tracker/page_html.h"
#include "tracker/peer_manager.h"

namespace {

using namespace tovrek::test;

// kHash is the percent-encoded info_hash of the twenty bytes 0x01 to 0x14, and kHashText is the
// same bytes as hex text, the form the ETag and page links show.
const char kHash[] = "%01%02%03%04%05%06%07%08%09%0A%0B%0C%0D%0E%0F%10%11%12%13%14";
const char kHashText[] = "0102030405060708090A0B0C0D0E0F1011121314";

class HttpTrackerTest : public ::testing::Test {
 protected:
  std::string Get(const std::string& target, uint32_t ip = 0x7F000001, const std::string* auth = nullptr,
                  const std::string* ims = nullptr) {
    line_ = "GET " + target + " HTTP/1.1";
    HttpTrackerRequest r;
    r.firstLine = line_;
    r.authorization = auth;
    r.ifModifiedSince = ims;
    r.remoteIp = ip;
    r.remotePort = 40000;
    return http_.Handle(r);
  }
  // Returns empty when the answer has no blank line after its headers, as for the empty answer to
  // a non-GET request.
  static std::string Body(const std::string& answer) {
    const size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
  }
  static std::string Status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

  ManualClock clock_;
  CPeerManager table_;
  // Members are built in declaration order, so table_ must stay declared above http_, which is
  // given it at construction.
  CHttpTracker http_{table_, 1000};
  std::string line_;
};

TEST_F(HttpTrackerTest, SecondAnnouncerGetsTheFirstCompactAndAsDictionary) {
  const std::string first = Get(std::string("/announce?info_hash=") + kHash + "&port=6881&left=0&compact=1",
                                0x7F000002);
  // The first announcer has left=0, so it counts as complete, and since it is alone its compact
  // peers string is empty.
  EXPECT_EQ(Body(first), "d8:completei1e10:incompletei0e8:intervali300e12:min intervali300e5:peers0:e");
  EXPECT_NE(first.find(std::string("ETag: \"") + kHashText + "\""), std::string::npos);

  const std::string second = Get(std::string("/announce?info_hash=") + kHash + "&port=7000&left=5&compact=1",
                                 0x7F000003);
  static const char kCompact[] =
      "d8:completei1e10:incompletei1e8:intervali300e12:min intervali300e5:peers6:\x7f\x00\x00\x02\x1a\xe1"
      "e";
  // Subtracting 1 from sizeof drops only the terminating NUL and keeps the embedded zero bytes,
  // which a C-string conversion would stop at.
  EXPECT_EQ(Body(second), std::string(kCompact, sizeof kCompact - 1));

  const std::string dict = Get(std::string("/announce?info_hash=") + kHash + "&port=7000&left=5", 0x7F000003);
  // The announcer's identifier is built from its address alone, so the test can rebuild it for the
  // expected peer id.
  const std::string id = CGuid(0, 0, 0, 0, 0x7F000002, 0x7F000002).ToText();
  EXPECT_EQ(Body(dict), "d8:completei1e10:incompletei1e8:intervali300e12:min intervali300e5:peersl"
                        "d2:ip9:127.0.0.27:peer id32:" + id + "4:porti6881ee" "ee");

  EXPECT_EQ(Body(Get(std::string("/scrape?info_hash=") + kHash)),
            "d8:completei1e10:incompletei1e8:intervali300e12:min intervali300ee");
}

TEST_F(HttpTrackerTest, NumWantZeroAndStoppedStillAnswerAndStoppedLeaves) {
  Get(std::string("/announce?info_hash=") + kHash + "&port=6881&left=0", 0x7F000002);
  // numwant=0 still gets a full reply, only with an empty peer list.
  EXPECT_EQ(Body(Get(std::string("/announce?info_hash=") + kHash + "&port=7000&left=5&numwant=0&compact=1", 0x7F000003)),
            "d8:completei1e10:incompletei1e8:intervali300e12:min intervali300e5:peers0:e");
  const std::string stopped =
      Get(std::string("/announce?info_hash=") + kHash + "&port=6881&event=stopped&compact=1", 0x7F000002);
  EXPECT_EQ(Status(stopped), "HTTP/1.1 200 OK");
  // A stopped announce is still answered with an empty list, and the peer is gone afterwards.
  EXPECT_NE(Body(stopped).find("5:peers0:e"), std::string::npos);
  EXPECT_FALSE(table_.HasPeer(CGuid(0, 0, 0, 0, 0x7F000002, 0x7F000002)));
}

TEST_F(HttpTrackerTest, AnnouncerOutlivesTheKeepAliveBoundUntilTwoIntervalsPass) {
  // Announcers come back once per announce interval, far less often than UDP peers send
  // keep-alives: the keep-alive bound alone would drop every one of them between two
  // announces.
  constexpr uint32_t kKeepAliveBound = 120000;
  const CGuid guid(0, 0, 0, 0, 0x7F000002, 0x7F000002);
  Get(std::string("/announce?info_hash=") + kHash + "&port=6881&left=5", 0x7F000002);
  // One interval plus a second, 301 s, is far past the 120 s keep-alive bound, yet the announcer
  // stays; a second interval, 601 s in all, removes it.
  clock_.Advance(kAnnounceIntervalSeconds * 1000 + 1000);
  table_.ExpireSilent(clock_.now(), kKeepAliveBound);
  EXPECT_TRUE(table_.HasPeer(guid)) << "one interval late is not gone";
  clock_.Advance(kAnnounceIntervalSeconds * 1000);
  table_.ExpireSilent(clock_.now(), kKeepAliveBound);
  EXPECT_FALSE(table_.HasPeer(guid));
}

TEST_F(HttpTrackerTest, MalformedAnnounceIsRefusedWithoutTouchingTheTable) {
  // A missing info_hash, a one-byte one, a key with no value and a port above 65535 each get 400.
  for (const char* q : {"/announce?port=1", "/announce?info_hash=%01&port=1", "/announce?info_hash",
                        "/announce?port=99999"}) {
    EXPECT_EQ(Status(Get(q)), "HTTP/1.1 400 Bad Request") << q;
  }
  EXPECT_EQ(table_.Counts().peers, 0u);
  // Figures that wrap when added give the game no length instead of a wrong one.
  Get(std::string("/announce?info_hash=") + kHash + "&port=1&left=18446744073709551615&downloaded=2");
  ChannelSummary s;
  CPeerManager::Hash game{};
  // Rebuilds the bytes behind kHash, 1 to 20, to look the channel up.
  for (int i = 0; i < 20; ++i) game[i] = static_cast<uint8_t>(i + 1);
  ASSERT_TRUE(table_.ChannelInfo(game, &s));
  EXPECT_EQ(s.totalLength, 0u);
  EXPECT_EQ(Get("/x", 1).size() > 0, true);
  line_ = "POST / HTTP/1.1";
  HttpTrackerRequest r;
  r.firstLine = line_;
  EXPECT_EQ(http_.Handle(r), "") << "only GET over HTTP/1 is answered";
}

TEST_F(HttpTrackerTest, PagesNeedTheCredentialsAnnouncesDoNot) {
  // Once credentials are set, the pages and even the stylesheet need the good header, while
  // /ip_info and announces stay open.
  http_.SetCredentials(CHttpCredentials("admin", "secret"));
  const std::string good = "Basic YWRtaW46c2VjcmV0";
  const std::string wrong = "Basic YWRtaW46c2VjcmV0eA==";
  EXPECT_EQ(Status(Get("/")), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(Status(Get("/", 1, &wrong)), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(Status(Get("/style.css", 1, &wrong)), "HTTP/1.1 401 Unauthorized");
  // Resetting and the table walk by region are the operator's too; a caller's own
  // location stays open.
  EXPECT_EQ(Status(Get("/log_reset")), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(Status(Get("/peer_region")), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(Status(Get("/peer_region", 1, &good)), "HTTP/1.1 200 OK");
  EXPECT_EQ(Status(Get("/ip_info?ip=10.0.0.1")), "HTTP/1.1 200 OK");
  const std::string page = Get("/", 1, &good);
  EXPECT_EQ(Status(page), "HTTP/1.1 200 OK");
  EXPECT_NE(page.find("/?all_games="), std::string::npos);
  EXPECT_NE(page.find("System Running 0 Days"), std::string::npos);
  EXPECT_EQ(Status(Get(std::string("/announce?info_hash=") + kHash + "&port=6881")), "HTTP/1.1 200 OK");
}

TEST_F(HttpTrackerTest, RequestTextIsEscapedOnPages) {
  // The query value reaches the page only escaped, so the script tag in it never appears as
  // markup.
  const std::string page = Get("/?peer_ip=<script>alert(1)</script>");
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos);
  // Quotes are replaced as well as angle brackets and ampersands, so escaped text can also stand
  // inside quoted attribute values.
  EXPECT_EQ(HtmlEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

TEST_F(HttpTrackerTest, StatusPagesListPeersOfAGame) {
  Get(std::string("/announce?info_hash=") + kHash + "&port=6881&left=0", 0x0A000005);
  const std::string games = Get("/?all_games=");
  EXPECT_NE(games.find(std::string("/?channel_peers=") + kHashText), std::string::npos);
  const std::string peers = Get(std::string("/?channel_peers=") + kHashText);
  EXPECT_NE(peers.find("10.0.0.5"), std::string::npos);
  EXPECT_NE(Get("/?peer_ip=10.0.0.5").find(CGuid(0, 0, 0, 0, 0x0A000005, 0x0A000005).ToText()), std::string::npos);
  // A channel key that is not hex text gets 404 rather than an empty page.
  EXPECT_EQ(Status(Get("/?channel_peers=nothex")), "HTTP/1.1 404 Not Found");
}

// The pages that list every peer read a copy of the table up to 2 s old; /log_reset drops
// it (and the regions page drawn from it), so the next page shows the table as it is.
TEST_F(HttpTrackerTest, LogResetMakesThePagesReadTheTableAnew) {
  Get(std::string("/announce?info_hash=") + kHash + "&port=6881&left=0", 0x0A000005);
  EXPECT_NE(Get("/?peer=").find("10.0.0.5"), std::string::npos);
  Get(std::string("/announce?info_hash=") + kHash + "&port=6881&left=0", 0x0A000006);
  EXPECT_EQ(Get("/?peer=").find("10.0.0.6"), std::string::npos) << "the copy is younger than 2 s";
  EXPECT_EQ(Status(Get("/log_reset")), "HTTP/1.1 200 OK");
  EXPECT_NE(Get("/?peer=").find("10.0.0.6"), std::string::npos);
}

// A seed put into a seed folder while the tracker runs names its game once the rescan
// time has passed: the read happens on the disk threads, never in the request.
TEST_F(HttpTrackerTest, SeedAddedLaterIsNamedAfterTheRescanTime) {
  tovrek::test::TempDir dir;
  CDiskPool disk;
  ASSERT_EQ(disk.Start(1, nullptr), 0);
  // Starts the rescan clock at the current tick; no folder read is expected until kSeedRescanMs
  // has passed on it.
  http_.SetSeedRescan(&disk, {dir.str()}, tee_get_tick_count());
  SeedPtr seed = CSeedInfo::Create();
  seed->BeginBuild(1024);
  seed->SetGameId(31);
  ASSERT_NE(seed->AddFile("data.bin", 10, 0), nullptr);
  const uint8_t blockHash[20] = {1, 2, 3};
  ASSERT_EQ(seed->SetBlkHash(0, blockHash), 0);
  seed->SetGameName("Later Game");
  std::vector<uint8_t> bytes;
  ASSERT_EQ(seed->GenSeed(&bytes, true), 0);
  // Written after the tracker started, so only a rescan can find it.
  tovrek::test::WriteFile(dir.path() / "31.seed", std::string(bytes.begin(), bytes.end()));
  CGameNames::Hash hash{};
  std::copy(seed->SeedHash().begin(), seed->SeedHash().end(), hash.begin());
  GameLabel label;
  Get("/");
  EXPECT_FALSE(http_.Names().Find(hash, &label)) << "not before the rescan time";
  // Advancing exactly the rescan interval makes the next request due to queue the read on the disk
  // threads.
  clock_.Advance(CHttpTracker::kSeedRescanMs);
  Get("/");
  // Waits up to 200 times 10 ms, about 2 s, for the disk thread to finish.
  for (int i = 0; i < 200 && !http_.Names().Find(hash, &label); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(http_.Names().Find(hash, &label));
  EXPECT_EQ(label.id, 31u);
  disk.Stop(1000);
}

TEST(Landmark, FindsTheRangeAndSkipsBadLines) {
  CLandmark lm;
  // The first three texts map ids to carrier, city and province names; each range line is
  // begin-end followed by province, city and carrier ids, so 2, 5 and 1 pick Province, Town and
  // Carrier <One>. The line with a non-numeric id and the over-long line are skipped.
  lm.LoadTexts("1-Carrier <One>\nx-bad\n", "5-Town\n", "2-Province\n",
               "167772160-167772415-2-5-1\n"  // 10.0.0.0 - 10.0.0.255
               "167772160-167772200-9-9-9\n"  // same begin: skipped
               "1-2-3\n"                       // fields missing
               + std::string(CLandmark::kMaxLine + 1, '7') + "\n");
  LandmarkInfo info;
  ASSERT_TRUE(lm.Lookup(0x0A000080, &info));
  EXPECT_EQ(info.ispName, "Carrier <One>");
  EXPECT_EQ(info.provinceName, "Province");
  EXPECT_EQ(info.cityName, "Town");
  EXPECT_FALSE(lm.Lookup(0x0A000100, &info));
  EXPECT_FALSE(lm.Lookup(0x09FFFFFF, &info));
  const std::string page = CLocationPages::IpInfo(lm, "10.0.0.1");
  // The carrier name is escaped on the page and followed by its id.
  EXPECT_NE(page.find("Carrier &lt;One&gt; (1)"), std::string::npos);
  EXPECT_EQ(page.find("<One>"), std::string::npos);
}

TEST_F(HttpTrackerTest, GameCheckPageEscapesTheListAndShowsMissingGames) {
  auto list = std::make_unique<CGameList>();
  // The first listed game has kHash's hash; the second is never announced.
  ASSERT_EQ(list->Parse(std::string("<ListRoot><G GameName=\"&lt;img src=x&gt;\" IndexHash=\"") + kHashText +
                        "\"/><G GameName=\"other\" IndexHash=\"0000000000000000000000000000000000000000\"/></ListRoot>"),
            0);
  http_.SetGameList(std::move(list));
  Get(std::string("/announce?info_hash=") + kHash + "&port=6881&left=0", 0x0A000005);
  const std::string page = Get("/check_tovrek_game");
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(page.find("&lt;img src=x&gt;"), std::string::npos);
  EXPECT_NE(page.find(std::string("/?channel_info=") + kHashText), std::string::npos);
  EXPECT_NE(page.find("<td class=\"bad\">0</td>"), std::string::npos) << "a listed game nobody holds";
}

}  // namespace
