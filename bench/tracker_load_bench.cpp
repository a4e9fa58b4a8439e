// Load generator of bench/tracker_bench.sh: drives a running `tovrek tracker` over UDP on
// loopback from a process of its own.
//
//   tracker_load_bench register --to IP:PORT --peers N --games G
//       enters N peers over G games with one speed report each (peer i in game i mod G,
//       at addresses 10.x.y.z), paced so that the tracker's queue never overflows.
//   tracker_load_bench join --to IP:PORT --peers N --games G --seconds S [--window W]
//       sends join requests for random games from random joiners for S seconds, keeping at
//       most W unanswered at a time (closed loop: the rate is what the tracker sustains).
//       A join unanswered after 500 ms counts as lost. Prints the answered joins per
//       second, the share unanswered and the answer latency (median, 99th percentile).
//
// Both speak from 127.0.0.1, which the tracker takes as a process on its own machine (it
// accepts reports for any identifier from there). Packets come from the engine's own
// protocol classes; the join's sequence value is patched into a serialised template.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "buffer/ring_buffer.h"
#include "protocol/message_type.h"
#include "protocol/packet_header.h"
#include "protocol/tracker_packets.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPeerNet = 0x0A000000;    // 10.0.0.0: the registered peers
constexpr uint32_t kJoinerNet = 0x0B000000;  // 11.0.0.0: the joiners
constexpr auto kLostAfter = std::chrono::milliseconds(500);
constexpr uint32_t kRing = 1u << 20;  // sequence slots; far more than any window

struct Options {
  std::string mode;
  sockaddr_in to{};
  uint32_t peers = 10000;
  uint32_t games = 200;
  double seconds = 10;
  uint32_t window = 256;
};

bool ParseEndpoint(const std::string& text, sockaddr_in* out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out->sin_addr) == 1 && out->sin_port != 0;
}

bool ParseArgs(int argc, char** argv, Options* o) {
  if (argc < 2) return false;
  o->mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--to") {
      if (!ParseEndpoint(value, &o->to)) return false;
    } else if (key == "--peers") {
      o->peers = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (key == "--games") {
      o->games = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (key == "--seconds") {
      o->seconds = std::atof(value.c_str());
    } else if (key == "--window") {
      o->window = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else {
      return false;
    }
  }
  return (o->mode == "register" || o->mode == "join") && o->to.sin_port != 0 && o->games > 0 && o->peers > 0 &&
         o->window > 0 && o->window < kRing / 2 && o->seconds > 0;
}

std::array<uint8_t, 20> GameHash(uint32_t game) {
  std::array<uint8_t, 20> h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>((game * 2654435761u >> (i % 4 * 8)) + i);
  return h;
}

PeerRecord RecordAt(uint32_t ip) {
  PeerRecord r;
  r.guid.pubip = ip;
  r.guid.priip = ip;
  r.pubUdpPort = r.priUdpPort = 7000;
  r.pubTcpPort = r.priTcpPort = 7010;
  return r;
}

Bytes Serialise(const CPacketBase& packet) {
  RingBuffer buf;
  if (packet.ToBuffer(buf) != 0) return {};
  return Bytes(buf.Data(), buf.Data() + buf.Length());
}

int OpenSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Answers of 50 peers are 1.3 KB each: a window of them must fit the receive buffer.
  const int size = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000001);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int Register(const Options& o) {
  const int fd = OpenSocket();
  if (fd < 0) return 1;
  const auto start = Clock::now();
  for (uint32_t i = 0; i < o.peers; ++i) {
    const auto hash = GameHash(i % o.games);
    const uint16_t state = i % 3 == 0 ? 6 : 4;
    CPeerSpeedPacket report(TEE_PEER_REPORT_SEEPD, RecordAt(kPeerNet + 1 + i), 1u << 30, hash.data(), state, 1000,
                            2000, 0, state == 6 ? 1u << 30 : 1u << 20, 0, 1);
    const Bytes bytes = Serialise(report);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&o.to), sizeof o.to);
    // 20 000 reports a second: well inside what the tracker's queue drains.
    if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("registered %u peers over %u games in %.0f ms\n", o.peers, o.games, ms);
  close(fd);
  return 0;
}

enum Slot : uint8_t { kFree = 0, kPending = 1, kAnswered = 2, kLost = 3 };

int Join(const Options& o) {
  const int fd = OpenSocket();
  if (fd < 0) return 1;
  // One serialised template per game; the sequence value is at a fixed body offset.
  // One serialised template per game; the sequence value and the joiner's public address
  // are found once by their probe values and patched in for every request.
  constexpr uint32_t kSeqProbe = 0xA1B2C3D4, kIpProbe = 0x0BC2D3E4;
  PeerRecord joinerProbe = RecordAt(kIpProbe);
  joinerProbe.guid.priip = kJoinerNet;
  std::vector<Bytes> templates;
  for (uint32_t g = 0; g < o.games; ++g) {
    const auto hash = GameHash(g);
    templates.push_back(Serialise(CPeerJoinGamePacket(TEE_PEER_JOIN_REQ, joinerProbe, kSeqProbe, hash.data(), 1)));
  }
  auto find = [&](uint32_t probe) -> size_t {
    const uint8_t be[4] = {static_cast<uint8_t>(probe >> 24), static_cast<uint8_t>(probe >> 16),
                           static_cast<uint8_t>(probe >> 8), static_cast<uint8_t>(probe)};
    auto it = std::search(templates[0].begin() + 48, templates[0].end(), be, be + 4);
    return it == templates[0].end() ? 0 : static_cast<size_t>(it - templates[0].begin());
  };
  const size_t seqAt = find(kSeqProbe), joinerAt = find(kIpProbe);
  if (seqAt == 0 || joinerAt == 0) {
    std::fprintf(stderr, "the join template has no sequence or address field where expected\n");
    return 1;
  }

  auto slots = std::make_unique<std::atomic<uint8_t>[]>(kRing);
  auto sentAt = std::make_unique<Clock::time_point[]>(kRing);
  for (uint32_t i = 0; i < kRing; ++i) slots[i].store(kFree, std::memory_order_relaxed);
  std::atomic<uint64_t> answered{0};
  std::atomic<bool> done{false};
  std::vector<uint32_t> latencyUs;
  latencyUs.reserve(4u << 20);

  std::thread receiver([&] {
    uint8_t buf[4096];
    while (!done.load(std::memory_order_relaxed)) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      for (int burst = 0; burst < 64; ++burst) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        PacketHeader head;
        if (!PacketHeader::Peek(buf, static_cast<size_t>(n), &head) || head.nType != TEE_PEER_JOIN_ACK) continue;
        const uint32_t slot = head.nParam1 & (kRing - 1);
        uint8_t expect = kPending;
        if (!slots[slot].compare_exchange_strong(expect, kAnswered)) continue;
        const auto now = Clock::now();
        latencyUs.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - sentAt[slot]).count()));
        answered.fetch_add(1, std::memory_order_release);
      }
    }
  });

  std::mt19937 rng(7);
  uint64_t sent = 0, lost = 0, oldest = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  for (auto now = start; now < end; now = Clock::now()) {
    // Retire the oldest requests: answered ones, and those unanswered for too long.
    while (oldest < sent) {
      const uint32_t slot = static_cast<uint32_t>(oldest & (kRing - 1));
      uint8_t state = slots[slot].load(std::memory_order_acquire);
      if (state == kPending && now - sentAt[slot] > kLostAfter &&
          slots[slot].compare_exchange_strong(state, kLost)) {
        ++lost;
        state = kLost;
      }
      if (state == kPending) break;
      slots[slot].store(kFree, std::memory_order_relaxed);
      ++oldest;
    }
    if (sent - oldest >= o.window || sent - answered.load(std::memory_order_acquire) - lost >= o.window) {
      // Sleep rather than spin: on a two-core machine a spinning sender takes the core the
      // tracker would answer on.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    Bytes& t = templates[rng() % templates.size()];
    const uint32_t seq = static_cast<uint32_t>(sent);
    const uint32_t joiner = kJoinerNet + 1 + rng() % (o.peers * 4);
    for (int b = 0; b < 4; ++b) {
      t[seqAt + b] = static_cast<uint8_t>(seq >> (24 - 8 * b));
      t[joinerAt + b] = static_cast<uint8_t>(joiner >> (24 - 8 * b));
    }
    const uint32_t slot = seq & (kRing - 1);
    sentAt[slot] = Clock::now();
    slots[slot].store(kPending, std::memory_order_release);
    if (sendto(fd, t.data(), t.size(), 0, reinterpret_cast<const sockaddr*>(&o.to), sizeof o.to) < 0) {
      slots[slot].store(kFree, std::memory_order_relaxed);
      continue;
    }
    ++sent;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // The last window gets its full time to be answered.
  const auto grace = Clock::now() + kLostAfter;
  while (Clock::now() < grace && answered.load() + lost < sent) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  done.store(true);
  receiver.join();
  close(fd);

  const uint64_t ok = answered.load();
  const uint64_t unanswered = sent - ok;
  std::sort(latencyUs.begin(), latencyUs.end());
  auto pct = [&](double p) {
    return latencyUs.empty() ? 0u : latencyUs[std::min(latencyUs.size() - 1, static_cast<size_t>(p * latencyUs.size()))];
  };
  std::printf("joins sent %llu answered %llu in %.2f s: %.0f answered/s, unanswered %llu (%.3f %%), "
              "latency median %u us p99 %u us\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(ok), elapsed, ok / elapsed,
              static_cast<unsigned long long>(unanswered), sent ? 100.0 * unanswered / sent : 0.0, pct(0.5),
              pct(0.99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: %s register|join --to IP:PORT [--peers N] [--games G] [--seconds S] [--window W]\n",
                 argv[0]);
    return 2;
  }
  return o.mode == "register" ? Register(o) : Join(o);
}
