/*
 * Big-endian fields all go through the single Bytes funnel, which picks the RingBuffer or
 * fixed-buffer path and latches any failure in m_bOk.
 */
#include "protocol/body_writer.h"

#include "runtime/tee_byte_order.h"

using namespace tovrek::wire;

void BodyWriter::Bytes(const void* bytes, uint32_t n) {
  // Zero bytes is a no-op, so an empty vector's data pointer is never passed on.
  if (!m_bOk || n == 0) return;
  if (m_pRing) {
    m_bOk = m_pRing->Add(bytes, n) == 0;
  } else if (m_pFixed->Remaining() >= n) {
    m_pFixed->PutBytes(bytes, n);
    m_bOk = !m_pFixed->Failed();
  } else {
    m_bOk = false;
  }
}

void BodyWriter::U16(uint16_t v) {
  uint8_t b[2];
  tee_put_be16(b, v);
  Bytes(b, sizeof b);
}

void BodyWriter::U32(uint32_t v) {
  uint8_t b[4];
  tee_put_be32(b, v);
  Bytes(b, sizeof b);
}

void BodyWriter::U64(uint64_t v) {
  uint8_t b[8];
  tee_put_be64(b, v);
  Bytes(b, sizeof b);
}

void BodyWriter::Guid(const GuidRecord& g) {
  uint8_t rec[kGuidLen];
  g.ToWire(rec);
  Bytes(rec, sizeof rec);
}

void BodyWriter::Peer(const PeerRecord& p) {
  uint8_t rec[kPeerRecordLen];
  p.ToWire(rec);
  Bytes(rec, sizeof rec);
}
