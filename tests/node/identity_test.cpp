/*
 * Tests the identity records nodes exchange: CGuid's text forms, equality and ordering;
 * CPeerBase's 24-byte wire record and its round trip; CInetAddr parsing, resolution and TCP
 * keying; and PeerKindName's table. Values are built by hand and checked against exact bytes or
 * strings, so any change to a layout or format fails here at once.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "node/guid.h"
#include "runtime/inet_addr.h"
#include "node/peer_base.h"
#include "node/peer_kind.h"

namespace {

// Packs four octets high byte first into a host-order value, e.g. Ip(10, 1, 2, 3) = 0x0A010203.
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

TEST(GuidTest, TextForm) {
  CGuid g(0, 1, 0x0123, 0xAB, Ip(10, 1, 2, 3), Ip(192, 168, 0, 5));
  // The text leaves out reserved and prints isp as 8 uppercase hex digits, city and postcode as 4
  // each, then the public and private addresses as 8 each, 32 characters in all.
  EXPECT_EQ(g.ToText(), "00000001012300AB0A010203C0A80005");
  char small[32];
  // A 32-byte buffer is refused, so the buffer must be larger than the 32 digits.
  EXPECT_EQ(g.ToText(small, sizeof small), -1);

  CGuid back;
  // Lowercase digits are accepted, anything after the first 32 characters is ignored, and reserved
  // stays 0.
  ASSERT_EQ(back.FromText("00000001012300ab0A010203c0a80005 and more"), 0);
  EXPECT_EQ(back, g);
  EXPECT_EQ(back.reserved, 0);

  CGuid keep(1, 2, 3, 4, 5, 6);
  // Input that is too short fails without changing the target, which still equals its earlier
  // value.
  EXPECT_EQ(keep.FromText("00000001012300AB0A010203C0A8000"), -1);  // 31 characters
  EXPECT_EQ(keep, CGuid(1, 2, 3, 4, 5, 6));
  // The bad digit falls in the postcode field "g0AB", which reads as 0x00AB, and the parse still
  // succeeds.
  ASSERT_EQ(keep.FromText("000000010123g0AB0A010203C0A80005"), 0);  // 'g' reads as 0
  EXPECT_EQ(keep.city, 0x0123);
  EXPECT_EQ(keep.postcode, 0x00AB);

  char log[128];
  ASSERT_EQ(g.ToLogText(log, sizeof log), 0);
  EXPECT_STREQ(log, "isp:1 city:291 postcode:171 pubip:10.1.2.3");
  // The log text is only 42 characters, yet 127 bytes are refused, so the size check is fixed
  // rather than based on the text's length.
  EXPECT_EQ(g.ToLogText(log, 127), -1);
}

TEST(GuidTest, EqualityIgnoresReservedButOrderingDoesNot) {
  CGuid a(0, 1, 2, 3, 4, 5);
  CGuid b(9, 1, 2, 3, 4, 5);
  // Equality ignores reserved while ordering compares it, so a std::set keeps both guids even
  // though they compare equal.
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a < b);
  EXPECT_EQ((std::set<CGuid>{a, b}.size()), 2u);
  // isp outranks postcode, postcode outranks city.
  EXPECT_TRUE(CGuid(0, 0, 9, 9, 9, 9) < CGuid(0, 1, 0, 0, 0, 0));
  EXPECT_TRUE(CGuid(0, 1, 9, 1, 0, 0) < CGuid(0, 1, 0, 2, 0, 0));
  EXPECT_TRUE(CGuid().IsZero());
  EXPECT_FALSE(CGuid(1, 0, 0, 0, 0, 0).IsZero());
}

TEST(PeerBaseTest, WireRecordPutsPublicPortsFirst) {
  CGuid g(0, 1, 0x0123, 0xAB, Ip(10, 1, 2, 3), Ip(192, 168, 0, 5));
  CPeerBase peer(g, /*pubTcp=*/0x1111, /*pubUdp=*/0x2222, /*priTcp=*/0x3333, /*priUdp=*/0x4444);
  RingBuffer rb;
  ASSERT_EQ(peer.ToBuffer(rb), 0);
  // Layout: isp 4 bytes, city 2, postcode 2, public IP 4, private IP 4, then the public TCP,
  // public UDP, private TCP and private UDP ports at 2 bytes each, all big-endian, with reserved
  // not sent.
  const uint8_t want[24] = {0,  0,    0,    1,    0x01, 0x23, 0,    0xAB, 10,   1,    2,    3,
                            192, 168, 0,    5,    0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44};
  ASSERT_EQ(rb.Length(), 24u);
  EXPECT_EQ(0, std::memcmp(rb.Data(), want, 24));

  CBufferBase fixed(24);
  ASSERT_EQ(peer.ToBuffer(fixed), 0);
  EXPECT_EQ(0, std::memcmp(fixed.Data(), want, 24));
  CBufferBase full(23);
  // One byte short of the record makes the whole write fail.
  EXPECT_EQ(peer.ToBuffer(full), -1);

  CPeerBase back;
  CBufferBase in(static_cast<const void*>(want), 24);
  ASSERT_EQ(back.FromBuffer(in), 0);
  EXPECT_EQ(back.GetGuid(), g);
  EXPECT_EQ(back.GetPubTcpPort(), 0x1111);
  EXPECT_EQ(back.GetPubUdpPort(), 0x2222);
  EXPECT_EQ(back.GetPriTcpPort(), 0x3333);
  EXPECT_EQ(back.GetPriUdpPort(), 0x4444);
  EXPECT_EQ(back.PublicIpText(), "10.1.2.3");
  EXPECT_EQ(back.PrivateIpText(), "192.168.0.5");

  CPeerBase untouched;
  CBufferBase shortIn(static_cast<const void*>(want), 23);
  EXPECT_EQ(untouched.FromBuffer(shortIn), -1);
  // A short input fails without moving the read position or changing the peer, so nothing is
  // half-read.
  EXPECT_EQ(shortIn.Position(), 0u);
  EXPECT_TRUE(untouched.GetGuid().IsZero());
}

TEST(InetAddrTest, ConstructionAndResolution) {
  CInetAddr dotted("10.0.0.7", 8080);
  EXPECT_EQ(dotted.GetIp(), Ip(10, 0, 0, 7));
  EXPECT_EQ(dotted.GetPort(), 8080);
  EXPECT_EQ(dotted.IpText(), "10.0.0.7");
  EXPECT_TRUE(dotted.IsValid());
  // An address is UDP unless SetTcp marks it.
  EXPECT_FALSE(dotted.IsTcp());
  // The first 16 bytes are a sockaddr_in in network order.
  const auto* sin = reinterpret_cast<const sockaddr_in*>(dotted.SockAddr());
  EXPECT_EQ(sin->sin_family, AF_INET);
  EXPECT_EQ(sin->sin_port, htons(8080));

  CInetAddr local("localhost", 1);
  EXPECT_EQ(local.GetIp(), Ip(127, 0, 0, 1));
  CInetAddr none(nullptr, 7);
  EXPECT_FALSE(none.IsValid());
  CInetAddr bad("no-such-host.invalid", 7000);
  // A name that does not resolve leaves IP 0 but keeps the port, and the address is invalid.
  EXPECT_EQ(bad.GetIp(), 0u);
  EXPECT_EQ(bad.GetPort(), 7000);
  EXPECT_FALSE(bad.IsValid());
  EXPECT_EQ(CInetAddr(Ip(1, 2, 3, 4), 5).ToString(), "1.2.3.4:5");
}

TEST(InetAddrTest, TcpFlagMakesADistinctKeyThatSortsLast) {
  CInetAddr udp(Ip(10, 0, 0, 1), 9000);
  CInetAddr tcp = udp;
  tcp.SetTcp();
  EXPECT_NE(udp, tcp);
  EXPECT_TRUE(udp < tcp);
  EXPECT_FALSE(tcp < udp);
  CInetAddr moved = tcp;
  moved.Set("10.0.0.2", 9000);  // re-pointing keeps the TCP mark
  EXPECT_TRUE(moved.IsTcp());
  // Address compares numerically in host order before the port.
  EXPECT_TRUE(CInetAddr(Ip(9, 255, 255, 255), 65535) < CInetAddr(Ip(10, 0, 0, 0), 1));
  std::map<CInetAddr, int> m{{udp, 1}, {tcp, 2}};
  EXPECT_EQ(m.size(), 2u);
  // For the same address and port, the UDP key sorts first, so the map's first entry is the UDP
  // one.
  EXPECT_EQ(m.begin()->second, 1);
}

TEST(PeerKindTest, Names) {
  EXPECT_STREQ(PeerKindName(0), "Server");
  EXPECT_STREQ(PeerKindName(1), "TovRek");
  EXPECT_STREQ(PeerKindName(2), "NetBar");
  EXPECT_STREQ(PeerKindName(3), "Storage");
  // Every value other than 0 to 3 maps to "Unknow", spelled as it stands.
  EXPECT_STREQ(PeerKindName(4), "Unknow");
  EXPECT_STREQ(PeerKindName(0xFFFF), "Unknow");
}

}  // namespace
