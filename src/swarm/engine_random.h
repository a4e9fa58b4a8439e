#pragma once
// CEngineRandom: the one pseudo-random generator of an engine life. Every random choice of
// the swarm (member picks, partner order, scheduler tie-breaks) draws from it, so a test
// that fixes the seed replays the same choices. The download manager owns it and seeds it
// from the clock (tick times 7) at construction.
//
// Threads: any; one mutex guards the state, since every task thread draws from it.

#include <cstdint>
#include <random>

#include "runtime/thread_annotations.h"

class CEngineRandom {
 public:
  explicit CEngineRandom(uint32_t seed) : m_Engine(seed) {}
  CEngineRandom(const CEngineRandom&) = delete;
  CEngineRandom& operator=(const CEngineRandom&) = delete;

  void Seed(uint32_t seed);
  // A value in [0, 2^32).
  uint32_t Next();
  // A value in [0, bound); 0 when bound is 0.
  uint32_t Below(uint32_t bound);

 private:
  tovrek::Mutex m_Mutex;
  std::mt19937 m_Engine GUARDED_BY(m_Mutex);
};
