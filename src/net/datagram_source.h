#pragma once
// IDatagramSource: a run of datagrams to one address whose bytes the sender writes itself,
// straight into the socket's send area. A block's data packets go this way: the payload is
// copied once, from the block in memory to the bytes the kernel takes, with no packet
// object per datagram.
//
// Threads: used only during the send call that takes it, on the caller's thread; what the
// writer reads must stay put until that call returns.

#include <cstddef>

class CBufferBase;

class IDatagramSource {
 public:
  virtual ~IDatagramSource() = default;
  virtual size_t Count() const = 0;
  // Writes datagram `i` at `out`'s position. -1 when it cannot (no room, nothing to
  // write): that datagram is skipped.
  virtual int Write(size_t i, CBufferBase& out) const = 0;
};
