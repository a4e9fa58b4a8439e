/*
 * Scans /proc/self/status for the VmRSS, VmSwap and VmSize lines, each in kB, and converts them to
 * bytes; without a VmRSS line it fails.
 */
#include "runtime/tee_process.h"

#include <cstdio>
#include <cstring>

int tee_get_process_memory(uint64_t* working_set_bytes, uint64_t* pagefile_bytes) {
  FILE* f = fopen("/proc/self/status", "re");
  if (!f) return -1;
  unsigned long long rss_kb = 0, swap_kb = 0, size_kb = 0;
  bool have_rss = false, have_swap = false;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, "VmRSS: %llu kB", &rss_kb) == 1) have_rss = true;
    if (sscanf(line, "VmSwap: %llu kB", &swap_kb) == 1) have_swap = true;
    sscanf(line, "VmSize: %llu kB", &size_kb);
  }
  fclose(f);
  if (!have_rss) return -1;
  if (working_set_bytes) *working_set_bytes = rss_kb * 1024;
  // VmSize is used only when no VmSwap line was seen.
  if (pagefile_bytes) *pagefile_bytes = (have_swap ? swap_kb : size_kb) * 1024;
  return 0;
}
