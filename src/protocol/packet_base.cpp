/*
 * Handles the header half of packet serialisation: the header is turned to and from its 48 wire
 * bytes by PacketHeader's Encode and Decode, and body classes write or read their body after it.
 */
#include "protocol/packet_base.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "protocol/hash_text.h"

using namespace tovrek::wire;

CPacketBase::CPacketBase() {
  // These are placeholders until FromBuffer overwrites them from the wire.
  nMagic = kUnparsedMagic;
  nVersion = kUnparsedVersion;
  nLength = kHeaderLen;
}

CPacketBase::CPacketBase(uint32_t length, uint16_t clientType, uint16_t type, uint32_t taskId,
                         const uint8_t* gameHash) {
  nMagic = kMagic;
  nVersion = kVersion;
  nLength = length;
  nClientType = clientType;
  nType = type;
  nTaskId = taskId;
  SetGameHash(gameHash);
}

CPacketBase::~CPacketBase() = default;

void CPacketBase::SetGameHash(const uint8_t* hash) {
  if (hash) {
    std::memcpy(GameHash, hash, kHashLen);
  } else {
    // A null hash leaves all kHashLen bytes zero.
    std::memset(GameHash, 0, kHashLen);
  }
}

int CPacketBase::ToBuffer(RingBuffer& buf) const {
  uint8_t head[kHeaderLen];
  Encode(head);
  return buf.Add(head, kHeaderLen) == 0 ? 0 : -1;
}

int CPacketBase::ToBuffer(CBufferBase& buf) const {
  // Room for the whole declared packet is checked before any byte is written, and at least 48
  // bytes even when nLength is smaller, so a refusal leaves the buffer as it was.
  if (!buf.HasRoom(nLength < kHeaderLen ? kHeaderLen : nLength)) return -1;
  uint8_t head[kHeaderLen];
  Encode(head);
  buf.PutBytes(head, kHeaderLen);
  return 0;
}

int CPacketBase::FromBuffer(RingBuffer& buf) {
  if (buf.Length() < kHeaderLen) return -1;
  uint8_t head[kHeaderLen];
  // A read shorter than the header counts as a failure.
  if (buf.Read(head, kHeaderLen) != static_cast<int>(kHeaderLen)) return -1;
  Decode(head);
  return 0;
}

int CPacketBase::FromBuffer(CBufferBase& buf) {
  if (!buf.HasRoom(kHeaderLen)) return -1;
  // A declared length below the header cannot describe a packet; one beyond the received
  // bytes is a truncated datagram.
  uint32_t declared = buf.PeekU32(kOffLength);
  if (declared < kHeaderLen || !buf.HasRoom(declared)) return -1;
  // The header is decoded in place and only then skipped, so the position moves only once the
  // whole declared packet is known to be present.
  Decode(buf.Current());
  buf.Skip(kHeaderLen);
  return 0;
}

void CPacketBase::Destroy() { delete this; }

const char* CPacketBase::GetClassName() const { return "CPacketBase"; }

std::string CPacketBase::ToString() const {
  char hash[2 * kHashLen + 1];
  // The hash is rendered as text for the log line; every other field prints as a number.
  HashToText(GameHash, hash);
  char line[256];
  int n = std::snprintf(line, sizeof line, "CPacketBase:%d[%u,%u,%u,%u--%x-%hu-%u-%hu--%hu-%u-%s].",
                        static_cast<int>(kHeaderLen), nParam1, nParam2, nReserved, nHashTail, nMagic, nVersion,
                        nLength, nClientType, nType, nTaskId, hash);
  return std::string(line, n > 0 ? static_cast<size_t>(n) : 0);
}
