#pragma once
// BodyWriter: writes a packet body, in network byte order, either by appending to a
// RingBuffer or into the room left in a fixed CBufferBase, so that each packet class
// describes its body once for both ToBuffer forms. A write that is refused (frozen ring
// buffer, no room left) marks the writer failed; later writes are then skipped.
//
// Threads: lives on the stack of one ToBuffer call.

#include <cstdint>

#include "buffer/buffer_base.h"
#include "buffer/ring_buffer.h"
#include "protocol/peer_record.h"

class BodyWriter {
 public:
  explicit BodyWriter(RingBuffer& ring) : m_pRing(&ring) {}
  explicit BodyWriter(CBufferBase& fixed) : m_pFixed(&fixed) {}

  bool Ok() const { return m_bOk; }

  void U8(uint8_t v) { Bytes(&v, 1); }
  void U16(uint16_t v);
  void U32(uint32_t v);
  void U64(uint64_t v);
  void Bytes(const void* bytes, uint32_t n);
  void Guid(const GuidRecord& g);
  void Peer(const PeerRecord& p);
  void Hash(const uint8_t hash[tovrek::wire::kHashLen]) { Bytes(hash, tovrek::wire::kHashLen); }

 private:
  RingBuffer* m_pRing = nullptr;
  CBufferBase* m_pFixed = nullptr;
  bool m_bOk = true;
};
