/*
 * These tests check the 48-byte header through both a fixed CBufferBase and a streaming
 * RingBuffer, the rejection of bad declared lengths, the defaults each constructor sets, and the
 * helpers for message names, hash text, SHA1 and HTTP request heads. Expected bytes are spelled
 * out in the tests rather than produced by the code under test.
 */
#include "protocol/packet_base.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "buffer/ref.h"
#include "protocol/base_http_packet.h"
#include "protocol/hash_text.h"
#include "protocol/message_type.h"
#include "protocol/sha1.h"

namespace {

using tovrek::MakeRef;
using tovrek::Ref;
using namespace tovrek::wire;

// Unlike golden::Wire, an encode failure here is reported through EXPECT_EQ instead of only being
// returned as an empty vector.
std::vector<uint8_t> Wire(const CPacketBase& p) {
  RingBuffer b;
  EXPECT_EQ(p.ToBuffer(b), 0);
  return std::vector<uint8_t>(b.Data(), b.Data() + b.Length());
}

TEST(PacketBaseTest, HeaderLayoutWithReversedHashTail) {
  uint8_t hash[20];
  for (int i = 0; i < 20; ++i) hash[i] = static_cast<uint8_t>(i);
  // kTaskGame shows up as 00 00 01 00 at offsets 28 to 31, which is 256. That decimal value is
  // what ToString prints in ConstructionForms.
  CPacketBase p(48, 0x1132, MESSAGE_BLOCK_REQUEST_ALL, kTaskGame, hash);
  p.nParam1 = 0x01020304;
  p.nParam2 = 0xA0B0C0D0;
  p.nReserved = 7;
  std::vector<uint8_t> w = Wire(p);
  // Offsets 12 to 15 hold hash bytes 19, 18, 17, 16 in reverse order, offsets 16 to 19 hold magic
  // 0x1234 and version 1, offsets 20 to 23 hold the length 48, and offsets 32 to 47 hold hash
  // bytes 0 to 15.
  const uint8_t want[48] = {1,    2,    3,    4,    0xA0, 0xB0, 0xC0, 0xD0, 0,  0,  0,  7,  0x13, 0x12, 0x11, 0x10,
                            0x12, 0x34, 0,    1,    0,    0,    0,    48,   0x11, 0x32, 0x13, 0x77, 0, 0, 1, 0,
                            0,    1,    2,    3,    4,    5,    6,    7,    8,  9,  10, 11, 12,   13,   14,   15};
  ASSERT_EQ(w.size(), 48u);
  EXPECT_EQ(0, std::memcmp(w.data(), want, 48));

  // Both receive paths give back the same 20 hash bytes and every field.
  CPacketBase fixed;
  // This wraps exactly 48 bytes, so the Position check afterwards proves the whole header was
  // consumed.
  CBufferBase in(static_cast<const void*>(w.data()), 48);
  ASSERT_EQ(fixed.FromBuffer(in), 0);
  EXPECT_EQ(in.Position(), 48u);
  RingBuffer rb;
  rb.Add(w.data(), 48);
  CPacketBase stream;
  // This is the streaming receive path; the loop below requires it to give back the same fields as
  // the fixed path.
  ASSERT_EQ(stream.FromBuffer(rb), 0);
  for (const CPacketBase* r : {&fixed, &stream}) {
    EXPECT_EQ(0, std::memcmp(r->GameHash, hash, 20));
    EXPECT_EQ(r->nParam1, 0x01020304u);
    EXPECT_EQ(r->nParam2, 0xA0B0C0D0u);
    EXPECT_EQ(r->nReserved, 7u);
    EXPECT_EQ(r->nMagic, 0x1234);
    EXPECT_EQ(r->nVersion, 1);
    EXPECT_EQ(r->nLength, 48u);
    EXPECT_EQ(r->nClientType, 0x1132);
    EXPECT_EQ(r->nType, MESSAGE_BLOCK_REQUEST_ALL);
    EXPECT_EQ(r->nTaskId, kTaskGame);
  }
  // A received packet sent on goes out with the same bytes.
  EXPECT_EQ(Wire(fixed), w);
}

TEST(PacketBaseTest, NonZeroTailWordIsSentAsIs) {
  // No hash is given here, so the tail word is whatever nHashTail holds, and it is written
  // big-endian at offsets 12 to 15.
  CPacketBase p(48, 0, TEE_PEER_PING, kTaskGame);
  p.nHashTail = 0xCAFEBABE;
  std::vector<uint8_t> w = Wire(p);
  EXPECT_EQ(w[12], 0xCA);
  EXPECT_EQ(w[15], 0xBE);
}

TEST(PacketBaseTest, ConstructionForms) {
  // A receiving object starts with magic 0x1233 and version 0, while an encoded packet carries
  // 1234 and 1, as the ToString text shows.
  CPacketBase recv;
  EXPECT_EQ(recv.nMagic, 0x1233);
  EXPECT_EQ(recv.nVersion, 0);
  EXPECT_EQ(recv.nLength, 48u);
  EXPECT_EQ(recv.RefCount(), 1);  // both forms start with the creator's reference
  Ref<CPacketBase> made = MakeRef<CPacketBase>();
  EXPECT_EQ(made->RefCount(), 1);
  Ref<CPacketBase> sent = MakeRef<CPacketBase>(48u, uint16_t{0}, TEE_PEER_PONG, kTaskGame);
  EXPECT_EQ(sent->RefCount(), 1);
  Ref<CPacketBase> copy = sent;
  EXPECT_EQ(sent->RefCount(), 2);
  EXPECT_STREQ(sent->GetClassName(), "CPacketBase");
  // ToString prints the type and task id in decimal, so 256 here is the 00000100 task word.
  EXPECT_EQ(sent->ToString(),
            "CPacketBase:48[0,0,0,0--1234-1-48-0--5122-256-0000000000000000000000000000000000000000].");
}

// Each case must fail with -1 and leave the read position at 0, so a caller can drop the datagram
// without any partial advance.
TEST(PacketBaseTest, ReceiveRejectsLengthsThatDoNotFit) {
  CPacketBase proto(48, 0, TEE_PEER_PING, kTaskGame);
  std::vector<uint8_t> base = Wire(proto);
  base.resize(60, 0xEE);
  struct Case {
    const char* name;
    uint32_t declared;
    uint32_t received;
  } cases[] = {
      {"DeclaredBeyondDatagram", 61, 60}, {"DeclaredZero", 0, 60},    {"DeclaredBelowHeader", 47, 60},
      {"ShortHeader", 48, 47},             {"Empty", 48, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> w = base;
    // Overwrites nLength at offsets 20 to 23, big-endian, with the case's declared value.
    w[20] = static_cast<uint8_t>(c.declared >> 24);
    w[21] = static_cast<uint8_t>(c.declared >> 16);
    w[22] = static_cast<uint8_t>(c.declared >> 8);
    w[23] = static_cast<uint8_t>(c.declared);
    // received limits how many bytes the buffer exposes; the Empty case gives it none at all.
    CBufferBase in(static_cast<const void*>(w.data()), c.received);
    CPacketBase p;
    EXPECT_EQ(p.FromBuffer(in), -1) << c.name;
    EXPECT_EQ(in.Position(), 0u) << c.name;
  }
  // Fewer than 48 bytes on a stream must fail without consuming anything, so the 47 bytes stay
  // available for the next read.
  RingBuffer shortRing;
  shortRing.Add(base.data(), 47);
  CPacketBase p;
  EXPECT_EQ(p.FromBuffer(shortRing), -1);
  EXPECT_EQ(shortRing.Length(), 47u);
}

// A fixed buffer must have room for the full declared length (60), even though only the 48 header
// bytes are written, so a 59-byte buffer is refused with its position left unmoved.
TEST(PacketBaseTest, FixedBufferNeedsRoomForDeclaredLength) {
  CPacketBase p(60, 0, TEE_PEER_PING, kTaskGame);
  CBufferBase small(59);
  EXPECT_EQ(p.ToBuffer(small), -1);
  EXPECT_EQ(small.Position(), 0u);
  CBufferBase room(60);
  EXPECT_EQ(p.ToBuffer(room), 0);
  EXPECT_EQ(room.Position(), 48u);
}

// Codes without a name map to "UNKNOW_MSG", including 0x1370 and 0x1366, which the golden rows use
// as message types.
TEST(MessageNameTest, NamesAndUnknowns) {
  struct Case {
    uint16_t type;
    const char* name;
  } cases[] = {
      {0x1101, "TEE_PEER_REG_REQ"},       {0x120C, "TEE_PEER_REPORT_SEEPD"},
      {0x1377, "MESSAGE_BLOCK_REQUEST_ALL"}, {0x230D, "STORAGE_NETBAR_FINISHEDGAME_LIST"},
      {0x1370, "UNKNOW_MSG"},             {0x1366, "UNKNOW_MSG"},
      {0x0000, "UNKNOW_MSG"},             {0xFFFF, "UNKNOW_MSG"},
  };
  for (const Case& c : cases) EXPECT_STREQ(MessageName(c.type), c.name) << std::hex << c.type;
}

// Output is uppercase. Parsing ignores letter case and any text after the first 40 characters.
TEST(HashTextTest, FormatAndParse) {
  uint8_t ab[20];
  std::memset(ab, 0xAB, 20);
  std::string text = HashToText(ab);
  std::string want;
  for (int i = 0; i < 20; ++i) want += "AB";
  EXPECT_EQ(text, want);

  uint8_t out[20] = {};
  EXPECT_EQ(HashFromText("abABabABabABabABabABabABabABabABabABabAB", out), 0);
  EXPECT_EQ(0, std::memcmp(out, ab, 20));
  EXPECT_EQ(HashFromText(want + "trailing", out), 0);

  uint8_t untouched[20] = {};
  // Both 39 characters and a non-hex 'g' at index 17 give -1.
  EXPECT_EQ(HashFromText(want.substr(0, 39), untouched), -1);
  std::string bad = want;
  bad[17] = 'g';
  EXPECT_EQ(HashFromText(bad, untouched), -1);
  EXPECT_EQ(HashFromText("", untouched), -1);
  // Still zero after three failures, so a failed parse did not write its first output byte.
  EXPECT_EQ(untouched[0], 0);
}

// Each Input overload is used (one char, a C string, and a pointer with a length) to feed "abc" as
// one stream.
TEST(Sha1Test, StreamingDigestAndCorruption) {
  SHA1 sha;
  sha.Input('a');
  sha.Input("b");
  sha.Input("c", 1);
  uint32_t words[5];
  ASSERT_TRUE(sha.Result(words));
  uint8_t bytes[20];
  std::memcpy(bytes, words, 20);
  EXPECT_EQ(HashToText(bytes), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  // Reading the result twice is fine; input after it is not.
  ASSERT_TRUE(sha.Result(bytes));
  // Input after Result marks the object as corrupted, and every later Result fails until Reset.
  sha.Input('x');
  EXPECT_TRUE(sha.Corrupted());
  EXPECT_FALSE(sha.Result(words));
  sha.Reset();
  // After Reset with no input, the digest of an empty message is expected.
  ASSERT_TRUE(sha.Result(bytes));
  EXPECT_EQ(HashToText(bytes), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

TEST(BaseHttpPacketTest, RequestHead) {
  // The last argument false gives "Connection: close"; true gives keep-alive. Header lines come in
  // the order Host, Connection, User-Agent.
  CBaseHttpPacket get("/seed/12-ABC", "ns.example", "TovRek", false);
  RingBuffer b;
  ASSERT_EQ(get.ToBuffer(b), 0);
  EXPECT_EQ(std::string(b.View()),
            "GET /seed/12-ABC HTTP/1.1\r\nHost: ns.example\r\nConnection: close\r\nUser-Agent: TovRek\r\n\r\n");
  CBaseHttpPacket keep("/", "h", "a", true);
  RingBuffer k;
  ASSERT_EQ(keep.ToBuffer(k), 0);
  EXPECT_NE(k.View().find("Connection: keep-alive\r\n"), std::string_view::npos);

  // A host value containing CR LF must make ToBuffer return -1 and leave the buffer empty.
  CBaseHttpPacket injected("/seed/1", "evil\r\nX-Injected: 1", "a", true);
  RingBuffer i;
  EXPECT_EQ(injected.ToBuffer(i), -1);
  EXPECT_EQ(i.Length(), 0u);
}

}  // namespace
