#pragma once
// CBufferSnapshot: a bitmap over a window of consecutive slots (blocks), one bit per slot,
// set when the block is present. It is the whole-game bitmap of a download (also stored in
// the bitmap state file and filled by the sanity checks), a partner's buffer map, and the
// scheduler's scratch maps. Byte 0 covers the slots from the first slot rounded down to a
// multiple of 8; within a byte the lowest slot is the most significant bit. Bits outside
// the window carry no meaning. Confined to the thread of its owner.
//
// Serialised form: first slot, window size, byte length (each 32-bit big-endian), then the
// bytes of bits.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class RingBuffer;

class CBufferSnapshot {
 public:
  enum CombineKind { kAnd = 0, kXor = 1, kOr = 2 };
  static constexpr size_t kHeaderLen = 12;

  CBufferSnapshot() = default;
  virtual ~CBufferSnapshot() = default;
  CBufferSnapshot(const CBufferSnapshot&) = delete;
  CBufferSnapshot& operator=(const CBufferSnapshot&) = delete;

  // Byte length of a window: 0 when empty, else ((window + first % 8 - 1) / 8) + 1.
  static uint32_t ByteLength(uint32_t first, uint32_t window);

  // -1 for window 0 (or a window running past slot 2^32 - 1). All bits clear unless
  // `bytes` (ByteLength bytes) is given.
  int Set(uint32_t first, uint32_t window, const uint8_t* bytes);
  int Copy(const CBufferSnapshot& other) { return Set(other.m_nFirst, other.m_nWindow, other.m_pBits); }

  int SetBit(uint32_t slot);
  int ClearBit(uint32_t slot);
  bool TestBit(uint32_t slot) const;
  bool InWindow(uint32_t slot) const {
    return m_nWindow != 0 && slot >= m_nFirst && slot - m_nFirst < m_nWindow;
  }

  int GetFullCount(uint32_t* count) const;
  int GetEmptyCount(uint32_t* count) const;
  bool IsFull() const;
  int FindFirstEmpty(uint32_t* slot) const;
  int FindFirstFull(uint32_t* slot) const;
  // Like FindFirstFull, but the scan starts at a random byte and does not wrap.
  int FindRandFirstFull(uint32_t* slot) const;

  int And(const CBufferSnapshot& other, CBufferSnapshot* result) const { return Combine(other, kAnd, result); }
  int Or(const CBufferSnapshot& other, CBufferSnapshot* result) const { return Combine(other, kOr, result); }
  int Xor(const CBufferSnapshot& other, CBufferSnapshot* result) const { return Combine(other, kXor, result); }
  int AndOrXor(const CBufferSnapshot& other, int kind);  // in place
  int Not(CBufferSnapshot* result) const;
  int Invert();

  // Appends the serialised form; -1 without target.
  int Serialize(std::vector<uint8_t>* out) const;
  // Reads one serialised snapshot from `data`. Never reads past `len`; -1 when the bytes
  // present are fewer than the window needs. `consumed` gets the bytes taken.
  int Load(const uint8_t* data, size_t len, size_t* consumed = nullptr);
  // The same over the unread bytes of a buffer; what was loaded is consumed.
  int Serialize(RingBuffer& buffer) const;
  int Load(RingBuffer& buffer);

  void ToString(std::string* text) const;
  void Print() const;
  int Dump(char* buffer, size_t size, uint32_t shift, uint32_t marked) const;

  uint32_t GetFirstSlot() const { return m_nFirst; }
  uint32_t GetWinSize() const { return m_nWindow; }
  uint32_t GetByteLen() const { return m_nByteLen; }
  const uint8_t* GetBits() const { return m_pBits; }
  bool Empty() const { return m_nWindow == 0; }

  // Single-byte helpers: skip `skip` high bits, look at `count` bits (both at most 8).
  static int CountBits(uint8_t byte, int skip, int count);
  static int FirstSetBit(uint8_t byte, int skip, int count);
  static int FirstClearBit(uint8_t byte, int skip, int count);

 private:
  int Combine(const CBufferSnapshot& other, int kind, CBufferSnapshot* result) const;
  // Byte ranges [i, ...) of this and [j, ...) of other that cover the same slots.
  bool Overlap(const CBufferSnapshot& other, uint32_t* i, uint32_t* j) const;
  int FindFrom(uint32_t start_byte, bool want_set, uint32_t* slot) const;
  uint32_t AlignedFirst() const { return m_nFirst & ~7u; }

  uint32_t m_nFirst = 0;
  uint32_t m_nWindow = 0;
  uint32_t m_nByteLen = 0;
  uint8_t* m_pBits = nullptr;
  uint32_t m_nCapacity = 0;
  bool m_bOwns = true;
  std::unique_ptr<uint8_t[]> m_storage;
};
