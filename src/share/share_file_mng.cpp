#include "share/share_file_mng.h"

#include "runtime/disk_pool.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "content/seed_format.h"
#include "net/http_socket.h"
#include "protocol/hash_text.h"
#include "protocol/message_type.h"
#include "protocol/seed_packets.h"
#include "protocol/tracker_packets.h"
#include "runtime/console_sink.h"
#include "runtime/system_log.h"
#include "runtime/tee_clock.h"
#include "runtime/tee_file.h"
#include "runtime/tee_path.h"
#include "runtime/tee_safe_path.h"
#include "runtime/tee_task.h"
#include "runtime/timer_service.h"
#include "share/seed_request_path.h"
#include "share/share_game.h"
#include "swarm/peer_partner.h"
#include "tovrek/tovrek.h"

// A line of the system log that also goes to the trace file "share_mng.txt".
#define SHARE_MNG_LOG(level, fmt, ...)                      \
  do {                                                      \
    TEE_LOG(level, "SHARE_GAME", fmt, ##__VA_ARGS__);       \
    TEE_TRACE(m_Log, fmt, ##__VA_ARGS__);                   \
  } while (0)

namespace {

// How a record arrived and how a reply leaves (INodeServices::SendPacket).
constexpr int kProtoTcp = 0;
constexpr int kProtoUdp = 1;
// A datagram cannot carry more; larger seeds are only answered over TCP (and HTTP).
constexpr uint32_t kMaxUdpSeedReply = 60000;

CShareFileMng::GameHash ToKey(const uint8_t hash[20]) {
  CShareFileMng::GameHash key{};
  std::memcpy(key.data(), hash, key.size());
  return key;
}

// The seed file of a game directory, read without following a link and only when it is a
// regular file of a size a seed can have. False otherwise.
bool ReadSeedFile(const std::string& dir, std::vector<uint8_t>* out) {
  const TeeFile fd = tee_safe_open(dir.c_str(), kSeedStateFile, 0);
  if (fd == TEE_INVALID_FILE) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && st.st_size > 0 &&
            static_cast<uint64_t>(st.st_size) <= seed_format::kMaxSeedFileLen;
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    ok = tee_read_file_offset(fd, 0, out->data(), out->size()) == static_cast<int64_t>(out->size());
  }
  tee_file_close(fd);
  return ok;
}

// The canonical form of an existing directory; "" when it is none.
std::string CanonicalDir(const char* dir) {
  char resolved[PATH_MAX];
  if (!realpath(dir, resolved)) return {};
  struct stat st {};
  if (stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return resolved;
}

// True when one canonical directory is the other or lies inside it.
bool DirsNest(const std::string& a, const std::string& b) {
  const std::string& shorter = a.size() <= b.size() ? a : b;
  const std::string& longer = a.size() <= b.size() ? b : a;
  if (longer.compare(0, shorter.size(), shorter) != 0) return false;
  return longer.size() == shorter.size() || shorter == "/" || longer[shorter.size()] == '/';
}

}  // namespace

CShareFileMng::CShareFileMng(INodeServices& node, IShareNodeState& state, IDownloadRouter* downloads)
    : m_Node(node), m_State(state), m_pDownloads(downloads), m_nCreated(tee_get_tick_count()) {
  m_Log.Open("share_mng.txt", true);
}

CShareFileMng::~CShareFileMng() {
  Stop();
  m_Games.clear();
  m_Log.Close();
}

// --- task ----------------------------------------------------------------------------------

int CShareFileMng::Start() {
  if (m_nTaskId.load() != 0 || m_bStopping.load()) return -1;
  if (m_Task.Start(0, kTaskQueueLength, &CShareFileMng::TaskBody, this, &m_Node.Context().threads,
                   [this] { OnDrained(); }) != 0) {
    TEE_LOG(LOG_ERR, "SHARE_GAME", "the share task did not start\n");
    return -1;
  }
  m_nTaskId.store(m_Task.Id());
  return 0;
}

void CShareFileMng::Stop() {
  if (m_bStopping.exchange(true)) return;
  if (m_nTaskId.load() == 0) return;
  // The drain queues behind every record already posted, so the task releases them all
  // before it ends; nothing new is routed here once m_bStopping is set.
  if (m_Task.Stop(kStopWaitMs) != CEngineTask::StopResult::kEnded) {
    TEE_LOG(LOG_ERR, "SHARE_GAME", "the share task did not finish its queue in time\n");
  }
  m_nTaskId.store(0);
}

void CShareFileMng::OnDrained() {
  if (m_pTimer) {
    m_Node.TimerService().Delete(m_pTimer);
    m_pTimer = nullptr;
  }
  if (m_pMaintainTimer) {
    m_Node.TimerService().Delete(m_pMaintainTimer);
    m_pMaintainTimer = nullptr;
  }
  if (m_pAnnounceTimer) {
    m_Node.TimerService().Delete(m_pAnnounceTimer);
    m_pAnnounceTimer = nullptr;
  }
  // Partners still served hear that this node stops serving, so that they ask others at
  // once instead of finding it gone after their stalls.
  for (auto& [hash, game] : m_Games) game->Partners().CancelPartners(/*activeOnly=*/false);
  std::vector<PendingAdoption> pending;
  {
    tovrek::MutexLock lock(&m_AdoptMutex);
    pending.swap(m_Pending);
  }
  for (const PendingAdoption& p : pending) {
    for (const auto& partner : p.partners) {
      if (partner) CPartnerManager::SendCancel(m_Node, p.hash.data(), *partner);
    }
  }
  // The serving pieces belong to this thread: they go here, before the node does.
  m_Games.clear();
  m_bRunning.store(false);
}

int CShareFileMng::TaskBody(TeeMsg* msg, void* user) {
  auto* self = static_cast<CShareFileMng*>(user);
  switch (msg->event) {
    case TEE_EVENT_TASK_INIT:
      self->OnTaskStart();
      break;
    case TEE_NET_PACKET_MSG:
      self->HandleNetMsg(msg);
      break;
    case TEE_EVENT_DISK_DONE:
      CDiskPool::Deliver(msg);
      break;
    case TEE_EVENT_TIMER:
      if (msg->len >= sizeof(TeeTimer)) {
        auto* snapshot = reinterpret_cast<TeeTimer*>(tee_msg_data(msg));
        if (snapshot->param != self) {
          TEE_CONSOLE("Error Timer Function param:0x:%p != this(0x%p) Error\n", snapshot->param,
                      static_cast<void*>(self));
        } else if (snapshot->callback) {
          snapshot->callback(snapshot, snapshot->param);
        }
      }
      break;
    default:
      break;
  }
  FreeNetPacketMsg(msg);
  return 0;
}

void CShareFileMng::OnTaskStart() {
  m_bRunning.store(true);
  m_pTimer = m_Node.TimerService().Start(kHeartbeatMs, -1, &CShareFileMng::HeartbeatFired, this,
                                         "TimerHeartBeatProc", tee_task_current_id());
  if (!m_pTimer) TEE_LOG(LOG_ERR, "SHARE_GAME", "the heartbeat timer did not start\n");
  m_pMaintainTimer = m_Node.TimerService().Start(kMaintainMs, -1, &CShareFileMng::MaintainFired, this,
                                                 "TimerShareMaintainProc", tee_task_current_id());
  if (!m_pMaintainTimer) TEE_LOG(LOG_ERR, "SHARE_GAME", "the maintenance timer did not start\n");
  // Getters that start with the share wait for its announce: under the pipelining policy
  // a new share is announced within a tenth of a second of registration, not at the next
  // maintenance pass.
  if (m_Node.Context().swarm.pipeline.load(std::memory_order_relaxed)) {
    m_pAnnounceTimer = m_Node.TimerService().Start(kAnnounceCheckMs, -1, &CShareFileMng::AnnounceFired, this,
                                                   "TimerShareAnnounceProc", tee_task_current_id());
  }
}

int CShareFileMng::AnnounceFired(TeeTimer*, void* self) {
  static_cast<CShareFileMng*>(self)->AnnounceIfDue();
  return 0;
}

void CShareFileMng::AnnounceIfDue() {
  // Before registration nothing can be announced; the flag waits for it.
  if (m_bAnnounceSoon.load() && m_State.Registered() && m_bAnnounceSoon.exchange(false)) SendHeartBeatPacket();
}

int CShareFileMng::MaintainFired(TeeTimer*, void* self) {
  static_cast<CShareFileMng*>(self)->MaintainGames();
  return 0;
}

int CShareFileMng::HeartbeatFired(TeeTimer*, void* self) {
  static_cast<CShareFileMng*>(self)->SendHeartBeatPacket();
  return 0;
}

// --- shares --------------------------------------------------------------------------------

int CShareFileMng::AddShareFile(const char* urlText, const char* dir) {
  if (m_bStopping.load()) return -1;
  return AddShare(urlText, dir);
}

int CShareFileMng::AddShare(const char* urlText, const char* dir) {
  if (!urlText || !dir) return -1;
  auto record = std::make_shared<ShareRecord>();
  if (ParseTaskUrl(urlText, TaskUrlForm::kFull, &record->url) != 0) {
    TEE_LOG(LOG_ERR, "SHARE_GAME", "ParseUrl :%s Error\n", urlText);
    return -1;
  }
  const std::string hashText = HashToText(record->url.hash);
  bool finished = false;
  if (m_pDownloads && m_pDownloads->FindTaskForGame(record->url.hash, &finished) != 0) {
    SHARE_MNG_LOG(LOG_ERR, "%s exist in downloading!\n", hashText.c_str());
    return kBeingDownloaded;
  }
  record->urlText = urlText;
  record->dir = dir;
  record->canonicalDir = CanonicalDir(dir);
  if (record->canonicalDir.empty()) {
    TEE_LOG(LOG_ERR, "SHARE_GAME", "DST DIR :%s not exist\n", dir);
    return -1;
  }

  // The seed is read and checked before the lock: the bytes served later are exactly the
  // stored file, and only a seed of the game the URL names is ever offered for it.
  std::vector<uint8_t> bytes;
  SeedPtr seed = CSeedInfo::Create();
  if (!ReadSeedFile(record->canonicalDir, &bytes) || !seed || seed->ParseSeed(bytes.data(), bytes.size()) != 0) {
    TEE_LOG(LOG_ERR, "SHARE_GAME", "%s: no readable seed in %s\n", hashText.c_str(), dir);
    return -1;
  }
  if (seed->GetGameId() != record->url.game_id || std::memcmp(seed->SeedHash().data(), record->url.hash, 20) != 0) {
    TEE_LOG(LOG_ERR, "SHARE_GAME", "%s: the seed in %s is game %u of another hash\n", hashText.c_str(), dir,
            seed->GetGameId());
    return -1;
  }
  auto seedBytes = tovrek::MakeRef<RingBuffer>();
  if (seedBytes->Add(bytes.data(), static_cast<uint32_t>(bytes.size())) != 0) return -1;
  seedBytes->Freeze();
  record->seed = seed;
  record->seedBytes = std::move(seedBytes);

  const GameHash key = ToKey(record->url.hash);
  {
    tovrek::MutexLock lock(&m_Mutex);
    // Another version of the same game is replaced; any other game may not nest with it,
    // or one game's state files and blocks would lie inside another's tree.
    for (const auto& [otherKey, other] : m_Shares) {
      if (otherKey == key || other->url.game_id == record->url.game_id) continue;
      if (DirsNest(other->canonicalDir, record->canonicalDir)) {
        TEE_LOG(LOG_ERR, "SHARE_GAME", "%s: %s nests with the share of game %u in %s\n", hashText.c_str(), dir,
                other->url.game_id, other->dir.c_str());
        return -1;
      }
    }
    for (auto it = m_Shares.begin(); it != m_Shares.end();) {
      if (it->first == key) TEE_LOG(LOG_INFO, "SHARE_GAME", "Share Game:%s  already exist\n", hashText.c_str());
      it = (it->first == key || it->second->url.game_id == record->url.game_id) ? m_Shares.erase(it) : std::next(it);
    }
    m_Shares[key] = std::move(record);
  }
  m_bAnnounceSoon.store(true);
  SHARE_MNG_LOG(LOG_INFO, "%s:%s  AddShareFile OK!\n", urlText, dir);
  return 0;
}

int CShareFileMng::RemoveShareFile(const char* urlText) {
  TaskUrl url;
  if (!urlText || ParseTaskUrl(urlText, TaskUrlForm::kFull, &url) != 0) return -1;
  return RemoveById(url.game_id);
}

int CShareFileMng::RemoveShare(const uint8_t gameHash[20]) {
  if (!gameHash) return -1;
  tovrek::MutexLock lock(&m_Mutex);
  return m_Shares.erase(ToKey(gameHash)) != 0 ? 0 : -1;
}

void CShareFileMng::ListShares() {
  std::vector<std::shared_ptr<const ShareRecord>> records;
  {
    tovrek::MutexLock lock(&m_Mutex);
    for (const auto& [key, record] : m_Shares) records.push_back(record);
  }
  // Printed outside the lock: a console writer may be slow, the loop thread may not wait.
  const uint32_t limit = UploadPartnerLimit();
  TEE_CONSOLE("------------------SHARE TASK------------------\n");
  uint32_t index = 0;
  for (const auto& record : records) {
    TEE_CONSOLE("%u-%s:%12s|%2u/%2u:%5uk %s\n", index++, HashToText(record->url.hash).c_str(),
                record->url.name.c_str(), 0u, limit, 0u, "SHARED");
  }
  TEE_CONSOLE("---------------------Total Up Client---------------------\n");
}

int CShareFileMng::RemoveById(uint32_t gameId) {
  tovrek::MutexLock lock(&m_Mutex);
  for (auto it = m_Shares.begin(); it != m_Shares.end(); ++it) {
    if (it->second->url.game_id == gameId) {
      m_Shares.erase(it);
      return 0;
    }
  }
  return -1;
}

bool CShareFileMng::NestsWithShare(const char* dir, uint32_t gameId) {
  const std::string canonical = dir ? CanonicalDir(dir) : std::string();
  if (canonical.empty()) return false;
  tovrek::MutexLock lock(&m_Mutex);
  for (const auto& [key, record] : m_Shares) {
    if (record->url.game_id != gameId && DirsNest(record->canonicalDir, canonical)) return true;
  }
  return false;
}

size_t CShareFileMng::ShareCount() {
  tovrek::MutexLock lock(&m_Mutex);
  return m_Shares.size();
}

std::shared_ptr<const ShareRecord> CShareFileMng::FindById(uint32_t gameId) {
  tovrek::MutexLock lock(&m_Mutex);
  for (const auto& [key, record] : m_Shares) {
    if (record->url.game_id == gameId) return record;
  }
  return nullptr;
}

uint32_t CShareFileMng::UploadPartnerLimit() {
  return m_State.ClientType() == kNetBarClientType ? kNetBarUploadPartnerLimit : kUploadPartnerLimit;
}

uint32_t CShareFileMng::FreeUploadPlaces(uint32_t partners) {
  const uint32_t limit = UploadPartnerLimit();
  return partners >= limit ? 0 : limit - partners;
}

// --- loop thread ---------------------------------------------------------------------------

uint32_t CShareFileMng::TaskId() { return m_bStopping.load() ? 0 : m_nTaskId.load(); }

bool CShareFileMng::SharesGame(const uint8_t gameHash[20]) {
  if (m_bStopping.load() || m_nTaskId.load() == 0) return false;
  tovrek::MutexLock lock(&m_Mutex);
  return m_Shares.count(ToKey(gameHash)) != 0;
}

int CShareFileMng::ServeSeed(CHttpSocket* connection, std::string_view requestLine) {
  if (!connection || m_bStopping.load()) return -1;
  SeedRequestPath request;
  if (!ParseSeedRequestPath(requestLine, &request)) return -1;
  TEE_CONSOLE("Recv SeedFile Req:%s:%d \n", connection->RemoteAddr().IpText().c_str(),
              connection->RemoteAddr().GetPort());
  // Looked up by game id: a requester may hold an older hash of a game shared in a newer
  // version, and gets the seed this node has.
  std::shared_ptr<const ShareRecord> record = FindById(request.gameId);
  if (!record) {
    TEE_CONSOLE("[ReqHash=%s][id=%u]NO THIS GAME!\n", HashToText(request.hash).c_str(), request.gameId);
    return -1;
  }
  const uint32_t length = record->seedBytes->Length();
  const std::string head = SeedReplyHead(length);
  auto headBuf = tovrek::MakeRef<RingBuffer>();
  auto body = tovrek::MakeRef<RingBuffer>();
  if (headBuf->Add(head.data(), static_cast<uint32_t>(head.size())) != 0 ||
      body->assign_part(record->seedBytes.get(), 0, length) != 0) {
    return -1;
  }
  // A GET has no body; whatever follows the head belongs to the next request.
  connection->ResetHttpState();
  return connection->QueueBuffers(std::move(headBuf), std::move(body), true) == 0 ? 0 : -1;
}

// --- share task ----------------------------------------------------------------------------

void CShareFileMng::HandleNetMsg(TeeMsg* msg) {
  NetPacketRecord* record = NetPacketOf(msg);
  if (!record || !record->packet) return;
  HandleRecord(*record, SenderOf(msg, *record), static_cast<int>(msg->param1));
}

void CShareFileMng::HandleRecord(NetPacketRecord& rec, const CInetAddr& from, int protocol) {
  NetPacketRecord* record = &rec;
  if (!record->packet) return;
  const uint16_t type = record->type;
  switch (type) {
    case MESSAGE_BLOCK_REQUEST_ALL:
      if (protocol != kProtoTcp) {
        TEE_CONSOLE("Process MESSAGE_BLOCK_REQUEST_ALL: OnlySuport TCP Socket:%u\n", from.GetPort());
        return;
      }
      {
        // The game is the one the request names by id; dispatch already checked its hash.
        std::shared_ptr<const ShareRecord> share = FindById(record->packet->nParam1);
        if (!share || !m_AllBlockHandler) {
          // Refused: the connection closes when the record is freed.
          TEE_LOG(LOG_WARNING, "SHARE_GAME", "MESSAGE_BLOCK_REQUEST_ALL from %s: %s game %u\n",
                  from.ToString().c_str(), share ? "no sync sender for" : "not sharing", record->packet->nParam1);
          return;
        }
        NoteServed(share->url.game_id, from.GetIp());
        m_AllBlockHandler(*record, from, *share);
      }
      return;
    case MESSAGE_SEED_REQUEST:
    case STORAGE_REQUEST_SEED:
      ProcessReqGameSeed(*record, from);
      return;
    case MESSAGE_BLOCK_REQUEST:
      ProcessReqBlock(*record->packet, from);
      return;
    case MESSAGE_REPAIR_REQUEST:
      ProcessRepairRequest(*record->packet, from);
      return;
    case MESSAGE_SHARE_HASH_UPDATE:
      ProcessShareHashUpdate(*record->packet, from);
      return;
    default:
      HandlePacket(*record, from);
      return;
  }
}

int CShareFileMng::HandlePacket(NetPacketRecord& record, const CInetAddr& from) {
  const uint16_t type = record.type;
  switch (type) {
    case TEE_PEER_DATA_REQ_SLOT:
    case TEE_PEER_DATA_REQ_PKT:
    case TEE_PEER_FILE_BM_REQ:
    case TEE_PEER_BUFF_BM_REQ:
    case TEE_PEER_FILE_BM:
    case TEE_PEER_BUFF_BM:
    case TEE_PEER_PING:
    case TEE_PEER_IDENTITY_REQ:
    case TEE_PEER_PARTNER_CANCLE: {
      CShareGame* game = GameFor(record.packet->GameHash);
      if (!game) {
        TEE_CONSOLE("HandleBMReqPacket NO This BufferMng:%s\n", HashToText(record.packet->GameHash).c_str());
        return -1;
      }
      if (type == TEE_PEER_DATA_REQ_SLOT || type == TEE_PEER_DATA_REQ_PKT) {
        NoteServed(game->Record()->url.game_id, from.GetIp());
      }
      return game->HandlePacket(record.packet, from);
    }
    case TEE_PEER_DATA_MSG:
    case TEE_PEER_PONG:
    case TEE_PEER_GOSSIP:
    case TEE_PEER_MEMBER_REQ:
    case TEE_PEER_MEMBER_ACK:
    case TEE_PEER_IDENTITY_ACK:
    case TEE_PEER_JOIN_ACK:
      return -1;
    default:
      TEE_CONSOLE(" CShareFileMng::HandlePacket Unknown packet:%s from %s\n", MessageName(type),
                  from.ToString().c_str());
      return -1;
  }
}

std::shared_ptr<const ShareRecord> CShareFileMng::FindByHash(const uint8_t gameHash[20]) {
  tovrek::MutexLock lock(&m_Mutex);
  auto it = m_Shares.find(ToKey(gameHash));
  return it == m_Shares.end() ? nullptr : it->second;
}

CShareGame* CShareFileMng::GameFor(const uint8_t gameHash[20]) {
  const GameHash key = ToKey(gameHash);
  std::shared_ptr<const ShareRecord> record = FindByHash(gameHash);
  auto it = m_Games.find(key);
  if (!record) {
    if (it != m_Games.end()) m_Games.erase(it);
    return nullptr;
  }
  // A share added again (a new version, another directory) gets fresh pieces.
  if (it != m_Games.end() && it->second->Record() == record) return it->second.get();
  if (it != m_Games.end()) m_Games.erase(it);
  auto game = std::make_unique<CShareGame>(m_Node, record, UploadPartnerLimit(), tee_get_tick_count() * 7);
  if (game->Init() != 0) {
    TEE_LOG(LOG_ERR, "SHARE_GAME", "%s: cannot serve the game in %s\n", HashToText(gameHash).c_str(),
            record->dir.c_str());
    return nullptr;
  }
  TakePendingPartners(*game);
  CShareGame* raw = game.get();
  m_Games[key] = std::move(game);
  return raw;
}

void CShareFileMng::MaintainGames() {
  m_Log.Flush();
  ShareFinishedGames();
  AnnounceIfDue();
  for (auto it = m_Games.begin(); it != m_Games.end();) {
    std::shared_ptr<const ShareRecord> record = FindByHash(it->first.data());
    if (record != it->second->Record()) {
      it = m_Games.erase(it);
      continue;
    }
    it->second->Maintain();
    ++it;
  }
  // Partners waiting for their game: adopted once it is shared, dropped when it is not
  // shared in time.
  std::vector<GameHash> waiting;
  {
    tovrek::MutexLock lock(&m_AdoptMutex);
    const uint32_t now = tee_get_tick_count();
    for (auto it = m_Pending.begin(); it != m_Pending.end();) {
      if (now - it->tick > kAdoptWaitMs) {
        it = m_Pending.erase(it);
      } else {
        waiting.push_back(it->hash);
        ++it;
      }
    }
  }
  for (const GameHash& hash : waiting) {
    if (CShareGame* game = GameFor(hash.data())) TakePendingPartners(*game);
  }
}

void CShareFileMng::AdoptPartners(const uint8_t gameHash[20], std::vector<std::unique_ptr<CPeerPartner>> partners) {
  if (!gameHash || partners.empty() || m_bStopping.load()) return;
  PendingAdoption pending;
  pending.hash = ToKey(gameHash);
  pending.tick = tee_get_tick_count();
  pending.partners = std::move(partners);
  // Destroyed outside the lock: a partner's caches may be large.
  PendingAdoption dropped;
  {
    tovrek::MutexLock lock(&m_AdoptMutex);
    if (m_Pending.size() >= kMaxPendingAdoptions) {
      dropped = std::move(m_Pending.front());
      m_Pending.erase(m_Pending.begin());
    }
    m_Pending.push_back(std::move(pending));
  }
}

void CShareFileMng::ShareFinishedGame(const std::string& url, const std::string& dir) {
  if (m_bStopping.load()) return;
  tovrek::MutexLock lock(&m_AdoptMutex);
  // One entry per finished task; more than this many at once is no café's deploy.
  if (m_Finished.size() < kMaxPendingAdoptions) m_Finished.push_back({url, dir});
}

void CShareFileMng::ShareFinishedGames() {
  std::vector<FinishedGame> finished;
  {
    tovrek::MutexLock lock(&m_AdoptMutex);
    finished.swap(m_Finished);
  }
  for (const FinishedGame& f : finished) {
    TaskUrl url;
    if (ParseTaskUrl(f.url.c_str(), TaskUrlForm::kFull, &url) != 0) continue;
    // Only the task that finished is replaced: one deleted meanwhile (with its files,
    // perhaps) is not brought back as a share.
    if (!m_pDownloads || !m_pDownloads->ReleaseFinishedTask(url.hash)) {
      TEE_LOG(LOG_WARNING, "SHARE_GAME", "deployed game %u in %s: its task is gone; not shared\n", url.game_id,
              f.dir.c_str());
      continue;
    }
    const int rc = AddShare(f.url.c_str(), f.dir.c_str());
    TEE_LOG(rc == 0 ? LOG_NOTICE : LOG_ERR, "SHARE_GAME", "deployed game %u in %s %s (%d)\n", url.game_id,
            f.dir.c_str(), rc == 0 ? "is shared" : "could not be shared", rc);
  }
}

size_t CShareFileMng::PendingAdoptionCount() {
  tovrek::MutexLock lock(&m_AdoptMutex);
  return m_Pending.size();
}

void CShareFileMng::TakePendingPartners(CShareGame& game) {
  std::vector<std::unique_ptr<CPeerPartner>> partners;
  {
    tovrek::MutexLock lock(&m_AdoptMutex);
    const GameHash key = ToKey(game.Record()->url.hash);
    for (auto it = m_Pending.begin(); it != m_Pending.end();) {
      if (it->hash != key) {
        ++it;
        continue;
      }
      for (auto& p : it->partners) partners.push_back(std::move(p));
      it = m_Pending.erase(it);
    }
  }
  if (partners.empty()) return;
  const size_t taken = game.AdoptPartners(&partners);
  TEE_LOG(LOG_INFO, "SHARE_GAME", "%s: %zu partners of the finished download go on being served\n",
          HashToText(game.Record()->url.hash).c_str(), taken);
}

int CShareFileMng::ProcessReqGameSeed(NetPacketRecord& record, const CInetAddr& from) {
  auto* request = dynamic_cast<CSeedPacketReq*>(record.packet.get());
  if (!request) {
    TEE_CONSOLE("pSeedReq is null!\n");
    return -1;
  }
  std::shared_ptr<const ShareRecord> share = FindById(request->nGameId);
  const bool tcp = from.IsTcp();
  if (!share) {
    TEE_CONSOLE("ReadGameSeed [%u]error!\n", request->nGameId);
    // A LAN pull waits on its connection for the answer: say the game is not here (a
    // non-zero first word) instead of leaving it to read a closed connection. The packet
    // needs a seed byte to be well formed; the first word tells the receiver to ignore it.
    if (tcp && request->nType == STORAGE_REQUEST_SEED) {
      auto none = tovrek::MakeRef<RingBuffer>();
      if (none->AddU8(0) != 0) return -1;
      auto reply = tovrek::MakeRef<CSeedPacket>(kSeedNotShared, request->nGameId, 1, request->GameHash, std::move(none));
      m_Node.SendPacket(std::move(reply), from, kProtoTcp);
    }
    return -1;
  }
  const uint32_t length = share->seedBytes->Length();
  if (!tcp && length > kMaxUdpSeedReply) {
    TEE_LOG(LOG_INFO, "SHARE_GAME", "seed of game %u (%u bytes) asked over UDP by %s: too large for a datagram\n",
            request->nGameId, length, from.ToString().c_str());
    return -1;
  }
  auto seed = tovrek::MakeRef<RingBuffer>();
  if (seed->assign_part(share->seedBytes.get(), 0, length) != 0) return -1;
  auto reply = tovrek::MakeRef<CSeedPacket>(0, share->url.game_id, length, share->url.hash, std::move(seed));
  return m_Node.SendPacket(std::move(reply), from, tcp ? kProtoTcp : kProtoUdp);
}

int CShareFileMng::ProcessReqBlock(const CPacketBase& packet, const CInetAddr& from) {
  std::shared_ptr<const ShareRecord> share = FindById(packet.nParam1);
  if (!share) {
    TEE_CONSOLE(" No this Game:%u!\n", packet.nParam1);
    return -1;
  }
  CShareGame* game = GameFor(share->url.hash);
  if (!game) {
    TEE_CONSOLE(" Game:%u BufferManager Is Empty\n", packet.nParam1);
    return -1;
  }
  // The block is the request's second parameter; it goes back on the connection the
  // request came on.
  return game->Buffer().SendRawBlock(packet.nParam2, from);
}

void CShareFileMng::NoteServed(uint32_t gameId, uint32_t ip) {
  ServedPeers& served = m_Served[gameId];
  // Data requests come per packet: the last address served is the likeliest.
  if (!served.ips.empty() && served.ips.back() == ip) return;
  auto it = std::find(served.ips.begin(), served.ips.end(), ip);
  if (it != served.ips.end()) served.ips.erase(it);
  if (served.ips.size() >= kServedAddressesPerGame) served.ips.erase(served.ips.begin());
  served.ips.push_back(ip);
}

void CShareFileMng::TraceIgnoredRepair(const CInetAddr& from, uint32_t gameId, const char* why) {
  // Anyone can send these: at most one line a second, whatever arrives.
  const uint32_t now = tee_get_tick_count();
  if (m_nLastIgnoredTrace != 0 && now - m_nLastIgnoredTrace < 1000) return;
  m_nLastIgnoredTrace = now == 0 ? 1 : now;
  SHARE_MNG_LOG(LOG_INFO, "repair request from %s for game %u ignored: %s\n", from.ToString().c_str(), gameId, why);
}

int CShareFileMng::ProcessRepairRequest(const CPacketBase& packet, const CInetAddr& from) {
  const uint32_t gameId = packet.nParam1;
  if (!FindById(gameId)) {
    TraceIgnoredRepair(from, gameId, "not shared here");
    return -1;
  }
  auto served = m_Served.find(gameId);
  if (served == m_Served.end() ||
      std::find(served->second.ips.begin(), served->second.ips.end(), from.GetIp()) == served->second.ips.end()) {
    TraceIgnoredRepair(from, gameId, "no blocks of it were sent there");
    return -1;
  }
  const uint32_t now = tee_get_tick_count();
  if (served->second.repaired && now - served->second.lastRepairTick < kRepairIntervalMs) {
    TraceIgnoredRepair(from, gameId, "one was taken less than a minute ago");
    return -1;
  }
  served->second.repaired = true;
  served->second.lastRepairTick = now;
  SHARE_MNG_LOG(LOG_NOTICE, "repair request from %s for game %u taken\n", from.ToString().c_str(), gameId);
  QueueRepairId(gameId);
  uint32_t data = htonl(gameId);
  m_Node.NotifyHost(CMD_GAME_NEED_FIX, &data, sizeof data, static_cast<int32_t>(packet.nParam2));
  return 0;
}

namespace {
// The repair list may be held by whoever reads it: the retries wait on a disk thread, not
// on the task that serves every shared game.
class RepairIdJob : public CDiskJob {
 public:
  explicit RepairIdJob(uint32_t gameId) : m_nGameId(gameId) { resultWanted = false; }
  void Run() override { CShareFileMng::AppendRepairId(m_nGameId); }
  void Done() override {}

 private:
  const uint32_t m_nGameId;
};
}  // namespace

void CShareFileMng::QueueRepairId(uint32_t gameId) {
  CDiskPool& disk = m_Node.Context().disk;
  std::unique_ptr<CDiskJob> job = std::make_unique<RepairIdJob>(gameId);
  // One strand for the list keeps the lines in the order the requests came (game strands
  // are keyed by object addresses, never 1).
  constexpr uint64_t kRepairListKey = 1;
  if (disk.Running() && disk.Submit(kRepairListKey, job)) return;
  // One try here: the share task serves every shared game and must not wait on a file.
  if (AppendRepairId(gameId, 1) != 0) {
    SHARE_MNG_LOG(LOG_WARNING, "game %u could not be added to %s\n", gameId, kRepairFileName);
  }
}

int CShareFileMng::AppendRepairId(uint32_t gameId, int attempts) {
  const std::string home = tee_get_program_dir();
  if (home.empty()) return -1;
  char line[16];
  const int len = std::snprintf(line, sizeof line, "%u\n", gameId);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kRepairRetryMs));
    // Never through a link and never a FIFO: the program directory is the operator's, the
    // name in it is not.
    const TeeFile fd = tee_safe_open(home.c_str(), kRepairFileName, TEE_FILE_READ_WRITE | TEE_FILE_CREATE);
    if (fd == TEE_INVALID_FILE) {
      // Only a file someone else holds or a passing shortage is worth waiting for.
      if (errno == EINVAL || errno == ELOOP || errno == ENOTDIR || errno == EISDIR || errno == EACCES ||
          errno == EROFS || errno == ENOENT) {
        return -1;
      }
      continue;
    }
    const uint64_t size = tee_file_get_fd_size(fd);
    int rc = -1;
    if (size != TEE_INVALID_SIZE && size + static_cast<uint64_t>(len) <= kMaxRepairFileBytes) {
      rc = tee_write_file_offset(fd, size, line, static_cast<size_t>(len)) == len ? 0 : -1;
    }
    tee_file_close(fd);
    return rc;
  }
  return -1;
}

int CShareFileMng::ProcessShareHashUpdate(const CPacketBase& packet, const CInetAddr& from) {
  const uint32_t gameId = packet.nParam2;
  SHARE_MNG_LOG(LOG_INFO, "Recv Hash Update from %s:%d,game=%u\n", from.IpText().c_str(), from.GetPort(),
          gameId);
  std::shared_ptr<const ShareRecord> share = FindById(gameId);
  if (!share) {
    SHARE_MNG_LOG(LOG_INFO, "Hash Update error,no this game=%u\n", gameId);
    return -1;
  }
  // The new version's seed is already in the game directory; its last 20 bytes are its
  // hash. Adding the share again reads and verifies the whole seed under that hash.
  const TeeFile fd = tee_safe_open(share->canonicalDir.c_str(), kSeedStateFile, 0);
  if (fd == TEE_INVALID_FILE) {
    TEE_LOG(LOG_ERR, "SHARE_GAME", "tee_file_open error[%s],game=%u\n", share->dir.c_str(), gameId);
    return -1;
  }
  const uint64_t size = tee_file_get_fd_size(fd);
  TaskUrl url = share->url;
  const bool read = size != TEE_INVALID_SIZE && size >= 20 && tee_read_file_offset(fd, size - 20, url.hash, 20) == 20;
  tee_file_close(fd);
  if (!read) {
    TEE_LOG(LOG_ERR, "SHARE_GAME", "%s size %llu is less than 20 or unreadable,game=%u\n",
            kSeedStateFile, static_cast<unsigned long long>(size), gameId);
    return -1;
  }
  TEE_CONSOLE("hash is %s\n", HashToText(url.hash).c_str());
  const std::string urlText = BuildTaskUrl(url);
  // The task may be working off its queue before it stops: the update still lands.
  const int rc = AddShare(urlText.c_str(), share->dir.c_str());
  if (rc == 0) {
    SHARE_MNG_LOG(LOG_INFO, "add share [%s] success!!\n", urlText.c_str());
  } else {
    SHARE_MNG_LOG(LOG_ERR, "add share [%s] failed!!nRet =%d\n", urlText.c_str(), rc);
  }
  return rc;
}

int CShareFileMng::SendHeartBeatPacket() {
  if (m_State.Registered() == false) {
    TEE_LOG(LOG_WARNING, "SHARE_GAME", "not regist!\n");
    return -1;
  }
  const CInetAddr tracker = m_Node.NextTrackerAddr();
  if (!tracker.IsValid()) return -1;
  auto packet = tovrek::MakeRef<CSeedListPacket>(STORAGE_NETBAR_FINISHEDGAME_LIST, m_State.ClientType());
  // The first bytes of the header's game hash name this node: IP, then its UDP and TCP
  // ports, all in network order.
  const PeerRecord self = m_Node.OwnRecord();
  uint8_t who[20] = {};
  const uint32_t ip = htonl(self.guid.priip);
  const uint16_t udp = htons(self.priUdpPort);
  const uint16_t tcp = htons(self.priTcpPort);
  std::memcpy(who, &ip, 4);
  std::memcpy(who + 4, &udp, 2);
  std::memcpy(who + 6, &tcp, 2);
  packet->SetGameHash(who);

  size_t shares = 0;
  uint32_t entries = 0;
  {
    tovrek::MutexLock lock(&m_Mutex);
    shares = m_Shares.size();
    if (shares == 0) return -1;
    // Continue after the last game announced (after where it stood, if it is gone), wrap
    // round once, and never come back past the starting point.
    auto start = m_bCursorSet ? m_Shares.upper_bound(m_Cursor) : m_Shares.begin();
    if (start == m_Shares.end()) start = m_Shares.begin();
    auto it = start;
    do {
      packet->AddGame(it->second->url.game_id, it->second->url.hash);
      m_Cursor = it->first;
      m_bCursorSet = true;
      ++entries;
      if (++it == m_Shares.end()) it = m_Shares.begin();
    } while (it != start && entries < kHeartbeatBatch);
  }
  TEE_CONSOLE("%s,%d,%d,%u---seed:%u\n", "CShareFileMng::SendHeartBeatPacket", __LINE__, static_cast<int>(shares),
              static_cast<int>(packet->nLength), entries);
  return m_Node.SendPacket(std::move(packet), tracker,
                           tracker.IsTcp() ? kProtoTcp : kProtoUdp);
}
