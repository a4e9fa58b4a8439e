#pragma once
// Shared pieces of the download manager and task tests: a buffer manager stand-in that
// counts what the task asks of it, a node stand-in that can pretend to be registered,
// and task URLs of real seeds built in memory.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "content/seed_info.h"
#include "content/task_url.h"
#include "runtime/tee_msg.h"
#include "support/fake_node_services.h"
#include "swarm/buffer_owner.h"
#include "swarm/task_buffer.h"

namespace tovrek::test {

class FakeTaskBuffer : public ITaskBuffer {
 public:
  explicit FakeTaskBuffer(IBufferOwner* owner) : owner_(owner) {}
  int RestoreState() override {
    ++restores;
    return 0;
  }
  int Maintain() override {
    ++maintains;
    if (finished.load()) return TEE_TASK_EXIT_CODE;
    if (!HasSeed()) owner_->DownLoadGameSeed();
    return 0;
  }
  int ProcessGameSeed(const uint8_t*, size_t len) override {
    seedBytes.store(len);
    ++seeds;
    return 0;
  }
  int SaveState() override { return 0; }
  bool HasSeed() const override { return seeds.load() > 0; }
  bool IsFinished() const override { return finished.load(); }
  bool IsDiskFull() const override { return false; }
  uint64_t GetFinishedSize() const override { return finished.load() ? 100 : 0; }
  uint64_t GetTotalSize() const override { return HasSeed() ? 100 : 0; }
  uint32_t AvgDownSpeed() const override { return 0; }
  uint32_t AvgUpSpeed() const override { return 0; }
  void CancelCheck() override { ++cancels; }

  std::atomic<int> restores{0}, maintains{0}, seeds{0}, cancels{0};
  std::atomic<size_t> seedBytes{0};
  std::atomic<bool> finished{false};

 private:
  IBufferOwner* owner_;
};

// A node whose own record carries an identifier once `registered` is set.
class RegisteredNode : public FakeNodeServices {
 public:
  PeerRecord OwnRecord() override {
    PeerRecord self;
    if (registered) self.guid.pubip = 0x7F000002;
    return self;
  }
  std::atomic<bool> registered{true};
};

// A task URL and the seed bytes of a one-file game with this id.
struct GameFixture {
  std::string url;
  std::vector<uint8_t> seed;
};

inline GameFixture MakeGame(uint32_t gameId, const std::string& name, uint64_t fileLen = 5000) {
  SeedPtr seed = CSeedInfo::Create();
  seed->BeginBuild(64 * 1024);
  seed->AddFile("\\data.bin", fileLen, 0);
  seed->SetGameId(gameId);
  GameFixture game;
  seed->GenSeed(&game.seed, true);
  SeedPtr back = CSeedInfo::Create();
  back->ParseSeed(game.seed.data(), game.seed.size());
  TaskUrl url;
  url.name = name;
  url.total = fileLen;
  std::memcpy(url.hash, back->SeedHash().data(), 20);
  url.game_id = gameId;
  game.url = BuildTaskUrl(url);
  return game;
}

// Waits (bounded) for a condition another thread makes true.
inline bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
  for (int i = 0; i < ms; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace tovrek::test
