#pragma once
// CPacketFactory: a table from message type to the constructor of the class that parses
// it. There are two: the node's (the client node's receive path) and the tracker's (the
// embedded tracker). Both are filled on first use by RegisterPacketCatalogue
// (protocol/packet_catalogue.cpp), one line per message type:
//
//   node.Register(TEE_PEER_PING, &CPacketFactory::Make<CPeerPingPongPacket>);
//
// The catalogue names every class it registers, which is what makes the linker keep a
// class that this program only ever receives; a class registering itself from a static
// initialiser in its own file would be silently dropped from a static library.
//
// Threads: the tables are complete before Node() or Tracker() first returns; lookups are
// lock-free from any thread. Register on these two after start-up is meant for tests.

#include <atomic>
#include <cstdint>

#include "buffer/ref.h"
#include "protocol/packet_base.h"

class CPacketFactory {
 public:
  using Creator = tovrek::Ref<CPacketBase> (*)();

  static CPacketFactory& Node();
  static CPacketFactory& Tracker();
  // False when a catalogue line found its code already taken by another class.
  static bool CatalogueComplete();

  // Maps `type` to `creator`; false (table unchanged) when the type is already taken by
  // another creator, so two classes can never silently fight over one code.
  bool Register(uint16_t type, Creator creator);
  bool Knows(uint16_t type) const { return m_Table[type].load(std::memory_order_acquire) != nullptr; }

  // An empty packet of the class registered for `type` (one reference), or null.
  tovrek::Ref<CPacketBase> Create(uint16_t type) const;

  enum class Restore { kOk, kUnknownType, kParseFailed };
  // Builds the packet for the type in `buf`'s header and parses it with FromBuffer. Null
  // with the reason when the type is not in this table or the bytes do not parse.
  tovrek::Ref<CPacketBase> RestoreNetPacket(CBufferBase& buf, Restore* why = nullptr) const;

  template <class T>
  static tovrek::Ref<CPacketBase> Make() {
    return tovrek::MakeRef<T>();
  }

  CPacketFactory() = default;  // an empty table (tests); the engine uses Node()/Tracker()
  CPacketFactory(const CPacketFactory&) = delete;
  CPacketFactory& operator=(const CPacketFactory&) = delete;

 private:
  // Indexed by type: 512 KiB of zero pages that only the registered codes ever touch.
  std::atomic<Creator> m_Table[0x10000] = {};
};

// Fills the two tables with every message type each receiver parses; false when a code was
// already taken by another class.
bool RegisterPacketCatalogue(CPacketFactory& node, CPacketFactory& tracker);
