#include "protocol/tcp_framing.h"

#include "runtime/tee_byte_order.h"

using namespace tovrek::wire;

int FrameTcpStream(RingBuffer& buf, bool streamOpen, TcpFrameSink sink, void* ctx, uint32_t maxPacketLen) {
  // Every round either returns or drains at least one header, so the loop is bounded by
  // the bytes buffered.
  while (buf.Length() >= kHeaderLen) {
    uint32_t declared = tee_get_be32(buf.Data() + kOffLength);
    if (declared < kHeaderLen || declared > maxPacketLen) return -1;
    if (buf.Length() < declared) return streamOpen ? 0 : -1;
    if (sink(ctx, buf.Data(), declared) == -1) return -1;
    // A dispatcher that kept a view froze the buffer; without the drain the same packet
    // would come round again.
    if (buf.Drain(declared) != 0) return -1;
  }
  return streamOpen ? 0 : -1;
}
