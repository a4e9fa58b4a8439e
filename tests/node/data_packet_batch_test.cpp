// Data batches: reused through the pool, and bounded in number however many the network
// thread asks for while tasks hold them.
#include "node/data_packet_batch.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Starting from the current live count means batches held elsewhere still count against
// kMaxLiveDataBatches, so the loop takes exactly the remaining allowance.
TEST(DataPacketBatchTest, BatchesAreReusedAndTheirNumberIsBounded) {
  std::vector<DataBatchPtr> held;
  const size_t before = LiveDataBatches();
  for (size_t i = before; i < kMaxLiveDataBatches; ++i) {
    held.push_back(TakeDataBatch());
    ASSERT_NE(held.back(), nullptr) << i;
  }
  EXPECT_EQ(TakeDataBatch(), nullptr) << "a flood cannot pin more than the bound";
  const uint8_t payload[3] = {1, 2, 3};
  DataPacketBatch* first = held.front().get();
  first->Add(0x7F000001, 4000, 9, 2, 5, payload, 3);
  held.front().reset();  // back to the pool, emptied
  DataBatchPtr again = TakeDataBatch();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again.get(), first) << "the pool hands out what came back";
  EXPECT_EQ(again->count, 0u);
  EXPECT_EQ(again->used, 0u);
  held.clear();
  again.reset();
  // Releasing every held pointer and the re-taken one must bring the live count back to its
  // starting value, so a batch returned to the pool no longer counts as live.
  EXPECT_EQ(LiveDataBatches(), before);
}

TEST(DataPacketBatchTest, PayloadsLieBackToBackUntilTheBatchIsFull) {
  DataBatchPtr batch = TakeDataBatch();
  ASSERT_NE(batch, nullptr);
  std::vector<uint8_t> packet(1024);
  uint32_t added = 0;
  // Fits(1024) stays true until exactly kMaxPackets entries are in, so with 1024-byte payloads the
  // entry limit ends the loop.
  while (batch->Fits(1024)) {
    packet[0] = static_cast<uint8_t>(added);
    batch->Add(1, 2, 3, static_cast<uint16_t>(added), 1, packet.data(), 1024);
    ++added;
  }
  EXPECT_EQ(added, DataPacketBatch::kMaxPackets);
  for (uint32_t i = 0; i < batch->count; ++i) {
    // Each payload's first byte is its ordinal, so reading it back shows every entry points at its
    // own slice, and the fourth Add argument lands in the entry's index.
    EXPECT_EQ(batch->Payload(batch->entries[i])[0], static_cast<uint8_t>(i));
    EXPECT_EQ(batch->entries[i].index, i);
  }
}

}  // namespace
