#include "node/data_packet_batch.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "runtime/no_destructor.h"

namespace {

// Batches in use at once are those of a read in progress plus those waiting in task
// queues; more than this many idle ones are freed rather than kept (64 KiB each).
constexpr size_t kPoolMax = 32;

struct Pool {
  std::mutex mutex;
  std::vector<std::unique_ptr<DataPacketBatch>> free;
  size_t live = 0;  // handed out and not yet back
};

Pool& ThePool() {
  static NoDestructor<Pool> pool;
  return *pool;
}

}  // namespace

void DataPacketBatch::Add(uint32_t senderIp, uint16_t senderPort, uint32_t slot, uint16_t index, uint16_t packets,
                          const uint8_t* payload, uint16_t len) {
  Entry& e = entries[count++];
  e.senderIp = senderIp;
  e.senderPort = senderPort;
  e.slot = slot;
  e.index = index;
  e.count = packets;
  e.offset = used;
  e.len = len;
  std::memcpy(bytes + used, payload, len);
  used += len;
}

void DataBatchRecycler::operator()(DataPacketBatch* batch) const {
  std::unique_ptr<DataPacketBatch> owned(batch);
  if (!owned) return;
  owned->Clear();
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  if (pool.live > 0) --pool.live;
  // Beyond the pool's size the batch is freed as `owned` goes.
  if (pool.free.size() < kPoolMax) pool.free.push_back(std::move(owned));
}

DataBatchPtr TakeDataBatch() {
  Pool& pool = ThePool();
  std::unique_ptr<DataPacketBatch> batch;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.live >= kMaxLiveDataBatches) return nullptr;
    if (!pool.free.empty()) {
      batch = std::move(pool.free.back());
      pool.free.pop_back();
    } else {
      batch.reset(new (std::nothrow) DataPacketBatch);
      if (!batch) return nullptr;
    }
    ++pool.live;
  }
  return DataBatchPtr(batch.release());
}

size_t PooledDataBatches() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  return pool.free.size();
}

size_t LiveDataBatches() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  return pool.live;
}
