#pragma once
// IBufferOwner: what a game's buffer manager needs from the task it serves, and nothing
// more. A download task implements it; the share manager implements it once per shared
// game; tests give a small fake. Keeping the buffer manager on this interface lets it be
// built and tested without a task thread, timers or a node.
//
// Threads: the buffer manager calls it only on the owner's own thread. The owner outlives
// the buffer manager it owns.

#include <cstdint>
#include <string>

class IBufferOwner {
 public:
  // Task states as the host sees them through P2PGetStatus.
  static constexpr uint32_t kStatusDelete = 1;
  static constexpr uint32_t kStatusInvalidated = 2;
  static constexpr uint32_t kStatusWait = 3;
  static constexpr uint32_t kStatusDownloading = 4;
  static constexpr uint32_t kStatusPause = 5;
  static constexpr uint32_t kStatusDownloaded = 6;
  static constexpr uint32_t kStatusError = 7;
  static constexpr uint32_t kStatusInitialize = 8;
  static constexpr uint32_t kStatusCalcHash = 9;

  // How the saved state is trusted on restore: 0 trusts the bitmap file, 3 hashes every
  // block of every file, anything else runs the fast check (length and time decide).
  static constexpr int32_t kCheckTrust = 0;
  static constexpr int32_t kCheckFull = 3;

  virtual ~IBufferOwner() = default;

  // The game directory (no trailing separator).
  virtual const std::string& GetSaveDir() const = 0;
  virtual uint32_t GetGameId() const = 0;
  // The game hash the task was created for; all zero when its URL carried none.
  virtual void GetGameHash(uint8_t out[20]) const = 0;
  virtual void SetGameHash(const uint8_t hash[20]) = 0;
  virtual void SetBlkCount(uint32_t count) = 0;
  virtual int32_t GetCheckMode() const = 0;
  virtual uint32_t GetStatus() const = 0;
  virtual void SetStatus(uint32_t status) = 0;
  // Asks a name server for the seed (the buffer manager calls it every maintenance pass
  // while it has none). 0 when a request went out, -1 otherwise.
  virtual int DownLoadGameSeed() = 0;

  // --- completion; the defaults suit an owner that is not part of a deploy -------------
  // The task was ordered by a LAN deploy: progress and completion are reported to the
  // requester.
  virtual bool IsDeploy() const { return false; }
  virtual int ReportSyncSpeed() { return -1; }
  // Tells the deploy requester that the game is complete (`gameId` 0 without a seed).
  virtual int SendDeployFinish(uint32_t /*gameId*/) { return -1; }
  // Hands the partners that still download from this node to the share manager, so their
  // uploads go on after the task ends.
  virtual void HandOverPartners() {}
  // A game file (seed name) can never be written (a link or folder in its place); the task
  // is about to stop. The host hears of it (callback 261 with the game id and the name).
  virtual void ReportWriteBlocked(const std::string& file) { (void)file; }
};
