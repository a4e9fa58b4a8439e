/*
 * Tests the node's configuration readers: LoadNodeSettings on the INI file, ParseLockIp and
 * ReadLockIp for the locked address, and ParseNodeXmlConfig for the XML config. The INI and lock
 * tests write real files into a TempDir. The lock test also points TOVREK_HOME at that directory
 * and resets the program directory before and after, so ReadLockIp looks there and later tests see
 * the usual directory again. Throughout, an unreadable or out-of-range value keeps its default
 * rather than failing the load.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "node/lock_ip.h"
#include "node/node_settings.h"
#include "node/node_xml_config.h"
#include "runtime/tee_path.h"
#include "support/temp_dir.h"

namespace {

using tovrek::test::TempDir;
using tovrek::test::WriteFile;

TEST(NodeSettingsTest, ReadsKnownKeysAndKeepsDefaults) {
  TempDir tmp;
  NodeSettings s;
  // A missing file returns 1, not -1, and leaves every field at its default, e.g. a 0x200000 send
  // buffer and empty trackers.
  EXPECT_EQ(LoadNodeSettings((tmp / "missing.ini").string(), &s), 1);
  EXPECT_EQ(s.server_so_send_buf, 0x200000);
  EXPECT_TRUE(s.trackers[0].empty());

  WriteFile(tmp / "sync_config.ini",
            "[Server]\nSendBuf=4096\nSendPerOnce = junk\n[Client]\nIoCache=7\n"
            "[Servers]\nTracker2=tracker.lan\nNameServer1=10.0.0.9\n");
  ASSERT_EQ(LoadNodeSettings((tmp / "sync_config.ini").string(), &s), 0);
  EXPECT_EQ(s.server_so_send_buf, 4096);
  EXPECT_EQ(s.server_so_send_per, 0x8000);  // unreadable value keeps the default
  // Keys absent from the file keep their defaults, such as the 0xA00000 read buffer and the
  // 0x40000 receive buffer.
  EXPECT_EQ(s.server_io_read_buf, 0xA00000);
  EXPECT_EQ(s.client_io_list_size, 7);
  EXPECT_EQ(s.client_so_recv_buf, 0x40000);
  EXPECT_EQ(s.trackers[0], "");
  // Tracker2 fills slot 1, so the numbering starts at 1, and the missing Tracker1 leaves slot 0
  // empty.
  EXPECT_EQ(s.trackers[1], "tracker.lan");
  EXPECT_EQ(s.name_servers[0], "10.0.0.9");
}

TEST(NodeSettingsTest, LimitsSectionScalesSizesAndRefusesNegativeValues) {
  TempDir tmp;
  WriteFile(tmp / "sync_config.ini",
            "[Limits]\nMaxConnections=300\nPartialFrameBudgetMB=8\nHeadTimeoutMs=0\nFrameTimeoutMs=-5\n"
            "ReservedDescriptors=junk\nLogFileMaxMB=4\nLogFilesKept=3\n");
  NodeSettings s;
  const TransportLimits defaults;
  ASSERT_EQ(LoadNodeSettings((tmp / "sync_config.ini").string(), &s), 0);
  EXPECT_EQ(s.limits.maxAcceptedConnections, 300u);
  // The budget is given in megabytes: 8 becomes 8 << 20 = 8388608 bytes.
  EXPECT_EQ(s.limits.partialFrameBudget, 8ull << 20);
  EXPECT_EQ(s.limits.headDeadlineMs, 0u) << "0 turns the deadline off";
  EXPECT_EQ(s.limits.frameDeadlineMs, defaults.frameDeadlineMs) << "a negative time must not wrap to ~49 days";
  // An unreadable value keeps the default here too.
  EXPECT_EQ(s.limits.reservedDescriptors, defaults.reservedDescriptors);
  // Log sizes are stored as written, without scaling.
  EXPECT_EQ(s.log_file_max_mb, 4u);
  EXPECT_EQ(s.log_files_kept, 3u);
}

TEST(NodeSettingsTest, LogLevelKeepsNoticesByDefaultAndErrorsOnlyWhenAsked) {
  TempDir tmp;
  const struct {
    const char* text;
    int32_t level;
  } cases[] = {
      {"", kDefaultLogLevel},
      {"[Log]\nLevel=3\n", 3},  // the errors-only filter of older nodes
      {"[Log]\nLevel=7\n", 7},
      {"[Log]\nLevel=9\n", kDefaultLogLevel},
      {"[Log]\nLevel=-1\n", kDefaultLogLevel},
      {"[Log]\nLevel=junk\n", kDefaultLogLevel},
  };
  // Each case gets a fresh file and a fresh NodeSettings. Levels 3 and 7 are taken as written,
  // while 9, -1, junk and an empty file all give kDefaultLogLevel.
  for (const auto& c : cases) {
    WriteFile(tmp / "sync_config.ini", c.text);
    NodeSettings s;
    LoadNodeSettings((tmp / "sync_config.ini").string(), &s);
    EXPECT_EQ(s.log_level, c.level) << c.text;
  }
  EXPECT_EQ(kDefaultLogLevel, 5) << "notices (where a game came from) are kept by default";
}

TEST(LockIpTest, FirstLineRules) {
  const struct {
    const char* text;
    const char* ip;
  } cases[] = {
      {"192.168.1.23\r\nnext", "192.168.1.23"},
      {"0.0.0.1", ""},               // must start with 1 to 9
      {"", ""},
      {"127.0.0.2 trailing", ""},    // not an address
      {"192.168.100.2345", "192.168.100.234"},  // cut to 15 characters
      {"10.1.2.3", "10.1.2.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLockIp(c.text), c.ip) << c.text;
  // Null input gives an empty string.
  EXPECT_EQ(ParseLockIp(nullptr), "");
}

TEST(LockIpTest, VariableWinsOverTheFileAndOnlyTheFileCountsAsFromTheFile) {
  TempDir tmp;
  setenv("TOVREK_HOME", tmp.str().c_str(), 1);
  // The reset makes the new TOVREK_HOME take effect for the lock file lookup.
  tee_reset_program_dir();
  unsetenv(kLockIpEnv);
  bool fromFile = true;
  EXPECT_EQ(ReadLockIp(&fromFile), "");
  // fromFile was true beforehand and comes back false, so ReadLockIp sets it even when nothing is
  // found.
  EXPECT_FALSE(fromFile);
  WriteFile(tmp / "lock_ip.txt", "127.0.0.5\n");
  EXPECT_EQ(ReadLockIp(&fromFile), "127.0.0.5");
  EXPECT_TRUE(fromFile);  // the file opens the console
  setenv(kLockIpEnv, "127.0.0.9", 1);
  EXPECT_EQ(ReadLockIp(&fromFile), "127.0.0.9");
  EXPECT_FALSE(fromFile);  // the variable only picks the address
  unsetenv(kLockIpEnv);
  // The variable is cleared and the program directory reset again, so later tests do not see the
  // temp directory.
  unsetenv("TOVREK_HOME");
  tee_reset_program_dir();
}

TEST(NodeXmlConfigTest, PortsAddressesAndServers) {
  NodeXmlConfig cfg;
  ASSERT_EQ(ParseNodeXmlConfig("<?xml version=\"1.0\"?><Config>"
                               "<BindUdpPort>7000</BindUdpPort><BindTcpPort> 7010 </BindTcpPort>"
                               "<Net><BindHttpPort>7020</BindHttpPort><SyncTcpPort>7030</SyncTcpPort></Net>"
                               "<BindUdpPort>99999</BindUdpPort>"
                               "<BindIp>10.0.0.1</BindIp><BindIp>nonsense</BindIp>"
                               "<RegServer>tracker.lan</RegServer><RegServer>10.0.0.2:7001</RegServer>"
                               "</Config>",
                               &cfg),
            0);
  // Five port tags give four entries: BindUdpPort is kind 1, the nested BindHttpPort kind 3,
  // BindTcpPort 7010 (spaces trimmed) kind 0, and SyncTcpPort kind 4. The second BindUdpPort,
  // 99999, adds no entry.
  ASSERT_EQ(cfg.ports.size(), 4u);
  EXPECT_EQ(cfg.ports[0].port, 7000);
  EXPECT_EQ(cfg.ports[0].kind, 1);
  EXPECT_EQ(cfg.ports[1].kind, 3);
  EXPECT_EQ(cfg.ports[2].port, 7010);
  EXPECT_EQ(cfg.ports[2].kind, 0);
  EXPECT_EQ(cfg.ports[3].kind, 4);
  ASSERT_EQ(cfg.bind_ips.size(), 1u);
  EXPECT_EQ(cfg.bind_ips[0], 0x0A000001u);
  ASSERT_EQ(cfg.servers.size(), 2u);
  EXPECT_EQ(cfg.servers[0].host, "tracker.lan");
  // A server given without a port gets 5000, and "host:port" is split into its two parts.
  EXPECT_EQ(cfg.servers[0].port, 5000);
  EXPECT_EQ(cfg.servers[1].host, "10.0.0.2");
  EXPECT_EQ(cfg.servers[1].port, 7001);

  // A config with no RegServer fails even though the rest parses, as do malformed text and null
  // input.
  EXPECT_EQ(ParseNodeXmlConfig("<Config><BindUdpPort>7000</BindUdpPort></Config>", &cfg), -1);  // no RegServer
  EXPECT_EQ(ParseNodeXmlConfig("not xml <<", &cfg), -1);
  EXPECT_EQ(ParseNodeXmlConfig(nullptr, &cfg), -1);
}

}  // namespace
