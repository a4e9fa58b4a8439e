// The tracker's example files in etc/tovrek parse as the documentation says: the XML
// configuration (with the password from the setting, as the unit gives it) and the game
// list with both of its entry forms (child elements and attributes).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tracker/game_list.h"
#include "tracker/game_names.h"
#include "tracker/tracker_config.h"

namespace {

std::string Example(const char* name) {
  std::ifstream in(std::string(TOVREK_SOURCE_DIR) + "/etc/tovrek/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ShippedExamples, TrackerXmlConfiguration) {
  const std::string xml = Example("tracker-main.xml");
  ASSERT_FALSE(xml.empty());
  const std::string password = "from-the-env-file";
  TrackerConfig config;
  ASSERT_EQ(ParseTrackerConfig(xml.c_str(), &password, &config), 0);
  EXPECT_EQ(config.setup.userName, "cafe");
  EXPECT_EQ(config.setup.password, password);
  EXPECT_EQ(config.setup.keepAliveSec, 30);
  EXPECT_EQ(config.setup.limits.peersPerAddress, 16u);
  ASSERT_EQ(config.node.servers.size(), 1u);
  EXPECT_EQ(config.node.servers[0].port, 7000);
}

TEST(ShippedExamples, GameListNamesBothEntries) {
  CGameList list;
  ASSERT_EQ(list.Parse(Example("GameInfo.xml")), 0);
  ASSERT_EQ(list.Entries().size(), 2u);
  CGameNames names;
  names.AddList(list);
  for (const GameListEntry& e : list.Entries()) {
    ASSERT_TRUE(e.hasHash) << e.name;
    GameLabel label;
    ASSERT_TRUE(names.Find(e.hash, &label));
    EXPECT_EQ(label.name, e.name);
    EXPECT_FALSE(label.version.empty());
  }
  EXPECT_EQ(list.Entries()[0].name, "Racer");
  EXPECT_EQ(list.Entries()[0].version, "2024.06");
  EXPECT_EQ(list.Entries()[1].id, "9");
  EXPECT_EQ(list.Entries()[1].version, "1.2");
}

}  // namespace
