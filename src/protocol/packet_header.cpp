/*
 * Converts the header between its fields and 48 wire bytes, with every number big-endian. The game
 * hash is split: its head travels as raw bytes and its tail word travels in the hash-tail field.
 * Decode rebuilds the full hash from both.
 */
#include "protocol/packet_header.h"

#include <cstring>

#include "runtime/tee_byte_order.h"

using namespace tovrek::wire;

void PacketHeader::Encode(uint8_t out[kHeaderLen]) const {
  // A zero nHashTail is replaced by the hash's own tail bytes, read little-endian to match how
  // Decode stores them.
  uint32_t tail = nHashTail ? nHashTail : tee_get_le32(GameHash + kHashHeadLen);
  tee_put_be32(out + kOffParam1, nParam1);
  tee_put_be32(out + kOffParam2, nParam2);
  tee_put_be32(out + kOffReserved, nReserved);
  tee_put_be32(out + kOffHashTail, tail);
  tee_put_be16(out + kOffMagic, nMagic);
  tee_put_be16(out + kOffVersion, nVersion);
  tee_put_be32(out + kOffLength, nLength);
  tee_put_be16(out + kOffClientType, nClientType);
  tee_put_be16(out + kOffType, nType);
  tee_put_be32(out + kOffTaskId, nTaskId);
  std::memcpy(out + kOffHashHead, GameHash, kHashHeadLen);
}

void PacketHeader::Decode(const uint8_t in[kHeaderLen]) {
  nParam1 = tee_get_be32(in + kOffParam1);
  nParam2 = tee_get_be32(in + kOffParam2);
  nReserved = tee_get_be32(in + kOffReserved);
  nHashTail = tee_get_be32(in + kOffHashTail);
  nMagic = tee_get_be16(in + kOffMagic);
  nVersion = tee_get_be16(in + kOffVersion);
  nLength = tee_get_be32(in + kOffLength);
  nClientType = tee_get_be16(in + kOffClientType);
  nType = tee_get_be16(in + kOffType);
  nTaskId = tee_get_be32(in + kOffTaskId);
  std::memcpy(GameHash, in + kOffHashHead, kHashHeadLen);
  tee_put_le32(GameHash + kHashHeadLen, nHashTail);
}

// Null or short data returns false and leaves out untouched.
bool PacketHeader::Peek(const uint8_t* data, size_t len, PacketHeader* out) {
  if (!data || len < kHeaderLen) return false;
  out->Decode(data);
  return true;
}
