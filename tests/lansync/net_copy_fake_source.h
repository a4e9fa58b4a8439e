#pragma once
// A stand-in for a source node on loopback, for the network copy receiver's tests: it
// answers the seed request with the given seed, records the block ranges a target asks
// for and answers them through a replaceable routine (so a test can send a block twice,
// an empty block, a corrupted one, or stall), and catches repair requests on the UDP port
// ten below its TCP port. Header-only; needs only the protocol's header codec.
//
// Threads: one serving thread, started by Start and ended (bounded) by the destructor.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/message_type.h"
#include "protocol/packet_header.h"

namespace tovrek::test {

struct FakeRange {
  uint32_t first, end;
};

class FakeSource {
 public:
  // Writes answers for the requested ranges on `fd`; the default sends every block.
  using Answer = std::function<void(FakeSource& self, int fd, const std::vector<FakeRange>& ranges)>;

  FakeSource(std::string seed, uint8_t hash[20], std::function<std::string(uint32_t)> block)
      : seed_(std::move(seed)), block_(std::move(block)) {
    std::memcpy(hash_, hash, 20);
  }
  ~FakeSource() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (tcp_ >= 0) ::close(tcp_);
    if (udp_ >= 0) ::close(udp_);
  }

  // Binds UDP U and TCP U + 10 on `ip`; false when no such pair was free.
  bool Start(const char* ip = "127.0.0.1") {
    for (int attempt = 0; attempt < 50 && tcp_ < 0; ++attempt) {
      udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, ip, &a.sin_addr);
      if (::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
      socklen_t len = sizeof a;
      ::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
      const uint16_t u = ntohs(a.sin_port);
      if (u > 65000) {
        ::close(udp_);
        udp_ = -1;
        continue;
      }
      tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      a.sin_port = htons(static_cast<uint16_t>(u + 10));
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(tcp_, 8) != 0) {
        ::close(tcp_);
        ::close(udp_);
        tcp_ = udp_ = -1;
        continue;
      }
      port_ = static_cast<uint16_t>(u + 10);
    }
    if (tcp_ < 0) return false;
    thread_ = std::thread([this] { Serve(); });
    return true;
  }

  uint16_t port() const { return port_; }
  void SetAnswer(Answer answer) { answer_ = std::move(answer); }

  std::vector<FakeRange> ranges() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ranges_;
  }
  int block_requests() const { return block_requests_.load(); }
  // A repair request that arrived within `ms`; false when none came.
  bool WaitRepair(uint32_t ms, PacketHeader* out) {
    pollfd p{udp_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(ms)) != 1) return false;
    uint8_t buf[256];
    const ssize_t n = ::recv(udp_, buf, sizeof buf, 0);
    return n >= 48 && PacketHeader::Peek(buf, static_cast<size_t>(n), out);
  }

  // Sends one block answer: `data` as the block with index `index`.
  static bool SendBlock(int fd, const uint8_t hash[20], uint32_t index, const std::string& data) {
    PacketHeader h;
    h.nMagic = 0x1234;
    h.nVersion = 1;
    h.nLength = static_cast<uint32_t>(52 + data.size());
    h.nClientType = 0x1132;
    h.nType = MESSAGE_BLOCK_DATA;
    h.nTaskId = 0x100;
    h.nParam2 = index;
    std::memcpy(h.GameHash, hash, 20);
    std::string out(48, '\0');
    h.Encode(reinterpret_cast<uint8_t*>(out.data()));
    const uint32_t n = htonl(static_cast<uint32_t>(data.size()));
    out.append(reinterpret_cast<const char*>(&n), 4);
    out += data;
    return SendAll(fd, out);
  }
  std::string Block(uint32_t index) { return block_(index); }
  const uint8_t* hash() const { return hash_; }

 private:
  static bool SendAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads exactly n bytes within about 5 s; false otherwise.
  bool RecvExact(int fd, std::string* out, size_t n) {
    out->clear();
    for (int waits = 0; out->size() < n && waits < 50 && !stop_;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) {
        ++waits;
        continue;
      }
      char buf[65536];
      const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out->size()), 0);
      if (r <= 0) return false;
      out->append(buf, static_cast<size_t>(r));
    }
    return out->size() == n;
  }

  void Serve() {
    while (!stop_) {
      pollfd p{tcp_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int fd = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      HandleConnection(fd);
      ::close(fd);
    }
  }

  void HandleConnection(int fd) {
    // A connection carries one request (seed or blocks) or, during an ordered copy's
    // hashing, only progress reports until the target closes it.
    for (int packets = 0; packets < 100000 && !stop_; ++packets) {
      std::string head;
      if (!RecvExact(fd, &head, 48)) return;
      PacketHeader h;
      PacketHeader::Peek(reinterpret_cast<const uint8_t*>(head.data()), head.size(), &h);
      if (h.nLength < 48 || h.nLength > (1u << 20)) return;
      std::string body;
      if (!RecvExact(fd, &body, h.nLength - 48)) return;
      if (h.nType == STORAGE_REQUEST_SEED) {
        PacketHeader a;
        a.nMagic = 0x1234;
        a.nVersion = 1;
        a.nLength = static_cast<uint32_t>(80 + seed_.size());
        a.nClientType = 0x1132;
        a.nType = STORAGE_SEED_FILE;
        a.nTaskId = 0x304;
        std::string out(48, '\0');
        a.Encode(reinterpret_cast<uint8_t*>(out.data()));
        out += std::string(4, '\0');  // seed exists
        out += std::string(8, '\0');  // game id, seed length (not read by the receiver)
        out += std::string(reinterpret_cast<const char*>(hash_), 20);
        out += seed_;
        SendAll(fd, out);
        return;
      }
      if (h.nType == MESSAGE_BLOCK_REQUEST_ALL) {
        std::vector<FakeRange> ranges;
        for (size_t at = 4; at + 8 <= body.size(); at += 8) {
          uint32_t f, e;
          std::memcpy(&f, body.data() + at, 4);
          std::memcpy(&e, body.data() + at + 4, 4);
          ranges.push_back({ntohl(f), ntohl(e)});
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ranges_ = ranges;
        }
        ++block_requests_;
        if (answer_) {
          answer_(*this, fd, ranges);
        } else {
          for (const FakeRange& r : ranges) {
            for (uint32_t b = r.first; b < r.end; ++b) SendBlock(fd, hash_, b, block_(b));
          }
        }
      }
      // Anything else (progress reports) is read and dropped.
    }
  }

  std::string seed_;
  uint8_t hash_[20];
  std::function<std::string(uint32_t)> block_;
  Answer answer_;
  int tcp_ = -1, udp_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<FakeRange> ranges_;
  std::atomic<int> block_requests_{0};
};

}  // namespace tovrek::test
