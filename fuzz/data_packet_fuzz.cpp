// The network thread reads block data without making a packet (CDataPacket::Peek): for any
// bytes, its answer must be the one restoring a CDataPacket gives, field for field, and a
// packet it accepts must be written back by the sender's direct writer to the very bytes
// the packet class writes. The input is held in an allocation of exactly its size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "buffer/ring_buffer.h"
#include "protocol/data_packets.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return 0;
  DataPacketView view;
  const bool peeked = CDataPacket::Peek(data, static_cast<uint32_t>(size), &view);
  CDataPacket packet;
  CBufferBase in(static_cast<const void*>(data), static_cast<uint32_t>(size));
  const bool restored = packet.FromBuffer(in) == 0;
  Check(peeked == restored);
  if (!peeked) return 0;
  Check(view.slot == packet.nSlot && view.index == packet.nIndex && view.count == packet.nCount);
  Check(view.len == packet.Payload.size() && std::memcmp(view.payload, packet.Payload.data(), view.len) == 0);

  CDataPacket sent(packet.GameHash, packet.nSlot, packet.nIndex, packet.Payload.data(),
                   static_cast<uint16_t>(packet.Payload.size()));
  sent.nCount = packet.nCount;
  RingBuffer expected;
  Check(sent.ToBuffer(expected) == 0);
  std::vector<uint8_t> area(expected.Length());
  CBufferBase out(area.data(), static_cast<uint32_t>(area.size()), false);
  Check(CDataPacket::Write(out, packet.GameHash, view.slot, view.index, view.count, view.payload, view.len) == 0);
  Check(out.Position() == expected.Length() && std::memcmp(area.data(), expected.Data(), area.size()) == 0);
  return 0;
}
