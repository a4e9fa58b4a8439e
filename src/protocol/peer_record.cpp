#include "protocol/peer_record.h"

#include <endian.h>

#include <cstdio>
#include <cstring>

using namespace tovrek::wire;

namespace {

void Put16(uint8_t* p, uint16_t v) {
  v = htobe16(v);
  std::memcpy(p, &v, sizeof v);
}
void Put32(uint8_t* p, uint32_t v) {
  v = htobe32(v);
  std::memcpy(p, &v, sizeof v);
}
uint16_t Get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return be16toh(v);
}
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return be32toh(v);
}

}  // namespace

std::string GuidRecord::ToText() const {
  char text[2 * kGuidLen + 1];
  std::snprintf(text, sizeof text, "%04X%04X%04X%04X%08X%08X", reserved, isp, city, postcode, pubip, priip);
  return text;
}

void GuidRecord::ToWire(uint8_t out[kGuidLen]) const {
  Put16(out, reserved);
  Put16(out + 2, isp);
  Put16(out + 4, city);
  Put16(out + 6, postcode);
  Put32(out + 8, pubip);
  Put32(out + 12, priip);
}

GuidRecord GuidRecord::FromWire(const uint8_t in[kGuidLen]) {
  GuidRecord g;
  g.reserved = Get16(in);
  g.isp = Get16(in + 2);
  g.city = Get16(in + 4);
  g.postcode = Get16(in + 6);
  g.pubip = Get32(in + 8);
  g.priip = Get32(in + 12);
  return g;
}

void PeerRecord::ToWire(uint8_t out[kPeerRecordLen]) const {
  guid.ToWire(out);
  Put16(out + 16, pubTcpPort);
  Put16(out + 18, pubUdpPort);
  Put16(out + 20, priTcpPort);
  Put16(out + 22, priUdpPort);
}

PeerRecord PeerRecord::FromWire(const uint8_t in[kPeerRecordLen]) {
  PeerRecord r;
  r.guid = GuidRecord::FromWire(in);
  r.pubTcpPort = Get16(in + 16);
  r.pubUdpPort = Get16(in + 18);
  r.priTcpPort = Get16(in + 20);
  r.priUdpPort = Get16(in + 22);
  return r;
}
