/*
 * Wraps POSIX sockets behind Windows-style names. Each wrapper rejects a negative descriptor,
 * calls the system function and folds any negative result to -1, leaving the cause in errno.
 * Socket creation and accept add close-on-exec, and sends add MSG_NOSIGNAL. Accept, the full-send
 * loop and the readiness poll retry when a signal interrupts them. Name lookups use getaddrinfo
 * limited to IPv4, and address texts go through inet_aton and inet_ntop. The only shared state is
 * the two startup flags, which the first call that needs them fills in.
 */
#include "runtime/tee_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/console_sink.h"

namespace {

// These are atomics, so concurrent first calls may each run startup; every call stores the same
// values.
std::atomic<bool> g_started{false};
std::atomic<bool> g_big_endian{false};

// Every negative return becomes -1, while 0 and positive counts pass through unchanged.
int Check(int rc) { return rc < 0 ? -1 : rc; }

}  // namespace

int tee_socket_startup() {
  // htonl leaves 1 as 1 only on a big-endian host; on a little-endian host it yields 0x01000000,
  // so the comparison is false.
  g_big_endian.store(htonl(1) == 1);
  g_started.store(true);
  return 0;
}

bool tee_host_is_big_endian() {
  if (!g_started.load()) tee_socket_startup();
  return g_big_endian.load();
}

TeeSocket tee_socket(int family, int type, int protocol) {
  if (!g_started.load()) tee_socket_startup();
  // SOCK_CLOEXEC keeps the descriptor out of programs started later with exec.
  int s = socket(family, type | SOCK_CLOEXEC, protocol);
  return s < 0 ? TEE_INVALID_SOCKET : s;
}

int tee_bind(TeeSocket s, const sockaddr* addr, socklen_t len) {
  if (s < 0 || !addr) return -1;
  return Check(bind(s, addr, len));
}

int tee_listen(TeeSocket s, int backlog) { return s < 0 ? -1 : Check(listen(s, backlog)); }

int tee_connect(TeeSocket s, const sockaddr* addr, socklen_t len) {
  if (s < 0 || !addr) return -1;
  return Check(connect(s, addr, len));
}

TeeSocket tee_accept(TeeSocket s, sockaddr* addr, socklen_t* len) {
  if (s < 0) return TEE_INVALID_SOCKET;
  int c;
  // A signal during the wait makes accept4 fail with EINTR; retrying keeps that from being
  // reported as a failed accept.
  do {
    c = accept4(s, addr, len, SOCK_CLOEXEC);
  } while (c < 0 && errno == EINTR);
  return c < 0 ? TEE_INVALID_SOCKET : c;
}

int tee_sendto(TeeSocket s, const void* data, size_t len, int flags, const sockaddr* to, socklen_t to_len) {
  if (s < 0) return -1;
  return Check(static_cast<int>(sendto(s, data, len, flags | MSG_NOSIGNAL, to, to_len)));
}

int tee_send(TeeSocket s, const void* data, size_t len, int flags) {
  if (s < 0) return -1;
  return Check(static_cast<int>(send(s, data, len, flags | MSG_NOSIGNAL)));
}

int send_to_socket(TeeSocket s, const void* data, size_t len) {
  // A null buffer is accepted only with len 0, which sends nothing and returns 0.
  if (s < 0 || (!data && len)) return -1;
  size_t done = 0;
  while (done < len) {
    // Each pass sends only what is left. After 300 of 1000 bytes go out, done is 300 and the next
    // send offers the remaining 700.
    ssize_t n = send(s, static_cast<const char*>(data) + done, len - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send of zero bytes would repeat forever, so it fails like an error; the bytes already sent
    // are not reported.
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(len);
}

int tee_recvfrom(TeeSocket s, void* buf, size_t size, int flags, sockaddr* from, socklen_t* from_len) {
  if (s < 0) return -1;
  return Check(static_cast<int>(recvfrom(s, buf, size, flags, from, from_len)));
}

int tee_recv(TeeSocket s, void* buf, size_t size, int flags) {
  if (s < 0) return -1;
  return Check(static_cast<int>(recv(s, buf, size, flags)));
}

int tee_setsockopt(TeeSocket s, int level, int name, const void* value, socklen_t len) {
  return s < 0 ? -1 : Check(setsockopt(s, level, name, value, len));
}

int tee_getsockopt(TeeSocket s, int level, int name, void* value, socklen_t* len) {
  return s < 0 ? -1 : Check(getsockopt(s, level, name, value, len));
}

int tee_getsockname(TeeSocket s, sockaddr* addr, socklen_t* len) {
  return s < 0 ? -1 : Check(getsockname(s, addr, len));
}

int tee_getpeername(TeeSocket s, sockaddr* addr, socklen_t* len) {
  return s < 0 ? -1 : Check(getpeername(s, addr, len));
}

int tee_ioctl(TeeSocket s, unsigned long cmd, uint32_t* arg) {
  if (s < 0 || !arg) return -1;
  // FIONBIO is done with fcntl, so only O_NONBLOCK changes and the other status flags stay as they
  // were.
  if (cmd == TEE_FIONBIO) {
    int fl = fcntl(s, F_GETFL);
    if (fl < 0) return -1;
    fl = *arg ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    return Check(fcntl(s, F_SETFL, fl));
  }
  // The command works on an int copy, so *arg is written back only when ioctl succeeds.
  int value = static_cast<int>(*arg);
  if (ioctl(s, cmd, &value) < 0) return -1;
  *arg = static_cast<uint32_t>(value);
  return 0;
}

int tee_set_socket_buffer(TeeSocket s, int name, int bytes) {
  if (s < 0 || (name != TEE_SO_SNDBUF && name != TEE_SO_RCVBUF)) return -1;
  // The forcing options ignore the system maximum but need privilege; without it the first
  // setsockopt fails and the plain option is tried.
  int force = name == TEE_SO_SNDBUF ? SO_SNDBUFFORCE : SO_RCVBUFFORCE;
  if (setsockopt(s, SOL_SOCKET, force, &bytes, sizeof bytes) != 0 &&
      setsockopt(s, SOL_SOCKET, name, &bytes, sizeof bytes) != 0) {
    return -1;
  }
  int actual = 0;
  socklen_t len = sizeof actual;
  // The value read back is what the kernel kept, which can differ from the requested bytes.
  return getsockopt(s, SOL_SOCKET, name, &actual, &len) == 0 ? actual : -1;
}

int tee_socket_have_data_ex(TeeSocket s, uint32_t ms) {
  if (s < 0) return -1;
  pollfd p{s, POLLIN | POLLPRI, 0};
  int rc;
  do {
    // Timeouts above INT_MAX do not fit poll's int, so they become -1, an unbounded wait; a
    // timeout of 0 checks without waiting.
    rc = poll(&p, 1, ms > 0x7FFFFFFFu ? -1 : static_cast<int>(ms));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  if (rc == 0) return 0;
  // A peer that closed or reset makes the socket readable (recv then reports it).
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) return 1;
  return -1;  // only the exceptional (out-of-band) condition, or an invalid socket
}

int tee_shutdown(TeeSocket s, int how) { return s < 0 ? -1 : Check(shutdown(s, how)); }

int tee_closesocket(TeeSocket s) { return s < 0 ? -1 : Check(close(s)); }

int tee_select(int count, fd_set* read_set, fd_set* write_set, fd_set* except_set, timeval* timeout) {
  return select(count, read_set, write_set, except_set, timeout);
}

int tee_socket_last_error() { return errno; }

int tee_last_error() { return errno; }

uint32_t tee_hostGetByName(const char* name) {
  if (!name) return TEE_INADDR_NONE;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &res);
  if (rc == 0 && res) {
    // With AF_INET hints the first result holds a sockaddr_in, whose address is already in network
    // order.
    uint32_t addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return addr;
  }
  // On failure res may still be null, so it is freed only when set.
  if (res) freeaddrinfo(res);
  // The guard exists because EAI_NODATA is not defined by every C library.
  switch (rc) {
    case EAI_NONAME:
      TEE_CONSOLE("HOST_NOT_FOUND");
      break;
    case EAI_AGAIN:
      TEE_CONSOLE("TRY_AGAIN");
      break;
    case EAI_FAIL:
      TEE_CONSOLE("NO_RECOVERY");
      break;
#ifdef EAI_NODATA
    case EAI_NODATA:
      TEE_CONSOLE("NO_ADDRESS");
      break;
#endif
    default:
      break;
  }
  TEE_CONSOLE("gethostbyname return NULL;");
  return TEE_INADDR_NONE;
}

uint32_t tee_get_local_host_addr() {
  char name[256];
  if (tee_gethostname(name, sizeof name) != 0) return 0;
  uint32_t addr = tee_hostGetByName(name);
  // ntohl turns the network-order result into host order; a failed lookup is mapped to 0 before
  // that.
  return addr == TEE_INADDR_NONE ? 0 : ntohl(addr);
}

uint32_t tee_inet_addr(const char* text) {
  // inet_aton, like the Windows converter, also takes the short forms
  // ("127.1") and numbers in octal or hexadecimal.
  in_addr a{};
  if (!text || inet_aton(text, &a) == 0) return TEE_INADDR_NONE;
  return a.s_addr;
}

const char* tee_inet_ntoa(uint32_t host_order_addr) {
  // Each thread gets its own buffer, so calls on different threads do not overwrite each other's
  // text.
  thread_local char buf[INET_ADDRSTRLEN];
  in_addr a{htonl(host_order_addr)};
  // If conversion fails, the caller gets an empty string rather than the previous text.
  if (!inet_ntop(AF_INET, &a, buf, sizeof buf)) buf[0] = '\0';
  return buf;
}

int tee_gethostname(char* buf, size_t size) {
  if (!buf || size == 0 || gethostname(buf, size) != 0) return -1;
  // gethostname need not terminate a name it had to cut short, so the last byte is forced to NUL.
  buf[size - 1] = '\0';
  return 0;
}
