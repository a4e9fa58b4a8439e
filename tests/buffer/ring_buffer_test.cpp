/*
 * Tests RingBuffer, a growable byte buffer whose data window starts at a misalignment offset into
 * its block. It covers growth and moving data to the front, in-place Reserve and Commit, draining,
 * wire byte orders, line reading, and zero-copy views. It also covers assignment, adopting
 * borrowed memory, formatted text, search, hashing, and socket and file I/O. A view holds a Ref on
 * its parent and freezes it; a frozen buffer refuses the calls that would change its bytes with
 * -1.
 */
#include "buffer/ring_buffer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "buffer/ref.h"
#include "runtime/console_sink.h"
#include "support/temp_dir.h"

namespace {

using tovrek::MakeRef;
using tovrek::Ref;

// Copies the current window into a string so it can be compared.
std::string Bytes(const RingBuffer& b) { return std::string(b.View()); }

TEST(RingBufferTest, ExpandGrowsByDoublingFrom256) {
  struct Case {
    uint32_t request;
    uint32_t capacity;
  } cases[] = {{1, 256}, {256, 256}, {257, 512}, {512, 512}, {513, 1024}, {70000, 131072}};
  for (const Case& c : cases) {
    RingBuffer b;
    ASSERT_EQ(b.Expand(c.request), 0);
    EXPECT_EQ(b.Capacity(), c.capacity) << c.request;
  }
}

TEST(RingBufferTest, ExpandMovesDataWhenFrontSpaceSuffices) {
  RingBuffer b;
  std::string fill(256, 'x');
  fill[200] = 'A';
  ASSERT_EQ(b.Add(fill.data(), 256), 0);
  ASSERT_EQ(b.Drain(200), 0);
  EXPECT_EQ(b.Misalign(), 200u);
  // Drain(200) leaves 56 bytes with 200 free in front. Since 56 + 100 fits in 256, Expand slides
  // the data to offset 0 instead of doubling.
  ASSERT_EQ(b.Expand(100), 0);
  EXPECT_EQ(b.Capacity(), 256u);  // moved, not grown
  EXPECT_EQ(b.Misalign(), 0u);
  EXPECT_EQ(b.Data()[0], 'A');
  EXPECT_EQ(b.Length(), 56u);
}

// A read straight into the buffer: room after the window, filled in place, appended by
// Commit; never more than was reserved, and nothing on a frozen buffer.
TEST(RingBufferTest, ReserveThenCommitAppendsWhatWasFilledInPlace) {
  RingBuffer b;
  ASSERT_EQ(b.Add("ab", 2), 0);
  // Reserve hands out space just after the window; nothing is appended until Commit says how many
  // bytes were filled.
  uint8_t* room = b.Reserve(1000);
  ASSERT_NE(room, nullptr);
  std::memcpy(room, "cdef", 4);
  ASSERT_EQ(b.Commit(4), 0);
  EXPECT_EQ(Bytes(b), "abcdef");
  // A Commit larger than the free room after the window fails and leaves the window as it was.
  EXPECT_EQ(b.Commit(b.Capacity()), -1) << "more than the room there is";
  EXPECT_EQ(Bytes(b), "abcdef");
  b.Freeze();
  EXPECT_EQ(b.Reserve(10), nullptr);
  EXPECT_EQ(b.Commit(1), -1);
}

TEST(RingBufferTest, DrainAndReadBeyondLength) {
  RingBuffer b;
  b.Add("abcdef", 6);
  char out[16] = {};
  EXPECT_EQ(b.Read(out, 4), 4);
  // Read copies at most Length bytes and returns the count: after reading 4 of 6, only 2 remain.
  EXPECT_EQ(b.Read(out, 10), 2);
  EXPECT_EQ(std::string(out, 2), "ef");
  b.Add("xyz", 3);
  b.Drain(1);
  EXPECT_EQ(b.Misalign(), 1u);
  // Draining more than Length empties the buffer and also resets the misalignment to 0.
  b.Drain(99);
  EXPECT_EQ(b.Length(), 0u);
  EXPECT_EQ(b.Misalign(), 0u);
}

TEST(RingBufferTest, WireByteOrders) {
  RingBuffer b;
  // AddU16, AddU32 and AddU64 write big-endian, but operator<< writes little-endian, as the
  // expected bytes show. AddString writes a big-endian two-byte length first, so an empty string
  // is just 00 00.
  b.AddU64(0x0102030405060708ull);
  b.AddU32(0x0A0B0C0D);
  b.AddU16(0x1234);
  b << static_cast<uint32_t>(0x1234);
  b.AddString("");
  b.AddString("hi");
  b << static_cast<uint8_t>(0xFF) << static_cast<uint16_t>(0x0102) << static_cast<uint64_t>(1);
  const std::string want(
      "\x01\x02\x03\x04\x05\x06\x07\x08"
      "\x0A\x0B\x0C\x0D"
      "\x12\x34"
      "\x34\x12\x00\x00"
      "\x00\x00"
      "\x00\x02hi"
      "\xFF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00",
      8 + 4 + 2 + 4 + 2 + 4 + 1 + 2 + 8);
  EXPECT_EQ(Bytes(b), want);

  RingBuffer r;
  r.Add("\x34\x12\x00\x00\x07", 5);
  uint32_t v = 0;
  uint8_t u = 0;
  // operator>> reads little-endian, matching operator<<.
  r >> v >> u;
  EXPECT_EQ(v, 0x1234u);
  EXPECT_EQ(u, 7);
  // A length of 70000 does not fit the two-byte prefix, so AddString refuses it.
  EXPECT_EQ(RingBuffer().AddString(std::string(70000, 'a')), -1);
}

TEST(RingBufferTest, ReadlineTerminators) {
  struct Case {
    std::string in;
    bool found;
    std::string line;
    std::string rest;
  } cases[] = {
      {"ab\r\ncd", true, "ab", "cd"},     {"ab\n\ncd", true, "ab", "\ncd"},
      {"ab\n\rcd", true, "ab", "cd"},     {"ab\r\rcd", true, "ab", "\rcd"},
      {"abc", false, "", "abc"},          {"\n", true, "", ""},
      {"ab\r", true, "ab", ""},           {"", false, "", ""},
  };
  // A line ends at the first CR or LF, and one following byte of the other kind is consumed with
  // it. So "\r\n" and "\n\r" both eat two bytes, while "\n\n" and "\r\r" leave the second. Without
  // a terminator no value is returned and nothing is consumed.
  for (const Case& c : cases) {
    RingBuffer b;
    b.Add(c.in.data(), static_cast<uint32_t>(c.in.size()));
    auto line = b.Readline();
    EXPECT_EQ(line.has_value(), c.found) << c.in;
    if (line) {
      EXPECT_EQ(*line, c.line) << c.in;
    }
    EXPECT_EQ(Bytes(b), c.rest) << c.in;
  }
}

TEST(RingBufferTest, ViewFreezesSourceUntilReleased) {
  Ref<RingBuffer> src = MakeRef<RingBuffer>();
  src->Add("hello\nworld", 11);
  {
    Ref<RingBuffer> view = MakeRef<RingBuffer>();
    // The view points into src at offset 6 for 5 bytes. It takes a reference, which raises the
    // count to 2, and it freezes src.
    ASSERT_EQ(view->assign_part(src.get(), 6, 5), 0);
    EXPECT_EQ(Bytes(*view), "world");
    EXPECT_EQ(view->Data(), src->Data() + 6);  // zero copy
    EXPECT_EQ(src->RefCount(), 2);

    char c;
    EXPECT_EQ(src->Add("x", 1), -1);
    EXPECT_EQ(src->Drain(1), -1);
    EXPECT_EQ(src->Read(&c, 1), -1);
    EXPECT_FALSE(src->Readline().has_value());
    EXPECT_EQ(src->Expand(1000), -1);
    // Reset on a frozen source leaves its bytes in place.
    src->Reset();
    EXPECT_EQ(Bytes(*src), "hello\nworld");

    // The view itself may be consumed, never appended to.
    EXPECT_EQ(view->Add("!", 1), -1);
    EXPECT_EQ(view->Drain(2), 0);
    EXPECT_EQ(Bytes(*view), "rld");
  }
  // Releasing the view drops its reference and unfreezes the source, so reading and appending work
  // again.
  EXPECT_EQ(src->RefCount(), 1);
  EXPECT_EQ(src->Readline().value(), "hello");
  EXPECT_EQ(src->Add("!", 1), 0);
  EXPECT_EQ(Bytes(*src), "world!");
}

TEST(RingBufferTest, ASecondReferenceDoesNotFreezeButAnExplicitFreezeDoes) {
  std::vector<std::string> console;
  tovrek::ConsoleSetWriter([&](tovrek::ConsoleStream, std::string_view text) { console.emplace_back(text); });
  tovrek::ConsoleSetOpen(true);
  Ref<RingBuffer> buf = MakeRef<RingBuffer>();
  buf->Add("ab", 2);
  // A second Ref alone does not freeze; only Freeze or a view does.
  Ref<RingBuffer> queued = buf;  // a queue keeping the buffer alive
  EXPECT_FALSE(buf->IsFrozen());
  EXPECT_EQ(buf->Add("c", 1), 0);
  EXPECT_EQ(buf->Drain(1), 0);

  buf->Freeze();  // handed to another thread
  EXPECT_TRUE(queued->IsFrozen());
  EXPECT_EQ(buf->Add("d", 1), -1);
  EXPECT_EQ(buf->Drain(1), -1);
  EXPECT_EQ(Bytes(*buf), "bc");
  tovrek::ConsoleSetOpen(false);
  tovrek::ConsoleSetWriter(nullptr);
  ASSERT_FALSE(console.empty());
  // A refused Add is reported on the console while the console is open.
  EXPECT_NE(console[0].find("RingBuffer::Add refused: the buffer is frozen"), std::string::npos) << console[0];
}

TEST(RingBufferTest, AssignPartRefusals) {
  RingBuffer src;
  src.Add("abcdef", 6);
  RingBuffer view;
  // A view of itself and a count of zero are both refused.
  EXPECT_EQ(view.assign_part(&view, 0, 1), -1);
  EXPECT_EQ(view.assign_part(&src, 4, 3), -1);           // past the source's length
  // 0xFFFFFFFF + 2 wraps to 1 in 32 bits; the call still fails.
  EXPECT_EQ(view.assign_part(&src, 0xFFFFFFFFu, 2), -1);  // offset + count wraps
  EXPECT_EQ(view.assign_part(&src, 2, 0), -1);
  EXPECT_EQ(src.RefCount(), 1);
  // Re-pointing a view onto its own parent keeps the parent alive throughout.
  ASSERT_EQ(view.assign_part(&src, 0, 2), 0);
  // The count stays at 2 rather than 3, so re-pointing drops the old reference to the same parent.
  ASSERT_EQ(view.assign_part(&src, 2, 4), 0);
  EXPECT_EQ(src.RefCount(), 2);
  EXPECT_EQ(Bytes(view), "cdef");
}

TEST(RingBufferTest, AssignOperatorViewsEmptyAndAppendsToFull) {
  RingBuffer src;
  src.Add("data", 4);
  {
    RingBuffer empty;
    // Assigning into an empty buffer makes it a view sharing src's bytes. Assigning into a buffer
    // with data, as below, appends a copy and takes no reference.
    empty = src;
    EXPECT_TRUE(empty.IsView());
    EXPECT_EQ(empty.Data(), src.Data());
    EXPECT_EQ(src.RefCount(), 2);
  }
  EXPECT_EQ(src.RefCount(), 1);
  RingBuffer full;
  full.Add("old-", 4);
  full = src;
  EXPECT_FALSE(full.IsView());
  EXPECT_EQ(Bytes(full), "old-data");
  EXPECT_EQ(src.RefCount(), 1);
  // Appending a buffer to itself doubles its contents.
  full += full;
  EXPECT_EQ(Bytes(full), "old-dataold-data");
}

TEST(RingBufferTest, AssignBufferAdoptsOnlyIntoEmpty) {
  char local[4] = {'a', 'b', 'c', 'd'};
  RingBuffer b;
  // The second call fails because b is no longer empty.
  ASSERT_EQ(b.assign_buffer(reinterpret_cast<uint8_t*>(local), 4, false), 0);
  EXPECT_EQ(b.assign_buffer(reinterpret_cast<uint8_t*>(local), 4, false), -1);
  // Growing borrowed memory moves the bytes to a block of our own; the borrowed array is
  // neither reallocated nor freed.
  ASSERT_EQ(b.Add("ef", 2), 0);
  EXPECT_EQ(Bytes(b), "abcdef");
  EXPECT_NE(b.Data(), reinterpret_cast<uint8_t*>(local));
}

TEST(RingBufferTest, AddPrintfGrowsForLongText) {
  RingBuffer b;
  std::string big(3000, 'q');
  // AddPrintf returns the number of characters it appended.
  EXPECT_EQ(b.AddPrintf("%d-%s", 42, "x"), 4);
  EXPECT_EQ(b.AddPrintf("%s", big.c_str()), 3000);
  EXPECT_EQ(Bytes(b), "42-x" + big);
}

TEST(RingBufferTest, FindAndSha1) {
  RingBuffer b;
  uint8_t digest[20];
  EXPECT_EQ(b.Sha1(digest), -1);
  b.Add("zzabc", 5);
  b.Drain(2);
  // Find searches only the window: after the drain, "bc" sits at offset 1 of Data, and the drained
  // "zz" is not found.
  EXPECT_EQ(b.Find("bc", 2), b.Data() + 1);
  EXPECT_EQ(b.Find("zz", 2), nullptr);
  EXPECT_EQ(b.Find("abcd", 4), nullptr);
  ASSERT_EQ(b.Sha1(digest), 0);
  const uint8_t want[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                            0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
  EXPECT_EQ(0, std::memcmp(digest, want, 20));
}

TEST(RingBufferTest, SocketReadsAndClosedPeer) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  RingBuffer out;
  out.Add("ping-pong", 9);
  // WriteToSocket sends at most 4 bytes and drains what was sent.
  EXPECT_EQ(out.WriteToSocket(sv[0], 4), 4);
  EXPECT_EQ(Bytes(out), "-pong");
  RingBuffer in;
  EXPECT_EQ(in.ReadFromSocket(sv[1], -1), 4);
  EXPECT_EQ(Bytes(in), "ping");
  close(sv[0]);
  // Once the peer is closed, the read returns 0 and appends nothing.
  EXPECT_EQ(in.ReadFromSocket(sv[1], -1), 0);
  EXPECT_EQ(Bytes(in), "ping");
  close(sv[1]);
}

TEST(RingBufferTest, SaveAndLoadFile) {
  tovrek::test::TempDir dir;
  std::string path = (dir / "blob").string();
  RingBuffer b;
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  b.Add(data.data(), static_cast<uint32_t>(data.size()));
  // SaveFile writes the window and drains it; LoadFile fails with -1 for a path that does not
  // exist.
  ASSERT_EQ(b.SaveFile(path.c_str()), 0);
  EXPECT_EQ(b.Length(), 0u);
  RingBuffer l;
  ASSERT_EQ(l.LoadFile(path.c_str()), 0);
  EXPECT_EQ(Bytes(l), data);
  EXPECT_EQ(l.LoadFile((dir / "missing").c_str()), -1);
}

}  // namespace
