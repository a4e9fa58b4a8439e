// The task exports over a running engine: a new task in start mode 0 is paused, one game
// gets one task, and a deleted task's handle is stale for every export.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>
#include <filesystem>
#include <string>

#include "content/seed_format.h"
#include "content/seed_info.h"
#include "content/task_url.h"
#include "runtime/tee_path.h"
#include "support/temp_dir.h"
#include "tovrek/tovrek.h"

namespace {

std::string Url(const std::string& name, uint32_t gameId, uint8_t hashByte) {
  TaskUrl url;
  url.name = name;
  url.total = 1000;
  std::fill(std::begin(url.hash), std::end(url.hash), hashByte);
  url.game_id = gameId;
  return BuildTaskUrl(url);
}

TEST(DownloadTaskExports, StartModeZeroPausesAndDeletedHandlesGoStale) {
  tovrek::test::TempDir home;
  setenv("TOVREK_HOME", home.str().c_str(), 1);
  tee_reset_program_dir();
  const uint16_t port = static_cast<uint16_t>(45000 + (getpid() % 500) * 30);
  // Client id 1: no default trackers or name servers, so nothing leaves the machine.
  ASSERT_TRUE(P2PInit("tasks", port, 1, 0, 0, nullptr, 0));

  const std::string url = Url("alpha", 7, 0xA1);
  const std::string dir = (home / "games/alpha").string();
  P2PTaskHandle h = P2PNewTask(url.c_str(), dir.c_str(), 0);
  ASSERT_NE(h, nullptr);
  // The task thread's restore may show WAIT for a moment (a slow machine, a sanitizer
  // build); a task started paused then settles paused.
  for (int i = 0; i < 200 && P2PGetStatus(h) != TOVREK_TASK_PAUSE; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(P2PGetStatus(h), TOVREK_TASK_PAUSE);
  EXPECT_EQ(P2PGetSpeed(h), 0u);
  EXPECT_EQ(P2PGetFileSize(h), 0u) << "no seed yet";
  EXPECT_STREQ(P2PGetFileName(h), "alpha");
  EXPECT_EQ(P2PGetTaskFromUrl(url.c_str()), h);
  EXPECT_TRUE(std::filesystem::is_directory(dir));

  EXPECT_EQ(P2PNewTask(url.c_str(), (home / "games/other").string().c_str(), 1), nullptr) << "same URL";
  EXPECT_EQ(P2PNewTask(Url("alpha", 7, 0xB2).c_str(), (home / "games/v2").string().c_str(), 1), nullptr)
      << "another version of game 7";
  EXPECT_EQ(P2PNewTask(Url("beta", 8, 0xC3).c_str(), (dir + "/inner").c_str(), 1), nullptr)
      << "inside another task's folder";

  EXPECT_TRUE(P2PStart(h));
  EXPECT_EQ(P2PGetStatus(h), TOVREK_TASK_DOWNLOAD_ING);
  EXPECT_TRUE(P2PPause(h));
  EXPECT_EQ(P2PGetStatus(h), TOVREK_TASK_PAUSE);

  ASSERT_TRUE(P2PDelete(h, false));
  EXPECT_TRUE(std::filesystem::is_directory(dir)) << "files stay";
  EXPECT_FALSE(P2PStart(h));
  EXPECT_FALSE(P2PPause(h));
  EXPECT_FALSE(P2PDelete(h, true));
  EXPECT_EQ(P2PGetStatus(h), TOVREK_TASK_UNKNOWN);
  EXPECT_EQ(P2PGetFileName(h), nullptr);
  EXPECT_EQ(P2PGetTaskFromUrl(url.c_str()), nullptr);

  // The game may be fetched again, now into a folder that goes with the task.
  P2PTaskHandle again = P2PNewTask(url.c_str(), dir.c_str(), 0);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, h);
  EXPECT_TRUE(P2PDelete(again, true));
  EXPECT_FALSE(std::filesystem::exists(dir));

  EXPECT_EQ(P2PClose(), 0);
  EXPECT_EQ(P2PNewTask(url.c_str(), dir.c_str(), 0), nullptr) << "no node";
  unsetenv("TOVREK_HOME");
  tee_reset_program_dir();
}

TEST(DownloadTaskExports, CompleteGameDeletedWithoutFilesGoesOnBeingShared) {
  tovrek::test::TempDir home;
  setenv("TOVREK_HOME", home.str().c_str(), 1);
  tee_reset_program_dir();
  const std::filesystem::path game = home / "game";
  tovrek::test::WriteFile(game / "a.bin", std::string(3000, 'a'));
  SeedPtr seed = CSeedInfo::Create();
  ASSERT_EQ(seed->GenSeed(game.string(), 1024, "", "", "game"), 0);
  seed->SetGameId(31);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(seed->GenSeed(&bytes, true), 0);
  tovrek::test::WriteFile(game / kSeedStateFile, std::string(bytes.begin(), bytes.end()));
  TaskUrl url;
  url.name = "game";
  url.total = 3000;
  std::memcpy(url.hash, seed->SeedHash().data(), 20);
  url.game_id = 31;
  const std::string text = BuildTaskUrl(url);

  const uint16_t port = static_cast<uint16_t>(45010 + (getpid() % 500) * 30);
  ASSERT_TRUE(P2PInit("hand-over", port, 1, 0, 0, nullptr, 0));
  P2PTaskHandle h = P2PNewTask(text.c_str(), game.string().c_str(), 3);  // full check of what is there
  ASSERT_NE(h, nullptr);
  // The timers run on real time here: the first buffer maintenance finds every block.
  for (int i = 0; i < 100 && P2PGetStatus(h) != TOVREK_TASK_DOWNLOAD_ED; ++i) usleep(50 * 1000);
  ASSERT_EQ(P2PGetStatus(h), TOVREK_TASK_DOWNLOAD_ED);
  EXPECT_EQ(P2PGetFileSize(h), 3000u);
  EXPECT_EQ(P2PGetCapability(h), 3000u);

  ASSERT_TRUE(P2PDelete(h, false));
  EXPECT_EQ(P2PGetStatus(h), TOVREK_TASK_UNKNOWN);
  EXPECT_EQ(P2PRemoveShareFile(text.c_str(), game.string().c_str()), 0) << "the game was being shared";
  EXPECT_EQ(P2PClose(), 0);
  unsetenv("TOVREK_HOME");
  tee_reset_program_dir();
}

}  // namespace
