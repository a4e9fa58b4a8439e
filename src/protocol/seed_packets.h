#pragma once
// Bodies of the seed request (a node or server asks for a game's seed by id and hash) and
// of the seed itself. The seed rides as a RingBuffer reference: a sent packet keeps the
// caller's buffer alive (and frozen) until it is gone, a received one holds a private copy.
//
// Threads and ownership: those of CPacketBase.

#include <array>
#include <cstdint>

#include "buffer/ref.h"
#include "buffer/ring_buffer.h"
#include "protocol/body_packet.h"
#include "protocol/message_type.h"

// STORAGE_REQUEST_SEED (to a storage server, or a node) and MESSAGE_SEED_REQUEST.
class CSeedPacketReq : public CBodyPacket {
 public:
  CSeedPacketReq() = default;
  CSeedPacketReq(uint32_t gameId, const uint8_t gameHash[20], uint16_t type = STORAGE_REQUEST_SEED);
  uint32_t BodySize() const override { return 4 + tovrek::wire::kHashLen; }

  uint32_t nGameId = 0;
  std::array<uint8_t, tovrek::wire::kHashLen> SeedHash{};

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;
};

// STORAGE_SEED_FILE: the answer to a seed request.
class CSeedPacket : public CBodyPacket {
 public:
  CSeedPacket() = default;
  // `seedLen` must equal the buffer's length; a mismatch is reported and the packet is
  // then refused by ToBuffer rather than sent with a seed the caller did not describe.
  CSeedPacket(uint32_t firstWord, uint32_t gameId, uint32_t seedLen, const uint8_t gameHash[20],
              tovrek::Ref<RingBuffer> seed);
  uint32_t BodySize() const override;
  bool BodyValid() const override;

  uint32_t nFirstWord = 0;  // 0 when the seed exists (the requester's value otherwise)
  uint32_t nGameId = 0;
  std::array<uint8_t, tovrek::wire::kHashLen> SeedHash{};
  tovrek::Ref<RingBuffer> Seed;

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;

 private:
  bool m_bLengthMismatch = false;
};
