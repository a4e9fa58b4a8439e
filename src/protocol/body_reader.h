#pragma once
// BodyReader: reads a packet body out of a received CBufferBase with a budget of the body
// bytes the header declared (nLength - 48). Every read checks both the budget and the bytes
// actually received, so a body can never be read past its nLength or past the datagram,
// whatever its own counts claim. A read that does not fit returns false and consumes
// nothing.
//
// Threads: lives on the stack of one FromBuffer call.

#include <cstdint>

#include "buffer/buffer_base.h"
#include "buffer/ref.h"
#include "buffer/ring_buffer.h"
#include "protocol/peer_record.h"

class BodyReader {
 public:
  BodyReader(CBufferBase& buf, uint32_t budget) : m_Buf(buf), m_nLeft(budget) {}

  // Body bytes not yet read.
  uint32_t Left() const { return m_nLeft; }
  // True when n more bytes lie inside the body and inside the received bytes.
  bool Has(uint64_t n) const { return n <= m_nLeft && n <= m_Buf.Remaining(); }

  bool U8(uint8_t& v);
  bool U16(uint16_t& v);
  bool U32(uint32_t& v);
  bool U64(uint64_t& v);
  bool Bytes(void* dest, uint32_t n);
  bool Skip(uint32_t n);
  bool Guid(GuidRecord& g);
  bool Peer(PeerRecord& p);
  bool Hash(uint8_t hash[tovrek::wire::kHashLen]) { return Bytes(hash, tovrek::wire::kHashLen); }
  // Copies n bytes into a new RingBuffer (seeds and paths are held that way).
  bool Ring(tovrek::Ref<RingBuffer>& out, uint32_t n);

  // The next unread byte (valid for Left() bytes once Has(Left()) holds).
  const uint8_t* Current() const { return m_Buf.Current(); }

 private:
  CBufferBase& m_Buf;
  uint32_t m_nLeft;
};
