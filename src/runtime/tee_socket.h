#pragma once
// Socket helpers: thin wrappers over BSD sockets, host name resolution and address texts.
// Safe from any thread. A socket is a file descriptor; TEE_INVALID_SOCKET (-1) is none.
// Results are 0 (or a count, socket or value) on success and -1 on failure unless stated;
// the cause is in tee_socket_last_error (errno).
//
// Differences from Windows sockets, on purpose: there is no socket library to start
// (tee_socket_startup only records the byte order and succeeds), and every send passes
// MSG_NOSIGNAL so a peer that closed its end gives -1 (EPIPE) instead of killing the
// process with SIGPIPE.

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "runtime/tee_byte_order.h"

using TeeSocket = int;
constexpr TeeSocket TEE_INVALID_SOCKET = -1;

constexpr int TEE_SOL_SOCKET = SOL_SOCKET;
constexpr int TEE_SO_SNDBUF = SO_SNDBUF;
constexpr int TEE_SO_RCVBUF = SO_RCVBUF;
constexpr int TEE_SO_REUSEADDR = SO_REUSEADDR;
constexpr int TEE_SO_BROADCAST = SO_BROADCAST;
constexpr int TEE_SO_KEEPALIVE = SO_KEEPALIVE;
constexpr int TEE_SO_ERROR = SO_ERROR;
// tee_ioctl commands: readable byte count, non-blocking mode (argument non-zero = on).
constexpr unsigned long TEE_FIONREAD = FIONREAD;
constexpr unsigned long TEE_FIONBIO = FIONBIO;
constexpr uint32_t TEE_INADDR_NONE = 0xFFFFFFFFu;

// 0. Records whether the host is big-endian.
int tee_socket_startup();
bool tee_host_is_big_endian();

TeeSocket tee_socket(int family, int type, int protocol);
int tee_bind(TeeSocket s, const sockaddr* addr, socklen_t len);
int tee_listen(TeeSocket s, int backlog);
int tee_connect(TeeSocket s, const sockaddr* addr, socklen_t len);
TeeSocket tee_accept(TeeSocket s, sockaddr* addr, socklen_t* len);
int tee_sendto(TeeSocket s, const void* data, size_t len, int flags, const sockaddr* to, socklen_t to_len);
int tee_send(TeeSocket s, const void* data, size_t len, int flags);
// Sends until every byte is gone: len, or -1 on the first failed or empty send.
int send_to_socket(TeeSocket s, const void* data, size_t len);
int tee_recvfrom(TeeSocket s, void* buf, size_t size, int flags, sockaddr* from, socklen_t* from_len);
// Bytes received, 0 when the peer closed, -1 on error.
int tee_recv(TeeSocket s, void* buf, size_t size, int flags);
int tee_setsockopt(TeeSocket s, int level, int name, const void* value, socklen_t len);
int tee_getsockopt(TeeSocket s, int level, int name, void* value, socklen_t* len);
int tee_getsockname(TeeSocket s, sockaddr* addr, socklen_t* len);
int tee_getpeername(TeeSocket s, sockaddr* addr, socklen_t* len);
// TEE_FIONREAD stores the readable byte count in *arg; TEE_FIONBIO sets non-blocking mode
// when *arg is non-zero. Other commands go to ioctl as they are. 0 or -1.
int tee_ioctl(TeeSocket s, unsigned long cmd, uint32_t* arg);
// Sets a send or receive buffer size. Linux caps the plain option at the system maximum,
// so the privileged forcing option is tried first. Returns the size the kernel reports
// afterwards (Linux reports twice the usable size), or -1.
int tee_set_socket_buffer(TeeSocket s, int name, int bytes);
// 1 when data can be read within ms milliseconds, 0 on timeout, -1 on error or when only
// an exceptional condition is signalled.
int tee_socket_have_data_ex(TeeSocket s, uint32_t ms);
int tee_shutdown(TeeSocket s, int how);
int tee_closesocket(TeeSocket s);
int tee_select(int count, fd_set* read_set, fd_set* write_set, fd_set* except_set, timeval* timeout);
int tee_socket_last_error();
int tee_last_error();

// First IPv4 address of a name, in network order; TEE_INADDR_NONE on failure after printing
// the reason ("HOST_NOT_FOUND", "TRY_AGAIN", "NO_RECOVERY" or "NO_ADDRESS") and
// "gethostbyname return NULL;".
uint32_t tee_hostGetByName(const char* name);
// First address of the local host name in host order; 0 when it cannot be found.
uint32_t tee_get_local_host_addr();
// Dotted text to a network-order address; TEE_INADDR_NONE for no text or an invalid one.
uint32_t tee_inet_addr(const char* text);
// Host-order address to dotted text, in a buffer owned by the calling thread (valid until
// its next call).
const char* tee_inet_ntoa(uint32_t host_order_addr);
int tee_gethostname(char* buf, size_t size);
