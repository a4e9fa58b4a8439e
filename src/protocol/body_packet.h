#pragma once
// CBodyPacket: common base of the packet classes that carry a body after the header. It
// implements the four serialisation operations once, around two hooks of the body class:
// WriteBody (the body in wire order, for both buffer kinds) and ReadBody (its parse).
//
// The rules it enforces for every body:
//  - Sending: nLength must equal 48 + BodySize(), the size the body's fields give, and
//    BodyValid() must hold, so a packet whose declared length disagrees with what would be
//    written, or that its receiver would refuse, is never written.
//  - Receiving: the body is read through a BodyReader limited to nLength - 48 bytes, which
//    the header check already proved were received. ReadBody must account for every one
//    of them; a body that fails, or that leaves bytes unexplained, refuses the packet (-1)
//    and the buffer's cursor goes back to where the packet started.
//
// Threads and ownership: those of CPacketBase.

#include <cstdint>

#include "protocol/body_reader.h"
#include "protocol/body_writer.h"
#include "protocol/packet_base.h"

class CBodyPacket : public CPacketBase {
 public:
  using CPacketBase::CPacketBase;

  int ToBuffer(RingBuffer& buf) const override;
  int ToBuffer(CBufferBase& buf) const override;
  // Rebuilds the whole packet from a buffer held in memory; consumes nLength bytes on
  // success, nothing on failure.
  int FromBuffer(RingBuffer& buf) override;
  int FromBuffer(CBufferBase& buf) override;

  // Body bytes the current fields need on the wire.
  virtual uint32_t BodySize() const = 0;
  // False when the fields hold something the receiving side refuses (an empty payload
  // where one is required, say); such a packet is never written.
  virtual bool BodyValid() const { return true; }
  // Sets nLength from the body's fields. The adders of the list classes do it themselves;
  // call it after changing a variable-size field (a map, a payload) directly.
  void UpdateLength() { nLength = tovrek::wire::kHeaderLen + BodySize(); }

 protected:
  virtual void WriteBody(BodyWriter& w) const = 0;
  // Parses the body; false refuses the packet. Must consume r.Left() entirely to succeed.
  virtual bool ReadBody(BodyReader& r) = 0;
};
