/*
 * Exercises the tee_ socket wrappers on real loopback sockets: a TCP pair for stream send and
 * receive, readiness polling, non-blocking mode and peer close; a UDP pair for datagrams and
 * buffer options; address parsing and host lookup; and process memory figures. Pair builds the
 * listener, client and accepted server in its constructor and closes all three in its destructor,
 * so each test that uses it gets fresh sockets. The only state shared with other code is the
 * console writer, which the address test installs and removes around a single lookup.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "runtime/console_sink.h"
#include "runtime/tee_process.h"
#include "runtime/tee_socket.h"

namespace {

// A connected TCP pair on loopback.
struct Pair {
  // All three start invalid so the destructor can pass any of them to tee_closesocket, including
  // one a test has already closed and reset.
  TeeSocket listener = TEE_INVALID_SOCKET, client = TEE_INVALID_SOCKET, server = TEE_INVALID_SOCKET;
  Pair() {
    listener = tee_socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero so the kernel picks a free one at bind; tee_getsockname then reads the
    // real port back into a, which the client connects to.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = tee_inet_addr("127.0.0.1");
    EXPECT_EQ(tee_bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The connect below completes before accept is called because the listener queues the pending
    // connection.
    EXPECT_EQ(tee_listen(listener, 4), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(tee_getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    client = tee_socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(tee_connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Null address arguments: the peer's address is not needed.
    server = tee_accept(listener, nullptr, nullptr);
    EXPECT_NE(server, TEE_INVALID_SOCKET);
  }
  ~Pair() {
    tee_closesocket(listener);
    tee_closesocket(client);
    tee_closesocket(server);
  }
};

TEST(Socket, SendReceiveReadableCountAndClose) {
  Pair p;
  // A zero timeout polls once; nothing has been sent yet, so the answer is 0.
  EXPECT_EQ(tee_socket_have_data_ex(p.server, 0), 0);
  std::string data(100000, 'x');
  // send_to_socket is expected to push the whole buffer and return its full size. A single recv
  // may return less, so the loop below reads until all 100000 bytes have arrived.
  ASSERT_EQ(send_to_socket(p.client, data.data(), data.size()), 100000);
  EXPECT_EQ(tee_socket_have_data_ex(p.server, 1000), 1);
  uint32_t readable = 0;
  // TEE_FIONREAD reports the bytes already buffered; only a positive count is checked because the
  // rest may still be in transit.
  ASSERT_EQ(tee_ioctl(p.server, TEE_FIONREAD, &readable), 0);
  EXPECT_GT(readable, 0u);
  std::string got(data.size(), '\0');
  size_t done = 0;
  while (done < data.size()) {
    int n = tee_recv(p.server, got.data() + done, got.size() - done, 0);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, data);

  uint32_t on = 1;
  // A non-zero value switches the server to non-blocking mode, so a recv on an empty buffer fails
  // with EAGAIN or EWOULDBLOCK rather than waiting.
  ASSERT_EQ(tee_ioctl(p.server, TEE_FIONBIO, &on), 0);
  char c;
  EXPECT_EQ(tee_recv(p.server, &c, 1, 0), -1);
  EXPECT_TRUE(tee_socket_last_error() == EAGAIN || tee_socket_last_error() == EWOULDBLOCK);

  // Reset so the Pair destructor does not close the client a second time.
  tee_closesocket(p.client);
  p.client = TEE_INVALID_SOCKET;
  EXPECT_EQ(tee_socket_have_data_ex(p.server, 1000), 1) << "a closed peer reads as readable";
  // After the peer's orderly close, recv returns 0 for end of stream.
  EXPECT_EQ(tee_recv(p.server, &c, 1, 0), 0);
  // Writing to a closed connection fails instead of raising SIGPIPE.
  int rc = 0;
  // The first sends can still succeed while the peer's reset is on its way; up to 100 tries are
  // allowed before one must report -1.
  for (int i = 0; i < 100 && rc >= 0; ++i) rc = tee_send(p.server, "y", 1, 0);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(send_to_socket(p.server, "y", 1), -1);
  // An invalid socket gives -1, which keeps errors apart from the 0 meaning no data.
  EXPECT_EQ(tee_socket_have_data_ex(TEE_INVALID_SOCKET, 0), -1);
}

TEST(Socket, HaveDataWaitsAboutTheTimeAsked) {
  Pair p;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tee_socket_have_data_ex(p.server, 300), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  // The 250 to 1500 ms window around the 300 ms asked for leaves room for timer granularity and
  // scheduling.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
}

TEST(Socket, DatagramsAndBufferSizes) {
  // a is never bound; sendto binds it implicitly, which is why the sender address seen by b is
  // loopback.
  TeeSocket a = tee_socket(AF_INET, SOCK_DGRAM, 0), b = tee_socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = tee_inet_addr("127.0.0.1");
  ASSERT_EQ(tee_bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  tee_getsockname(b, reinterpret_cast<sockaddr*>(&addr), &len);
  ASSERT_EQ(tee_sendto(a, "ping", 4, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 4);
  char buf[16];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ASSERT_EQ(tee_socket_have_data_ex(b, 1000), 1);
  EXPECT_EQ(tee_recvfrom(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len), 4);
  EXPECT_EQ(from.sin_addr.s_addr, tee_inet_addr("127.0.0.1"));
  // Asking for a 1 << 20 byte receive buffer must return a positive value, while an option that is
  // not a buffer size, such as TEE_SO_REUSEADDR, is refused with -1.
  EXPECT_GT(tee_set_socket_buffer(b, TEE_SO_RCVBUF, 1 << 20), 0);
  EXPECT_EQ(tee_set_socket_buffer(b, TEE_SO_REUSEADDR, 1), -1);
  tee_closesocket(a);
  tee_closesocket(b);
}

TEST(Address, TextsAndResolution) {
  EXPECT_EQ(tee_inet_addr("10.1.2.3"), htonl(0x0A010203));
  // In the short form the last part fills the remaining three bytes.
  EXPECT_EQ(tee_inet_addr("127.1"), htonl(0x7F000001)) << "short form";
  // A part above 255 makes the whole text invalid.
  EXPECT_EQ(tee_inet_addr("1.2.3.256"), TEE_INADDR_NONE);
  EXPECT_EQ(tee_inet_addr("host"), TEE_INADDR_NONE);
  EXPECT_EQ(tee_inet_addr(nullptr), TEE_INADDR_NONE);
  EXPECT_STREQ(tee_inet_ntoa(0xC0A80001), "192.168.0.1");
  EXPECT_EQ(tee_hostGetByName("127.0.0.5"), htonl(0x7F000005));
  // Only the top byte is checked, since localhost may resolve to any 127.x.x.x address.
  EXPECT_EQ(ntohl(tee_hostGetByName("localhost")) >> 24, 127u);
  std::string console;
  // The writer captures console output so the message printed for a failed lookup of an empty name
  // can be checked; it is removed before console goes out of scope.
  tovrek::ConsoleSetWriter([&](tovrek::ConsoleStream, std::string_view text) { console += text; });
  tovrek::ConsoleSetOpen(true);
  EXPECT_EQ(tee_hostGetByName(""), TEE_INADDR_NONE);
  tovrek::ConsoleSetOpen(false);
  tovrek::ConsoleSetWriter(nullptr);
  EXPECT_NE(console.find("gethostbyname return NULL;"), std::string::npos);
  char name[256];
  EXPECT_EQ(tee_gethostname(name, sizeof name), 0);
  // htonl(1) == 1 holds only on big-endian hosts, so both sides must agree.
  EXPECT_EQ(tee_host_is_big_endian(), htonl(1) == 1);
}

TEST(Process, MemoryFigures) {
  uint64_t ws = 0, pf = 0;
  ASSERT_EQ(tee_get_process_memory(&ws, &pf), 0);
  // A running test process is expected to hold more than 1 MiB in its working set.
  EXPECT_GT(ws, 1u << 20);
}

}  // namespace
