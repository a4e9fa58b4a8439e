/*
 * Reads the INI settings file into a NodeSettings value and publishes it. LoadNodeSettings feeds
 * each key=value line through OnEntry, which writes only recognised keys of known sections and
 * only values that pass its checks, so anything else leaves the default. ApplyNodeSettings then
 * copies the socket I/O values into the process-wide g_* variables, hands the limits to the
 * transport and the log, raises the descriptor limit and echoes every value on the console. The
 * sync-space rule is kept behind a mutex, and GetSyncSpaceRule hands out copies of it.
 */
#include "node/node_settings.h"

#include <ini.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/console_sink.h"
#include "runtime/system_log.h"
#include "runtime/tee_path.h"

// Same values as the NodeSettings defaults, so code reading these before ApplyNodeSettings runs
// sees what an absent file would give.
int32_t g_server_so_send_buf = 0x200000;
int32_t g_server_io_read_buf = 0xA00000;
int32_t g_server_so_send_per = 0x8000;
int32_t g_server_max_senders = 8;
int32_t g_client_so_recv_buf = 0x40000;
int32_t g_client_io_list_size = 100;
bool g_client_pipeline = true;

namespace {

// Guards g_syncSpace, the only value in this file written and read under a lock.
std::mutex g_syncSpaceMutex;
SyncSpaceRule g_syncSpace;

// Integer keys are read as the platform's profile reader does: leading decimal digits,
// anything unreadable gives the default.
void ReadInt(const char* value, int32_t* out) {
  // strtol skips leading blanks and takes a sign, so "12abc" gives 12 and " -3" gives -3, while
  // "abc" leaves end at value and keeps *out. The range test matters where long is 64 bits:
  // 3000000000 reads without errno yet would not fit.
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(value, &end, 10);
  if (end != value && errno == 0 && v >= INT32_MIN && v <= INT32_MAX) *out = static_cast<int32_t>(v);
}

// A limit: a count, a size or a time; a negative value would turn into a huge one, so it
// keeps the default like any unreadable text.
template <class T>
void ReadLimit(const char* value, T* out, uint64_t scale = 1) {
  // Starting at -1 makes unreadable text fail the v >= 0 test as well. Scaling happens in 64 bits:
  // PartialFrameBudgetMB=64 gives 64 << 20 = 67108864 bytes.
  int32_t v = -1;
  ReadInt(value, &v);
  if (v >= 0) *out = static_cast<T>(static_cast<uint64_t>(v) * scale);
}

// Called by inih once per key=value line. Sections, keys and word values compare
// case-insensitively; an unknown section or key, or a word other than the two listed, changes
// nothing.
int OnEntry(void* user, const char* section, const char* name, const char* value) {
  auto* s = static_cast<NodeSettings*>(user);
  auto is = [](const char* a, const char* b) { return strcasecmp(a, b) == 0; };
  if (is(section, "Server")) {
    if (is(name, "SendBuf")) ReadInt(value, &s->server_so_send_buf);
    if (is(name, "IoCache")) ReadInt(value, &s->server_io_read_buf);
    if (is(name, "SendPerOnce")) ReadInt(value, &s->server_so_send_per);
    if (is(name, "MaxSenders")) ReadLimit(value, &s->server_max_senders);
  } else if (is(section, "Client")) {
    if (is(name, "RecvBuf")) ReadInt(value, &s->client_so_recv_buf);
    if (is(name, "IoCache")) ReadInt(value, &s->client_io_list_size);
    if (is(name, "Receiver")) {
      if (is(value, "pipeline")) s->client_pipeline = true;
      if (is(value, "single")) s->client_pipeline = false;
    }
  } else if (is(section, "Servers")) {
    if (is(name, "Tracker1")) s->trackers[0] = value;
    if (is(name, "Tracker2")) s->trackers[1] = value;
    if (is(name, "NameServer1")) s->name_servers[0] = value;
    if (is(name, "NameServer2")) s->name_servers[1] = value;
  } else if (is(section, "Sync")) {
    if (is(name, "MinFreeMiB")) ReadLimit(value, &s->sync_space.minFreeMiB);
    if (is(name, "MarginMiB")) ReadLimit(value, &s->sync_space.marginMiB);
    if (is(name, "CoverNeeded")) {
      int32_t v = -1;
      ReadInt(value, &v);
      // Only 0 or 1 is taken; 2 or any text keeps the default.
      if (v == 0 || v == 1) s->sync_space.coverNeeded = v == 1;
    }
  } else if (is(section, "Limits")) {
    if (is(name, "MaxConnections")) ReadLimit(value, &s->limits.maxAcceptedConnections);
    if (is(name, "PartialFrameBudgetMB")) ReadLimit(value, &s->limits.partialFrameBudget, uint64_t{1} << 20);
    if (is(name, "HeadTimeoutMs")) ReadLimit(value, &s->limits.headDeadlineMs);
    if (is(name, "FrameTimeoutMs")) ReadLimit(value, &s->limits.frameDeadlineMs);
    if (is(name, "ReservedDescriptors")) ReadLimit(value, &s->limits.reservedDescriptors);
    if (is(name, "LogFileMaxMB")) ReadLimit(value, &s->log_file_max_mb);
    if (is(name, "LogFilesKept")) ReadLimit(value, &s->log_files_kept);
  } else if (is(section, "Swarm")) {
    if (is(name, "Scheduler")) {
      if (is(value, "pipeline")) s->pipeline_scheduler = true;
      if (is(value, "tick")) s->pipeline_scheduler = false;
    }
    if (is(name, "PipeTargetMs")) ReadLimit(value, &s->pipe_target_ms);
    if (is(name, "PipeWindow")) {
      if (is(value, "loss")) s->pipe_loss_window = true;
      if (is(value, "rate")) s->pipe_loss_window = false;
    }
    if (is(name, "LanAtLinkRate")) {
      int32_t v = -1;
      ReadInt(value, &v);
      if (v == 0 || v == 1) s->lan_at_link_rate = v == 1;
    }
  } else if (is(section, "Disk")) {
    if (is(name, "Threads")) {
      int32_t v = -1;
      ReadInt(value, &v);
      // The -1 default (pick from the core count) cannot be set from the file; values outside 0-64
      // keep it.
      if (v >= 0 && v <= 64) s->disk_threads = v;
    }
  } else if (is(section, "Tracker")) {
    if (is(name, "Embedded")) {
      int32_t v = -1;
      ReadInt(value, &v);
      if (v == 0 || v == 1) s->tracker_embedded = v == 1;
    }
    if (is(name, "Config")) s->tracker_config = value;
    if (is(name, "Web")) s->tracker_web = value;
    if (is(name, "ContentHost")) s->tracker_content_host = value;
    if (is(name, "Upstream")) s->tracker_upstream = value;
    if (is(name, "AcceptTrackers")) s->tracker_accept = value;
  } else if (is(section, "Log")) {
    // level stays -1 for every other key in this section, so only Level can pass the 0-7 test.
    int32_t level = -1;
    if (is(name, "Level")) ReadInt(value, &level);
    if (level >= 0 && level <= 7) s->log_level = level;
  }
  // Nonzero tells inih the line was accepted, so ignored or rejected keys never count as parse
  // errors.
  return 1;
}

}  // namespace

SyncSpaceRule GetSyncSpaceRule() {
  // A copy is returned so the caller holds no lock; before ApplyNodeSettings it is the default
  // rule.
  std::lock_guard<std::mutex> lock(g_syncSpaceMutex);
  return g_syncSpace;
}

int LoadNodeSettings(const std::string& path, NodeSettings* out) {
  // Any failure to open, not only a missing file, gives 1 and leaves *out untouched.
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 1;
  // inih returns 0 or the number of the first bad line and keeps reading past bad lines, so the
  // good ones are already in *out when -1 comes back.
  int line = ini_parse_file(f, OnEntry, out);
  std::fclose(f);
  if (line != 0) {
    TEE_CONSOLE("%s: line %d does not parse and was skipped\n", path.c_str(), line);
    return -1;
  }
  return 0;
}

NodeSettings ApplyNodeSettings() {
  NodeSettings s;
  std::string path = tee_program_path(kNodeSettingsFile);
  // The result is not checked: a missing file applies the defaults, and a partly bad one applies
  // what was read.
  if (!path.empty()) LoadNodeSettings(path, &s);
  g_server_so_send_buf = s.server_so_send_buf;
  g_server_io_read_buf = s.server_io_read_buf;
  g_server_so_send_per = s.server_so_send_per;
  g_server_max_senders = s.server_max_senders;
  g_client_so_recv_buf = s.client_so_recv_buf;
  g_client_io_list_size = s.client_io_list_size;
  g_client_pipeline = s.client_pipeline;
  SetTransportLimits(s.limits);
  // Connections from peers are bounded by the descriptor limit: take all the system allows.
  uint64_t softBefore = 0, softAfter = 0;
  // Nonzero means the raise failed; success with equal values means there was nothing to raise,
  // and nothing is logged.
  if (RaiseDescriptorLimit(&softBefore, &softAfter) != 0) {
    TEE_LOG(LOG_WARNING, "NET", "descriptor limit stays at %llu: it could not be raised\n",
            static_cast<unsigned long long>(softBefore));
  } else if (softAfter != softBefore) {
    TEE_LOG(LOG_NOTICE, "NET", "descriptor limit raised from %llu to the hard limit %llu\n",
            static_cast<unsigned long long>(softBefore), static_cast<unsigned long long>(softAfter));
  }
  {
    // Written under the lock that GetSyncSpaceRule readers take.
    std::lock_guard<std::mutex> lock(g_syncSpaceMutex);
    g_syncSpace = s.sync_space;
  }
  // Widened to 64 bits before the shift: 5000 MB would overflow 32 bits and here gives 5242880000
  // bytes.
  tee_log_set_limits(uint64_t{s.log_file_max_mb} << 20, s.log_files_kept);
  TEE_CONSOLE("*************init_socket_io_cache*******************\n");
  TEE_CONSOLE("g_server_so_send_buf = %d\n", g_server_so_send_buf);
  TEE_CONSOLE("g_server_io_read_buf = %d\n", g_server_io_read_buf);
  TEE_CONSOLE("g_server_so_send_per = %d\n", g_server_so_send_per);
  TEE_CONSOLE("g_client_so_recv_buf = %d\n", g_client_so_recv_buf);
  TEE_CONSOLE("g_client_io_list_size = %d\n", g_client_io_list_size);
  TEE_CONSOLE("g_client_pipeline = %d\n", g_client_pipeline ? 1 : 0);
  TEE_CONSOLE("max_senders = %d\n", g_server_max_senders);
  TEE_CONSOLE("max_connections = %u\n", s.limits.maxAcceptedConnections);
  // The budget is held in bytes, so it is shifted back to whole MB for display.
  TEE_CONSOLE("partial_frame_budget_mb = %llu\n", static_cast<unsigned long long>(s.limits.partialFrameBudget >> 20));
  TEE_CONSOLE("head_timeout_ms = %u\n", s.limits.headDeadlineMs);
  TEE_CONSOLE("frame_timeout_ms = %u\n", s.limits.frameDeadlineMs);
  TEE_CONSOLE("reserved_descriptors = %u\n", s.limits.reservedDescriptors);
  TEE_CONSOLE("log_file_max_mb = %u\n", s.log_file_max_mb);
  TEE_CONSOLE("log_files_kept = %u\n", s.log_files_kept);
  TEE_CONSOLE("descriptor_limit = %llu (was %llu)\n", static_cast<unsigned long long>(softAfter),
              static_cast<unsigned long long>(softBefore));
  TEE_CONSOLE("sync_min_free_mib = %llu, cover_needed = %d, margin_mib = %llu\n",
              static_cast<unsigned long long>(s.sync_space.minFreeMiB), s.sync_space.coverNeeded ? 1 : 0,
              static_cast<unsigned long long>(s.sync_space.marginMiB));
  TEE_CONSOLE("scheduler = %s, pipe_window = %s, pipe_target_ms = %u, lan_at_link_rate = %d\n",
              s.pipeline_scheduler ? "pipeline" : "tick", s.pipe_loss_window ? "loss" : "rate", s.pipe_target_ms,
              s.lan_at_link_rate ? 1 : 0);
  TEE_CONSOLE("log_level = %d\n", s.log_level);
  TEE_CONSOLE("****************************************************\n");
  return s;
}
