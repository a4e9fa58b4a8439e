/*
 * Converts identifiers and peer records between their fields and wire bytes. ToWire writes each
 * field big-endian at a fixed offset, and FromWire reads the same offsets back, so a record
 * survives a round trip unchanged. The first 16 bytes of a PeerRecord are its GuidRecord.
 */
#include "protocol/peer_record.h"

#include <cstdio>

#include "runtime/tee_byte_order.h"

using namespace tovrek::wire;

std::string GuidRecord::ToText() const {
  char text[2 * kGuidLen + 1];
  // 4+4+4+4+8+8 gives the 32 digits, and the extra byte in the buffer holds the terminator.
  std::snprintf(text, sizeof text, "%04X%04X%04X%04X%08X%08X", reserved, isp, city, postcode, pubip, priip);
  return text;
}

void GuidRecord::ToWire(uint8_t out[kGuidLen]) const {
  tee_put_be16(out, reserved);
  tee_put_be16(out + 2, isp);
  tee_put_be16(out + 4, city);
  tee_put_be16(out + 6, postcode);
  tee_put_be32(out + 8, pubip);
  tee_put_be32(out + 12, priip);
}

GuidRecord GuidRecord::FromWire(const uint8_t in[kGuidLen]) {
  GuidRecord g;
  g.reserved = tee_get_be16(in);
  g.isp = tee_get_be16(in + 2);
  g.city = tee_get_be16(in + 4);
  g.postcode = tee_get_be16(in + 6);
  g.pubip = tee_get_be32(in + 8);
  g.priip = tee_get_be32(in + 12);
  return g;
}

void PeerRecord::ToWire(uint8_t out[kPeerRecordLen]) const {
  guid.ToWire(out);
  // The four ports follow the 16 identifier bytes, at offsets 16, 18, 20 and 22.
  tee_put_be16(out + 16, pubTcpPort);
  tee_put_be16(out + 18, pubUdpPort);
  tee_put_be16(out + 20, priTcpPort);
  tee_put_be16(out + 22, priUdpPort);
}

PeerRecord PeerRecord::FromWire(const uint8_t in[kPeerRecordLen]) {
  PeerRecord r;
  r.guid = GuidRecord::FromWire(in);
  r.pubTcpPort = tee_get_be16(in + 16);
  r.pubUdpPort = tee_get_be16(in + 18);
  r.priTcpPort = tee_get_be16(in + 20);
  r.priUdpPort = tee_get_be16(in + 22);
  return r;
}
