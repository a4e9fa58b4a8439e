#pragma once
// IPartnerAdopter: where a finished download task sends the partners that still download
// from it, so that their uploads go on once the task is gone. The share manager (a layer
// above the swarm) implements it; the task only sees this interface.
//
// Threads: AdoptPartners may be called from any task thread; the implementation takes the
// partners over (they are owned by it from then on) and uses them on its own thread.

#include <cstdint>
#include <memory>
#include <vector>

class CPeerPartner;

class IPartnerAdopter {
 public:
  virtual ~IPartnerAdopter() = default;
  // Partners of the game `gameHash` whose task finished. Partners of a game that is not
  // shared are destroyed.
  virtual void AdoptPartners(const uint8_t gameHash[20], std::vector<std::unique_ptr<CPeerPartner>> partners) = 0;
};
