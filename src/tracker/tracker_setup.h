#pragma once
// TrackerSetup: what the embedded tracker is started with. The XML configuration reader
// (or a test) fills it; the tracker only reads it.
//
// Threads: a value; the tracker keeps its own copy, unchanged after start.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/inet_addr.h"

// Two addresses of one server on two carriers ("DoubleIp"): a peer seen on one is entered
// under both, so joiners on either carrier find it.
struct AddressPair {
  uint32_t first = 0;   // host order
  uint32_t second = 0;  // host order
};

// Bounds of the table against one hostile sender: a sender chooses most fields of the
// identifiers it names and the game hashes it reports, so without bounds one address could
// fill the table and crowd every join answer. The defaults leave room for a café behind one
// public address (a few hundred machines, each with its games). 0 switches a bound off.
struct TrackerLimits {
  // Identifiers entered from one source address (the address the tracker saw them from).
  uint32_t peersPerAddress = 1024;
  // Games one peer may be listed in (a storage server holds a few thousand).
  uint32_t gamesPerPeer = 8192;
  // Peers and games the whole table holds.
  uint32_t maxPeers = 100000;
  uint32_t maxGames = 50000;
  // Peers of one public address in a join answer while others are still to be had; the
  // joiner's own address (its neighbours) is not bounded. 0: the plain walk from the
  // joiner's position, whatever the addresses.
  uint32_t joinPeersPerAddress = 8;
};

struct TrackerSetup {
  static constexpr uint16_t kDefaultKeepAliveSec = 30;

  // Seconds the registration answer tells a peer to wait between keep-alives.
  uint16_t keepAliveSec = kDefaultKeepAliveSec;
  std::vector<AddressPair> doubleIps;
  // Trackers this tracker registers with (round robin); none: it registers nowhere.
  std::vector<CInetAddr> upstream;
  // Lower trackers (by the address their registration comes from, host order) that may
  // register here and report the holders of their table; `acceptAnyTracker` takes any.
  // A lower tracker speaks for peers the upper one cannot see, so none is taken unless
  // the operator names it.
  std::vector<uint32_t> acceptTrackers;
  bool acceptAnyTracker = false;
  // The kind this node registers upstream as, and enters its own shares under.
  uint16_t clientType = 0;
  // Credentials of the HTTP pages; both empty: no credentials asked.
  std::string userName;
  std::string password;
  // Bounds of the peer table (configuration elements "MaxPeersPerAddress",
  // "MaxGamesPerPeer", "MaxPeers", "MaxGames", "JoinPeersPerAddress").
  TrackerLimits limits;
};
