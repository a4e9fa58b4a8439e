#pragma once
// NodeSettings: the settings file "sync_config.ini" in the program directory, an INI file
// of sections and key=value lines read with inih. A missing file, section or key keeps the
// default.
//
//   [Server]  SendBuf, IoCache, SendPerOnce   socket and read-ahead sizes of the sync sender
//             MaxSenders                      LAN block transfers served at once (0: none)
//   [Client]  RecvBuf, IoCache                receive buffer (shown only), receiver queue
//             Receiver                        "pipeline" (default): LAN copies verify and
//                                             write blocks on workers beside the socket
//                                             reads; "single": one writer thread, blocks
//                                             verified on the receiving thread
//   [Servers] Tracker1, Tracker2              default tracker hosts (ports 7000-7002)
//             NameServer1, NameServer2        default name-server hosts (port 8080)
//   [Sync]    MinFreeMiB, CoverNeeded, MarginMiB   free space a sync-to order needs
//   [Limits]  MaxConnections                  accepted connections open at once
//             PartialFrameBudgetMB            memory all half-received packets may hold
//             HeadTimeoutMs, FrameTimeoutMs   time to finish an HTTP head / a packet
//             ReservedDescriptors             descriptors kept free of accepted connections
//             LogFileMaxMB, LogFilesKept      cap of one log file (0: the default) and
//                                             rotated files kept (0: start afresh)
//   [Swarm]   Scheduler                       "pipeline" (default): a provider is asked
//                                             again as soon as its data arrives; "tick":
//                                             only on the 200 ms scheduler tick
//             PipeWindow                      "rate" (default): a provider's pipe holds
//                                             its rate x PipeTargetMs; "loss": it grows
//                                             while its data keeps coming and shrinks on
//                                             loss, as a congestion window does
//             PipeTargetMs                    data a provider's pipe holds, in ms of its
//                                             rate (pipeline, PipeWindow=rate)
//             LanAtLinkRate                   1 (default): partners on the node's own
//                                             network get the link's rate whatever the
//                                             client type; 0: the client type decides
//   [Log]     Level                           highest level the system log keeps: 0-7,
//                                             default 5 (LOG_NOTICE); 3 keeps errors only
//   [Tracker] Embedded                        1 (default): the node runs its own tracker
//                                             (tracker protocol on P, announce and status
//                                             pages on P + 20); 0 leaves it off
//             Config                          the tracker's XML configuration (credentials,
//                                             keep-alive, DoubleIp, RegServer); relative
//                                             names are in the program directory. Default:
//                                             "tracker.xml" there when it exists
//             Web                             folder of the page templates and stylesheet
//             ContentHost                     HOST[:PORT] the game list is fetched from
//             Upstream                        HOST:PORT[,HOST:PORT...] trackers this one
//                                             registers with (besides the RegServers)
//             AcceptTrackers                  IPv4[,IPv4...] lower trackers that may
//                                             register here and report their peers; "*"
//                                             takes any; empty (default): none
//
// A limit that is negative or unreadable keeps its default. 0 turns a transport deadline
// or the frame budget off (see net/transport_limits.h).
//
// There are no default servers unless the file names them, so a node that is given its
// servers by its host never waits on a resolver for a built-in name.
//
// Threads: LoadNodeSettings is a pure function of the file; ApplyNodeSettings writes the
// process-wide g_* values below and the transport limits, and runs during start-up, before
// any reader starts.

#include <cstdint>
#include <string>

#include "net/transport_limits.h"
#include "runtime/log_text.h"

// How much free space a sync-to order needs on the target's volume. The floor is the
// traditional rule (more than 20479 MiB free, whatever the game); with `coverNeeded` an
// order is also taken when the free space covers the bytes the copy still has to add
// plus a margin, so a small game reaches a small disk. ([Sync] MinFreeMiB, CoverNeeded
// 0/1, MarginMiB.)
struct SyncSpaceRule {
  uint64_t minFreeMiB = 0x4FFF;
  bool coverNeeded = true;
  uint64_t marginMiB = 1024;
};

// The rule ApplyNodeSettings read; sync targets made afterwards follow it.
SyncSpaceRule GetSyncSpaceRule();
constexpr int32_t kDefaultLogLevel = 5;  // LOG_NOTICE

struct NodeSettings {
  int32_t server_so_send_buf = 0x200000;
  int32_t server_io_read_buf = 0xA00000;
  int32_t server_so_send_per = 0x8000;
  int32_t server_max_senders = 8;
  int32_t client_so_recv_buf = 0x40000;
  int32_t client_io_list_size = 100;
  bool client_pipeline = true;
  std::string trackers[2];
  std::string name_servers[2];
  TransportLimits limits;
  uint32_t log_file_max_mb = static_cast<uint32_t>(TEE_LOG_DEFAULT_MAX_FILE_BYTES >> 20);
  uint32_t log_files_kept = TEE_LOG_DEFAULT_KEEP_FILES;
  SyncSpaceRule sync_space;
  bool pipeline_scheduler = true;
  uint32_t pipe_target_ms = 4;
  bool pipe_loss_window = false;
  bool lan_at_link_rate = true;
  // Disk threads of the life ([Disk] Threads): -1 picks from the core count; 0 keeps block
  // reads and writes on the tasks that serve the network.
  int32_t disk_threads = -1;
  // The system log's filter. Errors only (3) hides what an operator asks first (where a
  // game came from, a sync that ended well), so the default also keeps notices: they are
  // rare by rule (once per finished job, never per packet).
  int32_t log_level = kDefaultLogLevel;
  // [Tracker]
  bool tracker_embedded = true;
  std::string tracker_config;
  std::string tracker_web;
  std::string tracker_content_host;
  std::string tracker_upstream;
  std::string tracker_accept;
};

constexpr uint16_t kDefaultTrackerPort = 7000;
constexpr int kDefaultTrackerPorts = 3;  // 7000, 7001, 7002
constexpr uint16_t kDefaultNameServerPort = 8080;
constexpr const char* kNodeSettingsFile = "sync_config.ini";

// Reads `path` over the defaults in *out. 0 when the file was read, 1 when it does not
// exist (defaults stand), -1 when a line does not parse (the lines that do are taken).
int LoadNodeSettings(const std::string& path, NodeSettings* out);

// Reads the file from the program directory, stores the socket I/O values in the g_*
// values, hands the limits to the transport and the log files and prints them all on the
// console. Returns what LoadNodeSettings read.
NodeSettings ApplyNodeSettings();

extern int32_t g_server_so_send_buf;
extern int32_t g_server_io_read_buf;
extern int32_t g_server_so_send_per;
extern int32_t g_server_max_senders;
extern int32_t g_client_so_recv_buf;
extern int32_t g_client_io_list_size;
extern bool g_client_pipeline;
