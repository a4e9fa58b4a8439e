// HTTP head parsing on a connection's input buffer: complete heads, heads that arrive in
// pieces, and the inputs that must be refused.
#include <gtest/gtest.h>

#include <string>

#include "net/http_head.h"
#include "buffer/ring_buffer.h"

namespace {

// Appends text and parses once. Going by the tests, it returns 1 for a complete head, 0 while more
// bytes are needed, and -1 for a refusal.
int ParseAll(CHttpHead& head, RingBuffer& buf, const std::string& text) {
  buf.Add(text.data(), static_cast<uint32_t>(text.size()));
  return head.Parse(buf);
}

TEST(HttpHead, RequestWithFieldsLeavesTheBodyBuffered) {
  CHttpHead head;
  RingBuffer buf;
  // Field names match in any case, the two spaces before 5 are skipped, and only the head is taken
  // out of the buffer.
  ASSERT_EQ(1, ParseAll(head, buf,
                        "GET /seed/12-AB HTTP/1.1\r\nHost: 127.0.0.2\r\nContent-Length:  5\r\n"
                        "Connection: close\r\n\r\nhello"));
  EXPECT_EQ(CHttpHead::kKindRequest, head.Kind());
  EXPECT_EQ("GET /seed/12-AB HTTP/1.1", head.FirstLine());
  EXPECT_EQ(5, head.ContentLength());
  EXPECT_TRUE(head.WantsClose());
  ASSERT_NE(nullptr, head.Find("host"));
  EXPECT_EQ("127.0.0.2", *head.Find("HOST"));
  EXPECT_EQ("hello", std::string(buf.View()));
  // Complete heads are parsed once: the body is not taken for a second head.
  EXPECT_EQ(1, head.Parse(buf));
  EXPECT_EQ("hello", std::string(buf.View()));
}

TEST(HttpHead, ResponseKeepAlive) {
  CHttpHead head;
  RingBuffer buf;
  ASSERT_EQ(1, ParseAll(head, buf, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(CHttpHead::kKindResponse, head.Kind());
  EXPECT_EQ(0, head.ContentLength());
  EXPECT_FALSE(head.WantsClose());
  // Reset makes the head incomplete again, so the next Parse reads a new head from the buffer.
  head.Reset();
  EXPECT_FALSE(head.Complete());
  EXPECT_EQ(1, ParseAll(head, buf, "HTTP/1.1 404 Not Found\r\n\r\n"));
  EXPECT_EQ("HTTP/1.1 404 Not Found", head.FirstLine());
}

TEST(HttpHead, HeadArrivingInPiecesIsWaitedForUpTo512Bytes) {
  // 16 bytes of request line, 8 of "X-Fill: " and 4 of the blank line make 28, plus 472 x's, for
  // 500 bytes.
  std::string fill(500 - 28, 'x');  // a 500-byte head
  std::string text = "GET / HTTP/1.1\r\nX-Fill: " + fill + "\r\n\r\n";
  CHttpHead head;
  RingBuffer buf;
  // It feeds 100 bytes at a time while more than 100 remain: 4 pieces, 400 bytes, each short of
  // the blank line.
  for (size_t off = 0; off + 100 < text.size(); off += 100) {
    buf.Add(text.data() + off, 100);
    ASSERT_EQ(0, head.Parse(buf)) << "after " << off + 100 << " bytes";
  }
  // (500 - 1) / 100 × 100 = 400, so the last 100 bytes complete the head.
  size_t done = (text.size() - 1) / 100 * 100;
  EXPECT_EQ(1, ParseAll(head, buf, text.substr(done)));
  EXPECT_EQ(fill, *head.Find("X-Fill"));
}

TEST(HttpHead, RefusedInputs) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"no blank line after 512 bytes", "GET / HTTP/1.1\r\nX: " + std::string(520, 'y')},
      {"neither GET nor HTTP", "POST / HTTP/1.1\r\n\r\n"},
      {"field without colon", "GET / HTTP/1.1\r\nbroken line\r\n\r\n"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n"},
      {"length beyond 32 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n"},
      {"length with letters", "HTTP/1.1 200 OK\r\nContent-Length: 12ab\r\n\r\n"},
  };
  // Each refusal returns -1 and leaves the head incomplete; the first shows that 520 bytes with no
  // blank line exceed the 512-byte wait.
  for (const Case& c : cases) {
    CHttpHead head;
    RingBuffer buf;
    EXPECT_EQ(-1, ParseAll(head, buf, c.text)) << c.name;
    EXPECT_FALSE(head.Complete()) << c.name;
  }
}

}  // namespace
