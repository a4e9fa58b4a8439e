#pragma once
// Cuts packets out of a TCP stream. Each connection that carries packets keeps a receive
// RingBuffer; after every read the socket code calls FrameTcpStream, which hands each
// complete packet (its first nLength bytes) to the dispatcher and drains it.
//
// There is no resynchronisation: nMagic is not tested and a stream is trusted to stay on
// packet boundaries. A frame that cannot be a packet (declared length below the 48-byte
// header, or above the cap) ends the connection instead of stalling or looping on it.
//
// Threads: runs on the thread that owns the connection's buffer.

#include <cstdint>
#include <type_traits>

#include "buffer/ring_buffer.h"
#include "protocol/wire_format.h"

// Receives one complete packet. The bytes belong to the stream buffer and are drained when
// the call returns: copy what must outlive it (never take a view of the buffer here).
// Returning -1 ends the connection.
using TcpFrameSink = int (*)(void* ctx, const uint8_t* packet, uint32_t len);

// `streamOpen` tells how the read that filled `buf` went: true when it returned data or
// would have blocked, false when the peer closed or the read failed.
// Returns 0 to wait for more bytes, -1 to close the connection (lost with a partial
// packet buffered, a lying frame, or the dispatcher asked for it).
int FrameTcpStream(RingBuffer& buf, bool streamOpen, TcpFrameSink sink, void* ctx,
                   uint32_t maxPacketLen = tovrek::wire::kMaxTcpPacketLen);

// The same with any callable `int(const uint8_t*, uint32_t)`.
template <class Fn>
int FrameTcpStream(RingBuffer& buf, bool streamOpen, Fn&& fn, uint32_t maxPacketLen = tovrek::wire::kMaxTcpPacketLen) {
  using F = std::remove_reference_t<Fn>;
  auto thunk = [](void* ctx, const uint8_t* p, uint32_t n) -> int { return (*static_cast<F*>(ctx))(p, n); };
  return FrameTcpStream(buf, streamOpen, +thunk, const_cast<void*>(static_cast<const void*>(&fn)), maxPacketLen);
}
