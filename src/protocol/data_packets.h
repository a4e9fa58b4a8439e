#pragma once
// Bodies of the swarm's data exchange: buffer-map request and answer, the two kinds of
// block request (whole slots, or packet ranges within slots) and the data packet carrying
// up to 1024 bytes of one block. All travel with client type 0 to task 0x100 and carry the
// game's hash in the header.
//
// Threads and ownership: those of CPacketBase; maps and payloads are private copies owned
// by the packet.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/body_packet.h"
#include "protocol/peer_record.h"

// TEE_PEER_BUFF_BM_REQ: asks a partner for its buffer map from a slot on.
class CBMReqPacket : public CBodyPacket {
 public:
  CBMReqPacket() = default;
  CBMReqPacket(const uint8_t gameHash[20], uint32_t firstSlot);
  const char* GetClassName() const override { return "CBMReqPacket"; }
  uint32_t BodySize() const override { return 4; }

  uint32_t nFirstSlot = 0;

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;
};

// TEE_PEER_BUFF_BM: a window of a partner's block bitmap (one bit per slot, the lowest slot
// in the most significant bit, byte 0 starting at the first slot rounded down to 8).
class CBMPacket : public CBodyPacket {
 public:
  CBMPacket() = default;
  CBMPacket(const uint8_t gameHash[20], const GuidRecord& sender, uint32_t firstSlot, uint32_t window,
            const uint8_t* map, uint16_t mapLen);
  const char* GetClassName() const override { return "CBMPacket"; }
  uint32_t BodySize() const override { return 26 + static_cast<uint32_t>(Map.size()); }
  bool BodyValid() const override;

  // Bytes a window needs: none when empty, else the bytes from the first slot's byte to the
  // last slot's byte.
  static uint64_t BytesForWindow(uint32_t firstSlot, uint32_t window);

  GuidRecord Guid;
  uint32_t nFirstSlot = 0;
  uint32_t nWindow = 0;
  std::vector<uint8_t> Map;

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;
};

// TEE_PEER_DATA_REQ_SLOT: a request for whole blocks, given as offsets from a base slot.
class CDataSlotReqPacket : public CBodyPacket {
 public:
  struct Item {
    uint16_t nOffset = 0;  // slot = base slot + offset
    uint16_t nValue = 0;   // carried unchanged
    bool operator==(const Item&) const = default;
  };

  CDataSlotReqPacket() = default;
  CDataSlotReqPacket(const uint8_t gameHash[20], const GuidRecord& requester, uint32_t baseSlot);
  const char* GetClassName() const override { return "CDataSlotReqPacket"; }
  std::string ToString() const override;
  uint32_t BodySize() const override { return 22 + 4 * static_cast<uint32_t>(Items.size()); }
  bool BodyValid() const override { return Items.size() <= 0xFFFF; }

  // Appends an item; -1 when the 16-bit count is full.
  int AddItem(uint16_t offset, uint16_t value);

  GuidRecord Guid;
  uint32_t nBaseSlot = 0;
  std::vector<Item> Items;

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;
};

// TEE_PEER_DATA_REQ_PKT: a request for packet ranges within blocks.
class CDataPktReqPacket : public CBodyPacket {
 public:
  struct Item {
    uint32_t nSlot = 0;
    uint16_t zone = 0;             // carried unchanged
    std::vector<uint16_t> Ranges;  // (first, end) packet index pairs, end exclusive
    bool operator==(const Item&) const = default;
  };

  CDataPktReqPacket() = default;
  CDataPktReqPacket(const uint8_t gameHash[20], const GuidRecord& requester);
  std::string ToString() const override;
  uint32_t BodySize() const override { return m_nBodySize; }

  // Appends an item; `ranges` holds (first, end) pairs. -1 for an odd list, more than
  // 65535 ranges or items, or a packet that would outgrow the framing limit.
  int AddItem(uint32_t slot, uint16_t zone, const std::vector<uint16_t>& ranges);
  const std::vector<Item>& Items() const { return m_Items; }

  GuidRecord Guid;

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;

 private:
  std::vector<Item> m_Items;
  uint32_t m_nBodySize = 18;
};

// What a received data packet says, its payload pointing into the datagram.
struct DataPacketView {
  PacketHeader head;
  uint32_t slot = 0;
  uint16_t index = 0;
  uint16_t count = 0;
  const uint8_t* payload = nullptr;
  uint16_t len = 0;
};

// TEE_PEER_DATA_MSG: one packet of a block.
class CDataPacket : public CBodyPacket {
 public:
  // Header and body around the payload.
  static constexpr uint32_t kBodyHead = 10;

  CDataPacket() = default;
  CDataPacket(const uint8_t gameHash[20], uint32_t slot, uint16_t index, const uint8_t* data, uint16_t len);

  // Reads a datagram the way restoring a CDataPacket from it does, with the same checks
  // (the whole declared packet received, a non-empty payload filling the body exactly),
  // but makes nothing: the network thread's path for data packets. False when refused.
  static bool Peek(const uint8_t* data, uint32_t len, DataPacketView* out);
  // Writes the datagram `CDataPacket(gameHash, slot, index, payload, len)` with nCount
  // `count` would write, straight from a payload held elsewhere: the sender's path, which
  // needs no packet object and copies each payload once. -1 when `out` has no room or the
  // payload is empty.
  static int Write(CBufferBase& out, const uint8_t gameHash[20], uint32_t slot, uint16_t index, uint16_t count,
                   const uint8_t* payload, uint16_t len);
  const char* GetClassName() const override { return "CDataPacket"; }
  uint32_t BodySize() const override { return 10 + static_cast<uint32_t>(Payload.size()); }
  bool BodyValid() const override { return !Payload.empty() && Payload.size() <= 0xFFFF; }

  uint32_t nSlot = 0;
  uint16_t nIndex = 0;  // packet index within the block
  uint16_t nCount = 0;  // packets in the block; 0 when built, filled in by the receiving slot
  std::vector<uint8_t> Payload;

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;
};
