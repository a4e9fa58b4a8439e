#pragma once
// Bodies of the LAN sync and deploy messages between the nodes of one site: raw block
// payloads (the block-range request and the blocks that answer it), the deploy order, the
// sync-to order carrying a seed and a destination path, sync progress, and the delete
// order (defined for completeness; nothing sends or parses it today).
//
// Threads and ownership: those of CPacketBase. Payloads are private copies; the seed and
// path of a sync-to order are RingBuffer references (the caller's buffers when sent, kept
// alive and frozen by the packet; private copies when received).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "buffer/ref.h"
#include "buffer/ring_buffer.h"
#include "protocol/body_packet.h"
#include "protocol/message_type.h"

// MESSAGE_BLOCK_REQUEST_ALL (payload: [first, end) block ranges, two big-endian 32-bit
// numbers each; nParam1 game id, nParam2 range count, nReserved the host's key) and
// MESSAGE_BLOCK_DATA (payload: one block; nParam2 its index).
class CRawDataPacket : public CBodyPacket {
 public:
  CRawDataPacket() = default;
  CRawDataPacket(uint16_t type, const uint8_t gameHash[20], const uint8_t* payload, uint32_t len);
  uint32_t BodySize() const override { return 4 + static_cast<uint32_t>(Payload.size()); }
  bool BodyValid() const override;

  std::vector<uint8_t> Payload;

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;
};

// MESSAGE_DEPLOY_REQUEST: asks a node to download a game (by its task URL) from the swarm.
class CDeployReqPacket : public CBodyPacket {
 public:
  CDeployReqPacket() = default;
  CDeployReqPacket(const uint8_t gameHash[20], uint32_t senderIp, uint16_t senderUdpPort);
  const char* GetClassName() const override { return "CDeployReqPacket"; }
  uint32_t BodySize() const override { return 10 + static_cast<uint32_t>(Data.size()); }
  bool BodyValid() const override { return Data.size() <= tovrek::wire::kMaxTcpPacketLen; }

  // Stores a copy of the data (the task URL text) and sets nLength; -1 when data was set
  // already.
  int SetData(const void* data, uint32_t len);

  uint32_t nSenderIp = 0;
  uint16_t nSenderUdpPort = 0;  // the sender's private UDP port
  std::string Data;

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;

 private:
  bool m_bDataSet = false;
};

// MESSAGE_SYNC_TO: orders a node to pull a game from the sender.
class CSyncToPacket : public CBodyPacket {
 public:
  CSyncToPacket() = default;
  // The lengths must equal the buffers' lengths; a mismatch is reported ("Seed File len
  // error!!!", "path len error!") and the packet is then refused by ToBuffer.
  CSyncToPacket(uint32_t senderIp, uint16_t senderTcpPort, uint32_t gameId, uint32_t seedLen,
                const uint8_t gameHash[20], tovrek::Ref<RingBuffer> seed, uint32_t pathLen,
                tovrek::Ref<RingBuffer> path);
  uint32_t BodySize() const override;
  bool BodyValid() const override;

  uint32_t nSenderIp = 0;
  uint16_t nSenderTcpPort = 0;  // the sender's private TCP port
  uint32_t nReservedWord = 0;   // 0 when sent; carried unchanged
  uint32_t nGameId = 0;
  std::array<uint8_t, tovrek::wire::kHashLen> SeedHash{};
  tovrek::Ref<RingBuffer> Seed;
  tovrek::Ref<RingBuffer> Path;  // destination directory

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;

 private:
  bool m_bLengthMismatch = false;
};

// MESSAGE_SYNC_TO_SPEED: progress of a sync-to (nParam1 game id, nParam2 the host's key).
class CSyncToSpeedPacket : public CBodyPacket {
 public:
  CSyncToSpeedPacket() = default;
  CSyncToSpeedPacket(uint64_t finishedBytes, uint64_t totalBytes);
  const char* GetClassName() const override { return "CSyncToSpeedPacket"; }
  uint32_t BodySize() const override { return 16; }

  uint64_t nFinishedBytes = 0;
  uint64_t nTotalBytes = 0;

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;
};

// MESSAGE_DELETE_GAME.
class CDeletePacket : public CBodyPacket {
 public:
  CDeletePacket() = default;
  CDeletePacket(uint32_t word1, uint16_t word16, uint32_t word2, uint32_t word3, const uint8_t gameHash[20],
                const std::string& path);
  uint32_t BodySize() const override { return 38 + static_cast<uint32_t>(Path.size()); }
  bool BodyValid() const override { return !Path.empty() && Path.size() <= tovrek::wire::kMaxTcpPacketLen; }

  uint32_t nWord1 = 0;
  uint16_t nWord16 = 0;
  uint32_t nWord2 = 0;
  uint32_t nWord3 = 0;
  std::array<uint8_t, tovrek::wire::kHashLen> DeleteHash{};
  std::string Path;

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;
};
