/*
 * Each read first checks Has, then reads through the CBufferBase cursor and lowers the budget by
 * the same count, so Left and the cursor move together and a refused read changes neither.
 */
#include "protocol/body_reader.h"

using namespace tovrek::wire;

bool BodyReader::U8(uint8_t& v) {
  if (!Has(1)) return false;
  v = m_Buf.GetU8();
  m_nLeft -= 1;
  return true;
}

bool BodyReader::U16(uint16_t& v) {
  if (!Has(2)) return false;
  v = m_Buf.GetU16();
  m_nLeft -= 2;
  return true;
}

bool BodyReader::U32(uint32_t& v) {
  if (!Has(4)) return false;
  v = m_Buf.GetU32();
  m_nLeft -= 4;
  return true;
}

bool BodyReader::U64(uint64_t& v) {
  if (!Has(8)) return false;
  v = m_Buf.GetU64();
  m_nLeft -= 8;
  return true;
}

bool BodyReader::Bytes(void* dest, uint32_t n) {
  if (!Has(n)) return false;
  if (n) m_Buf.GetBytes(dest, n);
  m_nLeft -= n;
  return true;
}

bool BodyReader::Skip(uint32_t n) {
  if (!Has(n)) return false;
  if (n) m_Buf.Skip(n);
  m_nLeft -= n;
  return true;
}

bool BodyReader::Guid(GuidRecord& g) {
  if (!Has(kGuidLen)) return false;
  // FromWire reads at the cursor before Skip advances it and charges the budget; Has has already
  // proved the record's bytes are there.
  g = GuidRecord::FromWire(m_Buf.Current());
  return Skip(kGuidLen);
}

bool BodyReader::Peer(PeerRecord& p) {
  if (!Has(kPeerRecordLen)) return false;
  p = PeerRecord::FromWire(m_Buf.Current());
  return Skip(kPeerRecordLen);
}

bool BodyReader::Ring(tovrek::Ref<RingBuffer>& out, uint32_t n) {
  if (!Has(n)) return false;
  tovrek::Ref<RingBuffer> ring = tovrek::MakeRef<RingBuffer>();
  // The new buffer reaches out only after the copy succeeds, so a failed Add leaves out as it was;
  // an n of zero gives an empty buffer.
  if (n && ring->Add(m_Buf.Current(), n) != 0) return false;
  out = std::move(ring);
  return Skip(n);
}
