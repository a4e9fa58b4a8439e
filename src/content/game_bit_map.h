#pragma once
// CGameBitMap: one bit per block of a game, set when the block is present and verified.
// Block n is bit 0x80 >> (n % 8) of byte n / 8. Used by one thread at a time (the task
// that owns it); it either owns its bytes or wraps bytes someone else keeps alive.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CGameBitMap {
 public:
  CGameBitMap() = default;
  // copy: owned copy of `bytes` (ParseBuffer with fill clear); otherwise wraps them.
  CGameBitMap(uint32_t count, uint8_t* bytes, uint32_t byte_len, bool copy);
  ~CGameBitMap() = default;
  CGameBitMap(const CGameBitMap&) = delete;
  CGameBitMap& operator=(const CGameBitMap&) = delete;

  int ParseBuffer(uint32_t count, const uint8_t* bytes, uint32_t byte_len, bool fill);
  int SetBit(uint32_t n);
  int ClearBit(uint32_t n);
  int ClearAll();
  bool IsSet(uint32_t n) const;
  // Smallest set (clear) bit >= begin, the count when none; -1 when begin is out of range.
  int64_t GetFirstFull(uint32_t begin) const;
  int64_t GetFirstEmpty(uint32_t begin) const;
  // For every maximal run of clear bits, its first index and the index just past it.
  int GetEmptyList(std::vector<uint32_t>* out) const;
  bool IsFull() const;
  const uint8_t* GetBuffer() const { return m_pBuffer; }
  uint32_t GetBlockCount() const { return m_nBlockCount; }
  uint32_t GetSpace() const { return m_nSpace; }
  void PrintBits() const;
  void AppendBits(std::string* text) const;

 private:
  int64_t FindFirst(uint32_t begin, bool want_set) const;

  uint32_t m_nBlockCount = 0;
  uint8_t* m_pBuffer = nullptr;
  uint32_t m_nSpace = 0;
  bool m_bOwner = false;
  std::unique_ptr<uint8_t[]> m_owned;  // backs m_pBuffer when m_bOwner
};
