#pragma once
// CShareFileMng: makes a node a seeder. It keeps the games this node offers to others,
// announces them to the tracker every 30 s (50 games per packet, continuing where the last
// heartbeat stopped), and answers other peers' requests for them: seed requests over the
// packet protocol and over HTTP, repair requests, hash updates, and the all-blocks request
// of a LAN sync (taken only over TCP).
//
// Threads: the share task ("ShareFileMng", an automatic task id) handles every posted
// request record and the heartbeat timer. AddShareFile and the removals run on host
// threads: they read and parse the game's seed before they take the lock. TaskId,
// SharesGame and ServeSeed run on the transmitter's loop thread; they only look records up
// under the lock, which is never held across disk work, a send or a host callback, so the
// loop thread never waits for more than a map lookup. ServeSeed answers from the seed
// bytes every record keeps in memory.
//
// Ownership: owned by the engine life, which keeps the node (INodeServices) alive until
// Stop has run. Records are shared immutable values (share_record.h).

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "node/download_router.h"
#include "node/net_packet_msg.h"
#include "node/node_services.h"
#include "node/share_router.h"
#include "runtime/tee_timer.h"
#include "runtime/thread_annotations.h"
#include "share/share_node_state.h"
#include "share/share_record.h"

class CShareFileMng : public IShareRouter {
 public:
  using GameHash = std::array<uint8_t, 20>;

  static constexpr const char* kTaskName = "ShareFileMng";
  static constexpr uint32_t kTaskQueueLength = 1000;
  static constexpr uint32_t kHeartbeatMs = 30000;
  static constexpr size_t kHeartbeatBatch = 50;
  static constexpr uint32_t kStopWaitMs = 2000;
  // The repair list in the program directory: one game id per line.
  static constexpr const char* kRepairFileName = "repair-id.task";
  static constexpr int kRepairAttempts = 30;
  static constexpr uint32_t kRepairRetryMs = 100;
  // Requests come from the network: the list stops growing here rather than fill the disk.
  static constexpr uint64_t kMaxRepairFileBytes = 1u << 20;
  static constexpr uint32_t kUploadPartnerLimit = 30;
  static constexpr uint32_t kNetBarUploadPartnerLimit = 100;
  static constexpr uint16_t kNetBarClientType = 2;
  // AddShareFile: the game is being downloaded by this node.
  static constexpr int kBeingDownloaded = -2;

  // `downloads` may be null (no download manager: nothing counts as being downloaded).
  CShareFileMng(INodeServices& node, IShareNodeState& state, IDownloadRouter* downloads);
  ~CShareFileMng() override;
  CShareFileMng(const CShareFileMng&) = delete;
  CShareFileMng& operator=(const CShareFileMng&) = delete;

  // Starts the share task, which starts the heartbeat timer. 0 or -1.
  int Start();
  // Lets the task work off what is queued (releasing every record), stops the timer and
  // the task. Idempotent.
  void Stop() override;

  // Shares the game the URL names from `dir`, whose ".tovrek_seed_info" must hold exactly
  // that game (id and hash). A share of the same game (same hash or same game id) is
  // replaced; a directory equal to, inside or around another share's is refused. 0,
  // kBeingDownloaded, or -1.
  int AddShareFile(const char* url, const char* dir);
  // Stops sharing the game the URL names (by its game id). 0, or -1 when it was not shared
  // or the URL does not parse.
  int RemoveShareFile(const char* url);

  // --- IShareRouter (loop thread) --------------------------------------------------------
  uint32_t TaskId() override;
  bool SharesGame(const uint8_t gameHash[20]) override;
  int ServeSeed(CHttpSocket* connection, std::string_view requestLine) override;

  // Announces the next batch of shares to the tracker (share task, or tests). 0, or -1
  // when there is nothing to announce, the node is not registered or has no tracker.
  int SendHeartBeatPacket();

  // Stops sharing the game of this hash (the shell's del_share). 0, or -1 when not shared.
  int RemoveShare(const uint8_t gameHash[20]);
  // Prints the shares on the console (the shell). Upload partners and speeds are those of
  // the game's data path, 0 while shares carry none.
  void ListShares();

  // True when `dir` is the directory of a share of another game than `gameId`, or lies
  // inside or around one (a download task may not be put there). False for a directory
  // that does not exist.
  bool NestsWithShare(const char* dir, uint32_t gameId);

  size_t ShareCount();
  std::shared_ptr<const ShareRecord> FindById(uint32_t gameId);

  // Upload partners a share accepts (100 for client type 2, else 30), and the free places
  // its pongs report for `partners` current ones (0 when full).
  uint32_t UploadPartnerLimit();
  uint32_t FreeUploadPlaces(uint32_t partners);

 private:
  static int TaskBody(TeeMsg* msg, void* self);
  static int HeartbeatFired(TeeTimer* timer, void* self);

  // AddShareFile without the refusal during shutdown.
  int AddShare(const char* url, const char* dir);
  void OnTaskStart();
  void HandleNetMsg(TeeMsg* msg);
  int HandlePacket(NetPacketRecord& record, const CInetAddr& from);
  int ProcessReqGameSeed(NetPacketRecord& record, const CInetAddr& from);
  int ProcessReqBlock(const CPacketBase& packet);
  int ProcessRepairRequest(const CPacketBase& packet);
  int ProcessShareHashUpdate(const CPacketBase& packet, const CInetAddr& from);
  int AppendRepairId(uint32_t gameId);
  int RemoveById(uint32_t gameId);

  INodeServices& m_Node;
  IShareNodeState& m_State;
  IDownloadRouter* const m_pDownloads;
  const uint32_t m_nCreated;

  tovrek::Mutex m_Mutex;
  std::map<GameHash, std::shared_ptr<const ShareRecord>> m_Shares GUARDED_BY(m_Mutex);
  GameHash m_Cursor GUARDED_BY(m_Mutex){};
  bool m_bCursorSet GUARDED_BY(m_Mutex) = false;

  std::atomic<uint32_t> m_nTaskId{0};
  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bStopping{false};
  // Share task only.
  TeeTimer* m_pTimer = nullptr;

  tovrek::Mutex m_StopMutex;
  std::condition_variable m_StopCv;
  bool m_bDrained GUARDED_BY(m_StopMutex) = false;
};
