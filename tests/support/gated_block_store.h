#pragma once
// A block store in front of another whose reads and writes wait while its gate is shut: a
// disk that hangs, for tests of who waits for it. A shut gate holds a call at most
// kMaxHoldMs, so a test that goes wrong fails instead of hanging. Records which threads
// called it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "content/block_store.h"

namespace tovrek::test {

class GatedBlockStore : public IBlockStore {
 public:
  static constexpr int kMaxHoldMs = 10000;

  explicit GatedBlockStore(IBlockStore& inner) : inner_(inner) {}

  void Shut() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Calls that reached the store (held or through).
  int Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  bool CalledOn(std::thread::id id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.count(id) != 0;
  }

  int ReadBlock(uint32_t blk, RingBuffer* out) override {
    Pass();
    return inner_.ReadBlock(blk, out);
  }
  int WriteBlock(uint32_t blk, const uint8_t* data, uint32_t len) override {
    Pass();
    return inner_.WriteBlock(blk, data, len);
  }
  uint32_t BlockLength(uint32_t blk) const override { return inner_.BlockLength(blk); }
  uint32_t BlockCount() const override { return inner_.BlockCount(); }
  int Flush() override { return inner_.Flush(); }

 private:
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++calls_;
    threads_.insert(std::this_thread::get_id());
    cv_.wait_for(lock, std::chrono::milliseconds(kMaxHoldMs), [this] { return open_; });
  }

  IBlockStore& inner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  int calls_ = 0;
  std::set<std::thread::id> threads_;
};

}  // namespace tovrek::test
