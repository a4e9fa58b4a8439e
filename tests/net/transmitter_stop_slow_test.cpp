// A transport loop stuck in a hook past its stop bound (about 11 s: the stop asks the loop's
// task to end for 10 s, then forces it). Slow, so it has a binary of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "net/transmitter.h"
#include "net_test_util.h"

namespace {

using tovrek::test::PacketBytes;
using tovrek::test::RawSocket;
using tovrek::test::RecordingOwner;

constexpr uint16_t kPing = 0x1401;

TEST(TransmitterLifecycle, ALoopStuckInAHookPastTheStopBoundIsReportedAbandoned) {
  // The owner must keep an abandoned transmitter alive: its loop thread comes back into it
  // once the hook returns. Everything the loop thread touches is held here for the rest of
  // the process, as the node does.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool inHook = false;
    bool release = false;
  };
  static Gate* gate = new Gate;
  static RecordingOwner* owner = new RecordingOwner;
  static CTransmitter* tx = new CTransmitter(owner);
  owner->onPacket = [](CBaseSocket*, const std::string&) {
    std::unique_lock<std::mutex> lock(gate->m);
    gate->inHook = true;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, std::chrono::seconds(60), [] { return gate->release; });
    return 0;
  };
  uint16_t port = tx->AddListen(0, "127.0.0.1", CTransmitter::kListenUdp);
  ASSERT_NE(0, port);
  ASSERT_EQ(0, tx->TransUdpTask());
  RawSocket peer = RawSocket::Bind(SOCK_DGRAM);
  CInetAddr node("127.0.0.1", port);
  std::string ping = PacketBytes(48, kPing);
  ASSERT_EQ(48, ::sendto(peer.fd(), ping.data(), ping.size(), 0, node.SockAddr(), CInetAddr::SockAddrLen()));
  {
    std::unique_lock<std::mutex> lock(gate->m);
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(5), [] { return gate->inHook; }));
  }
  tx->Stop();
  EXPECT_TRUE(tx->Abandoned());
  {
    std::lock_guard<std::mutex> lock(gate->m);
    gate->release = true;
  }
  gate->cv.notify_all();
}

}  // namespace
