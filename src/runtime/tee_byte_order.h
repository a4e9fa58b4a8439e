/*
 * Moves integers between host order and fixed byte orders: tee_htonll swaps only on little-endian
 * hosts, and the get/put helpers build or split values one byte at a time, so they work at any
 * alignment and give the same bytes on any host.
 */
#pragma once
// Byte order of the wire. Every integer on the wire is big-endian, 64-bit values included;
// seeds and state files are little-endian (they use the le helpers).

#include <cstdint>

inline uint64_t tee_htonll(uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return v;
#else
  return __builtin_bswap64(v);
#endif
}
// A byte swap undoes itself, so converting back is the same call.
inline uint64_t tee_ntohll(uint64_t v) { return tee_htonll(v); }

// Unaligned big- and little-endian loads and stores for parsers and writers.
inline uint16_t tee_get_be16(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  // Both bytes are promoted to int before the shift, so the high byte is kept; bytes 0x12 0x34
  // give 0x1234.
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}
inline uint32_t tee_get_be32(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  // Each byte is widened to uint32_t first so that b[0] << 24 cannot overflow a signed int; bytes
  // 01 02 03 04 give 0x01020304.
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}
inline uint64_t tee_get_be64(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return uint64_t{tee_get_be32(b)} << 32 | tee_get_be32(b + 4);
}
inline void tee_put_be16(void* p, uint16_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}
inline void tee_put_be32(void* p, uint32_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  // Fills from the last byte backwards, storing the low 8 bits and shifting v right each step;
  // 0x01020304 is stored as 01 02 03 04.
  for (int i = 3; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
}
inline void tee_put_be64(void* p, uint64_t v) {
  tee_put_be32(p, static_cast<uint32_t>(v >> 32));
  tee_put_be32(static_cast<uint8_t*>(p) + 4, static_cast<uint32_t>(v));
}
inline uint16_t tee_get_le16(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(b[1] << 8 | b[0]);
}
inline uint32_t tee_get_le32(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return uint32_t{b[3]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[1]} << 8 | b[0];
}
inline uint64_t tee_get_le64(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return uint64_t{tee_get_le32(b + 4)} << 32 | tee_get_le32(b);
}
inline void tee_put_le16(void* p, uint16_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}
inline void tee_put_le32(void* p, uint32_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < 4; ++i, v >>= 8) b[i] = static_cast<uint8_t>(v);
}
inline void tee_put_le64(void* p, uint64_t v) {
  tee_put_le32(p, static_cast<uint32_t>(v));
  tee_put_le32(static_cast<uint8_t*>(p) + 4, static_cast<uint32_t>(v >> 32));
}
