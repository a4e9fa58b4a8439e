/*
 * Implements a linear byte buffer whose unread window of m_nLength bytes starts m_nMisalign bytes
 * into an allocation of m_nCapacity bytes. Consuming advances the window, appending writes after
 * it, and Expand makes room by sliding the window back or growing the block. Mutators ask
 * Writable, which refuses views and frozen buffers, while consumers only check IsFrozen. Views
 * made by assign_part or operator= point into a parent, hold a reference and raise its view count,
 * and Detach undoes both. Socket and file writers drain from the front what the kernel accepted,
 * and readers append into the tail.
 */
#include "buffer/ring_buffer.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "runtime/console_sink.h"
#include "runtime/tee_byte_order.h"
#include "runtime/tee_file.h"

RingBuffer::RingBuffer() = default;

RingBuffer::RingBuffer(uint8_t* data, uint32_t len, bool owns)
    : m_pData(data), m_pAlloc(data), m_nCapacity(data ? len : 0), m_nLength(data ? len : 0), m_bOwns(owns) {}

RingBuffer::~RingBuffer() { Detach(); }

void RingBuffer::Detach() {
  if (m_pParent) {
    RingBuffer* parent = m_pParent;
    m_pParent = nullptr;
    // The view count is lowered before Release, because Release may destroy the parent.
    parent->m_nViews.fetch_sub(1, std::memory_order_acq_rel);
    parent->Release();
  } else if (m_pAlloc && m_bOwns) {
    std::free(m_pAlloc);
  }
  m_pData = m_pAlloc = nullptr;
  m_nMisalign = m_nCapacity = m_nLength = 0;
  // An emptied buffer counts as owning, so a later Expand grows it with realloc from null.
  m_bOwns = true;
}

bool RingBuffer::Writable(const char* what) const {
  if (m_pParent) return false;
  if (!IsFrozen()) return true;
  if (what) TEE_CONSOLE("RingBuffer::%s refused: the buffer is frozen (shared or viewed)\n", what);
  return false;
}

int RingBuffer::WriteToSocket(int fd, int max) {
  if (IsFrozen()) return -1;
  // A max of 0 or less, or one above the length, sends everything. For example, max 100 with 40
  // bytes buffered sends 40.
  uint32_t n = (max <= 0 || static_cast<uint32_t>(max) > m_nLength) ? m_nLength : static_cast<uint32_t>(max);
  // No SIGPIPE: a peer that went away is reported through the result like any other error.
  ssize_t sent = ::send(fd, m_pData, n, MSG_NOSIGNAL);
  // Only the bytes the kernel accepted are drained, and the rest stays at the front for the next
  // call.
  if (sent > 0) Drain(static_cast<uint32_t>(sent));
  return static_cast<int>(sent);
}

int RingBuffer::WriteToFile(int fd, int max) {
  if (IsFrozen()) return -1;
  uint32_t n = (max <= 0 || static_cast<uint32_t>(max) > m_nLength) ? m_nLength : static_cast<uint32_t>(max);
  uint32_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, m_pData + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // An error before anything was written returns the write result. After a partial write, the
      // bytes done are still drained and reported.
      if (done == 0) return static_cast<int>(w);
      break;
    }
    done += static_cast<uint32_t>(w);
  }
  Drain(done);
  return static_cast<int>(done);
}

int RingBuffer::ReadFromSocket(int fd, int wanted) {
  if (!Writable("ReadFromSocket")) return -1;
  uint32_t limit = kSocketReadFloor;
  int pending = 0;
  // If FIONREAD fails or reports nothing pending, the read size stays at the floor.
  if (::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) {
    limit = static_cast<uint32_t>(pending);
    if (limit > kSocketReadFloor && (wanted < 0 || limit > static_cast<uint32_t>(wanted))) {
      // A large backlog is taken in big steps, but a buffer never grows more than
      // fourfold in one read.
      uint64_t four = 4ull * m_nCapacity;
      // For example, with capacity 64 KiB and 2 MiB pending: min(2 MiB, 256 KiB) is 256 KiB, which
      // is raised to the 512 KiB floor.
      limit = static_cast<uint32_t>(std::max<uint64_t>(std::min<uint64_t>(limit, four), kSocketReadFloor));
    }
  }
  uint32_t want = (wanted < 0 || static_cast<uint32_t>(wanted) > limit) ? limit : static_cast<uint32_t>(wanted);
  // Expand secures want bytes of tail, so recv writes straight after the window.
  if (Expand(want) != 0) return -1;
  ssize_t got;
  do {
    got = ::recv(fd, m_pData + m_nLength, want, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  // A recv result of 0 adds nothing. The error path above leaves the length unchanged.
  m_nLength += static_cast<uint32_t>(got);
  return static_cast<int>(got);
}

int RingBuffer::ReadFromFile(int fd, int wanted) {
  if (!Writable("ReadFromFile")) return -1;
  struct stat st {};
  off_t pos = ::lseek(fd, 0, SEEK_CUR);
  // A descriptor that cannot be positioned or examined reads nothing and returns 0.
  if (pos < 0 || ::fstat(fd, &st) != 0) return 0;
  uint64_t left = st.st_size > pos ? static_cast<uint64_t>(st.st_size - pos) : 0;
  if (wanted >= 0) left = std::min<uint64_t>(left, static_cast<uint64_t>(wanted));
  if (left == 0) return 0;
  // One call moves at most 2 GiB - 1, the largest count the int result can report.
  if (left > 0x7FFFFFFFu) left = 0x7FFFFFFFu;
  uint32_t n = static_cast<uint32_t>(left);
  if (Expand(n) != 0) return -1;
  uint32_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, m_pData + m_nLength + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    // A read error or an early end stops the loop, and the bytes already read are kept and
    // counted.
    if (r <= 0) break;
    done += static_cast<uint32_t>(r);
  }
  m_nLength += done;
  return static_cast<int>(done);
}

int RingBuffer::Add(const void* bytes, uint32_t n) {
  if (!Writable("Add")) return -1;
  if (n == 0) return 0;
  // Expand runs only when the tail is short, so an append into existing room never moves the
  // block.
  if (static_cast<uint64_t>(m_nMisalign) + m_nLength + n > m_nCapacity && Expand(n) != 0) return -1;
  std::memcpy(m_pData + m_nLength, bytes, n);
  m_nLength += n;
  return 0;
}

int RingBuffer::AddU16(uint16_t v) {
  uint8_t bytes[2];
  tee_put_be16(bytes, v);
  return Add(bytes, sizeof bytes);
}

int RingBuffer::AddU32(uint32_t v) {
  uint8_t bytes[4];
  tee_put_be32(bytes, v);
  return Add(bytes, sizeof bytes);
}

int RingBuffer::AddU64(uint64_t v) {
  uint8_t bytes[8];
  tee_put_be64(bytes, v);
  return Add(bytes, sizeof bytes);
}

int RingBuffer::AddString(std::string_view s) {
  if (!Writable("AddString") || s.size() > 0xFFFF) return -1;
  // Room for both parts first, so a failure never leaves a length without its text.
  if (Expand(static_cast<uint32_t>(2 + s.size())) != 0) return -1;
  AddU16(static_cast<uint16_t>(s.size()));
  return Add(s.data(), static_cast<uint32_t>(s.size()));
}

int RingBuffer::AddPrintf(const char* format, ...) {
  if (!Writable("AddPrintf")) return -1;
  if (Expand(512) != 0) return -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint32_t space = FreeTail();
    // The tail is recomputed on each attempt because Expand may have moved the block.
    char* tail = reinterpret_cast<char*>(m_pData + m_nLength);
    va_list ap;
    va_start(ap, format);
    int count = std::vsnprintf(tail, space, format, ap);
    va_end(ap);
    if (count < 0) return -1;
    // A count equal to space means the terminator did not fit, so this case is treated as
    // truncation. The terminator that is written is not counted in the length.
    if (static_cast<uint32_t>(count) < space) {
      m_nLength += static_cast<uint32_t>(count);
      return count;
    }
    // vsnprintf reports the full size on truncation, so one retry with that room suffices.
    if (Expand(static_cast<uint32_t>(count) + 1) != 0) return -1;
  }
  return -1;
}

int RingBuffer::Read(void* dest, uint32_t n) {
  if (IsFrozen()) {
    TEE_CONSOLE("RingBuffer::Read:%d\n", static_cast<int>(n));
    return -1;
  }
  uint32_t count = std::min(n, m_nLength);
  if (dest && count) std::memcpy(dest, m_pData, count);
  Drain(count);
  return static_cast<int>(count);
}

std::optional<std::string> RingBuffer::Readline() {
  if (IsFrozen()) return std::nullopt;
  uint32_t i = 0;
  while (i < m_nLength && m_pData[i] != '\r' && m_pData[i] != '\n') ++i;
  if (i == m_nLength) return std::nullopt;
  uint32_t consumed = i + 1;
  // "\r\n" and "\n\r" end one line; two equal characters end two.
  if (consumed < m_nLength && (m_pData[consumed] == '\r' || m_pData[consumed] == '\n') &&
      m_pData[consumed] != m_pData[i]) {
    ++consumed;
  }
  std::optional<std::string> line;
  try {
    line.emplace(reinterpret_cast<const char*>(m_pData), i);
  } catch (...) {
    TEE_CONSOLE("%s: out of memory\n", "RingBuffer::Readline()");
  }
  // The line is drained even when building the string failed, so it is dropped rather than
  // returned again.
  Drain(consumed);
  return line;
}

int RingBuffer::Drain(uint32_t n) {
  if (IsFrozen()) {
    TEE_CONSOLE("RingBuffer::Drain return Error\n");
    return -1;
  }
  if (n >= m_nLength) {
    m_nLength = 0;
    m_nMisalign = 0;
    // Emptying puts the window back at the allocation start, so the full capacity is reusable
    // without moving bytes.
    m_pData = m_pAlloc;
  } else {
    m_pData += n;
    // A partial drain only slides the window. The consumed front is reclaimed later by Align or
    // Expand.
    m_nMisalign += n;
    m_nLength -= n;
  }
  return 0;
}

void RingBuffer::Reset() {
  if (!Writable()) return;
  m_nLength = 0;
  m_nMisalign = 0;
  m_pData = m_pAlloc;
}

void RingBuffer::Align() {
  if (!Writable() || m_nMisalign == 0) return;
  // memmove is used because source and destination overlap when misalign is smaller than the
  // length.
  std::memmove(m_pAlloc, m_pData, m_nLength);
  m_pData = m_pAlloc;
  m_nMisalign = 0;
}

uint8_t* RingBuffer::Reserve(uint32_t n) {
  if (Expand(n) != 0) return nullptr;
  return m_pData + m_nLength;
}

int RingBuffer::Commit(uint32_t n) {
  if (!Writable("Commit")) return -1;
  // Only what Reserve made room for.
  if (static_cast<uint64_t>(m_nMisalign) + m_nLength + n > m_nCapacity) return -1;
  m_nLength += n;
  return 0;
}

int RingBuffer::Expand(uint32_t n) {
  if (!Writable("Expand")) return -1;
  uint64_t need = static_cast<uint64_t>(m_nMisalign) + m_nLength + n;
  if (m_nCapacity >= need) return 0;
  // The consumed front alone is enough room. For example, with misalign 100, length 50, capacity
  // 200 and n 80, need is 230, but after Align the tail is 150.
  if (m_nMisalign >= n) {
    Align();
    return 0;
  }
  uint64_t size = std::max<uint32_t>(m_nCapacity, kMinAllocation);
  while (size < need) size *= 2;
  // The size is kept in 32 bits: a doubling that would reach 4 GiB fails.
  if (size > 0xFFFFFFFFull) return -1;
  uint8_t* block;
  if (m_bOwns) {
    // Aligning first puts the data at the block start, so after realloc the window begins at the
    // new block.
    Align();
    block = static_cast<uint8_t*>(std::realloc(m_pAlloc, size));
    if (!block) return -1;
  } else {
    // Borrowed memory is never reallocated or freed: the window moves to a block of our own.
    block = static_cast<uint8_t*>(std::malloc(size));
    if (!block) return -1;
    if (m_nLength) std::memcpy(block, m_pData, m_nLength);
    m_bOwns = true;
  }
  m_pAlloc = m_pData = block;
  m_nMisalign = 0;
  m_nCapacity = static_cast<uint32_t>(size);
  return 0;
}

void RingBuffer::ReleaseMemory() {
  if (!Writable() || m_nLength != 0 || !m_pAlloc) return;
  // Detach frees the block only when it is owned, and borrowed memory is just let go.
  Detach();
}

uint8_t* RingBuffer::Find(const void* bytes, uint32_t n) const {
  if (n == 0 || n > m_nLength) return nullptr;
  const uint8_t* needle = static_cast<const uint8_t*>(bytes);
  const uint8_t* begin = m_pData;
  const uint8_t* end = begin + m_nLength;
  const uint8_t* hit = std::search(begin, end, needle, needle + n);
  return hit == end ? nullptr : const_cast<uint8_t*>(hit);
}

int RingBuffer::Sha1(uint8_t out[kTeeSha1Len]) const {
  if (m_nLength == 0) return -1;
  return tee_sha1(m_pData, m_nLength, out) ? 0 : -1;
}

int RingBuffer::LoadFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // The whole rest of the file is appended after any buffered bytes, and an empty file still
  // counts as success.
  int r = ReadFromFile(fd, -1);
  ::close(fd);
  return r < 0 ? -1 : 0;
}

int RingBuffer::SaveFile(const char* path) {
  // The name only ever holds the whole content: a write cut short (a full disk) leaves the
  // file as it was.
  if (IsFrozen() || tee_file_write_whole(path, m_pData, m_nLength) != 0) return -1;
  // The saved bytes are consumed only after a successful write, so on failure the buffer keeps
  // them.
  Drain(m_nLength);
  return 0;
}

int RingBuffer::assign_buffer(uint8_t* data, uint32_t len, bool owns) {
  if (IsFrozen()) {
    TEE_CONSOLE("RingBuffer assign_buffer error\n");
    return -1;
  }
  // Only a buffer with no allocation, content or parent may adopt memory, so an existing block is
  // not dropped unreferenced.
  if (m_pAlloc || m_nLength || m_pParent) {
    TEE_CONSOLE("RingBuffer assign_buffer not emtpy \n");
    return -1;
  }
  m_pData = m_pAlloc = data;
  m_nMisalign = 0;
  m_nCapacity = m_nLength = data ? len : 0;
  m_bOwns = owns;
  return 0;
}

int RingBuffer::assign_part(RingBuffer* source, uint32_t offset, uint32_t count) {
  if (source == this) {
    TEE_CONSOLE("RingBuffer assign_part error copy to himself\n");
    return -1;
  }
  if (IsFrozen()) {
    TEE_CONSOLE("RingBuffer assign_part error\n");
    return -1;
  }
  if (!source || static_cast<uint64_t>(offset) + count > source->m_nLength) {
    TEE_CONSOLE("RingBuffer assign_part Buffer Len error\n");
    return -1;
  }
  if (count == 0) return -1;
  // The new source is held before the old parent goes, in case they are the same buffer.
  source->AddRef();
  // The raised view count freezes the source, so its memory cannot move while this view points
  // into it.
  source->m_nViews.fetch_add(1, std::memory_order_acq_rel);
  Detach();
  // The view's allocation start is its own data start, so draining it empty returns there and not
  // to the parent's block.
  m_pData = m_pAlloc = source->m_pData + offset;
  m_nMisalign = 0;
  m_nCapacity = m_nLength = count;
  m_pParent = source;
  m_bOwns = false;
  return 0;
}

RingBuffer& RingBuffer::operator=(RingBuffer& source) {
  if (&source == this) {
    TEE_CONSOLE("RingBuffer operator = error copy to himself\n");
    return *this;
  }
  if (IsFrozen()) {
    TEE_CONSOLE("RingBuffer operator = error\n");
    return *this;
  }
  // An owning buffer with unread bytes keeps them and appends a copy instead of becoming a view.
  if (!m_pParent && m_pAlloc && m_nLength) return *this += source;
  source.AddRef();
  source.m_nViews.fetch_add(1, std::memory_order_acq_rel);
  Detach();
  m_pData = source.m_pData;
  m_pAlloc = source.m_pAlloc;
  m_nMisalign = source.m_nMisalign;
  m_nCapacity = source.m_nCapacity;
  m_nLength = source.m_nLength;
  // The view copies the source's layout but, having a parent, refuses appends through Writable.
  m_pParent = &source;
  m_bOwns = false;
  return *this;
}

RingBuffer& RingBuffer::operator+=(const RingBuffer& source) {
  if (!Writable()) {
    TEE_CONSOLE("RingBuffer::operator += %p:%d\n", static_cast<void*>(m_pParent), RefCount());
    return *this;
  }
  if (&source == this) {
    // Appending a buffer to itself: the source bytes may move while growing.
    uint32_t n = m_nLength;
    // Expand may move the block, so m_pData is read after it. The copied bytes lie before the
    // tail, so the regions do not overlap.
    if (n && Expand(n) == 0) {
      std::memcpy(m_pData + m_nLength, m_pData, n);
      m_nLength += n;
    }
    return *this;
  }
  // The result of Add is dropped, so a refused append shows only as an unchanged Length.
  Add(source.m_pData, source.m_nLength);
  return *this;
}
