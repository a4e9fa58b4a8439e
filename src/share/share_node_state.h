#pragma once
// IShareNodeState: the two facts about the node that the share heartbeat needs beyond
// INodeServices: whether the node is registered with its tracker (no heartbeat before),
// and its client type (the heartbeat carries it; type 2 raises the upload partner limit).
//
// Threads: any. The engine gives an adapter over its node; tests a plain fake.

#include <cstdint>

class IShareNodeState {
 public:
  virtual ~IShareNodeState() = default;
  virtual bool Registered() = 0;
  virtual uint16_t ClientType() = 0;
};
