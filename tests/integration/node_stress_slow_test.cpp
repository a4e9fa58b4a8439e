// A million datagrams from another process at a `tovrek node`: valid pings, truncated
// headers, lengths beyond the datagram, random bytes and unknown types. The node stays
// up, its memory stays flat, and it still answers a ping after each flood.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "node_process.h"
#include "node_wire.h"
#include "protocol/message_type.h"
#include "support/child_process.h"

using namespace std::chrono_literals;
using tovrek::test::NodeProcess;
using tovrek::test::RunCommand;

namespace {

// A sanitizer build holds freed memory back in quarantine, so resident memory grows with
// every allocation there; its leak check at the node's exit (the exit status below) takes
// the place of the figure.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kQuarantinedHeap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kQuarantinedHeap = true;
#else
constexpr bool kQuarantinedHeap = false;
#endif
#else
constexpr bool kQuarantinedHeap = false;
#endif

// Waits until the node has worked through what was sent before: the node task takes
// packets in order, so an answered ping comes after them. A ping that meets a queue still
// full is dropped, hence the few tries.
bool Settled(uint16_t port) {
  tovrek::test::UdpEndpoint client("127.0.0.1");
  for (int i = 0; i < 20; ++i) {
    if (!client.SendTo(tovrek::test::PingBytes(1234), "127.0.0.2", port)) return false;
    if (auto pong = tovrek::test::NextPingPong(client, 500ms)) return pong->type == TEE_PEER_PONG;
  }
  return false;
}

int Flood(uint16_t port, uint64_t count, std::string* out) {
  return RunCommand({NODE_UDP_FLOOD_BIN, "--to", "127.0.0.2:" + std::to_string(port), "--count",
                     std::to_string(count), "--mix", "--seconds", "20"},
                    out, 60s);
}

TEST(NodeStress, AMillionMixedDatagramsLeaveTheNodeUpWithFlatMemory) {
  NodeProcess node("127.0.0.2", tovrek::test::NodeBasePort(4));
  ASSERT_TRUE(node.ready()) << node.output();
  std::string out;

  // The first part settles every buffer and cache the node keeps; then memory is measured
  // around the rest.
  ASSERT_EQ(Flood(node.ports().udp, 200000, &out), 0) << out;
  ASSERT_TRUE(Settled(node.ports().udp)) << "the node no longer answers";
  const long before = tovrek::test::ResidentKiB(node.pid());
  ASSERT_GT(before, 0);
  ASSERT_EQ(Flood(node.ports().udp, 800000, &out), 0) << out;
  ASSERT_TRUE(Settled(node.ports().udp)) << "the node no longer answers";
  const long after = tovrek::test::ResidentKiB(node.pid());
  if (!kQuarantinedHeap) {
    EXPECT_LT(after - before, 8 * 1024) << "resident memory grew from " << before << " to " << after << " KiB";
  }

  EXPECT_EQ(node.Stop(), 0);
  const std::string log = node.output();
  EXPECT_NE(log.find("node datagrams received"), std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

}  // namespace
