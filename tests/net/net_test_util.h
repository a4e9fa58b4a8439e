/*
 * Supplies the transport tests with both ends of a connection: RawSocket drives the far side with
 * plain loopback descriptors, PacketBytes and TypeOf build and read wire headers, and
 * RecordingOwner stands in for the transmitter's owner, storing each dispatched packet, HTTP head
 * and error under one mutex. Tests can wait on that record through WaitUntil or RawSocket's timed
 * reads. A test's hook runs on the transmitter thread after the record is made, so a blocked hook
 * never blocks a reader of the counts.
 */
#pragma once
// Helpers of the transport tests: a recording owner for a transmitter, raw loopback
// sockets for the far side, packet bytes, and bounded waiting.

#include <atomic>
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/transmitter_owner.h"
#include "runtime/inet_addr.h"
#include "protocol/wire_format.h"

namespace tovrek::test {

// Polls `pred` every few milliseconds for at most `ms`.
inline bool WaitUntil(const std::function<bool()>& pred, int ms = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The predicate is tried once more after the deadline, so a condition that turned true during
  // the last 2 ms sleep still counts; with ms of 0 it is evaluated exactly once.
  return pred();
}

// A 48-byte header (and zero body) declaring `length`, of `type` for task `task`.
inline std::string PacketBytes(uint32_t length, uint16_t type, uint32_t task = tovrek::wire::kTaskClient) {
  // A declared length below the header still gets a full header's bytes, so PacketBytes(20, t) is
  // 48 bytes long but declares 20; this is how tests produce a packet whose length field is too
  // short.
  std::string p(length < tovrek::wire::kHeaderLen ? tovrek::wire::kHeaderLen : length, '\0');
  auto put32 = [&](uint32_t off, uint32_t v) {
    // Fields are written big-endian, so a length of 100 lands as the bytes 00 00 00 64.
    v = htonl(v);
    std::memcpy(&p[off], &v, 4);
  };
  uint16_t t = htons(type);
  std::memcpy(&p[tovrek::wire::kOffType], &t, 2);
  put32(tovrek::wire::kOffLength, length);
  put32(tovrek::wire::kOffTaskId, task);
  return p;
}

inline uint16_t TypeOf(const std::string& packet) {
  // Reassembles the 16-bit type big-endian from the two bytes at kOffType; the packet must be at
  // least that long.
  return static_cast<uint16_t>(static_cast<uint8_t>(packet[tovrek::wire::kOffType]) << 8 |
                               static_cast<uint8_t>(packet[tovrek::wire::kOffType + 1]));
}

// A raw socket closed on destruction.
class RawSocket {
 public:
  explicit RawSocket(int fd = -1) : fd_(fd) {}
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The moved-from socket is left at -1 so only the new holder closes the descriptor.
  RawSocket(RawSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RawSocket(const RawSocket&) = delete;
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  static RawSocket Connect(uint16_t port, const char* ip = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    CInetAddr to(ip, port);
    // A failed connect yields a RawSocket whose fd() is -1 rather than an exception; callers check
    // fd().
    if (::connect(fd, to.SockAddr(), CInetAddr::SockAddrLen()) != 0) {
      ::close(fd);
      fd = -1;
    }
    return RawSocket(fd);
  }
  // Bound to ip on `port` (0: any free port); a TCP socket is also listening.
  static RawSocket Bind(int type, uint16_t port = 0, const char* ip = "127.0.0.1") {
    int fd = ::socket(AF_INET, type, 0);
    CInetAddr at(ip, port);
    // Binding port 0 lets the kernel pick one, which Port() reads back; stream sockets listen with
    // a backlog of 8.
    if (::bind(fd, at.SockAddr(), CInetAddr::SockAddrLen()) != 0 || (type == SOCK_STREAM && ::listen(fd, 8) != 0)) {
      ::close(fd);
      fd = -1;
    }
    return RawSocket(fd);
  }
  uint16_t Port() const {
    CInetAddr a;
    socklen_t len = CInetAddr::SockAddrLen();
    ::getsockname(fd_, a.SockAddr(), &len);
    return a.GetPort();
  }
  bool SendAll(const std::string& bytes) const {
    // MSG_NOSIGNAL makes a send on a closed connection return an error instead of raising SIGPIPE;
    // a short send also reports false.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until `want` bytes arrived, the peer closed, or `ms` passed.
  std::string Read(size_t want, int ms = 3000) const {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[65536];
    while (got.size() < want) {
      // The remaining time is recomputed each round, so ms bounds the whole read rather than each
      // poll.
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
      // One recv may take more than is still wanted, so the result can be longer than want; 0
      // (peer closed) or an error ends the read early.
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // True when the peer closed (or reset) the connection within `ms`.
  bool SeesClose(int ms = 3000) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    for (;;) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Data that arrives is read and discarded; only an orderly close (0) or an error such as a
      // reset returns true, while a quiet connection waits out the deadline and returns false.
      if (n <= 0) return true;
    }
  }

 private:
  int fd_;
};

// Records what the transmitter hands its owner. Hooks may be replaced per test.
class RecordingOwner : public CTransmitterOwner {
 public:
  struct Packet {
    std::string bytes;
    CInetAddr from;
    CInetAddr local;
    int protocol;
    CBaseSocket* connection;
  };

  int DispatchPacket(CBaseSocket* connection, const uint8_t* data, uint32_t len, const CInetAddr& from,
                     const CInetAddr& local, int protocol) override {
    // The bytes are copied before the lock so the record owns them; the hook runs after the lock
    // is released, letting a hook block without stalling PacketCount or ErrorCount.
    std::string bytes(reinterpret_cast<const char*>(data), len);
    {
      std::lock_guard<std::mutex> lock(mutex);
      packets.push_back({bytes, from, local, protocol, connection});
    }
    // Returns the hook's result, or 0 when no hook is set.
    return onPacket ? onPacket(connection, bytes) : 0;
  }
  int DispatchHttpPacket(CHttpSocket* connection, std::string_view firstLine, const CInetAddr&,
                         const CInetAddr&) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      httpHeads.emplace_back(firstLine);
    }
    return onHttp ? onHttp(connection) : 0;
  }
  void OnSocketError(int kind, const CInetAddr& addr) override {
    std::lock_guard<std::mutex> lock(mutex);
    errors.emplace_back(kind, addr);
  }

  // Added to an atomic, so no lock is taken.
  void OnReceiveDrops(uint32_t count) override { receiveDrops += count; }
  size_t PacketCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return packets.size();
  }
  size_t ErrorCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors.size();
  }

  std::mutex mutex;
  std::vector<Packet> packets;
  std::vector<std::string> httpHeads;
  std::vector<std::pair<int, CInetAddr>> errors;
  std::atomic<uint64_t> receiveDrops{0};
  // Run on the transmitter thread (not under `mutex`).
  std::function<int(CBaseSocket*, const std::string&)> onPacket;
  std::function<int(CHttpSocket*)> onHttp;
};

}  // namespace tovrek::test
