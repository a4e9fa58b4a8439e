#pragma once
// SwarmParts: the pieces of one game's swarm and what they need from whoever runs them.
// A download task owns a full set (buffer manager, members, partners, scheduler); a shared
// game owns the same pieces minus the scheduler, because it only serves. The pieces reach
// each other through this small record instead of through the task or the node object, so
// each can be tested with fakes for the others.
//
// Threads: every piece runs on its owner's thread (the task's, or the share manager's for
// a shared game); the record is filled once before the first timer or packet and never
// changed afterwards. Nothing here is owned by the record.

#include <cstdint>

#include "runtime/inet_addr.h"
#include "swarm/buffer_owner.h"

class CMemberManager;
class CPartnerManager;
class CScheduler;
class GameBufferManager;
class INodeServices;

// What the swarm pieces need from the task (or share) they serve, beyond what the buffer
// manager already needs (IBufferOwner). The defaults suit a shared game.
class ISwarmOwner : public IBufferOwner {
 public:
  // Asks a tracker for more peers now (its own rate limits apply). 0 when sent.
  virtual int GetPeerListFromTracker() { return -1; }
  // False while `addr` is a TCP address whose connection broke recently.
  virtual bool IsAddrAvailable(const CInetAddr& /*addr*/, bool /*anyway*/) const { return true; }
  // A shared game serves: it neither searches for partners nor requests data.
  virtual bool IsShare() const { return false; }
};

struct SwarmParts {
  INodeServices* node = nullptr;
  ISwarmOwner* owner = nullptr;
  GameBufferManager* buffer = nullptr;
  CMemberManager* members = nullptr;
  CPartnerManager* partners = nullptr;
  CScheduler* scheduler = nullptr;  // null for a shared game
};
