#include "node/node_services.h"

#include <vector>

#include "buffer/buffer_base.h"
#include "net/datagram_source.h"
#include "protocol/packet_factory.h"
#include "protocol/wire_format.h"

int INodeServices::SendDatagrams(const IDatagramSource& run, const CInetAddr& to) {
  // Nodes without a socket of their own (tests, recorders) see the run as the packets it
  // stands for: each datagram is written and read back as a receiver would read it.
  std::vector<tovrek::Ref<CPacketBase>> packets;
  packets.reserve(run.Count());
  uint8_t bytes[tovrek::wire::kUdpMtu];
  for (size_t i = 0; i < run.Count(); ++i) {
    CBufferBase out(bytes, sizeof bytes, false);
    if (run.Write(i, out) != 0) continue;
    CBufferBase in(static_cast<const void*>(bytes), out.Position());
    if (auto packet = CPacketFactory::Node().RestoreNetPacket(in)) packets.push_back(std::move(packet));
  }
  return SendPackets(packets.data(), packets.size(), to);
}
