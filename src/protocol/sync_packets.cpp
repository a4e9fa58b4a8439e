/*
 * Serializes and parses the LAN sync, deploy and delete bodies. Each class's WriteBody and
 * ReadBody walk the same field order. Constructors store the fields and call UpdateLength once the
 * variable parts are known, and BodyValid keeps those parts within kMaxBody. Every ReadBody whose
 * body ends in variable bytes requires the length field to equal the bytes left, so no body
 * carries trailing bytes, and it copies those bytes into the packet.
 */
#include "protocol/sync_packets.h"

#include <cstring>

#include "runtime/console_sink.h"

using namespace tovrek::wire;

namespace {

// The largest body a packet may carry and still be framed by a receiver.
constexpr uint32_t kMaxBody = kMaxTcpPacketLen - kHeaderLen;

}  // namespace

// --- CRawDataPacket --------------------------------------------------------------------

CRawDataPacket::CRawDataPacket(uint16_t type, const uint8_t gameHash[20], const uint8_t* payload, uint32_t len)
    : CBodyPacket(kHeaderLen + 4, kDefaultClientType, type, kTaskGame, gameHash) {
  // A null payload or a zero length leaves Payload empty, and the body is then just the 4-byte
  // count.
  if (payload && len) Payload.assign(payload, payload + len);
  UpdateLength();
}

// The 4-byte count is part of the body, hence the subtraction.
bool CRawDataPacket::BodyValid() const { return Payload.size() <= kMaxBody - 4; }

void CRawDataPacket::WriteBody(BodyWriter& w) const {
  w.U32(static_cast<uint32_t>(Payload.size()));
  w.Bytes(Payload.data(), static_cast<uint32_t>(Payload.size()));
}

bool CRawDataPacket::ReadBody(BodyReader& r) {
  uint32_t len;
  // The count must equal the bytes left; a 12-byte body, for example, must carry a count of 8.
  if (!r.U32(len) || len != r.Left()) return false;
  Payload.assign(r.Current(), r.Current() + len);
  return r.Skip(len);
}

// --- CDeployReqPacket ------------------------------------------------------------------

CDeployReqPacket::CDeployReqPacket(const uint8_t gameHash[20], uint32_t senderIp, uint16_t senderUdpPort)
    : CBodyPacket(kHeaderLen + 10, kDefaultClientType, MESSAGE_DEPLOY_REQUEST, kTaskGame, gameHash),
      nSenderIp(senderIp),
      nSenderUdpPort(senderUdpPort) {}

int CDeployReqPacket::SetData(const void* data, uint32_t len) {
  // Three cases are refused: a second call (which includes a received packet, since its ReadBody
  // set the flag), a non-zero length without data, and more than fits after the 10 fixed bytes. A
  // zero length with null data is accepted as empty.
  if (m_bDataSet || (len && !data) || len > kMaxBody - 10) return -1;
  Data.assign(static_cast<const char*>(data), len);
  m_bDataSet = true;
  UpdateLength();
  return 0;
}

void CDeployReqPacket::WriteBody(BodyWriter& w) const {
  w.U32(nSenderIp);
  w.U16(nSenderUdpPort);
  w.U32(static_cast<uint32_t>(Data.size()));
  w.Bytes(Data.data(), static_cast<uint32_t>(Data.size()));
}

bool CDeployReqPacket::ReadBody(BodyReader& r) {
  uint32_t len;
  if (!r.U32(nSenderIp) || !r.U16(nSenderUdpPort) || !r.U32(len)) return false;
  // The data must fill the body exactly: a shorter count would leave bytes nobody reads.
  if (len != r.Left()) return false;
  Data.assign(reinterpret_cast<const char*>(r.Current()), len);
  m_bDataSet = true;
  return r.Skip(len);
}

// --- CSyncToPacket ---------------------------------------------------------------------

namespace {
// IP 4, port 2, reserved word 4, game id 4 and seed length 4, then the 20-byte hash, make 38
// bytes. The path's 4-byte length follows the seed bytes.
constexpr uint32_t kSyncFixedLen = 18 + kHashLen;  // up to the seed bytes
}

CSyncToPacket::CSyncToPacket(uint32_t senderIp, uint16_t senderTcpPort, uint32_t gameId, uint32_t seedLen,
                             const uint8_t gameHash[20], tovrek::Ref<RingBuffer> seed, uint32_t pathLen,
                             tovrek::Ref<RingBuffer> path)
    : CBodyPacket(kHeaderLen + kSyncFixedLen + 4, kDefaultClientType, MESSAGE_SYNC_TO, kTaskClient, gameHash),
      nSenderIp(senderIp),
      nSenderTcpPort(senderTcpPort),
      nGameId(gameId),
      Seed(std::move(seed)),
      Path(std::move(path)) {
  std::memcpy(SeedHash.data(), gameHash, kHashLen);
  // Both checks run, so each mismatch is reported, and either one makes BodyValid refuse the
  // packet.
  if (!Seed || Seed->Length() != seedLen) {
    TEE_CONSOLE("Seed File len error!!!\n");
    m_bLengthMismatch = true;
  }
  if (!Path || Path->Length() != pathLen) {
    TEE_CONSOLE("path len error!\n");
    m_bLengthMismatch = true;
  }
  UpdateLength();
}

uint32_t CSyncToPacket::BodySize() const {
  return kSyncFixedLen + 4 + (Seed ? Seed->Length() : 0) + (Path ? Path->Length() : 0);
}

bool CSyncToPacket::BodyValid() const {
  if (m_bLengthMismatch || !Seed || !Path || Seed->Length() == 0 || Path->Length() == 0) return false;
  // The sum is taken in 64 bits so that two large buffers cannot wrap past the limit.
  return static_cast<uint64_t>(Seed->Length()) + Path->Length() <= kMaxBody - kSyncFixedLen - 4;
}

void CSyncToPacket::WriteBody(BodyWriter& w) const {
  w.U32(nSenderIp);
  w.U16(nSenderTcpPort);
  w.U32(nReservedWord);
  w.U32(nGameId);
  w.U32(Seed->Length());
  w.Hash(SeedHash.data());
  w.Bytes(Seed->Data(), Seed->Length());
  w.U32(Path->Length());
  w.Bytes(Path->Data(), Path->Length());
}

bool CSyncToPacket::ReadBody(BodyReader& r) {
  uint32_t seedLen, pathLen;
  if (!r.U32(nSenderIp) || !r.U16(nSenderTcpPort) || !r.U32(nReservedWord) || !r.U32(nGameId) ||
      !r.U32(seedLen) || !r.Hash(SeedHash.data()))
    return false;
  // An order without a seed or without a destination cannot be carried out.
  if (seedLen == 0 || !r.Has(static_cast<uint64_t>(seedLen) + 4)) return false;
  if (!r.Ring(Seed, seedLen) || !r.U32(pathLen)) return false;
  // For example, a seed of 100 and a path of 30 make a body of 38 + 100 + 4 + 30 = 172 bytes.
  if (pathLen == 0 || pathLen != r.Left()) return false;
  return r.Ring(Path, pathLen);
}

// --- CSyncToSpeedPacket ----------------------------------------------------------------

CSyncToSpeedPacket::CSyncToSpeedPacket(uint64_t finishedBytes, uint64_t totalBytes)
    : CBodyPacket(kHeaderLen + 16, kDefaultClientType, MESSAGE_SYNC_TO_SPEED, kTaskGame),
      nFinishedBytes(finishedBytes),
      nTotalBytes(totalBytes) {}

// The body is just the two 64-bit counters, matching a BodySize of 16.
void CSyncToSpeedPacket::WriteBody(BodyWriter& w) const {
  w.U64(nFinishedBytes);
  w.U64(nTotalBytes);
}

bool CSyncToSpeedPacket::ReadBody(BodyReader& r) { return r.U64(nFinishedBytes) && r.U64(nTotalBytes); }

// --- CDeletePacket ---------------------------------------------------------------------

CDeletePacket::CDeletePacket(uint32_t word1, uint16_t word16, uint32_t word2, uint32_t word3,
                             const uint8_t gameHash[20], const std::string& path)
    : CBodyPacket(kHeaderLen + 38, kDefaultClientType, MESSAGE_DELETE_GAME, kTaskGame, gameHash),
      nWord1(word1),
      nWord16(word16),
      nWord2(word2),
      nWord3(word3),
      Path(path) {
  // The fixed part of the body is 4 + 2 + 4 + 4 + the 20-byte hash + the 4-byte path length = 38
  // bytes.
  std::memcpy(DeleteHash.data(), gameHash, kHashLen);
  UpdateLength();
}

void CDeletePacket::WriteBody(BodyWriter& w) const {
  w.U32(nWord1);
  w.U16(nWord16);
  w.U32(nWord2);
  w.U32(nWord3);
  w.Hash(DeleteHash.data());
  w.U32(static_cast<uint32_t>(Path.size()));
  w.Bytes(Path.data(), static_cast<uint32_t>(Path.size()));
}

bool CDeletePacket::ReadBody(BodyReader& r) {
  uint32_t len;
  if (!r.U32(nWord1) || !r.U16(nWord16) || !r.U32(nWord2) || !r.U32(nWord3) || !r.Hash(DeleteHash.data()) ||
      !r.U32(len))
    return false;
  // An empty path is refused, and the path must fill the rest of the body.
  if (len == 0 || len != r.Left()) return false;
  Path.assign(reinterpret_cast<const char*>(r.Current()), len);
  return r.Skip(len);
}
