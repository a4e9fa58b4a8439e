// Feeds arbitrary bytes to the node and the tracker factory as one received datagram. A
// packet that parses must write itself out again, parse from that, and write the very same
// bytes a second time (also through a fixed buffer of exactly its size). The input is held
// in an allocation of exactly its size, so a read past it is caught by the sanitizers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "protocol/packet_factory.h"
#include "protocol/tracker_packets.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void RoundTrip(const CPacketFactory& factory, const uint8_t* data, size_t size) {
  CBufferBase in(static_cast<const void*>(data), static_cast<uint32_t>(size));
  tovrek::Ref<CPacketBase> p = factory.RestoreNetPacket(in);
  if (!p) return;
  const CPacketBase& parsed = *p;
  const bool headerOnly = typeid(parsed) == typeid(CPacketBase);
  const uint32_t declared = static_cast<uint32_t>(data[20]) << 24 | data[21] << 16 | data[22] << 8 | data[23];
  // A body is consumed exactly as declared; a bare header reads its 48 bytes only.
  Check(in.Position() == (headerOnly ? 48u : declared));
  RingBuffer first;
  Check(p->ToBuffer(first) == 0);
  if (headerOnly) return;
  Check(first.Length() == p->nLength);
  CBufferBase again(static_cast<const void*>(first.Data()), first.Length());
  tovrek::Ref<CPacketBase> q = factory.RestoreNetPacket(again);
  Check(q && again.Position() == first.Length());
  RingBuffer second;
  Check(q->ToBuffer(second) == 0 && second.View() == first.View());
  uint8_t* fixed = static_cast<uint8_t*>(std::malloc(first.Length()));
  CBufferBase out(fixed, first.Length(), true);
  if (q->ToBuffer(out) == 0) {
    Check(std::memcmp(fixed, first.Data(), first.Length()) == 0);
  } else {
    Check(dynamic_cast<const CSeedListPacket*>(q.get()) != nullptr);  // only ever streamed
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = CPacketFactory::CatalogueComplete();
  Check(registered);
  RoundTrip(CPacketFactory::Node(), data, size);
  RoundTrip(CPacketFactory::Tracker(), data, size);
  return 0;
}
