#pragma once
// CPacketFactory: a table from message type to the constructor of the class that parses
// it. There are two: the node's (the client node's receive path) and the tracker's (the
// embedded tracker). Packet classes register themselves from their own source file with
// TOVREK_NODE_PACKET / TOVREK_TRACKER_PACKET, so a new body never edits this file:
//
//   TOVREK_NODE_PACKET(TEE_PEER_PING, CPeerPingPongPacket);
//
// Threads: registration happens during static initialisation (or before the first packet
// arrives); lookups are lock-free from any thread afterwards.
//
// Linking: a registration lives in the object file of its packet class. Code that only
// receives a class (never names a symbol of that file) must still get the file linked; the
// class's own unit test, which checks its registration, guards against a silent drop.

#include <atomic>
#include <cstdint>

#include "net/ref.h"
#include "protocol/packet_base.h"

class CPacketFactory {
 public:
  using Creator = tovrek::Ref<CPacketBase> (*)();

  static CPacketFactory& Node();
  static CPacketFactory& Tracker();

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

  CPacketFactory() = default;
  CPacketFactory(const CPacketFactory&) = delete;
  CPacketFactory& operator=(const CPacketFactory&) = delete;

 private:
  // Indexed by type: 512 KiB of zero pages that only the registered codes ever touch.
  std::atomic<Creator> m_Table[0x10000] = {};
};

#define TOVREK_PACKET_CAT2(a, b) a##b
#define TOVREK_PACKET_CAT(a, b) TOVREK_PACKET_CAT2(a, b)
#define TOVREK_REGISTER_PACKET(factory, type, Class)                                           \
  [[maybe_unused]] static const bool TOVREK_PACKET_CAT(tovrek_packet_registered_, __LINE__) = \
      CPacketFactory::factory().Register((type), &CPacketFactory::Make<Class>)
#define TOVREK_NODE_PACKET(type, Class) TOVREK_REGISTER_PACKET(Node, type, Class)
#define TOVREK_TRACKER_PACKET(type, Class) TOVREK_REGISTER_PACKET(Tracker, type, Class)
