// The disk threads: one key's jobs in order and one at a time, other keys past a hung one,
// bounded queues, results on the task that queued the job, nothing lost or run twice when
// the pool stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/disk_pool.h"
#include "runtime/tee_task.h"

namespace tovrek::test {
namespace {

// Shared by the jobs of one test: a gate jobs may wait at, and what happened.
struct Journal {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = true;
  std::vector<std::string> ran;
  std::vector<std::string> done;
  std::vector<std::thread::id> doneOn;
  std::atomic<int> freed{0};
  std::atomic<int> started{0};

  void Shut() {
    std::lock_guard<std::mutex> lock(mutex);
    open = false;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
  std::vector<std::string> Ran() {
    std::lock_guard<std::mutex> lock(mutex);
    return ran;
  }
};

class NoteJob : public CDiskJob {
 public:
  NoteJob(Journal& j, std::string name, bool waits) : j_(j), name_(std::move(name)), waits_(waits) {}
  ~NoteJob() override { ++j_.freed; }
  void Run() override {
    ++j_.started;
    std::unique_lock<std::mutex> lock(j_.mutex);
    if (waits_) j_.cv.wait_for(lock, std::chrono::seconds(10), [this] { return j_.open; });
    j_.ran.push_back(name_);
  }
  void Done() override {
    std::lock_guard<std::mutex> lock(j_.mutex);
    j_.done.push_back(name_);
    j_.doneOn.push_back(std::this_thread::get_id());
  }

 private:
  Journal& j_;
  std::string name_;
  bool waits_;
};

bool Queue(CDiskPool& pool, uint64_t key, Journal& j, const std::string& name, bool waits = false) {
  std::unique_ptr<CDiskJob> job = std::make_unique<NoteJob>(j, name, waits);
  return pool.Submit(key, job);
}

// Runs finished results on this thread until `want` of them came back (bounded).
void Collect(CDiskPool& pool, Journal& j, size_t want) {
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lock(j.mutex);
      if (j.done.size() >= want) return;
    }
    pool.RunFinished(50);
  }
}

TEST(DiskPool, OneKeyInOrderWhileOtherKeysPassAHungOne) {
  CDiskPool pool;
  ASSERT_EQ(pool.Start(2, nullptr), 0);
  Journal j;
  j.Shut();
  ASSERT_TRUE(Queue(pool, 1, j, "a1", true));
  ASSERT_TRUE(Queue(pool, 1, j, "a2"));
  ASSERT_TRUE(Queue(pool, 2, j, "b1"));
  Collect(pool, j, 1);
  // a2 waits behind a1 although a thread is free.
  EXPECT_EQ(j.Ran(), std::vector<std::string>{"b1"});
  j.Open();
  Collect(pool, j, 3);
  EXPECT_EQ(j.Ran(), (std::vector<std::string>{"b1", "a1", "a2"}));
  EXPECT_EQ(j.done.size(), 3u);
  for (const auto& id : j.doneOn) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_TRUE(pool.Stop(1000));
  EXPECT_EQ(j.freed.load(), 3);
}

TEST(DiskPool, FullKeyRefusesAndStopFreesWhatIsLeftWithoutRunningIt) {
  CDiskPool pool;
  Journal j;
  EXPECT_FALSE(Queue(pool, 1, j, "before start"));
  ASSERT_EQ(pool.Start(1, nullptr), 0);
  j.Shut();
  ASSERT_TRUE(Queue(pool, 7, j, "held", true));
  // Once the thread holds it, the key's queue is empty and the count below is exact.
  for (int i = 0; i < 200 && j.started.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  size_t queued = 0;
  while (queued < CDiskPool::kMaxJobsPerKey + 2 && Queue(pool, 7, j, "q" + std::to_string(queued))) ++queued;
  EXPECT_EQ(queued, CDiskPool::kMaxJobsPerKey);
  EXPECT_EQ(pool.Refused(), 1u);
  // Another key still has room.
  EXPECT_TRUE(Queue(pool, 8, j, "other"));
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    j.Open();
  });
  EXPECT_TRUE(pool.Stop(50));
  opener.join();
  EXPECT_FALSE(pool.Running());
  EXPECT_FALSE(Queue(pool, 7, j, "after stop"));
  // Every job was freed once; at most the one that was running ran, and no Done ran on a
  // thread that never asked for it.
  EXPECT_LE(j.Ran().size(), 2u);
  EXPECT_EQ(j.done.size(), 0u);
  // held, the queued ones, the refused one, other, before start, after stop.
  EXPECT_EQ(j.freed.load(), static_cast<int>(queued) + 5);
}

struct TaskSide {
  std::thread::id thread;
};

int DeliveringBody(TeeMsg* msg, void* user) {
  auto* side = static_cast<TaskSide*>(user);
  if (msg->event == TEE_EVENT_TASK_INIT) side->thread = std::this_thread::get_id();
  if (msg->event == TEE_EVENT_DISK_DONE) CDiskPool::Deliver(msg);
  tee_msg_free(msg);
  return 0;
}

TEST(DiskPool, ResultsComeBackOnTheTaskThatQueuedThemOrAreFreedWhenItIsGone) {
  CDiskPool pool;
  ASSERT_EQ(pool.Start(2, nullptr), 0);
  TaskSide side;
  const uint32_t task = tee_task_create_auto("disk-owner", DeliveringBody, &side, 0, 0);
  ASSERT_NE(task, 0u);
  Journal j;
  std::unique_ptr<CDiskJob> job = std::make_unique<NoteJob>(j, "mine", false);
  job->ownerTask = task;
  ASSERT_TRUE(pool.Submit(3, job));
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lock(j.mutex);
      if (!j.done.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  tee_task_stop(task);
  ASSERT_EQ(j.done.size(), 1u);
  EXPECT_EQ(j.doneOn[0], side.thread);

  std::unique_ptr<CDiskJob> orphan = std::make_unique<NoteJob>(j, "orphan", false);
  orphan->ownerTask = task;  // stopped: nobody takes the result
  ASSERT_TRUE(pool.Submit(3, orphan));
  for (int i = 0; i < 200 && j.freed.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(j.freed.load(), 2);
  EXPECT_EQ(j.done.size(), 1u);
  EXPECT_TRUE(pool.Stop(1000));
}

}  // namespace
}  // namespace tovrek::test
