#pragma once
// CBufferBase: a fixed window with a cursor over memory it may or may not own. Received
// packets are parsed in place through it and packets are written into fixed areas with it.
// Integers are in network byte order throughout.
//
// Threads: confined to one thread. Ownership: plain value type; owned memory (allocated
// here, or adopted with owns = true, which must then come from std::malloc) is freed by
// the destructor.
//
// Callers ask HasRoom for the whole span they are about to touch, as packet parsers do
// for each fixed part. The put, get and peek forms are nevertheless bounds-checked: a call
// that does not fit moves nothing, reads as zero, and marks the buffer failed (Failed()),
// so a parser that forgets a HasRoom can never read or write past the window.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class CBufferBase {
 public:
  // Over caller memory. A null `data` makes the buffer allocate `size` zeroed bytes itself.
  CBufferBase(void* data, uint32_t size, bool owns);
  // Read-only window over received bytes; every put is refused.
  CBufferBase(const void* data, uint32_t size);
  // Allocates `size` zeroed bytes.
  explicit CBufferBase(uint32_t size);
  virtual ~CBufferBase();
  CBufferBase(const CBufferBase&) = delete;
  CBufferBase& operator=(const CBufferBase&) = delete;

  uint8_t* Data() const { return m_pData; }
  uint32_t Capacity() const { return m_nCapacity; }
  uint32_t Position() const { return m_nPosition; }
  uint32_t Limit() const { return m_nLimit; }
  // The byte at the cursor (valid for Remaining() bytes).
  const uint8_t* Current() const { return m_pData + m_nPosition; }
  bool Failed() const { return m_bFailed; }

  uint32_t Remaining() const { return m_nPosition < m_nLimit ? m_nLimit - m_nPosition : 0; }
  bool HasRoom(uint32_t n) const { return n != 0 && Remaining() >= n; }
  // Moves the cursor to `pos` (at most the limit); false when out of range.
  bool Seek(uint32_t pos);
  // Consumes n bytes without reading them; false (nothing moved) when they are not there.
  bool Skip(uint32_t n);

  void Flip();
  void Compact();
  void Clear();

  void PutU8(uint8_t v);
  void PutU16(uint16_t v);
  void PutU32(uint32_t v);
  void PutU64(uint64_t v);
  // 16-bit length, then the characters (no terminator). Refused beyond 65535 bytes.
  void PutString(std::string_view s);
  void PutBytes(const void* bytes, uint32_t n);

  uint8_t GetU8();
  uint16_t GetU16();
  uint32_t GetU32();
  uint64_t GetU64();
  std::string GetString();
  // Copies n bytes out and advances; does nothing when dest is null (Skip advances alone).
  void GetBytes(void* dest, uint32_t n);
  // n bytes in a new block, or null (nothing consumed) when they are not there.
  std::unique_ptr<uint8_t[]> GetBytesAlloc(uint32_t n);

  uint8_t PeekU8(uint32_t offset) const;
  uint16_t PeekU16(uint32_t offset) const;
  uint32_t PeekU32(uint32_t offset) const;
  uint64_t PeekU64(uint32_t offset) const;

 private:
  bool Fits(uint32_t offset, uint32_t n) const {
    return static_cast<uint64_t>(m_nPosition) + offset + n <= m_nLimit;
  }
  // Reserves n bytes at the cursor for reading (or writing); null and failed when short.
  const uint8_t* Take(uint32_t n);
  uint8_t* TakeForWrite(uint32_t n);

  uint8_t* m_pData = nullptr;
  uint32_t m_nCapacity = 0;
  uint32_t m_nPosition = 0;
  uint32_t m_nLimit = 0;
  bool m_bOwns = false;
  bool m_bReadOnly = false;
  bool m_bFailed = false;
};
