/*
 * Builds and parses the seed request and seed bodies. Constructors fill the fields and copy the
 * game hash into the body's own hash field; the seed constructor also checks the caller's length.
 * WriteBody and ReadBody use the same field order, and ReadBody refuses a body whose counts do not
 * match its bytes.
 */
#include "protocol/seed_packets.h"

#include <cstring>

#include "runtime/console_sink.h"

using namespace tovrek::wire;

// --- CSeedPacketReq --------------------------------------------------------------------

CSeedPacketReq::CSeedPacketReq(uint32_t gameId, const uint8_t gameHash[20], uint16_t type)
    : CBodyPacket(kHeaderLen + 4 + kHashLen, kDefaultClientType, type,
                  type == STORAGE_REQUEST_SEED ? kTaskStorage : kTaskGame, gameHash),
      nGameId(gameId) {
  std::memcpy(SeedHash.data(), gameHash, kHashLen);
}

void CSeedPacketReq::WriteBody(BodyWriter& w) const {
  w.U32(nGameId);
  w.Hash(SeedHash.data());
}

bool CSeedPacketReq::ReadBody(BodyReader& r) { return r.U32(nGameId) && r.Hash(SeedHash.data()); }

// --- CSeedPacket -----------------------------------------------------------------------

namespace {
// Three words (first word, game id, seed length) plus the 20-byte hash make 32 bytes before the
// seed.
constexpr uint32_t kSeedFixedLen = 12 + kHashLen;
}

CSeedPacket::CSeedPacket(uint32_t firstWord, uint32_t gameId, uint32_t seedLen, const uint8_t gameHash[20],
                         tovrek::Ref<RingBuffer> seed)
    : CBodyPacket(kHeaderLen + kSeedFixedLen, kDefaultClientType, STORAGE_SEED_FILE, kTaskStorageList, gameHash),
      nFirstWord(firstWord),
      nGameId(gameId),
      Seed(std::move(seed)) {
  std::memcpy(SeedHash.data(), gameHash, kHashLen);
  // A missing buffer also counts as a mismatch, so BodyValid later refuses the packet.
  if (!Seed || Seed->Length() != seedLen) {
    TEE_CONSOLE("Seed File len error!!!\n");
    m_bLengthMismatch = true;
  }
  UpdateLength();
}

uint32_t CSeedPacket::BodySize() const { return kSeedFixedLen + (Seed ? Seed->Length() : 0); }

bool CSeedPacket::BodyValid() const {
  return !m_bLengthMismatch && Seed && Seed->Length() != 0 && Seed->Length() <= kMaxTcpPacketLen - kHeaderLen - kSeedFixedLen;
}

void CSeedPacket::WriteBody(BodyWriter& w) const {
  w.U32(nFirstWord);
  w.U32(nGameId);
  w.U32(Seed->Length());
  w.Hash(SeedHash.data());
  w.Bytes(Seed->Data(), Seed->Length());
}

bool CSeedPacket::ReadBody(BodyReader& r) {
  uint32_t seedLen;
  if (!r.U32(nFirstWord) || !r.U32(nGameId) || !r.U32(seedLen) || !r.Hash(SeedHash.data())) return false;
  // The seed must fill the rest of the body. For example, with 132 body bytes, 100 remain after
  // the fixed part, so seedLen must be 100.
  if (seedLen == 0 || seedLen != r.Left()) return false;
  return r.Ring(Seed, seedLen);
}
