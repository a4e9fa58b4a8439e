/*
 * Holds the node and tracker tables in one lazily built static that the catalogue fills during
 * construction. It turns received bytes into packets by looking up the type in the header.
 */
#include "protocol/packet_factory.h"

using tovrek::Ref;

namespace {

struct Factories {
  Factories() : complete(RegisterPacketCatalogue(node, tracker)) {}
  CPacketFactory node;
  CPacketFactory tracker;
  bool complete;
};

Factories& AllFactories() {
  // A function-local static is constructed once and thread-safely, so both tables are full before
  // any caller sees them.
  static Factories factories;
  return factories;
}

}  // namespace

CPacketFactory& CPacketFactory::Node() { return AllFactories().node; }

CPacketFactory& CPacketFactory::Tracker() { return AllFactories().tracker; }

bool CPacketFactory::CatalogueComplete() { return AllFactories().complete; }

bool CPacketFactory::Register(uint16_t type, Creator creator) {
  if (!creator) return false;
  Creator expected = nullptr;
  // Only an empty slot is filled; registering the same creator twice still returns true.
  if (m_Table[type].compare_exchange_strong(expected, creator, std::memory_order_acq_rel)) return true;
  return expected == creator;
}

Ref<CPacketBase> CPacketFactory::Create(uint16_t type) const {
  Creator creator = m_Table[type].load(std::memory_order_acquire);
  return creator ? creator() : nullptr;
}

Ref<CPacketBase> CPacketFactory::RestoreNetPacket(CBufferBase& buf, Restore* why) const {
  Restore local;
  Restore& result = why ? *why : local;
  Ref<CPacketBase> packet = Create(buf.PeekU16(tovrek::wire::kOffType));
  // Fewer than 48 bytes is also reported as kUnknownType.
  if (!packet || !buf.HasRoom(tovrek::wire::kHeaderLen)) {
    result = Restore::kUnknownType;
    return nullptr;
  }
  if (packet->FromBuffer(buf) != 0) {
    result = Restore::kParseFailed;
    return nullptr;
  }
  result = Restore::kOk;
  return packet;
}
