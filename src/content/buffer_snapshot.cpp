/*
 * Implements a slot bitmap whose bytes start at the first slot rounded down to a multiple of 8.
 * Slot s sits in byte (s - aligned first) / 8 under mask 0x80 >> (s % 8). Set alone sizes, fills
 * and reallocates the array; Copy, Combine, Not and non-empty Load all go through it. Counting and
 * searching mask the partial first and last bytes. Combining pairs whole bytes by the offset
 * between the two maps' aligned starts.
 */
#include "content/buffer_snapshot.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <random>

#include "content/content_log.h"
#include "runtime/console_sink.h"
#include "buffer/ring_buffer.h"

namespace {

// B2 yields 4 entries, B4 16 and B6 64, so four B6 give all 256. Each entry is read as the number
// of set bits in its index.
constexpr uint8_t kPopCount[256] = {
#define B2(n) n, n + 1, n + 1, n + 2
#define B4(n) B2(n), B2(n + 1), B2(n + 1), B2(n + 2)
#define B6(n) B4(n), B4(n + 1), B4(n + 1), B4(n + 2)
    B6(0), B6(1), B6(1), B6(2)
#undef B6
#undef B4
#undef B2
};

void PutBe32(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 24));
  out->push_back(static_cast<uint8_t>(v >> 16));
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

uint32_t GetBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// Mask of `count` bits after `skip` high bits.
uint8_t RangeMask(int skip, int count) {
  if (count <= 0) return 0;
  // For skip 2 and count 3, 0x3F & ~0x07 = 0x38, which covers bit positions 2 to 4. When skip +
  // count is 8, 0xFF >> 8 is 0 and the mask becomes 0xFF >> skip.
  return static_cast<uint8_t>((0xFFu >> skip) & ~(0xFFu >> (skip + count)));
}

bool BadShift(int skip, int count, char sep) {
  if (skip < 0 || count < 0 || skip > 8 || count > 8) {
    if (sep == '-') {
      TEE_CONSOLE("left shift count error:%d-%d\n", skip, count);
    } else {
      TEE_CONSOLE("left shift count error:%d:%d\n", skip, count);
    }
    return true;
  }
  return false;
}

}  // namespace

int CBufferSnapshot::CountBits(uint8_t byte, int skip, int count) {
  if (BadShift(skip, count, '-')) return -1;
  // A range that runs past the byte is cut short: skip 6 with count 5 looks at 2 bits.
  if (skip + count > 8) count = 8 - skip;
  return kPopCount[byte & RangeMask(skip, count)];
}

int CBufferSnapshot::FirstSetBit(uint8_t byte, int skip, int count) {
  if (BadShift(skip, count, ':')) return -1;
  // The result counts from the top of the byte, not from skip, so callers add it to the byte's
  // base slot.
  for (int b = skip; b < skip + count && b < 8; ++b) {
    if (byte & (0x80u >> b)) return b;
  }
  return -1;
}

int CBufferSnapshot::FirstClearBit(uint8_t byte, int skip, int count) {
  return FirstSetBit(static_cast<uint8_t>(~byte), skip, count);
}

uint32_t CBufferSnapshot::ByteLength(uint32_t first, uint32_t window) {
  if (window == 0) return 0;
  // first 13 with window 4 covers slots 13 to 16: (4 + 5 - 1) / 8 + 1 = 2 bytes, for slots 8 to 15
  // and 16 to 23. The sum is done in 64 bits so that a window near 2^32 cannot wrap.
  return static_cast<uint32_t>((static_cast<uint64_t>(window) + (first % 8) - 1) / 8 + 1);
}

int CBufferSnapshot::Set(uint32_t first, uint32_t window, const uint8_t* bytes) {
  if (window == 0 || static_cast<uint64_t>(first) + window - 1 > UINT32_MAX) return -1;
  const uint32_t len = ByteLength(first, window);
  // `bytes` may be this snapshot's own array (Copy of itself): copy before zeroing, and
  // keep the old array alive until the copy is done.
  std::unique_ptr<uint8_t[]> fresh;
  uint8_t* dst = m_pBits;
  uint32_t capacity = m_nCapacity;
  // The existing array is reused when it holds len bytes; otherwise one with a spare byte is
  // allocated. A failed allocation returns before any field changes.
  if (m_pBits == nullptr || m_nCapacity < len) {
    fresh.reset(new (std::nothrow) uint8_t[static_cast<size_t>(len) + 1]);
    if (!fresh) {
      TEE_CONSOLE("new error, when CBufSnapshot->Set()");
      return -1;
    }
    dst = fresh.get();
    capacity = len + 1;
  }
  const uint32_t copied = bytes != nullptr ? len : 0;
  if (copied != 0) std::memmove(dst, bytes, copied);
  // All capacity past the copied bytes is zeroed, so bits left over from an earlier, larger window
  // never reappear.
  std::memset(dst + copied, 0, capacity - copied);
  if (fresh) {
    m_storage = std::move(fresh);
    m_pBits = m_storage.get();
    m_nCapacity = capacity;
    m_bOwns = true;
  }
  m_nFirst = first;
  m_nWindow = window;
  m_nByteLen = len;
  return 0;
}

int CBufferSnapshot::SetBit(uint32_t slot) {
  if (!InWindow(slot) || m_pBits == nullptr) return -1;
  // With first 10 and slot 13, the aligned first is 8, giving byte 0 and mask 0x80 >> 5 = 0x04.
  // AlignedFirst is a multiple of 8, so slot % 8 is the bit within the byte.
  m_pBits[(slot - AlignedFirst()) / 8] |= static_cast<uint8_t>(0x80u >> (slot % 8));
  return 0;
}

int CBufferSnapshot::ClearBit(uint32_t slot) {
  if (!InWindow(slot) || m_pBits == nullptr) return -1;
  m_pBits[(slot - AlignedFirst()) / 8] &= static_cast<uint8_t>(~(0x80u >> (slot % 8)));
  return 0;
}

bool CBufferSnapshot::TestBit(uint32_t slot) const {
  if (!InWindow(slot) || m_pBits == nullptr) return false;
  return (m_pBits[(slot - AlignedFirst()) / 8] & (0x80u >> (slot % 8))) != 0;
}

int CBufferSnapshot::GetFullCount(uint32_t* count) const {
  if (m_pBits == nullptr || count == nullptr) return -1;
  if (m_nWindow == 0) {
    *count = 0;
    return 0;
  }
  const uint64_t end = static_cast<uint64_t>(m_nFirst) + m_nWindow;  // one past the last slot
  uint64_t total = 0;
  for (uint32_t k = 0; k < m_nByteLen; ++k) {
    const uint64_t base = static_cast<uint64_t>(AlignedFirst()) + 8ull * k;
    // Only byte 0 can start before the window, and only the last byte can end after it. With first
    // 10 and window 4, the aligned first is 8 and end is 14, so byte 0 counts slots 10 to 13 (skip
    // 2, upto 6).
    const int skip = k == 0 ? static_cast<int>(m_nFirst - AlignedFirst()) : 0;
    const int upto = end - base >= 8 ? 8 : static_cast<int>(end - base);
    if (skip == 0 && upto == 8) {
      total += kPopCount[m_pBits[k]];
    } else {
      total += kPopCount[m_pBits[k] & RangeMask(skip, upto - skip)];
    }
  }
  *count = static_cast<uint32_t>(total);
  return 0;
}

int CBufferSnapshot::GetEmptyCount(uint32_t* count) const {
  uint32_t full = 0;
  if (count == nullptr || GetFullCount(&full) != 0) return -1;
  *count = m_nWindow - full;
  return 0;
}

bool CBufferSnapshot::IsFull() const {
  uint32_t full = 0;
  return GetFullCount(&full) == 0 && full == m_nWindow;
}

int CBufferSnapshot::FindFrom(uint32_t start_byte, bool want_set, uint32_t* slot) const {
  if (m_pBits == nullptr || m_nWindow == 0 || slot == nullptr) return -1;
  const uint64_t end = static_cast<uint64_t>(m_nFirst) + m_nWindow;
  const uint8_t skip_byte = want_set ? 0x00 : 0xFF;
  for (uint32_t k = start_byte; k < m_nByteLen; ++k) {
    const uint64_t base = static_cast<uint64_t>(AlignedFirst()) + 8ull * k;
    const int skip = k == 0 ? static_cast<int>(m_nFirst - AlignedFirst()) : 0;
    const int upto = end - base >= 8 ? 8 : static_cast<int>(end - base);
    // A byte lying wholly inside the window that is all clear (when seeking set) or all set (when
    // seeking clear) cannot match, so it is skipped without a bit scan.
    if (skip == 0 && upto == 8 && m_pBits[k] == skip_byte) continue;
    const int bit = want_set ? FirstSetBit(m_pBits[k], skip, upto - skip) : FirstClearBit(m_pBits[k], skip, upto - skip);
    if (bit >= 0) {
      *slot = static_cast<uint32_t>(base + static_cast<uint64_t>(bit));
      return 0;
    }
  }
  return -1;
}

int CBufferSnapshot::FindFirstEmpty(uint32_t* slot) const { return FindFrom(0, false, slot); }
int CBufferSnapshot::FindFirstFull(uint32_t* slot) const { return FindFrom(0, true, slot); }

int CBufferSnapshot::FindRandFirstFull(uint32_t* slot) const {
  if (m_nByteLen == 0) return -1;
  // Each thread has one generator, seeded once. A full slot that lies only in bytes before the
  // random start gives -1.
  thread_local std::minstd_rand rng{std::random_device{}()};
  return FindFrom(static_cast<uint32_t>(rng() % m_nByteLen), true, slot);
}

bool CBufferSnapshot::Overlap(const CBufferSnapshot& other, uint32_t* i, uint32_t* j) const {
  // d is the byte distance between the two aligned starts. If this starts at aligned slot 16 and
  // other at 0, d is 2, so this byte 0 meets other byte 2. A negative d means this starts first,
  // and its byte -d meets other byte 0.
  const int64_t d = (static_cast<int64_t>(AlignedFirst()) - static_cast<int64_t>(other.AlignedFirst())) / 8;
  const int64_t start_this = d < 0 ? -d : 0;
  const int64_t start_other = d < 0 ? 0 : d;
  if (start_this >= m_nByteLen || start_other >= other.m_nByteLen) {
    TEE_CONSOLE("CBufferSnapshot::AndOrXor:no cove same slots :[%u-%u]-[%u-%u]\n", other.m_nFirst, other.m_nWindow,
                 m_nFirst, m_nWindow);
    return false;
  }
  *i = static_cast<uint32_t>(start_this);
  *j = static_cast<uint32_t>(start_other);
  return true;
}

namespace {
uint8_t Apply(int kind, uint8_t a, uint8_t b) {
  switch (kind) {
    case CBufferSnapshot::kAnd:
      return a & b;
    case CBufferSnapshot::kXor:
      return a ^ b;
    default:
      return a | b;
  }
}
}  // namespace

int CBufferSnapshot::Combine(const CBufferSnapshot& other, int kind, CBufferSnapshot* result) const {
  if (result == nullptr || m_pBits == nullptr || other.m_pBits == nullptr) return -1;
  uint32_t i = 0, j = 0;
  if (!Overlap(other, &i, &j)) return -1;
  // Combine into a scratch copy first: `result` may be this or other.
  std::vector<uint8_t> bytes(m_nByteLen, 0);
  for (; i < m_nByteLen && j < other.m_nByteLen; ++i, ++j) bytes[i] = Apply(kind, m_pBits[i], other.m_pBits[j]);
  return result->Set(m_nFirst, m_nWindow, bytes.data());
}

int CBufferSnapshot::AndOrXor(const CBufferSnapshot& other, int kind) {
  if (m_pBits == nullptr || other.m_pBits == nullptr) return -1;
  uint32_t i = 0, j = 0;
  if (!Overlap(other, &i, &j)) return -1;
  // Against itself each byte pairs with itself: And and Or keep it, and Xor clears it. On either
  // path, bytes of this outside the overlap keep their value.
  if (&other == this) {
    for (uint32_t k = 0; k < m_nByteLen; ++k) m_pBits[k] = Apply(kind, m_pBits[k], m_pBits[k]);
    return 0;
  }
  for (; i < m_nByteLen && j < other.m_nByteLen; ++i, ++j) m_pBits[i] = Apply(kind, m_pBits[i], other.m_pBits[j]);
  return 0;
}

int CBufferSnapshot::Not(CBufferSnapshot* result) const {
  if (result == nullptr || m_pBits == nullptr || m_nWindow == 0) return -1;
  // The bytes are inverted in a copy first, so result may be this snapshot.
  std::vector<uint8_t> bytes(m_pBits, m_pBits + m_nByteLen);
  for (auto& b : bytes) b = static_cast<uint8_t>(~b);
  return result->Set(m_nFirst, m_nWindow, bytes.data());
}

int CBufferSnapshot::Invert() {
  if (m_pBits == nullptr || m_nWindow == 0) return -1;
  for (uint32_t k = 0; k < m_nByteLen; ++k) m_pBits[k] = static_cast<uint8_t>(~m_pBits[k]);
  return 0;
}

int CBufferSnapshot::Serialize(std::vector<uint8_t>* out) const {
  if (out == nullptr) return -1;
  PutBe32(out, m_nFirst);
  PutBe32(out, m_nWindow);
  PutBe32(out, m_nByteLen);
  if (m_nByteLen != 0) out->insert(out->end(), m_pBits, m_pBits + m_nByteLen);
  return 0;
}

int CBufferSnapshot::Load(const uint8_t* data, size_t len, size_t* consumed) {
  if (data == nullptr || len < kHeaderLen) return -1;
  const uint32_t first = GetBe32(data);
  const uint32_t window = GetBe32(data + 4);
  const uint32_t stored = GetBe32(data + 8);
  if (stored > len - kHeaderLen) return -1;
  // An empty window changes no bits but still consumes its stored bytes.
  if (window == 0) {
    m_nFirst = first;
    m_nWindow = 0;
    m_nByteLen = 0;
    if (consumed) *consumed = kHeaderLen + stored;
    return 0;
  }
  const uint32_t need = ByteLength(first, window);
  // Stored bytes beyond what the window needs are not copied by Set, but they are counted in
  // consumed.
  if (stored < need || Set(first, window, data + kHeaderLen) != 0) return -1;
  // Bits outside the window carry no meaning; clear them so that whole-byte combinations
  // with this map never pick them up.
  const int head = static_cast<int>(first % 8);
  // With first 13, head is 5, and the mask 0x07 keeps only slots 13 to 15 of byte 0.
  m_pBits[0] &= static_cast<uint8_t>(0xFFu >> head);
  const uint64_t end = static_cast<uint64_t>(first) + window;
  const int tail = static_cast<int>(end % 8);
  // With end 17, tail is 1, and the mask ~(0xFF >> 1) = 0x80 keeps slot 16 alone in the last byte.
  if (tail != 0) m_pBits[m_nByteLen - 1] &= static_cast<uint8_t>(~(0xFFu >> tail));
  if (consumed) *consumed = kHeaderLen + stored;
  return 0;
}

void CBufferSnapshot::ToString(std::string* text) const {
  char head[96];
  std::snprintf(head, sizeof head, "First Slot Num:%u winsize:%u Byte:%u\n", m_nFirst, m_nWindow, m_nByteLen);
  *text += head;
  for (uint64_t s = m_nFirst; s < static_cast<uint64_t>(m_nFirst) + m_nWindow; ++s) {
    *text += TestBit(static_cast<uint32_t>(s)) ? '1' : '0';
  }
}

void CBufferSnapshot::Print() const {
  std::string bits;
  for (uint64_t s = m_nFirst; s < static_cast<uint64_t>(m_nFirst) + m_nWindow; ++s) {
    bits += TestBit(static_cast<uint32_t>(s)) ? '1' : '0';
  }
  TEE_CONSOLE("First Slot Num:%u winsize:%uNeedSpace:[%u]%s\n", m_nFirst, m_nWindow, m_nByteLen, bits.c_str());
}

int CBufferSnapshot::Dump(char* buffer, size_t size, uint32_t shift, uint32_t marked) const {
  // The buffer must hold at least the window plus 12 bytes. shift dashes come before the bits, and
  // the marked slot shows as '#' when present and 'E' when absent. put always keeps one byte back
  // for the terminator, so longer output is cut.
  if (buffer == nullptr || m_nWindow == 0 || size < static_cast<size_t>(m_nWindow) + 12 || shift > m_nWindow) {
    return -1;
  }
  int n = std::snprintf(buffer, size, "FirstSlot:%u-WinSize%u\n", m_nFirst, m_nWindow);
  size_t pos = n < 0 ? 0 : static_cast<size_t>(n);
  auto put = [&](char c) {
    if (pos + 1 < size) buffer[pos++] = c;
  };
  for (uint32_t k = 0; k < shift; ++k) put('-');
  for (uint64_t s = m_nFirst; s < static_cast<uint64_t>(m_nFirst) + m_nWindow; ++s) {
    const bool present = TestBit(static_cast<uint32_t>(s));
    if (s == marked) {
      put(present ? '#' : 'E');
    } else {
      put(present ? '1' : '0');
    }
  }
  // snprintf returns the untruncated length, which can exceed size when the header itself is cut.
  if (pos >= size) pos = size - 1;
  buffer[pos] = '\0';
  return static_cast<int>(pos);
}

int CBufferSnapshot::Serialize(RingBuffer& buffer) const {
  std::vector<uint8_t> bytes;
  Serialize(&bytes);
  return buffer.Add(bytes.data(), static_cast<uint32_t>(bytes.size())) == 0 ? 0 : -1;
}

int CBufferSnapshot::Load(RingBuffer& buffer) {
  size_t used = 0;
  if (Load(buffer.Data(), buffer.Length(), &used) != 0) return -1;
  // Only this snapshot's bytes are drained; on failure the buffer is left as it was.
  buffer.Drain(static_cast<uint32_t>(used));
  return 0;
}
