// The task exports find a handle in the engine's table before they touch anything: a
// handle of a deleted task, of an earlier life, a made-up one or null all get the
// documented failure value and never reach a task object.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "api/engine.h"
#include "runtime/tee_path.h"
#include "support/temp_dir.h"
#include "tovrek/tovrek.h"

using tovrek::api::CEngine;

namespace {

class FakeTask : public IHostTask {
 public:
  bool Start() override { return ++starts > 0; }
  bool Pause() override { return true; }
  uint8_t Status() override { return TOVREK_TASK_DOWNLOAD_ING; }
  uint32_t Speed() override { return 4096; }
  uint64_t Capability() override { return 1000; }
  uint64_t FileSize() override { return 5000; }
  const char* FileName() override { return name.c_str(); }
  int starts = 0;
  std::string name = "game";
};

// Every task export with what it answers for a handle it does not know.
void ExpectUnknown(P2PTaskHandle h, const char* what) {
  EXPECT_FALSE(P2PStart(h)) << what;
  EXPECT_FALSE(P2PPause(h)) << what;
  EXPECT_FALSE(P2PDelete(h, false)) << what;
  EXPECT_EQ(P2PGetStatus(h), TOVREK_TASK_UNKNOWN) << what;
  EXPECT_EQ(P2PGetSpeed(h), 0u) << what;
  EXPECT_EQ(P2PGetCapability(h), 0u) << what;
  EXPECT_EQ(P2PGetFileSize(h), 0u) << what;
  EXPECT_EQ(P2PGetFileName(h), nullptr) << what;
}

TEST(TaskHandleTest, UnknownAndStaleHandlesGetTheFailureValues) {
  tovrek::test::TempDir home;
  setenv("TOVREK_HOME", home.str().c_str(), 1);
  tee_reset_program_dir();
  const uint16_t port = static_cast<uint16_t>(40000 + (getpid() % 500) * 30);

  ExpectUnknown(nullptr, "no node");
  ASSERT_TRUE(P2PInit("handles", port, 1, 0, 0, nullptr, 0));
  auto life = CEngine::Instance().Enter();
  ASSERT_TRUE(life);
  auto task = std::make_shared<FakeTask>();
  P2PTaskHandle h = life->Handles().Register(task);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h, static_cast<void*>(task.get())) << "the host never holds the task's address";

  EXPECT_TRUE(P2PStart(h));
  EXPECT_EQ(task->starts, 1);
  EXPECT_EQ(P2PGetStatus(h), TOVREK_TASK_DOWNLOAD_ING);
  EXPECT_EQ(P2PGetSpeed(h), 4096u);
  EXPECT_EQ(P2PGetFileSize(h), 5000u);
  EXPECT_STREQ(P2PGetFileName(h), "game");

  ExpectUnknown(nullptr, "null");
  ExpectUnknown(task.get(), "the task's own address");
  ExpectUnknown(reinterpret_cast<P2PTaskHandle>(reinterpret_cast<uintptr_t>(h) + 1), "made up");

  ASSERT_TRUE(life->Handles().Remove(h));
  ExpectUnknown(h, "deleted task");
  EXPECT_EQ(task->starts, 1) << "a stale handle never reached the task";

  P2PTaskHandle old = life->Handles().Register(task);
  life.reset();
  ASSERT_EQ(P2PClose(), 0);
  ASSERT_TRUE(P2PInit("handles again", port, 1, 0, 0, nullptr, 0));
  P2PTaskHandle fresh = CEngine::Instance().Enter()->Handles().Register(std::make_shared<FakeTask>());
  EXPECT_NE(fresh, old) << "handles are not reused across lives";
  ExpectUnknown(old, "a handle of the previous life");
  EXPECT_EQ(P2PClose(), 0);
  unsetenv("TOVREK_HOME");
  tee_reset_program_dir();
}

}  // namespace
