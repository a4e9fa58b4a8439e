#include "net/socket_options.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "runtime/console_sink.h"
#include "runtime/system_log.h"
#include "runtime/tee_socket.h"

namespace tovrek::net {

int SetSocketBuffer(int fd, int option, int bytes) {
  int got = tee_set_socket_buffer(fd, option, bytes);
  if (got < 0) return -1;
  // Linux stores (and reports) twice the size it granted, the bookkeeping overhead added:
  // a request capped at rmem_max still reads back as a large number, so the check halves
  // it first.
  if (got / 2 < bytes) {
    static std::atomic<bool> warned_rcv{false};
    static std::atomic<bool> warned_snd{false};
    std::atomic<bool>& warned = option == SO_RCVBUF ? warned_rcv : warned_snd;
    if (!warned.exchange(true)) {
      TEE_CONSOLE("socket %s buffer is %d bytes, %d asked\n", option == SO_RCVBUF ? "receive" : "send", got / 2, bytes);
      TEE_LOG(LOG_WARNING, "NET", "socket %s buffer is %d bytes, %d asked: raise net.core.%s or run privileged\n",
              option == SO_RCVBUF ? "receive" : "send", got / 2, bytes, option == SO_RCVBUF ? "rmem_max" : "wmem_max");
    }
  }
  return 0;
}

int SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : -1;
}

int PendingSocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace tovrek::net
