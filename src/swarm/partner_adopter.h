#pragma once
// IPartnerAdopter: where a finished download task sends the partners that still download
// from it, so that their uploads go on once the task is gone, and a finished deploy its
// game. The share manager (a layer
// above the swarm) implements it; the task only sees this interface.
//
// Threads: AdoptPartners may be called from any task thread; the implementation takes the
// partners over (they are owned by it from then on) and uses them on its own thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CPeerPartner;

class IPartnerAdopter {
 public:
  virtual ~IPartnerAdopter() = default;
  // Partners of the game `gameHash` whose task finished. Partners of a game that is not
  // shared are destroyed.
  virtual void AdoptPartners(const uint8_t gameHash[20], std::vector<std::unique_ptr<CPeerPartner>> partners) = 0;
  // A deploy task finished its game (task URL `url`, folder `dir`) on a server-class node:
  // once the finished task is removed, the game is shared from its folder. Called on the
  // finishing task's thread; the work happens on the adopter's own.
  virtual void ShareFinishedGame(const std::string& /*url*/, const std::string& /*dir*/) {}
};
