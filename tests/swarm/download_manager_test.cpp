// The download manager: which tasks it refuses, how host handles find tasks, and what the
// node's loop thread sees through the router.
#include <gtest/gtest.h>

#include <filesystem>

#include "content/seed_name.h"
#include "node/task_handle_table.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "swarm/download_fixture.h"
#include "swarm/download_manager.h"
#include "swarm/tovrek_download_task.h"

using namespace tovrek::test;

namespace {

// Every test builds one of these. The manager's buffer factory gives each task a FakeTaskBuffer,
// so no real disk work or seed parsing happens. The manager is declared after the node and the
// handle table whose addresses it takes, so it is constructed after them and destroyed before
// them.
struct ManagerFixture {
  ManualClock clock;
  TempDir dir;
  RegisteredNode node;
  CTaskHandleTable handles;
  DownLoadManager manager{&node, &handles,
                          [](DownLoadTask& task) { return std::make_unique<FakeTaskBuffer>(&task); }};
  std::string Dir(const std::string& rel) { return (dir / rel).string(); }
};

}  // namespace

// The first task holds game id 7, its URL and the folder games/alpha. Every row below must then be
// refused without adding a task.
TEST(DownloadManager, RefusesDuplicateUrlSecondVersionAndOverlappingFolders) {
  ManagerFixture f;
  const GameFixture a = MakeGame(7, "alpha");
  const GameFixture a2 = MakeGame(7, "alpha", 6000);  // another version of game 7
  const GameFixture b = MakeGame(8, "beta");
  ASSERT_NE(f.manager.CreateTask(a.url, f.Dir("games/alpha")), nullptr);

  // The first six characters of b's URL are replaced with a lower-case scheme; the table expects
  // that URL refused, like the unparsable one.
  std::string lower = b.url;
  lower.replace(0, 6, "tov://");
  struct Case {
    const char* what;
    std::string url;
    std::string dir;
  } cases[] = {
      {"the same URL again", a.url, f.Dir("games/other")},
      {"another URL of the same game id", a2.url, f.Dir("games/alpha2")},
      {"the same folder as another task", b.url, f.Dir("games/alpha")},
      {"the same folder spelled with a trailing slash", b.url, f.Dir("games/alpha/")},
      {"a folder inside another task's", b.url, f.Dir("games/alpha/sub")},
      {"a folder holding another task's", b.url, f.Dir("games")},
      {"a scheme in lower case", lower, f.Dir("games/beta")},
      {"a URL that does not parse", "TOV://broken", f.Dir("games/beta")},
  };
  // The count check proves that no refused attempt left a half-made task behind.
  for (const Case& c : cases) EXPECT_EQ(f.manager.CreateTask(c.url, c.dir), nullptr) << c.what;
  EXPECT_EQ(f.manager.TaskCount(), 1u);

  // A sibling whose name merely starts like the other folder is no overlap.
  auto beta = f.manager.CreateTask(b.url, f.Dir("games/alpha-beta/"));
  ASSERT_NE(beta, nullptr);
  EXPECT_EQ(beta->GetSaveDir(), f.Dir("games/alpha-beta")) << "one trailing separator is dropped";
  // The sibling is accepted, its save folder loses one trailing separator, and the task starts in
  // the initialize status with the name carried in its URL.
  EXPECT_EQ(beta->GetStatus(), IBufferOwner::kStatusInitialize);
  EXPECT_STREQ(beta->FileName(), "beta");
}

TEST(DownloadManager, HandlesOfDeletedOrUnknownTasksFindNothing) {
  ManagerFixture f;
  const GameFixture a = MakeGame(7, "alpha");
  auto task = f.manager.CreateTask(a.url, f.Dir("a"));
  ASSERT_NE(task, nullptr);
  // A handle comes from the handle table and differs from the task's address, so looking up by raw
  // pointer or by null finds nothing.
  CTaskHandleTable::Handle handle = f.manager.HandleOf(task.get());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(f.manager.FindTaskByHandle(handle), task);
  EXPECT_EQ(f.manager.FindTaskByHandle(task.get()), nullptr) << "the object's address is no handle";
  EXPECT_EQ(f.manager.FindTaskByHandle(nullptr), nullptr);

  // Deleting without asking for files removes the task from the handle and URL lookups but leaves
  // its folder on disk. A second delete of the same task returns -1.
  ASSERT_EQ(f.manager.DeleteTask(task, false), 0);
  EXPECT_EQ(f.manager.FindTaskByHandle(handle), nullptr);
  EXPECT_EQ(f.manager.FindTaskByUrl(a.url), nullptr);
  EXPECT_EQ(f.manager.DeleteTask(task, false), -1) << "a task deleted twice";
  EXPECT_TRUE(std::filesystem::is_directory(f.Dir("a"))) << "files stay unless asked";

  // The URL and game id are free again.
  auto again = f.manager.CreateTask(a.url, f.Dir("a"));
  ASSERT_NE(again, nullptr);
  EXPECT_NE(f.manager.HandleOf(again.get()), handle) << "handles are never reused";
  // The subfolder makes the folder non-empty, so deleting with files requested must remove the
  // whole tree.
  std::filesystem::create_directories(f.Dir("a/sub"));
  ASSERT_EQ(f.manager.DeleteTask(again, true), 0);
  EXPECT_FALSE(std::filesystem::exists(f.Dir("a")));
}

TEST(DownloadManager, RouterSeesRunningTasksAndForgetsThemOnStop) {
  ManagerFixture f;
  const GameFixture a = MakeGame(7, "alpha");
  auto task = f.manager.CreateTask(a.url, f.Dir("a"));
  ASSERT_NE(task, nullptr);
  bool finished = true;
  // With no task thread the router answers 0, and 0 stands for "no task" in every lookup below.
  EXPECT_EQ(f.manager.FindTaskForGame(task->GameHash().data(), &finished), 0u) << "no thread yet";

  ASSERT_TRUE(task->Start());
  ASSERT_TRUE(WaitFor([&] { return task->GetStatus() == IBufferOwner::kStatusDownloading; }));
  const uint32_t id = f.manager.FindTaskForGame(task->GameHash().data(), &finished);
  EXPECT_EQ(static_cast<int32_t>(id), task->GetTaskId());
  EXPECT_FALSE(finished);
  // Seed names are the game id, a dash and the hex of the game hash. A name matches only when both
  // parts match, as the next two lookups show.
  const std::string seedName = std::to_string(task->GetGameId()) + "-" + HashHex(task->GameHash().data());
  EXPECT_EQ(f.manager.FindTaskForSeedName(seedName.c_str()), id);
  EXPECT_EQ(f.manager.FindTaskForSeedName(("8-" + HashHex(task->GameHash().data())).c_str()), 0u)
      << "another game id under the same hash";
  EXPECT_EQ(f.manager.FindTaskForSeedName("7-XYZ"), 0u);
  EXPECT_EQ(f.manager.CountRunningTasks(), 1u);

  // Stop ends task threads, clears the router and the handle table, and refuses any later
  // CreateTask.
  f.manager.Stop();
  EXPECT_EQ(f.manager.FindTaskForGame(task->GameHash().data(), &finished), 0u);
  EXPECT_FALSE(task->IsRunning());
  EXPECT_EQ(f.handles.Size(), 0u);
  EXPECT_EQ(f.manager.CreateTask(MakeGame(9, "late").url, f.Dir("late")), nullptr) << "refused after Stop";
}

// An empty list picks an invalid address. A duplicate address is not added again, and picks go
// round the list in the order it was added.
TEST(DownloadManager, NameServersRotateWithoutDuplicates) {
  ManagerFixture f;
  EXPECT_FALSE(f.manager.PickNameServer().IsValid());
  f.manager.AddNameServer(CInetAddr("127.0.0.2", 8080));
  f.manager.AddNameServer(CInetAddr("127.0.0.3", 8080));
  f.manager.AddNameServer(CInetAddr("127.0.0.2", 8080));
  EXPECT_EQ(f.manager.NameServerCount(), 2u);
  EXPECT_EQ(f.manager.PickNameServer().IpText(), "127.0.0.2");
  EXPECT_EQ(f.manager.PickNameServer().IpText(), "127.0.0.3");
  EXPECT_EQ(f.manager.PickNameServer().IpText(), "127.0.0.2");
}

// One seed request per name server at a time; an unanswered one times out after 30 s
// (6 s for a server-class node) and is asked anew, which the caller is told so it drops
// the quiet connection first.
TEST(DownloadManager, UnansweredSeedRequestTimesOutAndIsAskedAgain) {
  // Each row pairs a client type with its retry delay: type 1 waits 30000 ms and type 5 waits 6000
  // ms.
  struct Case {
    uint16_t clientType;
    uint32_t retryMs;
  };
  for (const Case& c : {Case{1, 30000}, Case{5, 6000}}) {
    SCOPED_TRACE(c.clientType);
    ManagerFixture f;
    f.manager.SetClientType(c.clientType);
    const CInetAddr a("127.0.0.2", 8080), b("127.0.0.3", 8080);
    bool timedOut = true;
    // Turns are kept per server. a's turn at 1000 blocks a until 1000 plus the delay; b at 2000 is
    // independent. At exactly 1000 plus the delay a is granted again, and timedOut is set to tell
    // the caller the earlier request went unanswered.
    EXPECT_TRUE(f.manager.TakeSeedRequestTurn(a, 1000, &timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_FALSE(f.manager.TakeSeedRequestTurn(a, 1000 + c.retryMs - 1, &timedOut)) << "asked twice at once";
    EXPECT_TRUE(f.manager.TakeSeedRequestTurn(b, 2000, &timedOut)) << "another server waits for none";
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(f.manager.TakeSeedRequestTurn(a, 1000 + c.retryMs, &timedOut));
    EXPECT_TRUE(timedOut);
    // Closing b's request frees b at once: the next turn one millisecond later is granted with no
    // timeout flagged.
    f.manager.SeedRequestClosed(b);  // answered
    EXPECT_TRUE(f.manager.TakeSeedRequestTurn(b, 2001, &timedOut));
    EXPECT_FALSE(timedOut);
  }
}

// Reseeding with the same value must replay the same eight draws, and Below(0) is expected to
// return 0.
TEST(DownloadManager, SeededRandomRepeatsItsSequence) {
  ManagerFixture f;
  f.manager.Random().Seed(42);
  std::vector<uint32_t> first;
  for (int i = 0; i < 8; ++i) first.push_back(f.manager.Random().Below(1000));
  f.manager.Random().Seed(42);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(f.manager.Random().Below(1000), first[i]);
  EXPECT_EQ(f.manager.Random().Below(0), 0u);
}
