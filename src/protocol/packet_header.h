#pragma once
// PacketHeader: the 48-byte header in front of every packet, with its encoder and decoder
// side by side. CPacketBase carries these fields; the transport uses Peek to route a
// received packet before any packet object exists.
//
// GameHash bytes 0-15 ride at offset 32 in order. Bytes 16-19 ride in nHashTail at offset
// 12, written as a big-endian word whose value is those four bytes read little-endian, so
// the wire shows bytes 19, 18, 17, 16. A non-zero in-memory nHashTail is sent as it is; a
// decoder always copies the received word back into GameHash bytes 16-19.

#include <cstddef>
#include <cstdint>

#include "protocol/wire_format.h"

struct PacketHeader {
  uint32_t nParam1 = 0;
  uint32_t nParam2 = 0;
  uint32_t nReserved = 0;
  uint32_t nHashTail = 0;
  uint16_t nMagic = 0;
  uint16_t nVersion = 0;
  uint32_t nLength = 0;
  uint16_t nClientType = 0;
  uint16_t nType = 0;
  uint32_t nTaskId = 0;
  uint8_t GameHash[tovrek::wire::kHashLen] = {};

  // Writes the 48 header bytes.
  void Encode(uint8_t out[tovrek::wire::kHeaderLen]) const;
  // Reads the 48 header bytes at `in`.
  void Decode(const uint8_t in[tovrek::wire::kHeaderLen]);
  // Decodes the header of a received packet; false when fewer than 48 bytes are present.
  static bool Peek(const uint8_t* data, size_t len, PacketHeader* out);
};
