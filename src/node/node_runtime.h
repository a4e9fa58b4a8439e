#pragma once
// The library's one client node and the start-up and shutdown sequences around it
// (P2PInit and P2PClose call these).
//
// Start-up reads the lock IP and the settings file, starts the timer service and the
// system log, builds the node with its default servers and ports P (UDP), P + 10 (TCP) and
// P + 20 (HTTP), lets the layers above attach their managers, binds, and starts the node
// task and the transmitter loop. While a node runs (or an earlier one is still shutting
// down) start-up refuses: a second node would take over the first one's task ids and leave
// its threads and sockets behind.
//
// Shutdown runs on a thread of its own and is waited for at most 5000 ms; it stops the
// node, the timer service and every task, then closes the log. Afterwards a new start-up
// in the same process gets a complete node again, timers included.
//
// Threads: NodeStartup and NodeShutdown are called by host threads, never concurrently
// with each other or with other exports. CurrentNode may be called from any thread.

#include <cstdint>

#include "tovrek/tovrek.h"

class CClientPeer;

// Called with the new node before it binds its ports, for the layers above to plug in
// their routers.
using NodeAttachFn = void (*)(CClientPeer* node);

constexpr uint32_t kNodeShutdownWaitMs = 5000;

// true when the node runs.
bool NodeStartup(const char* text, uint16_t port, uint64_t clientId, uint32_t hostValue, FCallBackFunc callback,
                 NodeAttachFn attach = nullptr);
// 0 when the shutdown finished within 5000 ms, -1 when it goes on in the background.
int32_t NodeShutdown();
// The running node, or null.
CClientPeer* CurrentNode();
