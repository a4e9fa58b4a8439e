#include "protocol/packet_header.h"

#include <endian.h>

#include <cstring>

namespace {

using namespace tovrek::wire;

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

void PacketHeader::Encode(uint8_t out[kHeaderLen]) const {
  uint32_t tail = nHashTail;
  if (tail == 0) {
    uint32_t le;
    std::memcpy(&le, GameHash + kHashHeadLen, sizeof le);
    tail = le32toh(le);
  }
  Put32(out + kOffParam1, nParam1);
  Put32(out + kOffParam2, nParam2);
  Put32(out + kOffReserved, nReserved);
  Put32(out + kOffHashTail, tail);
  Put16(out + kOffMagic, nMagic);
  Put16(out + kOffVersion, nVersion);
  Put32(out + kOffLength, nLength);
  Put16(out + kOffClientType, nClientType);
  Put16(out + kOffType, nType);
  Put32(out + kOffTaskId, nTaskId);
  std::memcpy(out + kOffHashHead, GameHash, kHashHeadLen);
}

void PacketHeader::Decode(const uint8_t in[kHeaderLen]) {
  nParam1 = Get32(in + kOffParam1);
  nParam2 = Get32(in + kOffParam2);
  nReserved = Get32(in + kOffReserved);
  nHashTail = Get32(in + kOffHashTail);
  nMagic = Get16(in + kOffMagic);
  nVersion = Get16(in + kOffVersion);
  nLength = Get32(in + kOffLength);
  nClientType = Get16(in + kOffClientType);
  nType = Get16(in + kOffType);
  nTaskId = Get32(in + kOffTaskId);
  std::memcpy(GameHash, in + kOffHashHead, kHashHeadLen);
  uint32_t le = htole32(nHashTail);
  std::memcpy(GameHash + kHashHeadLen, &le, sizeof le);
}

bool PacketHeader::Peek(const uint8_t* data, size_t len, PacketHeader* out) {
  if (!data || len < kHeaderLen) return false;
  out->Decode(data);
  return true;
}
