/*
 * Implements a bounded cursor buffer in which the position moves between 0 and the limit, and the
 * limit lies within the capacity. Take and TakeForWrite hand out a pointer to n bytes at the
 * cursor and advance past them, so the typed put and get forms only encode or decode big-endian
 * values with the tee_* helpers. A short access sets the failed flag, which nothing here clears,
 * and yields zero, null or an empty string. Flip, Compact and Clear move the limit and cursor to
 * switch one window between filling and draining.
 */
#include "buffer/buffer_base.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/tee_byte_order.h"

CBufferBase::CBufferBase(void* data, uint32_t size, bool owns)
    : m_pData(static_cast<uint8_t*>(data)), m_nCapacity(size), m_nLimit(size), m_bOwns(owns) {
  if (!m_pData) {
    // Even a zero-size buffer gets one byte, so m_pData is not null. If the allocation fails, the
    // window shrinks to zero and every later access fails through Fits.
    m_pData = static_cast<uint8_t*>(std::calloc(size ? size : 1, 1));
    m_bOwns = true;
    if (!m_pData) m_nCapacity = m_nLimit = 0;
  }
}

CBufferBase::CBufferBase(const void* data, uint32_t size)
    : CBufferBase(const_cast<void*>(data), data ? size : 0, false) {
  m_bReadOnly = true;
}

CBufferBase::CBufferBase(uint32_t size) : CBufferBase(nullptr, size, true) {}

CBufferBase::~CBufferBase() {
  if (m_bOwns) std::free(m_pData);
}

bool CBufferBase::Seek(uint32_t pos) {
  if (pos > m_nLimit) return false;
  m_nPosition = pos;
  return true;
}

bool CBufferBase::Skip(uint32_t n) {
  if (!Fits(0, n)) return false;
  m_nPosition += n;
  return true;
}

void CBufferBase::Flip() {
  m_nLimit = m_nPosition;
  m_nPosition = 0;
}

void CBufferBase::Compact() {
  uint32_t n = Remaining();
  // Unread bytes move to the front. With position 6 and limit 10, bytes 6..9 go to 0..3 and the
  // cursor lands at 4, ready to append after them.
  if (n && m_nPosition) std::memmove(m_pData, m_pData + m_nPosition, n);
  m_nPosition = n;
  m_nLimit = m_nCapacity;
}

void CBufferBase::Clear() {
  m_nPosition = 0;
  m_nLimit = m_nCapacity;
}

const uint8_t* CBufferBase::Take(uint32_t n) {
  if (!Fits(0, n)) {
    m_bFailed = true;
    return nullptr;
  }
  const uint8_t* p = m_pData + m_nPosition;
  m_nPosition += n;
  return p;
}

uint8_t* CBufferBase::TakeForWrite(uint32_t n) {
  if (m_bReadOnly) {
    m_bFailed = true;
    return nullptr;
  }
  return const_cast<uint8_t*>(Take(n));
}

void CBufferBase::PutU8(uint8_t v) { PutBytes(&v, 1); }

void CBufferBase::PutU16(uint16_t v) {
  if (uint8_t* p = TakeForWrite(2)) tee_put_be16(p, v);
}

void CBufferBase::PutU32(uint32_t v) {
  if (uint8_t* p = TakeForWrite(4)) tee_put_be32(p, v);
}

void CBufferBase::PutU64(uint64_t v) {
  if (uint8_t* p = TakeForWrite(8)) tee_put_be64(p, v);
}

void CBufferBase::PutString(std::string_view s) {
  // Both parts are checked before anything is written, so a refusal never leaves a length prefix
  // without its text.
  if (s.size() > 0xFFFF || !Fits(0, static_cast<uint32_t>(2 + s.size()))) {
    m_bFailed = true;
    return;
  }
  PutU16(static_cast<uint16_t>(s.size()));
  PutBytes(s.data(), static_cast<uint32_t>(s.size()));
}

void CBufferBase::PutBytes(const void* bytes, uint32_t n) {
  if (n == 0) return;
  if (uint8_t* p = TakeForWrite(n)) std::memcpy(p, bytes, n);
}

uint8_t CBufferBase::GetU8() {
  const uint8_t* p = Take(1);
  return p ? *p : 0;
}

uint16_t CBufferBase::GetU16() {
  const uint8_t* p = Take(2);
  return p ? tee_get_be16(p) : 0;
}

uint32_t CBufferBase::GetU32() {
  const uint8_t* p = Take(4);
  return p ? tee_get_be32(p) : 0;
}

uint64_t CBufferBase::GetU64() {
  const uint8_t* p = Take(8);
  return p ? tee_get_be64(p) : 0;
}

std::string CBufferBase::GetString() {
  // Length and text are taken together or not at all.
  uint16_t n = PeekU16(0);
  // With fewer than two bytes left, PeekU16 gives 0 and Fits(0, 2) fails. With 5 bytes left and a
  // stored length of 4, 2 + 4 > 5 also fails, and the cursor stays put in both cases.
  if (!Fits(0, 2u + n)) {
    m_bFailed = true;
    return {};
  }
  // The length was already read by the peek, so the cursor steps over it directly, and the check
  // above ensures the following Take succeeds.
  m_nPosition += 2;
  const uint8_t* p = Take(n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

void CBufferBase::GetBytes(void* dest, uint32_t n) {
  if (n == 0 || !dest) return;
  if (const uint8_t* p = Take(n)) std::memcpy(dest, p, n);
}

std::unique_ptr<uint8_t[]> CBufferBase::GetBytesAlloc(uint32_t n) {
  // The check comes before allocating, so a short buffer costs no allocation. An n of 0 returns
  // null without marking failure.
  if (n == 0 || !Fits(0, n)) {
    if (n) m_bFailed = true;
    return nullptr;
  }
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[n]);
  // If the allocation fails, nothing is consumed and null is returned with the failed flag
  // untouched.
  if (out) GetBytes(out.get(), n);
  return out;
}

uint8_t CBufferBase::PeekU8(uint32_t offset) const {
  // Peeks never move the cursor or set the failed flag. Fits is computed in 64 bits, so a huge
  // offset cannot wrap back into range.
  return Fits(offset, 1) ? m_pData[m_nPosition + offset] : 0;
}

uint16_t CBufferBase::PeekU16(uint32_t offset) const {
  return Fits(offset, 2) ? tee_get_be16(m_pData + m_nPosition + offset) : 0;
}

uint32_t CBufferBase::PeekU32(uint32_t offset) const {
  return Fits(offset, 4) ? tee_get_be32(m_pData + m_nPosition + offset) : 0;
}

uint64_t CBufferBase::PeekU64(uint32_t offset) const {
  return Fits(offset, 8) ? tee_get_be64(m_pData + m_nPosition + offset) : 0;
}
