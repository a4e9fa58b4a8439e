#include "swarm/engine_random.h"

void CEngineRandom::Seed(uint32_t seed) {
  tovrek::MutexLock lock(&m_Mutex);
  m_Engine.seed(seed);
}

uint32_t CEngineRandom::Next() {
  tovrek::MutexLock lock(&m_Mutex);
  return static_cast<uint32_t>(m_Engine());
}

uint32_t CEngineRandom::Below(uint32_t bound) {
  if (bound == 0) return 0;
  // Plain modulo: the bias is below 2^-20 for every bound the swarm uses (list sizes).
  return Next() % bound;
}
