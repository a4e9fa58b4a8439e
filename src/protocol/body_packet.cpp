#include "protocol/body_packet.h"

#include <new>

#include "runtime/tee_byte_order.h"

using namespace tovrek::wire;

int CBodyPacket::ToBuffer(RingBuffer& buf) const {
  if (nLength != kHeaderLen + BodySize() || !BodyValid()) return -1;
  // Room for the whole packet first, so a refusal cannot leave half a packet behind.
  if (buf.Expand(nLength) != 0) return -1;
  if (CPacketBase::ToBuffer(buf) != 0) return -1;
  BodyWriter w(buf);
  WriteBody(w);
  return w.Ok() ? 0 : -1;
}

int CBodyPacket::ToBuffer(CBufferBase& buf) const {
  if (nLength != kHeaderLen + BodySize() || !BodyValid()) return -1;
  if (CPacketBase::ToBuffer(buf) != 0) return -1;
  BodyWriter w(buf);
  WriteBody(w);
  return w.Ok() ? 0 : -1;
}

int CBodyPacket::FromBuffer(RingBuffer& buf) {
  if (buf.IsFrozen() || buf.Length() < kHeaderLen) return -1;
  uint32_t declared = tee_get_be32(buf.Data() + kOffLength);
  if (declared < kHeaderLen || declared > buf.Length()) return -1;
  CBufferBase in(static_cast<const void*>(buf.Data()), declared);
  if (FromBuffer(in) != 0) return -1;
  return buf.Drain(declared) == 0 ? 0 : -1;
}

int CBodyPacket::FromBuffer(CBufferBase& buf) {
  const uint32_t start = buf.Position();
  if (CPacketBase::FromBuffer(buf) != 0) return -1;
  BodyReader r(buf, BodyLength());
  bool ok;
  try {
    ok = ReadBody(r) && r.Left() == 0;
  } catch (const std::bad_alloc&) {
    // A body copy that cannot be allocated drops the packet, not the receiving thread.
    ok = false;
  }
  if (!ok) {
    buf.Seek(start);
    return -1;
  }
  return 0;
}
