#pragma once
// CShareFileMng: makes a node a seeder. It keeps the games this node offers to others,
// announces them to the tracker every 30 s (50 games per packet, continuing where the last
// heartbeat stopped), and answers other peers' requests for them: seed requests over the
// packet protocol and over HTTP, repair requests, hash updates, the all-blocks request of a
// LAN sync (taken only over TCP), and the swarm's pings, partner handshakes, buffer-map and
// data requests, which each shared game's serving pieces (CShareGame) answer.
//
// Threads: the share task ("ShareFileMng", an automatic task id) handles every posted
// request record and the heartbeat timer. AddShareFile and the removals run on host
// threads: they read and parse the game's seed before they take the lock. TaskId,
// SharesGame and ServeSeed run on the transmitter's loop thread; they only look records up
// under the lock, which is never held across disk work, a send or a host callback, so the
// loop thread never waits for more than a map lookup. ServeSeed answers from the seed
// bytes every record keeps in memory. The serving pieces of the shared games live on the
// share thread only: built when a game's first swarm packet arrives, kept up every second,
// dropped when their share goes. AdoptPartners may come from any task thread; the partners
// wait under a lock of their own until the share thread takes them.
//
// Ownership: owned by the engine life, which keeps the node (INodeServices) alive until
// Stop has run. Records are shared immutable values (share_record.h).

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "node/download_router.h"
#include "node/net_packet_msg.h"
#include "node/node_services.h"
#include "node/share_router.h"
#include "runtime/engine_task.h"
#include "runtime/log_file.h"
#include "runtime/tee_timer.h"
#include "runtime/thread_annotations.h"
#include "share/share_node_state.h"
#include "share/share_record.h"
#include "swarm/partner_adopter.h"

class CShareGame;
class CPeerPartner;

class CShareFileMng : public IShareRouter, public IPartnerAdopter {
 public:
  using GameHash = std::array<uint8_t, 20>;

  static constexpr const char* kTaskName = "ShareFileMng";
  static constexpr uint32_t kTaskQueueLength = 1000;
  static constexpr uint32_t kHeartbeatMs = 30000;
  // The shared games' partners and members are kept up this often.
  static constexpr uint32_t kMaintainMs = 1000;
  // How often a pending announce of new shares is looked at (pipelining policy).
  static constexpr uint32_t kAnnounceCheckMs = 100;
  // Partners of a finished download wait this long for their game to be shared (the host
  // shares a game after it saw it complete), and at most this many games' worth wait.
  static constexpr uint32_t kAdoptWaitMs = 60000;
  static constexpr size_t kMaxPendingAdoptions = 16;
  // First word of a seed answer for a game this node does not share (0 carries a seed).
  static constexpr uint32_t kSeedNotShared = 1;
  static constexpr size_t kHeartbeatBatch = 50;
  static constexpr uint32_t kStopWaitMs = 2000;
  // The repair list in the program directory: one game id per line.
  static constexpr const char* kRepairFileName = "repair-id.task";
  static constexpr int kRepairAttempts = 30;
  static constexpr uint32_t kRepairRetryMs = 100;
  // Requests come from the network: the list stops growing here rather than fill the disk.
  static constexpr uint64_t kMaxRepairFileBytes = 1u << 20;
  // A repair request is taken only from an address this node served blocks of that game
  // to (swarm data requests, a LAN copy's all-blocks request), and for one game at most
  // once in this span: a repair checks the whole game, which one peer must not be able to
  // start at will, and nobody else can know a block of ours was bad.
  static constexpr uint32_t kRepairIntervalMs = 60000;
  // Addresses remembered per game; the oldest go first.
  static constexpr size_t kServedAddressesPerGame = 1024;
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
  // Appends the game id to the repair list "repair-id.task" in the program directory
  // (any thread; it may wait up to attempts * kRepairRetryMs for the file). 0 or -1.
  static int AppendRepairId(uint32_t gameId, int attempts = kRepairAttempts);
  // The same from the share task: on the disk threads when they run, else one try.
  void QueueRepairId(uint32_t gameId);

  // Who streams the blocks of a MESSAGE_BLOCK_REQUEST_ALL that came over TCP for a shared
  // game: the LAN sync source, a layer beside this one, so the library plugs it in before
  // Start. It may move the connection out of the record (it then owns it). Without one the
  // request is refused and its connection closed.
  using AllBlockHandler =
      std::function<int(NetPacketRecord& record, const CInetAddr& from, const ShareRecord& share)>;
  void SetAllBlockHandler(AllBlockHandler handler) { m_AllBlockHandler = std::move(handler); }

  uint32_t UploadPartnerLimit();
  uint32_t FreeUploadPlaces(uint32_t partners);

  // IPartnerAdopter (any thread): the passive partners of a finished download of the game.
  void AdoptPartners(const uint8_t gameHash[20], std::vector<std::unique_ptr<CPeerPartner>> partners) override;
  // Queues the game of a finished deploy; the next maintenance pass removes the finished
  // task and shares the game from its folder.
  void ShareFinishedGame(const std::string& url, const std::string& dir) override;

  // --- share thread (tests drive them directly) -------------------------------------------
  // A received packet record, as the share task handles it.
  void HandleRecord(NetPacketRecord& record, const CInetAddr& from, int protocol);
  // The maintenance pass of the shared games.
  void MaintainGames();
  // The serving pieces of a shared game; built on first use, null when not shared.
  CShareGame* GameFor(const uint8_t gameHash[20]);
  size_t ServingGameCount() const { return m_Games.size(); }
  size_t PendingAdoptionCount();

 private:
  static int TaskBody(TeeMsg* msg, void* self);
  static int HeartbeatFired(TeeTimer* timer, void* self);
  static int MaintainFired(TeeTimer* timer, void* self);
  static int AnnounceFired(TeeTimer* timer, void* self);
  // Announces the shares added since the last announce, once the node is registered.
  void AnnounceIfDue();

  // AddShareFile without the refusal during shutdown.
  int AddShare(const char* url, const char* dir);
  void OnTaskStart();
  // Share task, at the end of its drain: timers and serving pieces go on their thread.
  void OnDrained();
  void HandleNetMsg(TeeMsg* msg);
  int HandlePacket(NetPacketRecord& record, const CInetAddr& from);
  int ProcessReqGameSeed(NetPacketRecord& record, const CInetAddr& from);
  int ProcessReqBlock(const CPacketBase& packet, const CInetAddr& from);
  int ProcessRepairRequest(const CPacketBase& packet, const CInetAddr& from);
  // Share task: `ip` (host order) asked for blocks of `gameId` and is served.
  void NoteServed(uint32_t gameId, uint32_t ip);
  void TraceIgnoredRepair(const CInetAddr& from, uint32_t gameId, const char* why);
  int ProcessShareHashUpdate(const CPacketBase& packet, const CInetAddr& from);
  int RemoveById(uint32_t gameId);
  std::shared_ptr<const ShareRecord> FindByHash(const uint8_t gameHash[20]);
  void TakePendingPartners(CShareGame& game);
  void ShareFinishedGames();
  struct PendingAdoption {
    GameHash hash{};
    uint32_t tick = 0;
    std::vector<std::unique_ptr<CPeerPartner>> partners;
  };

  INodeServices& m_Node;
  IShareNodeState& m_State;
  AllBlockHandler m_AllBlockHandler;  // set before Start, read on the share task
  IDownloadRouter* const m_pDownloads;
  const uint32_t m_nCreated;

  tovrek::Mutex m_Mutex;
  std::map<GameHash, std::shared_ptr<const ShareRecord>> m_Shares GUARDED_BY(m_Mutex);
  GameHash m_Cursor GUARDED_BY(m_Mutex){};
  bool m_bCursorSet GUARDED_BY(m_Mutex) = false;

  CEngineTask m_Task{kTaskName, "share"};
  std::atomic<uint32_t> m_nTaskId{0};
  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bStopping{false};
  // A share was added since the last heartbeat: the next maintenance pass announces at
  // once (a getter finds the game's sharer without waiting for the 30 s heartbeat).
  std::atomic<bool> m_bAnnounceSoon{false};
  // Share task only.
  struct ServedPeers {
    std::vector<uint32_t> ips;  // in the order first served
    uint32_t lastRepairTick = 0;
    bool repaired = false;
  };
  std::map<uint32_t, ServedPeers> m_Served;
  uint32_t m_nLastIgnoredTrace = 0;  // ignored repair requests are traced once a second
  // The trace file "share_mng.txt": shares added, hash updates, repair requests.
  CLogFile m_Log;
  TeeTimer* m_pTimer = nullptr;
  TeeTimer* m_pMaintainTimer = nullptr;
  TeeTimer* m_pAnnounceTimer = nullptr;
  std::map<GameHash, std::unique_ptr<CShareGame>> m_Games;

  tovrek::Mutex m_AdoptMutex;
  std::vector<PendingAdoption> m_Pending GUARDED_BY(m_AdoptMutex);
  struct FinishedGame {
    std::string url;
    std::string dir;
  };
  std::vector<FinishedGame> m_Finished GUARDED_BY(m_AdoptMutex);

};
