#pragma once
// EngineContext: the values one engine shares between its node and its managers that used
// to be process-wide: the link bandwidth implied by the client type, the heartbeat's
// counters and the trace switches of the debug shell. The engine (api/engine.h) owns one
// per life and hands it to the node and to every manager it creates, so two engines in
// one process (tests) never see each other's figures, and a new life starts from clean
// values.
//
// Threads: any; every field but the thread ledger (which locks itself) is a relaxed atomic
// (figures and switches, no invariants between them). Lives as long as the engine life that owns it, which outlives the node
// and the managers.

#include <atomic>
#include <cstdint>

#include "net/net_trace.h"
#include "node/engine_counters.h"
#include "runtime/disk_pool.h"
#include "runtime/thread_ledger.h"

namespace tovrek::node {

// Switches of the debug shell that the node and the managers read on their paths.
struct TraceSwitches {
  // show_syncto_info: host callback deliveries are also written to "SYNC.txt".
  std::atomic<bool> syncTo{false};
  // The statistics print of P2PGetSpeed (at most once a second).
  std::atomic<bool> speedPrint{false};
  // show_netpack_sent / show_netpack_recv: read by this engine's transmitter.
  tovrek::net::NetTraceSwitches net;
};

// Settings of the download path that the debug shell changes at run time; the download
// tasks and their schedulers read them.
struct ShellSettings {
  std::atomic<bool> fastMode{false};     // "fast"
  std::atomic<bool> showPush{false};     // "show_push": trace push requests
  std::atomic<bool> showDelay{false};    // "show_delay": trace delayed responses
  std::atomic<bool> useServers{true};    // "use_bc": request blocks from server-class peers
  std::atomic<bool> usePeers{true};      // "use_peer": request blocks from ordinary peers
  std::atomic<uint32_t> showSchGame{0};  // "show_sch": game id whose scheduling is traced
  // "slot_timeout": the slot request timeout in ms; 0 while the shell did not set one.
  std::atomic<uint32_t> slotTimeoutMs{0};
  std::atomic<uint32_t> hitIp{0};        // "hit_ip": message host filter (host order)
};

// How this node's schedulers ask for data (sync_config.ini [Swarm]). The bytes on the wire
// are the same either way; only when and how much is asked changes.
struct SwarmSettings {
  // A provider is asked again as soon as its data arrives or stalls, and its pipe is
  // sized from its rate; off: requests go out on the 200 ms tick only.
  std::atomic<bool> pipeline{true};
  // A provider's pipe grows while its data keeps coming and shrinks on loss, the way a
  // congestion window does; off (default): it holds pipeTargetMs of the provider's
  // measured rate, which keeps the queues of a busy 100 Mbit/s port short.
  std::atomic<bool> pipeLossWindow{false};
  // Data a provider's pipe holds, in milliseconds of its rate (rate windows only).
  std::atomic<uint32_t> pipeTargetMs{4};
  // Partners on the node's own network get the link's rate whatever the client type.
  std::atomic<bool> lanAtLinkRate{true};
  // The host asked for the per-task traffic callback (TOVREK_TRAFFIC_CALLBACK=1).
  std::atomic<bool> trafficCallback{false};
};

struct EngineContext {
  std::atomic<uint32_t> linkBandwidth{LinkBandwidthFor(1)};
  EngineCounters counters;
  TraceSwitches traces;
  ShellSettings shell;
  SwarmSettings swarm;
  // Every thread the life started (runtime/thread_ledger.h): its end waits for them all.
  CThreadLedger threads;
  // Block reads and writes of the swarm (runtime/disk_pool.h); not running when the
  // settings keep disk work on the tasks.
  CDiskPool disk;
};

}  // namespace tovrek::node
