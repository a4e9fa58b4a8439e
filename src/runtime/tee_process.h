#pragma once
// Memory figures of this process for the heartbeat: the resident set (what Windows calls the
// working set) and the swapped-out part (the page-file bytes), from
// /proc/self/status. When the kernel reports no swap figure the virtual size stands in.

#include <cstdint>

// 0 / -1; either out pointer may be null.
int tee_get_process_memory(uint64_t* working_set_bytes, uint64_t* pagefile_bytes);
