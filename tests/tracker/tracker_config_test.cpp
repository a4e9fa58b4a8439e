// The tracker's XML configuration and the game list.
#include <gtest/gtest.h>

#include <string>

#include "runtime/console_sink.h"
#include "support/temp_dir.h"
#include "tracker/game_list.h"
#include "tracker/tracker_config.h"

namespace {

using namespace tovrek::test;

// Two RegServer entries, one dotted and one a host name, and three DoubleIp entries: a good pair,
// a malformed one, and one wrapped in spaces.
const char kConfig[] =
    "<?xml version=\"1.0\"?><Tracker><BindUdpPort>7000</BindUdpPort><RegServer>10.0.0.9:5001</RegServer>"
    "<RegServer>tracker.example:5000</RegServer><UserName>admin</UserName><Password>s3cret</Password>"
    "<ClientKeepLive>45</ClientKeepLive><DoubleIp>1.2.3.4:5.6.7.8</DoubleIp><DoubleIp>bad</DoubleIp>"
    "<DoubleIp> 9.9.9.9:8.8.8.8 </DoubleIp></Tracker>";

TEST(TrackerConfig, ReadsCredentialsKeepAliveAndAddressPairs) {
  TrackerConfig cfg;
  ASSERT_EQ(ParseTrackerConfig(kConfig, nullptr, &cfg), 0);
  EXPECT_EQ(cfg.setup.userName, "admin");
  EXPECT_EQ(cfg.setup.password, "s3cret");
  EXPECT_EQ(cfg.setup.keepAliveSec, 45);
  // The spaces around the third pair are tolerated; its first address is read as 9.9.9.9.
  ASSERT_EQ(cfg.setup.doubleIps.size(), 2u) << "the malformed pair is skipped";
  EXPECT_EQ(cfg.setup.doubleIps[0].first, 0x01020304u);
  EXPECT_EQ(cfg.setup.doubleIps[0].second, 0x05060708u);
  EXPECT_EQ(cfg.setup.doubleIps[1].first, 0x09090909u);
  // The single BindUdpPort gives the one node port.
  ASSERT_EQ(cfg.node.ports.size(), 1u);
  ASSERT_EQ(cfg.setup.upstream.size(), 1u) << "only the dotted server is taken without resolving";
  EXPECT_EQ(cfg.setup.upstream[0].GetIp(), 0x0A000009u);
  EXPECT_EQ(cfg.setup.upstream[0].GetPort(), 5001);
}

// A missing user name, password or node element, or broken XML, makes the parse return -1. A
// keep-alive out of range is not an error; the default is kept.
TEST(TrackerConfig, MissingElementsFailOrKeepDefaults) {
  const struct {
    const char* what;
    const char* xml;
    int rc;
  } kCases[] = {
      {"no user name", "<T><RegServer>1.1.1.1</RegServer><Password>p</Password></T>", -1},
      {"no password", "<T><RegServer>1.1.1.1</RegServer><UserName>u</UserName></T>", -1},
      {"no node elements", "<T><UserName>u</UserName><Password>p</Password></T>", -1},
      {"not XML", "<T><UserName>u</Password>", -1},
      {"keep-alive out of range", "<T><RegServer>1.1.1.1</RegServer><UserName>u</UserName><Password>p</Password>"
                                  "<ClientKeepLive>70000</ClientKeepLive></T>", 0},
  };
  for (const auto& c : kCases) {
    TrackerConfig cfg;
    EXPECT_EQ(ParseTrackerConfig(c.xml, nullptr, &cfg), c.rc) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(cfg.setup.keepAliveSec, TrackerSetup::kDefaultKeepAliveSec) << c.what;
    }
  }
}

TEST(TrackerConfig, PasswordSettingReplacesTheElementAndIsNeverPrinted) {
  std::string printed;
  // Console output goes into printed while the config is parsed, so the checks below can look for
  // the password in it.
  tovrek::ConsoleSetOpen(true);
  tovrek::ConsoleSetWriter([&](tovrek::ConsoleStream, std::string_view s) { printed += s; });
  const std::string setting = "from-setting";
  TrackerConfig cfg;
  // With the setting given, a config without a Password element still parses, and the setting
  // becomes the password.
  EXPECT_EQ(ParseTrackerConfig("<T><RegServer>1.1.1.1</RegServer><UserName>u</UserName></T>", &setting, &cfg), 0);
  EXPECT_EQ(cfg.setup.password, "from-setting");
  // The setting also replaces a Password element that is present.
  EXPECT_EQ(ParseTrackerConfig(kConfig, &setting, &cfg), 0);
  EXPECT_EQ(cfg.setup.password, "from-setting");
  // Restores the console so later tests do not write into printed.
  tovrek::ConsoleSetWriter(nullptr);
  tovrek::ConsoleSetOpen(false);
  // The address pair is logged, but neither password is.
  EXPECT_NE(printed.find("Begin Ip:1.2.3.4->End Ip:5.6.7.8\n"), std::string::npos);
  EXPECT_EQ(printed.find("s3cret"), std::string::npos);
  EXPECT_EQ(printed.find("from-setting"), std::string::npos);
}

TEST(TrackerConfig, FileThatIsNoRegularFileIsRefused) {
  TempDir dir;
  WriteFile(dir / "tracker.xml", kConfig);
  TrackerConfig cfg;
  // A regular file loads. A directory or a missing path returns -1.
  EXPECT_EQ(LoadTrackerConfig((dir / "tracker.xml").string(), nullptr, &cfg), 0);
  EXPECT_EQ(LoadTrackerConfig(dir.str(), nullptr, &cfg), -1);
  EXPECT_EQ(LoadTrackerConfig((dir / "missing.xml").string(), nullptr, &cfg), -1);
}

TEST(GameList, ReadsEntriesFromElementsOrAttributes) {
  CGameList list;
  // The first entry uses child elements with an XML entity. The second uses attributes and has a
  // hash that is not hex.
  ASSERT_EQ(list.Parse("<ListRoot>"
                       "<Game><GameId>7</GameId><GameName>A &amp; B</GameName>"
                       "<IndexHash>0102030405060708090A0B0C0D0E0F1011121314</IndexHash>"
                       "<ProductSource>src</ProductSource></Game>"
                       "<Game IndexHash=\"zz\" GameName=\"bad hash\"/></ListRoot>"),
            0);
  ASSERT_EQ(list.Entries().size(), 2u);
  EXPECT_EQ(list.Entries()[0].name, "A & B");
  EXPECT_TRUE(list.Entries()[0].hasHash);
  // The hex string's last byte, "14", becomes hash[19].
  EXPECT_EQ(list.Entries()[0].hash[19], 0x14);
  EXPECT_EQ(list.Entries()[0].source, "src");
  // An entry whose hash cannot be read is still listed, with hasHash false.
  EXPECT_FALSE(list.Entries()[1].hasHash);
  // A different root element, or an unclosed one, fails the whole parse.
  EXPECT_EQ(list.Parse("<Other/>"), -1);
  EXPECT_EQ(list.Parse("<ListRoot>"), -1);
}

}  // namespace
