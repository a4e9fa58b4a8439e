/*
 * Tests the packet factory. Each header-only message type built from Node() comes back as a bare
 * CPacketBase with a reference count of 1, and none of them is known to Tracker(). A separate
 * table accepts a repeat registration of the same maker but refuses a different maker for a taken
 * type, or a null maker. RestoreNetPacket picks the class from the type in the header and reports
 * its outcome through Restore.
 */
#include "protocol/packet_factory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/message_type.h"

namespace {

using tovrek::Ref;
using namespace tovrek::wire;

// Overrides only the class name, so a restored packet's name shows which maker the table picked
// for its type.
class ProbePacket : public CPacketBase {
 public:
  const char* GetClassName() const override { return "ProbePacket"; }
};

TEST(PacketFactoryTest, HeaderOnlyMessagesParseAsBareHeader) {
  for (uint16_t type : {TEE_PEER_OPEN_CONSOL, MESSAGE_SYNC_RESERVED_1367, MESSAGE_BLOCK_REQUEST,
                        MESSAGE_REPAIR_REQUEST, MESSAGE_DEPLOY_PROCCING, MESSAGE_DEPLOY_FINISH,
                        MESSAGE_SYNC_TO_NORMAL_ERR, MESSAGE_SYNC_TO_DISK_AVALID_ERR, MESSAGE_SYNC_TO_OK,
                        MESSAGE_DEPLOY_ERR, MESSAGE_DEPLOY_DISK_ERR, MESSAGE_SHARE_HASH_UPDATE}) {
    Ref<CPacketBase> p = CPacketFactory::Node().Create(type);
    ASSERT_TRUE(p) << std::hex << type;
    // A count of 1 means the returned Ref is the only owner; the factory keeps no reference of its
    // own.
    EXPECT_EQ(p->RefCount(), 1);
    EXPECT_STREQ(p->GetClassName(), "CPacketBase");
    // These types are built by Node() alone, so the two tables differ on them.
    EXPECT_FALSE(CPacketFactory::Tracker().Knows(type));
  }
}

TEST(PacketFactoryTest, RestoreByTypeInHeader) {
  CPacketFactory table;
  ASSERT_TRUE(table.Register(0x1401, &CPacketFactory::Make<ProbePacket>));
  // A repeat registration is accepted only when the maker is the same; the next line refuses a
  // different maker for the same type.
  EXPECT_TRUE(table.Register(0x1401, &CPacketFactory::Make<ProbePacket>));  // same class again
  EXPECT_FALSE(table.Register(0x1401, &CPacketFactory::Make<CPacketBase>));
  EXPECT_FALSE(table.Register(0x1402, nullptr));

  // 48 bytes is a header with no body, so nParam1 can only come back through the header fields.
  CPacketBase ping(48, 0, 0x1401, kTaskGame);
  ping.nParam1 = 99;
  RingBuffer b;
  ping.ToBuffer(b);
  std::vector<uint8_t> bytes(b.Data(), b.Data() + b.Length());

  CPacketFactory::Restore why;
  CBufferBase in(static_cast<const void*>(bytes.data()), 48);
  Ref<CPacketBase> got = table.RestoreNetPacket(in, &why);
  ASSERT_TRUE(got);
  EXPECT_EQ(why, CPacketFactory::Restore::kOk);
  EXPECT_STREQ(got->GetClassName(), "ProbePacket");
  EXPECT_EQ(got->nParam1, 99u);

  CBufferBase truncated(static_cast<const void*>(bytes.data()), 40);
  EXPECT_FALSE(table.RestoreNetPacket(truncated, &why));
  EXPECT_EQ(why, CPacketFactory::Restore::kUnknownType);  // 40 bytes hold no type

  // The type is still registered, so this failure comes from parsing the body and is reported as
  // kParseFailed, not kUnknownType.
  bytes[23] = 60;  // declares 12 body bytes that never came
  CBufferBase lying(static_cast<const void*>(bytes.data()), 48);
  EXPECT_FALSE(table.RestoreNetPacket(lying, &why));
  EXPECT_EQ(why, CPacketFactory::Restore::kParseFailed);

  // The length byte still says 60, so the packet is wrong in two ways. kUnknownType below shows
  // that the type lookup comes before the length check.
  bytes[27] = 0x02;  // 0x1402: not in this table
  CBufferBase unknown(static_cast<const void*>(bytes.data()), 48);
  EXPECT_FALSE(table.RestoreNetPacket(unknown, &why));
  EXPECT_EQ(why, CPacketFactory::Restore::kUnknownType);
}

}  // namespace
