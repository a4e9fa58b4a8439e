#pragma once
// Bodies of the packets a node exchanges with its tracker: registration and its answer,
// keep-alive, the three joins, leave, speed reports, the list of shared games and a
// tracker's alive report to its upstream tracker. Each class has a receiving constructor
// (used by the factories) and a sending constructor taking the body fields in wire order
// and setting the header values the message needs; callers adjust nParam1/nParam2 or the
// hash afterwards where a message carries more.
//
// Threads and ownership: those of CPacketBase (reference-counted, built on one thread).

#include <array>
#include <cstdint>
#include <map>

#include "protocol/body_packet.h"
#include "protocol/message_type.h"
#include "protocol/peer_record.h"

// The client version a node puts in nParam1 of its keep-alives and speed reports.
constexpr uint32_t kClientVersion = 1875;

// TEE_PEER_REG_REQ (node) and TEE_TRACKER_REG_REQ (tracker to upstream tracker).
class CRegPacket : public CBodyPacket {
 public:
  CRegPacket() = default;
  // address and ports as the registering node sees itself (host order); clientType rides in
  // the header and tells the tracker which kind of peer registers.
  CRegPacket(uint32_t address, uint16_t tcpPort, uint16_t udpPort, uint16_t clientType,
             uint16_t type = TEE_PEER_REG_REQ);
  const char* GetClassName() const override { return "CRegPacket"; }
  uint32_t BodySize() const override { return 8; }

  uint32_t nAddress = 0;
  uint16_t nTcpPort = 0;  // first port word
  uint16_t nUdpPort = 0;  // second port word

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;
};

// TEE_PEER_REG_ACK (tracker to node task) and TEE_TRACKER_REG_ACK (to a tracker).
class CRegAckPacket : public CBodyPacket {
 public:
  CRegAckPacket() = default;
  CRegAckPacket(uint16_t type, const GuidRecord& guid, uint16_t pubTcpPort, uint16_t pubUdpPort,
                uint16_t keepAliveSec, uint16_t value2 = 0, uint16_t value3 = 0, uint16_t value4 = 0);
  const char* GetClassName() const override { return "CRegAckPacket"; }
  uint32_t BodySize() const override { return 28; }

  GuidRecord Guid;            // identifier assigned to the registering node
  uint16_t nPubTcpPort = 0;   // as the tracker saw it (0 unless the request came over TCP)
  uint16_t nPubUdpPort = 0;   // as the tracker saw it (0 unless the request came over UDP)
  uint16_t nKeepAliveSec = 0;
  uint16_t nValue2 = 0;       // carried unchanged
  uint16_t nValue3 = 0;       // shown by the node as its "SvnVer" word
  uint16_t nValue4 = 0;       // carried unchanged

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;
};

// TEE_PEER_ALIVE_MSG.
class CPeerKeepAlivePacket : public CBodyPacket {
 public:
  CPeerKeepAlivePacket() = default;
  CPeerKeepAlivePacket(const PeerRecord& peer, uint32_t keepAlive, uint16_t clientType);
  uint32_t BodySize() const override { return tovrek::wire::kPeerRecordLen + 4; }

  PeerRecord Peer;
  uint32_t nKeepAlive = 0;

 protected:
  CPeerKeepAlivePacket(uint16_t type, const PeerRecord& peer, uint32_t keepAlive, uint16_t clientType,
                       uint32_t length);
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;
};

// TEE_PEER_JOIN_REQ, TEE_PEER_JOIN_LEFT_REQ, TEE_PEER_JOIN_RIGHT_REQ: the keep-alive body
// followed by the game hash (also set in the header).
class CPeerJoinGamePacket : public CPeerKeepAlivePacket {
 public:
  CPeerJoinGamePacket() = default;
  CPeerJoinGamePacket(uint16_t type, const PeerRecord& peer, uint32_t value, const uint8_t gameHash[20],
                      uint16_t clientType = tovrek::wire::kDefaultClientType);
  uint32_t BodySize() const override { return CPeerKeepAlivePacket::BodySize() + tovrek::wire::kHashLen; }

  std::array<uint8_t, tovrek::wire::kHashLen> JoinHash{};

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;
};

// TEE_PEER_LEAVE_REQ (to the tracker), TEE_PEER_MEMBER_REQ and TEE_PEER_IDENTITY_REQ (to a
// swarm member): the sender's peer record.
class CPeerRequestPacket : public CBodyPacket {
 public:
  CPeerRequestPacket() = default;
  CPeerRequestPacket(uint16_t type, const uint8_t gameHash[20], const PeerRecord& peer);
  const char* GetClassName() const override { return "CPeerRequestPacket"; }
  uint32_t BodySize() const override { return tovrek::wire::kPeerRecordLen; }

  PeerRecord Peer;

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;
};

// TEE_PEER_REPORT_SEEPD (to the tracker) and MESSAGE_TASK_SPEED (a download task's report
// to a node): a game's transfer figures.
class CPeerSpeedPacket : public CBodyPacket {
 public:
  CPeerSpeedPacket() = default;
  CPeerSpeedPacket(uint16_t type, const PeerRecord& peer, uint64_t totalBytes, const uint8_t gameHash[20],
                   uint16_t state, uint32_t upSpeed, uint32_t downSpeed, uint64_t counter2,
                   uint64_t finishedBytes, uint64_t counter4, uint16_t clientType);
  const char* GetClassName() const override { return "CPeerSpeedPacket"; }
  uint32_t BodySize() const override { return 86; }

  PeerRecord Peer;
  uint64_t nTotalBytes = 0;    // first counter
  std::array<uint8_t, tovrek::wire::kHashLen> SpeedHash{};
  uint16_t nState = 0;         // task state
  uint32_t nUpSpeed = 0;       // bytes per second
  uint32_t nDownSpeed = 0;     // bytes per second
  uint64_t nCounter2 = 0;      // carried unchanged
  uint64_t nFinishedBytes = 0; // third counter
  uint64_t nCounter4 = 0;      // carried unchanged

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;
};

// STORAGE_NETBAR_FINISHEDGAME_LIST and STORAGE_NETBAR_SEEDLIST: (game id, game hash) pairs,
// kept ordered by game id. It is only ever sent as a stream (ToBuffer into a CBufferBase
// fails).
class CSeedListPacket : public CBodyPacket {
 public:
  using Hash = std::array<uint8_t, tovrek::wire::kHashLen>;

  CSeedListPacket() = default;
  CSeedListPacket(uint16_t type, uint16_t clientType);
  int ToBuffer(RingBuffer& buf) const override { return CBodyPacket::ToBuffer(buf); }
  int ToBuffer(CBufferBase& buf) const override;
  uint32_t BodySize() const override;

  // Adds a game; -1 when the id is already listed.
  int AddGame(uint32_t gameId, const uint8_t gameHash[20]);
  const std::map<uint32_t, Hash>& Games() const { return m_Games; }

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;

 private:
  std::map<uint32_t, Hash> m_Games;
};

// TEE_TRACKER_KEEPALIVE: a tracker's identifier and two counts of its peer table.
class CTrackerAlivePacket : public CBodyPacket {
 public:
  CTrackerAlivePacket() = default;
  CTrackerAlivePacket(const GuidRecord& guid, uint32_t count1, uint32_t count2);
  const char* GetClassName() const override { return "CTrackerAlivePacket"; }
  uint32_t BodySize() const override { return tovrek::wire::kGuidLen + 8; }

  GuidRecord Guid;
  uint32_t nCount1 = 0;
  uint32_t nCount2 = 0;

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;
};
