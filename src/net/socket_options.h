#pragma once
// Socket helpers of the transport that sit on top of the plain BSD calls.
//
// Large kernel buffers: Linux caps SO_RCVBUF/SO_SNDBUF at net.core.rmem_max/wmem_max
// (about 200 KiB by default) without saying so, and datagrams are lost at full rate on
// loopback when the receive buffer is small. SetSocketBuffer tries the privileged FORCE
// option first, falls back to the plain one, reads the size back and logs once per
// process and direction when the kernel gave less than asked.
//
// Threads: any.

#include <cstdint>

namespace tovrek::net {

// `option` is SO_RCVBUF or SO_SNDBUF. 0 when the option was accepted (even if capped), -1
// when the socket refused it.
int SetSocketBuffer(int fd, int option, int bytes);
// Makes a descriptor non-blocking; 0 or -1.
int SetNonBlocking(int fd);
// The pending error of a socket (SO_ERROR), or errno when it cannot be read.
int PendingSocketError(int fd);
// True for the errors after which a non-blocking call should simply be retried later.
bool WouldBlock(int err);

}  // namespace tovrek::net
