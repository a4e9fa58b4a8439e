// Receivers refuse what is not a whole, consistent packet: every valid packet cut at every
// length, declared lengths that disagree with the body, and bodies whose own counts lie.
// Buffers here are exactly as long as the bytes received, so a read past them is caught by
// the sanitizers, and a refused parse must leave the cursor where the packet started.
#include <gtest/gtest.h>

#include <memory>

#include "golden_packets.h"
#include "protocol/packet_factory.h"

namespace {

using golden::Bytes;
using golden::Rows;
using golden::Wire;
using tovrek::Ref;

// Parses `len` bytes held in an allocation of exactly that size.
int ParseExact(CPacketBase& p, const std::vector<uint8_t>& bytes, size_t len, uint32_t* pos = nullptr) {
  // A zero length still allocates one byte so the pointer is real, but the buffer itself declares
  // len bytes. For any nonzero len, a read past the end leaves the heap block.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[len ? len : 1]);
  std::memcpy(exact.get(), bytes.data(), len);
  // The buffer is exactly as long as the copy, so header and allocation agree on where the data
  // ends.
  CBufferBase buf(static_cast<const void*>(exact.get()), static_cast<uint32_t>(len));
  int rc = p.FromBuffer(buf);
  // The cursor is reported even on failure, so callers can check that a refused parse rewound to
  // 0.
  if (pos) *pos = buf.Position();
  return rc;
}

// Writes the header's 32-bit length big-endian at offsets 20 to 23; for example, 70 becomes 00 00
// 00 46.
void SetLength(std::vector<uint8_t>& b, uint32_t len) {
  b[20] = static_cast<uint8_t>(len >> 24);
  b[21] = static_cast<uint8_t>(len >> 16);
  b[22] = static_cast<uint8_t>(len >> 8);
  b[23] = static_cast<uint8_t>(len);
}

// Cuts every golden packet at each length from 0 to one byte short; the full length is never tried
// here.
TEST(PacketTruncationTest, DatagramCutShortAtEveryLengthIsRefused) {
  for (const golden::Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> whole = Bytes(row.hex);
    for (size_t len = 0; len < whole.size(); ++len) {
      Ref<CPacketBase> p = row.blank();
      // Starts away from 0 so that the check below proves the cursor was actually put back.
      uint32_t pos = 99;
      EXPECT_EQ(ParseExact(*p, whole, len, &pos), -1) << "cut at " << len;
      EXPECT_EQ(pos, 0u);
    }
  }
}

// The header and the buffer agree on a shortened length, so only the body is cut. Starting at 48
// skips lengths below a bare header; rows of exactly 48 bytes run no iterations.
TEST(PacketTruncationTest, DeclaredLengthShorterThanTheBodyIsRefused) {
  for (const golden::Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    const bool slotRequest = std::string(row.name) == "SlotReq";
    for (uint32_t len = 48; len < Bytes(row.hex).size(); ++len) {
      std::vector<uint8_t> cut = Bytes(row.hex);
      SetLength(cut, len);
      Ref<CPacketBase> p = row.blank();
      int rc = ParseExact(*p, cut, len);
      // From 70 bytes up, a cut slot request parses with no items and writes back as 70 bytes.
      // Below 70 it is refused like every other row.
      if (slotRequest && len >= 70) {
        // Cut inside its items: read as a request for nothing, as deployed senders expect.
        ASSERT_EQ(rc, 0) << len;
        EXPECT_TRUE(static_cast<CDataSlotReqPacket&>(*p).Items.empty());
        EXPECT_EQ(Wire(*p).size(), 70u);
      } else {
        EXPECT_EQ(rc, -1) << "declared " << len;
      }
    }
  }
}

// Adds one zero byte and a length that covers it, so the class must refuse a body longer than its
// fields consume.
TEST(PacketTruncationTest, DeclaredLengthLongerThanTheBodyIsRefused) {
  for (const golden::Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> grown = Bytes(row.hex);
    grown.push_back(0);
    SetLength(grown, static_cast<uint32_t>(grown.size()));
    Ref<CPacketBase> p = row.blank();
    EXPECT_EQ(ParseExact(*p, grown, grown.size()), -1);
  }
}

// Bodies whose own counts disagree with their declared length, or that the receiver
// cannot use. Written by hand like the golden bytes.
#define SWARM(len, type) "00000000 00000000 00000000" G_TAIL G_MV len " 0000 " type " 00000100" G_HEAD
#define NODE(len, type, task) "00000000 00000000 00000000" G_TAIL G_MV len " 1132 " type " " task G_HEAD

// accepted says whether the body must parse. An accepted body must also write back to the same
// bytes.
struct BodyCase {
  const char* name;
  const char* hex;
  std::function<Ref<CPacketBase>()> blank;
  bool accepted;
};

TEST(PacketTruncationTest, BodyCountsThatLieAreRefused) {
  using golden::Blank;
  // Every case declares its own true length, so any refusal comes from the body's inner counts.
  // For the wrapping seed list: at 24 bytes per entry (a 4-byte id and a 20-byte hash), 0x0AAAAAAB
  // entries need 0x100000008 bytes. In 32 bits that is 8, exactly the bytes that follow.
  const BodyCase cases[] = {
      {"data payload length 0", SWARM("0000003A", "130F") "00000005 0002 0000 0000", Blank<CDataPacket>, false},
      {"buffer map length 0", SWARM("0000004A", "131A") G_GUID "00000008 0000000C 0000", Blank<CBMPacket>, false},
      {"window of 17 slots in a 2-byte map", SWARM("0000004C", "131A") G_GUID "00000008 00000011 0002 F0A5",
       Blank<CBMPacket>, false},
      {"window 5..8 spans two bytes, map has one", SWARM("0000004B", "131A") G_GUID "00000005 00000004 0001 FF",
       Blank<CBMPacket>, false},
      {"window 13..15 fits one byte", SWARM("0000004B", "131A") G_GUID "0000000D 00000003 0001 E0",
       Blank<CBMPacket>, true},
      {"slot request without items", SWARM("00000046", "130A") G_GUID "00000064 0000", Blank<CDataSlotReqPacket>,
       true},
      {"slot request count 1 with 2 items", SWARM("0000004E", "130A") G_GUID "00000064 0001 0000 0001 0003 0000",
       Blank<CDataSlotReqPacket>, false},
      {"packet ranges run past nLength", SWARM("00000052", "130B") G_GUID "0001 00000005 0001 0003 0000 0003 0007 0009",
       Blank<CDataPktReqPacket>, false},
      {"packet request count 2 with 1 item", SWARM("00000052", "130B") G_GUID "0002 00000005 0001 0002 0000 0003 0007 0009",
       Blank<CDataPktReqPacket>, false},
      {"peer list count 3 with 2 records", SWARM("00000062", "1405") "0003" G_PEER G_PEER2, Blank<CPeerListPacket>,
       false},
      {"seed list count 2 in 40 bytes",
       "00000000 00000000 00000000" G_ZERO_TAIL G_MV "00000058 0002 230D 00000203" G_ZERO_HEAD
       "00000002 00000007" G_HASH "00000009 AAAAAAAAAAAAAAAA",
       Blank<CSeedListPacket>, false},
      {"seed list repeating a game id",
       "00000000 00000000 00000000" G_ZERO_TAIL G_MV "00000064 0002 230D 00000203" G_ZERO_HEAD
       "00000002 00000007" G_HASH "00000007" G_HASH,
       Blank<CSeedListPacket>, false},
      {"seed of length 0", NODE("00000050", "2108", "00000304") "00000000 0000002A 00000000" G_HASH,
       Blank<CSeedPacket>, false},
      {"sync-to with an empty path",
       NODE("0000005D", "1370", "00000201") "C0A80005 271A 00000000 0000002A 00000003" G_HASH "616263 00000000",
       Blank<CSyncToPacket>, false},
      {"sync-to without a seed",
       NODE("0000005E", "1370", "00000201") "C0A80005 271A 00000000 0000002A 00000000" G_HASH "00000004 443A5C67",
       Blank<CSyncToPacket>, false},
      {"sync-to seed length beyond the packet",
       NODE("00000061", "1370", "00000201") "C0A80005 271A 00000000 0000002A FFFFFFF0" G_HASH "616263 00000004 443A5C67",
       Blank<CSyncToPacket>, false},
      {"raw data length not nLength - 52", NODE("0000003C", "1377", "00000100") "00000004 00000000 00000010",
       Blank<CRawDataPacket>, false},
      {"raw data with no ranges", NODE("00000034", "1377", "00000100") "00000000", Blank<CRawDataPacket>, true},
      {"deploy data shorter than the body", NODE("00000044", "136D", "00000100") "C0A80005 271B 00000009 746F7672656B3A2F2F78",
       Blank<CDeployReqPacket>, false},
      {"deploy data longer than the body", NODE("00000044", "136D", "00000100") "C0A80005 271B 0000000B 746F7672656B3A2F2F78",
       Blank<CDeployReqPacket>, false},
      {"peer list count 65535 with no records", SWARM("00000032", "1405") "FFFF", Blank<CPeerListPacket>, false},
      {"packet request count 65535 with no items", SWARM("00000042", "130B") G_GUID "FFFF", Blank<CDataPktReqPacket>,
       false},
      {"seed list count whose size wraps 32 bits",
       "00000000 00000000 00000000" G_ZERO_TAIL G_MV "0000003C 0002 230D 00000203" G_ZERO_HEAD
       "0AAAAAAB 00000007 00000000",
       Blank<CSeedListPacket>, false},
      {"delete without a path", NODE("00000056", "1378", "00000100") "00000001 0002 00000003 00000004" G_HASH "00000000",
       Blank<CDeletePacket>, false},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = Bytes(c.hex);
    // Only the low length byte is compared, which holds because every case here is shorter than
    // 256 bytes. It guards the table, not the parser.
    ASSERT_EQ(bytes[23], bytes.size()) << "the case's own nLength is wrong";
    Ref<CPacketBase> p = c.blank();
    uint32_t pos = 99;
    int rc = ParseExact(*p, bytes, bytes.size(), &pos);
    EXPECT_EQ(rc, c.accepted ? 0 : -1);
    // An accepted body must consume every byte, and a refused one must leave the cursor at the
    // start.
    EXPECT_EQ(pos, c.accepted ? bytes.size() : 0u);
    if (c.accepted) {
      EXPECT_EQ(Wire(*p), bytes);
    }
  }
}

// The network thread reads data packets without making one: its reading must accept and
// refuse exactly what restoring a CDataPacket does, at every cut and every declared length,
// and the sender's direct writer must put out the bytes a CDataPacket would.
TEST(PacketTruncationTest, DataPacketPeekAndWriteAgreeWithThePacketClass) {
  const golden::Row* data = nullptr;
  for (const golden::Row& row : Rows()) {
    if (std::string(row.name) == "Data") data = &row;
  }
  ASSERT_NE(data, nullptr);
  const std::vector<uint8_t> whole = Bytes(data->hex);
  // Restores a CDataPacket and, separately, runs Peek over a raw pointer of the same exact length.
  // Both must give the same verdict and, when both accept, the same slot, index, count and
  // payload.
  auto agree = [](const std::vector<uint8_t>& bytes, size_t len) {
    Ref<CPacketBase> p = golden::Blank<CDataPacket>();
    const bool restored = ParseExact(*p, bytes, len) == 0;
    std::unique_ptr<uint8_t[]> exact(new uint8_t[len ? len : 1]);
    std::memcpy(exact.get(), bytes.data(), len);
    DataPacketView view;
    const bool peeked = CDataPacket::Peek(exact.get(), static_cast<uint32_t>(len), &view);
    EXPECT_EQ(peeked, restored) << "at " << len << " bytes";
    if (!peeked || !restored) return;
    const auto& d = static_cast<const CDataPacket&>(*p);
    EXPECT_EQ(view.slot, d.nSlot);
    EXPECT_EQ(view.index, d.nIndex);
    EXPECT_EQ(view.count, d.nCount);
    EXPECT_EQ(std::vector<uint8_t>(view.payload, view.payload + view.len), d.Payload);
  };
  // Uses <= so the whole packet is also checked, not only its cuts.
  for (size_t len = 0; len <= whole.size(); ++len) agree(whole, len);
  // Keeps the buffer at full size while the declared length runs from 0 to four past it. This
  // covers lengths shorter than, equal to and longer than the bytes present.
  for (uint32_t declared = 0; declared < whole.size() + 4; ++declared) {
    std::vector<uint8_t> b = whole;
    SetLength(b, declared);
    agree(b, b.size());
  }
  std::vector<uint8_t> longer = whole;
  longer.push_back(0x55);  // bytes after the declared packet are not part of it
  agree(longer, longer.size());

  const uint8_t payload[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  uint8_t area[64] = {};
  CBufferBase out(area, sizeof area, false);
  // These arguments and this payload must reproduce the golden Data row exactly.
  ASSERT_EQ(CDataPacket::Write(out, golden::Hash(), 5, 2, 0, payload, 4), 0);
  EXPECT_EQ(std::vector<uint8_t>(area, area + out.Position()), whole);
  // One byte too small: Write must refuse and leave the cursor at 0 rather than write a partial
  // packet.
  CBufferBase small(area, static_cast<uint32_t>(whole.size() - 1), false);
  EXPECT_EQ(CDataPacket::Write(small, golden::Hash(), 5, 2, 0, payload, 4), -1);
  EXPECT_EQ(small.Position(), 0u);
}

}  // namespace
