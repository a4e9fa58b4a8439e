#include "protocol/tcp_framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/message_type.h"
#include "protocol/packet_base.h"

namespace {

using namespace tovrek::wire;

// A packet declaring `len` bytes whose body bytes all equal `fill` (at most 64 KiB of it is
// built: the cases with larger lengths use only the header).
std::string Packet(uint32_t len, char fill) {
  CPacketBase p(len, 0, TEE_PEER_DATA_MSG, kTaskGame);
  RingBuffer b;
  p.ToBuffer(b);
  std::string s(b.View());
  s.resize(len < kHeaderLen ? kHeaderLen : std::min<uint32_t>(len, 1u << 16), fill);
  return s;
}

struct Feed {
  RingBuffer buf;
  std::vector<std::string> got;
  int Push(const std::string& segment, bool open = true) {
    buf.Add(segment.data(), static_cast<uint32_t>(segment.size()));
    return FrameTcpStream(buf, open, [this](const uint8_t* p, uint32_t n) {
      got.emplace_back(reinterpret_cast<const char*>(p), n);
      return 0;
    });
  }
};

TEST(TcpFramingTest, JoinedAndSplitSegments) {
  std::string a = Packet(48, 'a');
  std::string b = Packet(1100, 'b');
  std::string c = Packet(60, 'c');

  Feed f;
  EXPECT_EQ(f.Push(a + b), 0);  // two packets in one segment
  ASSERT_EQ(f.got.size(), 2u);
  EXPECT_EQ(f.got[0], a);
  EXPECT_EQ(f.got[1], b);

  // One packet over three segments, the first shorter than a header, is dispatched once.
  EXPECT_EQ(f.Push(c.substr(0, 10)), 0);
  EXPECT_EQ(f.Push(c.substr(10, 40)), 0);
  EXPECT_EQ(f.got.size(), 2u);
  EXPECT_EQ(f.Push(c.substr(50) + a.substr(0, 5)), 0);
  ASSERT_EQ(f.got.size(), 3u);
  EXPECT_EQ(f.got[2], c);
  EXPECT_EQ(f.buf.Length(), 5u);  // the start of the next packet waits
}

TEST(TcpFramingTest, ConnectionEnds) {
  struct Case {
    const char* name;
    std::string bytes;
    bool open;
    int result;
    size_t dispatched;
  } cases[] = {
      {"WouldBlockEmpty", "", true, 0, 0},
      {"ClosedEmpty", "", false, -1, 0},
      {"ClosedAfterWholePacket", Packet(48, 'x'), false, -1, 1},
      {"ClosedWithPartialHeader", Packet(48, 'x').substr(0, 20), false, -1, 0},
      {"ClosedWithPartialBody", Packet(100, 'x').substr(0, 70), false, -1, 0},
      {"LengthBelowHeader", Packet(47, 'x'), true, -1, 0},
      {"LengthZero", Packet(0, 'x'), true, -1, 0},
      {"LengthOverCap", Packet(kMaxTcpPacketLen + 1, 'x').substr(0, 48), true, -1, 0},
  };
  for (const Case& c : cases) {
    Feed f;
    EXPECT_EQ(f.Push(c.bytes, c.open), c.result) << c.name;
    EXPECT_EQ(f.got.size(), c.dispatched) << c.name;
  }
}

TEST(TcpFramingTest, DispatcherCanEndTheConnection) {
  RingBuffer buf;
  std::string two = Packet(48, 'a') + Packet(48, 'b');
  buf.Add(two.data(), static_cast<uint32_t>(two.size()));
  int calls = 0;
  EXPECT_EQ(FrameTcpStream(buf, true,
                           [&](const uint8_t*, uint32_t) {
                             ++calls;
                             return -1;
                           }),
            -1);
  EXPECT_EQ(calls, 1);

  // A dispatcher that keeps a view freezes the buffer: the loop stops instead of handing
  // the same packet over again.
  RingBuffer view;
  calls = 0;
  EXPECT_EQ(FrameTcpStream(buf, true,
                           [&](const uint8_t*, uint32_t n) {
                             ++calls;
                             return view.assign_part(&buf, 0, n);
                           }),
            -1);
  EXPECT_EQ(calls, 1);
}

}  // namespace
