#pragma once
// DataPacketBatch: the data packets of one network read that go to one task. A datagram of
// block data is the commonest thing a getter receives (a thousand per block); the network
// thread checks each as restoring a packet would, copies its payload here and hands the
// task one message per batch, instead of a packet object, a payload buffer and a message
// for every datagram. Batches come from a small pool and go back to it when the message is
// freed, so a steady stream allocates nothing per datagram or per batch.
//
// Threads: filled on the network thread, read on the receiving task; the pool is locked
// (one lock per batch, not per datagram).

#include <cstdint>
#include <memory>

struct DataPacketBatch {
  // Most datagrams one read hands over (the socket takes at most 256 per readiness).
  static constexpr uint32_t kMaxPackets = 64;
  static constexpr uint32_t kBytes = kMaxPackets * 1024;

  struct Entry {
    uint32_t senderIp = 0;    // host order
    uint16_t senderPort = 0;  // host order
    uint16_t index = 0;
    uint32_t slot = 0;
    uint32_t offset = 0;  // of the payload in bytes
    uint16_t len = 0;
    uint16_t count = 0;
  };

  bool Fits(uint32_t len) const { return count < kMaxPackets && used + len <= kBytes; }
  // Appends a packet; the caller checked Fits.
  void Add(uint32_t senderIp, uint16_t senderPort, uint32_t slot, uint16_t index, uint16_t packets,
           const uint8_t* payload, uint16_t len);
  const uint8_t* Payload(const Entry& e) const { return bytes + e.offset; }
  void Clear() { count = used = 0; }

  uint32_t count = 0;
  uint32_t used = 0;
  Entry entries[kMaxPackets];
  uint8_t bytes[kBytes];
};

// Gives a batch back to the pool (or frees it when the pool is full).
struct DataBatchRecycler {
  void operator()(DataPacketBatch* batch) const;
};
using DataBatchPtr = std::unique_ptr<DataPacketBatch, DataBatchRecycler>;

// Batches alive at once in the whole process (in use, posted, or waiting in task queues):
// what a flood or a stuck task can pin is bounded by this, about 66 MiB, the order of what
// a download task's queue held as single packets.
inline constexpr size_t kMaxLiveDataBatches = 1024;
// An empty batch from the pool; null when kMaxLiveDataBatches are alive (the packet is
// then lost like one a full queue refuses) or memory runs out.
DataBatchPtr TakeDataBatch();
// Batches the pool holds now, and batches alive (tests).
size_t PooledDataBatches();
size_t LiveDataBatches();
