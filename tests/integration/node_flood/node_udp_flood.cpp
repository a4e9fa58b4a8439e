// node_udp_flood: sends many datagrams to a node as fast as the socket takes them, for the
// stress test and the dispatch benchmark.
//
//   node_udp_flood --to IP:PORT [--from IP] [--count N] [--seconds S] [--mix] [--size BYTES]
//
// Without --mix every datagram is a ping with the value 4321, which the node dispatches to
// its task and then ignores, so nothing comes back; --size pads it. With --mix the
// datagrams cycle through valid pings (some answered), truncated headers, headers that
// declare more bytes than the datagram holds or fewer than a header, random bytes and
// unknown types, chosen by a fixed-seed generator. Stops after N datagrams or S seconds,
// whichever comes first, and prints "sent N datagrams in T ms".
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../node_wire.h"

using namespace tovrek::test;

namespace {

struct Options {
  std::string to_ip;
  uint16_t to_port = 0;
  std::string from_ip = "127.0.0.1";
  uint64_t count = UINT64_MAX;
  double seconds = 0;
  bool mix = false;
  size_t size = 0;
};

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--mix") {
      o->mix = true;
      continue;
    }
    if (!v) return false;
    ++i;
    if (a == "--to") {
      std::string t = v;
      size_t c = t.rfind(':');
      if (c == std::string::npos) return false;
      o->to_ip = t.substr(0, c);
      o->to_port = static_cast<uint16_t>(std::atoi(t.c_str() + c + 1));
    } else if (a == "--from") {
      o->from_ip = v;
    } else if (a == "--count") {
      o->count = std::strtoull(v, nullptr, 10);
    } else if (a == "--seconds") {
      o->seconds = std::atof(v);
    } else if (a == "--size") {
      o->size = std::strtoul(v, nullptr, 10);
    } else {
      return false;
    }
  }
  return !o->to_ip.empty() && o->to_port != 0 && (o->count != UINT64_MAX || o->seconds > 0);
}

// The fixed set of datagrams the mix cycles through.
std::vector<Bytes> MixSet() {
  std::vector<Bytes> set;
  set.push_back(PingBytes(1234));
  set.push_back(PingBytes(4321));
  Bytes ping = PingBytes(4321);
  for (size_t cut : {1u, 20u, 47u, 60u}) set.emplace_back(ping.begin(), ping.begin() + static_cast<long>(cut));
  set.push_back(HeaderBytes(0x1401, 0x100, 1400, 36));   // declares far more than it holds
  set.push_back(HeaderBytes(0x1401, 0x100, 10, 36));     // declares less than a header
  set.push_back(HeaderBytes(0x7777, 0x100, 48, 0));      // unknown type
  set.push_back(HeaderBytes(0x1102, 0x201, 76, 28));     // registration answer nobody asked for
  set.push_back(HeaderBytes(0x1205, 0x203, 76, 28));     // for the embedded tracker
  set.push_back(HeaderBytes(0x130F, 0x100, 1082, 1034)); // data for a game nobody downloads
  std::mt19937 rng(20261212);
  for (int i = 0; i < 16; ++i) {
    Bytes r(1 + rng() % 1400);
    for (auto& b : r) b = static_cast<uint8_t>(rng());
    set.push_back(std::move(r));
  }
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseArgs(argc, argv, &opt)) {
    std::fprintf(stderr, "usage: node_udp_flood --to IP:PORT [--from IP] [--count N] [--seconds S] [--mix] "
                         "[--size BYTES]\n");
    return 2;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, opt.from_ip.c_str(), &from.sin_addr);
  inet_pton(AF_INET, opt.to_ip.c_str(), &to.sin_addr);
  to.sin_port = htons(opt.to_port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("node_udp_flood socket");
    return 1;
  }
  std::vector<Bytes> set = opt.mix ? MixSet() : std::vector<Bytes>{PingBytes(4321, {}, opt.size)};
  std::mt19937 pick(7);

  // Batches of datagrams per system call keep the sender ahead of the node.
  constexpr unsigned kBatch = 64;
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  const auto start = std::chrono::steady_clock::now();
  // Without --seconds a count still ends within a minute, whatever the socket does.
  const auto deadline = start + std::chrono::duration<double>(opt.seconds > 0 ? opt.seconds : 60.0);
  uint64_t sent = 0;
  while (sent < opt.count) {
    unsigned n = static_cast<unsigned>(std::min<uint64_t>(kBatch, opt.count - sent));
    for (unsigned i = 0; i < n; ++i) {
      const Bytes& d = set[set.size() == 1 ? 0 : pick() % set.size()];
      iov[i] = {const_cast<uint8_t*>(d.data()), d.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int done = ::sendmmsg(fd, msgs, n, 0);
    // A full buffer or a port-unreachable notice from an earlier datagram: keep going.
    if (done > 0) sent += static_cast<uint64_t>(done);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("sent %llu datagrams in %lld ms\n", static_cast<unsigned long long>(sent),
              static_cast<long long>(ms.count()));
  ::close(fd);
  return 0;
}
