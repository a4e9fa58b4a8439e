#pragma once
// Process-wide limits of the transport: how much a crowd of connections may hold of the
// node's memory and descriptors, and how long a connection may take to deliver what it
// started. They keep trickling or lying peers from growing the node or locking honest
// peers out; one connection that hits a limit is closed, the rest carry on.
//
// All limits live here so that the settings file maps onto one record. The defaults suit
// a café node: generous for real traffic, small enough that a few hostile hosts cannot
// take the process down.
//
// Threads: any. Set before the transmitter starts or at any time later; the loop reads the
// current values on each use.

#include <cstdint>

struct TransportLimits {
  // Bytes all connections together may hold in packets that have not fully arrived. A
  // connection whose partial packet would pass it is closed.
  uint64_t partialFrameBudget = 256ull << 20;
  // Connections accepted from peers and open at once, all listeners together.
  uint32_t maxAcceptedConnections = 2048;
  // Time an HTTP connection has to deliver a complete head from its first byte on.
  uint32_t headDeadlineMs = 15000;
  // Time a packet connection has to complete a packet once its first byte arrived.
  uint32_t frameDeadlineMs = 30000;
  // Descriptors kept for the node's own files and outgoing connections: accepting stops
  // while fewer than this remain under the process's descriptor limit.
  uint32_t reservedDescriptors = 64;
};

// Raises the process's soft descriptor limit to its hard limit (connections from peers
// are bounded by it). *before and *after get the soft limit (RLIM_INFINITY as UINT64_MAX).
// 0 when it was raised or already at the hard limit, -1 when it could not be read or set.
int RaiseDescriptorLimit(uint64_t* before, uint64_t* after);

// Replaces the process-wide limits. A zero field switches that limit off.
void SetTransportLimits(const TransportLimits& limits);
TransportLimits GetTransportLimits();
