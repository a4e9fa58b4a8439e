#include "protocol/body_writer.h"

#include <endian.h>

#include <cstring>

using namespace tovrek::wire;

void BodyWriter::Bytes(const void* bytes, uint32_t n) {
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
  v = htobe16(v);
  Bytes(&v, sizeof v);
}

void BodyWriter::U32(uint32_t v) {
  v = htobe32(v);
  Bytes(&v, sizeof v);
}

void BodyWriter::U64(uint64_t v) {
  v = htobe64(v);
  Bytes(&v, sizeof v);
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
