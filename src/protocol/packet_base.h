#pragma once
// CPacketBase: base of every packet class. It carries the 48-byte header (PacketHeader),
// writes itself into a RingBuffer or a fixed CBufferBase (ToBuffer) and reads itself back
// (FromBuffer). A body class overrides the four serialisation operations, calls the base
// form first for the header, then writes or reads its body after it.
//
// Threads: built on one thread, then handed over by reference; a packet is not modified
// after it was handed to the transport. Ownership: the atomic count of CRefObject behind
// tovrek::Ref<CPacketBase>; both constructors start it at 1 (the creator's reference) and
// Release calls Destroy at zero.

#include <atomic>
#include <cstdint>
#include <string>

#include "buffer/buffer_base.h"
#include "buffer/ref_object.h"
#include "buffer/ring_buffer.h"
#include "protocol/packet_header.h"

class CPacketBase : public PacketHeader, public CRefObject {
 public:
  // Receiving form: magic 0x1233, version 0, length 48, everything else zero.
  CPacketBase();
  // Sending form: magic 0x1234, version 1, parameter words 0, the hash or zeros.
  CPacketBase(uint32_t length, uint16_t clientType, uint16_t type, uint32_t taskId,
              const uint8_t* gameHash = nullptr);
  ~CPacketBase() override;
  CPacketBase(const CPacketBase&) = delete;
  CPacketBase& operator=(const CPacketBase&) = delete;

  // Appends the header (and a body class its body). 0, or -1 when the buffer refuses.
  virtual int ToBuffer(RingBuffer& buf) const;
  // Writes into a fixed buffer; -1 when it has no room for the nLength bytes.
  virtual int ToBuffer(CBufferBase& buf) const;
  // Rebuilds the header from a buffer held in memory (consumes 48 bytes); -1 when fewer
  // are there or the buffer is frozen.
  virtual int FromBuffer(RingBuffer& buf);
  // The receive path: the whole packet as declared by its nLength (at least the header)
  // must lie between position and limit, else -1 and nothing is consumed. Reads the header.
  virtual int FromBuffer(CBufferBase& buf);
  void Destroy() override;
  virtual const char* GetClassName() const;
  virtual std::string ToString() const;

  void SetGameHash(const uint8_t* hash);
  // Bytes after the header as declared by nLength (0 when nLength is below 48).
  uint32_t BodyLength() const { return nLength > tovrek::wire::kHeaderLen ? nLength - tovrek::wire::kHeaderLen : 0; }
};
