#pragma once
// RingBuffer: the growable byte buffer of the engine. Despite its name it is linear: a data
// window slides forward as bytes are consumed from the front and is moved back to the start
// of the allocation only when room is needed. A buffer can also be a zero-copy view onto
// part of another RingBuffer, which it keeps alive with a reference.
//
// Threads: not locked. One owner modifies it; only the reference count, the freeze mark and
// the view count are atomic, so views may be taken and released on other threads while
// nobody modifies the (then frozen) source. Ownership: heap buffers live behind
// tovrek::Ref<RingBuffer> (CRefObject: the count starts at 1, Release deletes at zero); a
// buffer on the stack is fine as long as every view of it goes first.
//
// Frozen and view rules: a frozen buffer refuses every change. A buffer is frozen while a
// view points into it (its memory must not move under the view) and once its owner called
// Freeze, which whoever hands a buffer to another thread does so that no late write can
// race the reader. Holding a second reference does not freeze: a reference only keeps the
// buffer alive. A view may be consumed from the front but never appended to, and never
// frees memory. Refused calls change nothing and return -1 (or null); a write refused
// because of a freeze also says so on the console.
//
// Memory that a buffer adopts with "owns" set (assign_buffer, the adopting constructor,
// CBtBlkCache) must come from std::malloc: it is grown with realloc and freed with free.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "buffer/ref_object.h"
#include "runtime/tee_sha1.h"

class RingBuffer : public CRefObject {
 public:
  // Socket reads never ask for less than this at once, so one recv can take a whole burst.
  static constexpr uint32_t kSocketReadFloor = 0x80000;
  // Growth starts from this size and doubles.
  static constexpr uint32_t kMinAllocation = 256;

  RingBuffer();
  // Adopts `data` as the whole content: misalign 0, capacity = length = `len`.
  RingBuffer(uint8_t* data, uint32_t len, bool owns);
  ~RingBuffer() override;
  RingBuffer(const RingBuffer&) = delete;

  // --- sharing ------------------------------------------------------------------------
  // Marks the buffer read-only for good: called by whoever hands it to another thread.
  void Freeze() { m_bFrozen.store(true, std::memory_order_release); }
  // Frozen by Freeze or by a view into it.
  bool IsFrozen() const {
    return m_bFrozen.load(std::memory_order_acquire) || m_nViews.load(std::memory_order_acquire) > 0;
  }
  bool IsView() const { return m_pParent != nullptr; }

  // --- I/O (file and socket handles are POSIX descriptors) ----------------------------
  // One send of up to `max` bytes (all when max <= 0); what was sent is drained. Returns
  // the send result unchanged (<= 0 drains nothing); -1 on a frozen buffer.
  virtual int WriteToSocket(int fd, int max);
  // Writes up to `max` bytes (all when max <= 0) to a file, drains what was written and
  // returns the count; <= 0 on failure; -1 on a frozen buffer.
  virtual int WriteToFile(int fd, int max);
  // One recv sized by the kernel's pending count (at least kSocketReadFloor). Returns the
  // bytes read, 0 at end of stream, -1 on error (errno tells whether it would block).
  virtual int ReadFromSocket(int fd, int wanted);
  // Reads min(wanted, bytes left in the file) (all when wanted < 0) from the current
  // position. Returns the count, 0 at end of file or on a read error, -1 when no room.
  virtual int ReadFromFile(int fd, int wanted);

  // --- accessors ----------------------------------------------------------------------
  uint8_t* Data() const { return m_pData; }
  uint32_t Length() const { return m_nLength; }
  uint32_t Capacity() const { return m_nCapacity; }
  uint32_t Misalign() const { return m_nMisalign; }
  RingBuffer* Parent() const { return m_pParent; }
  std::string_view View() const { return {reinterpret_cast<const char*>(m_pData), m_nLength}; }

  // --- appending (refused on views and frozen buffers) ---------------------------------
  int Add(const void* bytes, uint32_t n);
  int AddU8(uint8_t v) { return Add(&v, 1); }
  int AddU16(uint16_t v);  // network byte order
  int AddU32(uint32_t v);  // network byte order
  int AddU64(uint64_t v);  // network byte order, most significant byte first
  // 16-bit network-order length, then the characters without terminator; -1 when longer
  // than 65535 bytes.
  int AddString(std::string_view s);
  int AddPrintf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Host-order appenders and readers (little-endian on x86 and ARM Linux, as on the
  // Windows peers).
  // A refused append or a short read is visible through the return of Add/Read only, as in
  // stream code; parse network-order fields with the Add*/CBufferBase forms instead.
  template <class T, std::enable_if_t<std::is_integral_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 ||
                                                                 sizeof(T) == 4 || sizeof(T) == 8),
                                      int> = 0>
  RingBuffer& operator<<(T v) {
    Add(&v, sizeof v);
    return *this;
  }
  template <class T, std::enable_if_t<std::is_integral_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 ||
                                                                 sizeof(T) == 4 || sizeof(T) == 8),
                                      int> = 0>
  RingBuffer& operator>>(T& v) {
    Read(&v, sizeof v);
    return *this;
  }

  // --- consuming ----------------------------------------------------------------------
  // Copies min(n, Length()) bytes out (nothing when dest is null), drains them and returns
  // the count; -1 on a frozen buffer.
  int Read(void* dest, uint32_t n);
  // Takes one line ended by CR, LF, CR LF or LF CR (the terminator is consumed, not
  // returned). Nothing when no terminator is buffered yet or the buffer is frozen.
  std::optional<std::string> Readline();
  // Consumes n bytes from the front; n >= Length() empties the buffer and moves the data
  // start back to the allocation. 0, or -1 on a frozen buffer.
  int Drain(uint32_t n);

  // --- window management (refused on views and frozen buffers) -------------------------
  void Reset();
  void Align();
  // Makes room for n more bytes after the window; 0 or -1.
  int Expand(uint32_t n);
  // Room for n more bytes after the window that the caller fills in place (a read straight
  // into the buffer), null when refused; Commit(k) then appends the first k of them.
  // Nothing else may change the buffer between the two.
  uint8_t* Reserve(uint32_t n);
  int Commit(uint32_t n);
  // Gives the allocation of an empty owning buffer back (a connection that read a burst
  // should not keep its peak size while idle). Nothing on views, frozen or non-empty buffers.
  void ReleaseMemory();

  // First occurrence of the n-byte sequence inside the window, or null.
  uint8_t* Find(const void* bytes, uint32_t n) const;
  // SHA-1 of the window into out; -1 when the window is empty or hashing fails.
  int Sha1(uint8_t out[kTeeSha1Len]) const;

  int LoadFile(const char* path);
  int SaveFile(const char* path);

  // Adopts external memory as the whole content of an empty buffer; -1 when refused.
  int assign_buffer(uint8_t* data, uint32_t len, bool owns);
  // Becomes a view on `count` bytes of `source` starting `offset` bytes after its data
  // start; the source is frozen until the view goes. -1 when refused.
  int assign_part(RingBuffer* source, uint32_t offset, uint32_t count);
  // Shares source's window (becomes a view), or appends a copy of it when this buffer
  // already holds unread bytes.
  RingBuffer& operator=(RingBuffer& source);
  RingBuffer& operator=(const RingBuffer&) = delete;
  // Appends a copy of source's unread bytes.
  RingBuffer& operator+=(const RingBuffer& source);

 protected:
  // Drops what the buffer points at (parent reference or owned allocation), leaving it
  // empty and owning.
  void Detach();
  // True when the window may change; a freeze is reported on the console for `what`.
  bool Writable(const char* what = nullptr) const;
  uint32_t FreeTail() const { return m_nCapacity - m_nMisalign - m_nLength; }

 private:
  uint8_t* m_pData = nullptr;
  uint8_t* m_pAlloc = nullptr;
  uint32_t m_nMisalign = 0;
  uint32_t m_nCapacity = 0;
  uint32_t m_nLength = 0;
  RingBuffer* m_pParent = nullptr;
  std::atomic<int32_t> m_nViews{0};  // views pointing into this buffer
  std::atomic<bool> m_bFrozen{false};
  bool m_bOwns = true;
};
