#pragma once
// ShareRecord: one game this node offers to others: the game as its task URL names it,
// the directory it lives in, and the seed bytes exactly as stored in that directory's
// ".tovrek_seed_info" (answering seed requests never re-generates a seed). A record is
// built whole by the share manager and never changed afterwards; a new version of the
// game gets a new record, so any thread holding one may read it without a lock.

#include <cstdint>
#include <string>

#include "buffer/ref.h"
#include "buffer/ring_buffer.h"
#include "content/seed_info.h"
#include "content/task_url.h"

struct ShareRecord {
  TaskUrl url;
  std::string urlText;
  // The directory as the host gave it, and its canonical form (links resolved) that the
  // nesting check compares.
  std::string dir;
  std::string canonicalDir;
  SeedPtr seed;
  // Frozen: replies take zero-copy views of it.
  tovrek::Ref<RingBuffer> seedBytes;
};
