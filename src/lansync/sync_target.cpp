/*
 * Receives sync-to and deploy orders from other nodes and carries them out on this node. A sync-to
 * order is checked for a trusted sender and put in a bounded queue under m_QueueMutex. A single
 * worker thread, started with the first accepted order, takes the orders one at a time: it places
 * the path under an allowed root, checks free space against what the seed still adds, runs a
 * TNetCopy, then tells the host and answers the source. A deploy order is checked on the node
 * task, and ContinueDeploy finishes it on the host's callback thread once a folder is named. Stop
 * sets m_bStop, drops the queue and aborts the running copy through m_pCurrent, which the worker
 * publishes under the same mutex.
 */
#include "lansync/sync_target.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "content/seed_info.h"
#include "content/seed_name.h"
#include "content/task_url.h"
#include "lansync/net_copy.h"
#include "node/node_services.h"
#include "node/node_settings.h"
#include "protocol/sync_packets.h"
#include "protocol/wire_format.h"
#include "runtime/console_sink.h"
#include "runtime/log_file.h"
#include "runtime/system_log.h"
#include "runtime/tee_safe_path.h"
#include "tovrek/tovrek.h"

namespace {

// Transport selector for m_Node.SendPacket: sync-to replies and the size report go by TCP, deploy
// replies by UDP.
constexpr int kProtoTcp = 0;
constexpr int kProtoUdp = 1;
// A deploy order whose URL data is longer than this is refused before it is parsed.
constexpr uint32_t kMaxDeployUrl = 254;

// The path for a log line: bytes that are not printable (a NUL, control bytes) shown as
// "\xNN", and at most 300 of them.
std::string VisiblePath(const std::string& path) {
  // Example: "a\nb" becomes "a\x0Ab". Bytes from 0x80 up are kept as they are, so UTF-8 names stay
  // readable.
  std::string out;
  for (size_t i = 0; i < path.size() && i < 300; ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F) {
      char hex[8];
      // "\xNN" and its terminator take 5 bytes, which fit in hex.
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  // The cut counts input bytes, so an escaped result can be longer than 300 characters, because
  // each escaped byte grows to four.
  if (path.size() > 300) out += "...";
  return out;
}

// Free MiB on the volume of `path`, asked of the nearest folder that exists (a sync
// target or deploy folder may not exist yet).
bool VolumeFreeMiB(const std::string& path, uint64_t* mib) {
  std::string p = path.empty() ? "/" : path;
  // Climbs one folder per round, up to 256 rounds: "/data/games/new/x" is tried, then
  // "/data/games/new", "/data/games", "/data" and "/".
  for (int up = 0; up < 256; ++up) {
    struct statvfs st;
    if (::statvfs(p.c_str(), &st) == 0) {
      *mib = static_cast<uint64_t>(st.f_bavail) * st.f_frsize / (1024 * 1024);
      return true;
    }
    const size_t slash = p.find_last_of('/');
    // A relative name with no slash left, or a failing "/", leaves no folder to ask.
    if (slash == std::string::npos || p == "/") return false;
    // A slash at index 0 means the parent is the root, so "/data" becomes "/".
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
  return false;
}

}  // namespace

// The space rule is read once here; SetSpaceRule replaces it for tests.
CSyncTarget::CSyncTarget(INodeServices& node, IDeployStarter* deploy, CSyncRoots roots)
    : m_Node(node),
      m_pDeploy(deploy),
      m_Roots(std::move(roots)),
      m_Space(GetSyncSpaceRule()),
      m_pLog(std::make_unique<CLogFile>()) {
  m_pLog->Open("SYNC.txt", true);
  // The object still runs without a trusted source, because each order is checked against
  // m_Roots.Trusts as it arrives. The warning tells the operator once, at start.
  if (!m_Roots.HasTrusted()) {
    TEE_LOG(LOG_WARNING, "SyncServer",
            "no trusted sync source (setting %s, tovrek --trust): sync-to and deploy orders are refused\n",
            CSyncRoots::kTrustVariable);
  }
}

CSyncTarget::~CSyncTarget() { Stop(); }

// The flag, the queue drop and the Abort happen under one lock. The worker either sees m_bStop
// before it takes an order, or finds it when it publishes m_pCurrent.
void CSyncTarget::Stop() {
  {
    tovrek::MutexLock lock(&m_QueueMutex);
    m_bStop = true;
    m_Queue.clear();
    if (m_pCurrent) m_pCurrent->Abort();
  }
  // The worker can be waiting while the queue is empty or while it is held, and this wakes it in
  // both cases so it sees m_bStop and returns.
  m_QueueEvent.notify_all();
  // The copy was aborted above, so the worker is near its end; one that still overruns
  // stays in the life's ledger, which then keeps this object.
  if (m_pWorker && !m_pWorker->is_current() && !m_pWorker->Join(kWorkerStopMs)) {
    TEE_CONSOLE("sync-rx: the sync worker did not end within %u ms\n", kWorkerStopMs);
  }
}

// m_bHold is checked only between orders; a copy already running goes on.
void CSyncTarget::HoldWorker(bool hold) {
  {
    tovrek::MutexLock lock(&m_QueueMutex);
    m_bHold = hold;
  }
  m_QueueEvent.notify_all();
}

size_t CSyncTarget::QueueLength() {
  tovrek::MutexLock lock(&m_QueueMutex);
  return m_Queue.size();
}

bool CSyncTarget::FreeMiB(const std::string& path, uint64_t* mib) {
  // When a test probe is set, it replaces the statvfs walk.
  return m_FreeSpace ? m_FreeSpace(path, mib) : VolumeFreeMiB(path, mib);
}

// Only a header is sent, and the result travels in its client-type field. nParam1 and nParam2 are
// copied from the order, so the source gets back its own speed value and key.
void CSyncTarget::ReplySyncTo(const CPacketBase& order, const CInetAddr& to, uint16_t type, uint16_t result) {
  auto reply = tovrek::MakeRef<CPacketBase>(tovrek::wire::kHeaderLen, result, type, tovrek::wire::kTaskClient);
  reply->nParam1 = order.nParam1;
  reply->nParam2 = order.nParam2;
  m_Node.SendPacket(std::move(reply), to, kProtoTcp);
}

// The answer is carried in the type field only. The client type is fixed, and the game hash and
// both parameters are copied from the request.
void CSyncTarget::ReplyDeploy(const CPacketBase& request, const CInetAddr& to, uint16_t type) {
  auto reply = tovrek::MakeRef<CPacketBase>(tovrek::wire::kHeaderLen, tovrek::wire::kDefaultClientType, type,
                                            tovrek::wire::kTaskClient, request.GameHash);
  reply->nParam1 = request.nParam1;
  reply->nParam2 = request.nParam2;
  m_Node.SendPacket(std::move(reply), to, kProtoUdp);
}

// Runs on the node task and does only the checks and the queuing; the copy itself runs in
// WorkerLoop.
int CSyncTarget::ProcessMsgSyncTo(tovrek::Ref<CPacketBase> packet, const CInetAddr& from) {
  auto* order = dynamic_cast<CSyncToPacket*>(packet.get());
  if (!order) return -1;
  // The order's own address is replaced by the one it came from; its port stays.
  order->nSenderIp = from.GetIp();
  const CInetAddr replyTo(from.GetIp(), order->nSenderTcpPort);
  m_pLog->Write("CSyncTarget-[ProcessMsgSyncTo]RECV SYNCTO MSG FROM %s:%u\n", replyTo.IpText().c_str(),
                replyTo.GetPort());
  if (!m_Roots.Trusts(from.GetIp())) {
    // The order would make us delete and rewrite a folder: only listed sources may.
    TEE_LOG(LOG_WARNING, "SyncServer", "sync-to order from %s refused: not a trusted source (setting %s, --trust)\n",
            replyTo.IpText().c_str(), CSyncRoots::kTrustVariable);
    m_pLog->Write("CSyncTarget-[ProcessMsgSyncTo]%s not trusted (setting %s)\n", replyTo.IpText().c_str(),
                  CSyncRoots::kTrustVariable);
    ReplySyncTo(*order, replyTo, MESSAGE_SYNC_TO_NORMAL_ERR, kNotTrusted);
    return -1;
  }
  // The decisions are made under the lock, and the logs and replies are sent after it is released.
  bool queued = false;
  bool startWorker = false;
  size_t length = 0;
  {
    tovrek::MutexLock lock(&m_QueueMutex);
    // After Stop, an order is dropped without a reply.
    if (m_bStop) return -1;
    length = m_Queue.size();
    // Only waiting orders count, not the one being copied. With 30 waiting, the next order gets
    // kQueueFull.
    if (length < kMaxSyncToQueueSize) {
      m_Queue.push_back(Queued{packet, replyTo});
      queued = true;
      ++length;
      // The flag is set in the same critical section as the push, so two orders arriving together
      // cannot both start a worker.
      startWorker = !m_bWorkerStarted;
      m_bWorkerStarted = true;
    }
  }
  if (!queued) {
    m_pLog->Write("CSyncTarget-[ProcessMsgSyncTo]QueueSize >= MAX_SYNCTO_QUEUE_SIZE :%zu>=%zu ERROR\n", length,
                  kMaxSyncToQueueSize);
    TEE_CONSOLE("%s:%d-----------------QueueSize=%zu\n", "ProcessMsgSyncTo", __LINE__, length);
    ReplySyncTo(*order, replyTo, MESSAGE_SYNC_TO_NORMAL_ERR, kQueueFull);
    return -1;
  }
  m_QueueEvent.notify_all();
  if (startWorker) {
    // The thread is created outside the lock and then entered in the node's thread ledger.
    m_pWorker = TeeThread::Start([this] { WorkerLoop(); }, "sync-rx");
    if (m_pWorker) {
      m_Node.Context().threads.Add("sync-rx", *m_pWorker);
    } else {
      // The flag is reset so a later order tries to start a worker again. Only this order is taken
      // out, matched by pointer, so orders queued meanwhile stay.
      TEE_CONSOLE("%s:%d-----------INVALID_HANDLE_VALUE------\n", "ProcessMsgSyncTo", __LINE__);
      {
        tovrek::MutexLock lock(&m_QueueMutex);
        m_bWorkerStarted = false;
        std::erase_if(m_Queue, [&](const Queued& q) { return q.order.get() == packet.get(); });
      }
      ReplySyncTo(*order, replyTo, MESSAGE_SYNC_TO_NORMAL_ERR, kNoWorker);
      return -1;
    }
  }
  m_pLog->Write("CSyncTarget-[ProcessMsgSyncTo]PUT QUEUE OK q_size:%zu\n", length);
  return 0;
}

// An order is taken out under the lock and carried out without it, so new orders can queue during
// a copy.
void CSyncTarget::WorkerLoop() {
  for (;;) {
    Queued next;
    {
      tovrek::MutexUniqueLock lock(&m_QueueMutex);
      while (!m_bStop && (m_Queue.empty() || m_bHold)) m_QueueEvent.wait(lock.native());
      if (m_bStop) return;
      next = std::move(m_Queue.front());
      m_Queue.pop_front();
    }
    auto* order = dynamic_cast<CSyncToPacket*>(next.order.get());
    if (order) ThreadProMsgSyncTo(*order, next.from);
    // Every order taken out is counted, refused or not; OrdersDone reads this count.
    m_nOrdersDone.fetch_add(1);
  }
}

// Example rule with minFreeMiB 1000, coverNeeded set and marginMiB 100: 1200 free passes the first
// test, and 800 free passes for a need of 650 (800 >= 750) but fails for 750. Exactly minFreeMiB
// free does not pass the first test.
bool CSyncTarget::SpaceSuffices(const SyncSpaceRule& rule, uint64_t freeMiB, uint64_t neededMiB) {
  if (freeMiB > rule.minFreeMiB) return true;
  return rule.coverNeeded && freeMiB >= neededMiB + rule.marginMiB;
}

// Files are compared only by length. A present file at least as long as the seed's counts zero,
// and an entry that is not a regular file counts as empty. Example: a 10 MiB seed file over a 4
// MiB one adds 6 MiB.
uint64_t CSyncTarget::MissingBytes(const std::string& root, const std::string& rel, RingBuffer& seedBytes) {
  SeedPtr seed = CSeedInfo::Create();
  // A seed that does not parse fails the copy anyway; it needs no room.
  if (seed->ParseSeed(seedBytes.Data(), seedBytes.Length()) != 0) return 0;
  uint64_t missing = 0;
  for (const auto& [begin, file] : seed->Files()) {
    const std::string fileRel = SeedNameToRel(file->GetName());
    struct stat st;
    uint64_t have = 0;
    if (tee_safe_lstat(root.c_str(), (rel + "/" + fileRel).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      have = static_cast<uint64_t>(st.st_size);
    }
    if (file->GetFileLen() > have) missing += file->GetFileLen() - have;
  }
  return missing;
}

bool CSyncTarget::PlacePath(const CSyncRoots& roots, const std::string& path, std::string* root, std::string* rel,
                            std::string* why) {
  // The checks run in order: byte length (255 passes, 256 is refused), NUL, root resolution, then
  // a non-empty rel.
  if (path.size() > kMaxPathBytes) {
    *why = "the path is longer than " + std::to_string(kMaxPathBytes) + " bytes";
    return false;
  }
  // A NUL would end the name at the system calls, so a shorter path than the one checked would be
  // written.
  if (path.find('\0') != std::string::npos) {
    *why = "the path holds a NUL byte";
    return false;
  }
  // Resolve fills why itself when it fails.
  if (!roots.Resolve(path, root, rel, why)) return false;
  if (rel->empty()) {
    // Everything under a root that the game does not name would go: a sync writes into a
    // folder of its own below the root, never into the root.
    *why = "the path names an allowed root itself, not a folder below it";
    return false;
  }
  return true;
}

// Runs on the worker. Each refusal before the copy answers MESSAGE_SYNC_TO_NORMAL_ERR with its own
// code, except lack of space, which answers MESSAGE_SYNC_TO_DISK_AVALID_ERR with 0.
int CSyncTarget::ThreadProMsgSyncTo(CSyncToPacket& order, const CInetAddr& from) {
  m_pLog->Write("CSyncTarget-[ThreadProMsgSyncTo]FROM:%s:%u=================Now process Sync Task GameID:%u=================\n",
                from.IpText().c_str(), from.GetPort(), order.nGameId);
  if (!order.Seed) {
    m_pLog->Write("CSyncTarget-[ThreadProMsgSyncTo]pSeedBuffer=null\n");
    ReplySyncTo(order, from, MESSAGE_SYNC_TO_NORMAL_ERR, kNoSeed);
    return -1;
  }
  if (!order.Path) {
    m_pLog->Write("CSyncTarget-[ThreadProMsgSyncTo]pPathBuf=null\n");
    ReplySyncTo(order, from, MESSAGE_SYNC_TO_NORMAL_ERR, kNoPath);
    return -1;
  }
  if (order.Path->Length() == 0) {
    m_pLog->Write("CSyncTarget-[ThreadProMsgSyncTo]strSave=null\n");
    ReplySyncTo(order, from, MESSAGE_SYNC_TO_NORMAL_ERR, kEmptyPath);
    return -1;
  }
  // The whole path as sent: a path cut to fit, or cut at a NUL, names another folder than
  // the one the sender meant, and that folder would be emptied. A terminator after the
  // path is no part of it.
  std::string path(reinterpret_cast<const char*>(order.Path->Data()), order.Path->Length());
  while (!path.empty() && path.back() == '\0') path.pop_back();
  std::string root, rel, why;
  const bool placed = PlacePath(m_Roots, path, &root, &rel, &why);
  if (!placed) {
    // The sender controls these bytes, so they are escaped before they reach either log.
    path = VisiblePath(path);
    TEE_LOG(LOG_WARNING, "SyncServer", "sync-to order from %s for \"%s\" refused: %s (setting %s, --sync-root)\n",
            from.IpText().c_str(), path.c_str(), why.c_str(), CSyncRoots::kRootVariable);
    m_pLog->Write("CSyncTarget-[ThreadProMsgSyncTo]path %s refused: %s\n", path.c_str(), why.c_str());
    ReplySyncTo(order, from, MESSAGE_SYNC_TO_NORMAL_ERR, kPathRefused);
    return -1;
  }
  // PlacePath never leaves rel empty, so full is root + "/" + rel.
  const std::string full = rel.empty() ? root : root + "/" + rel;
  uint64_t freeMiB = 0;
  // The target folder may not exist yet, so VolumeFreeMiB asks its nearest existing parent.
  const bool known = FreeMiB(full, &freeMiB);
  // The byte count is rounded up to whole MiB: 1 byte needs 1 MiB, exactly 1 MiB needs 1, and 0
  // needs 0.
  const uint64_t neededMiB = (MissingBytes(root, rel, *order.Seed) + (1u << 20) - 1) >> 20;
  // Free space that cannot be told is refused like too little.
  if (!known || !SpaceSuffices(m_Space, freeMiB, neededMiB)) {
    m_pLog->Write("CSyncTarget-[ThreadProMsgSyncTo]%s------%llu-----\n", full.c_str(),
                  static_cast<unsigned long long>(freeMiB));
    TEE_CONSOLE("%s:%d----------------%s------%llu-----\n", "ThreadProMsgSyncTo", __LINE__, full.c_str(),
                static_cast<unsigned long long>(freeMiB));
    ReplySyncTo(order, from, MESSAGE_SYNC_TO_DISK_AVALID_ERR, 0);
    return -1;
  }
  // nParam2 is the order's key; it goes to the copy, the host notice and the size report.
  const int32_t key = static_cast<int32_t>(order.nParam2);
  TNetCopy copy(from.IpText(), from.GetPort(), order.nGameId, order.SeedHash.data(), root, rel,
                HostReportsOf(m_Node), key, true);
  copy.SetSpeedLimit(order.nParam1);
  copy.SetFailurePauseMs(m_nFailurePauseMs);
  const std::string seed(reinterpret_cast<const char*>(order.Seed->Data()), order.Seed->Length());
  {
    tovrek::MutexLock lock(&m_QueueMutex);
    // A Stop that came during the checks ends the order with no copy and no reply. From here on, a
    // Stop aborts this copy through m_pCurrent.
    if (m_bStop) return -1;
    m_pCurrent = &copy;
  }
  int code = 0;
  std::string text;
  const bool ok = copy.StartUpdate(&code, &text, false, reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
  bool stopped = false;
  {
    tovrek::MutexLock lock(&m_QueueMutex);
    // m_pCurrent is cleared before copy leaves scope, so Stop never calls Abort on a destroyed
    // receiver.
    m_pCurrent = nullptr;
    stopped = m_bStop;
  }
  // A copy cut short by the node's own shutdown is not this order's fault; the source
  // hears nothing, as from a node that went away.
  if (!ok && stopped) return -1;
  if (!ok) {
    m_pLog->Write("CSyncTarget-[ThreadProMsgSyncTo]=================Sync Task GameID:%u=================StartUpdate return err:%d\n",
                  order.nGameId, code);
    TEE_CONSOLE("%s:%d----------------StartUpdate=%s------\n", "ThreadProMsgSyncTo", __LINE__, text.c_str());
    if (code == TNetCopy::kErrOtherGame) {
      TEE_LOG(LOG_WARNING, "SyncServer", "sync-to order from %s for \"%s\" refused: %s\n", from.IpText().c_str(),
              full.c_str(), text.c_str());
    }
    // After a block failed its hash the source got a repair request instead.
    if (!copy.BlockRejected()) {
      ReplySyncTo(order, from, MESSAGE_SYNC_TO_NORMAL_ERR, static_cast<uint16_t>(code));
    }
    m_pLog->Write("CSyncTarget-[ThreadProMsgSyncTo]Finished: ERROR\n");
    return -1;
  }
  // The host is told first. Only when that succeeds are the size report and MESSAGE_SYNC_TO_OK
  // sent; otherwise the source gets kFinishReportFailed, though the data is already written.
  if (TellAppSyncFinish(seed, full, key) != 0) {
    m_pLog->Write("CSyncTarget-[ThreadProMsgSyncTo]TellAppSyncFinish=ERROR\n");
    ReplySyncTo(order, from, MESSAGE_SYNC_TO_NORMAL_ERR, kFinishReportFailed);
  } else {
    m_pLog->Write("CSyncTarget-[ThreadProMsgSyncTo]TellAppSyncFinish=OK\n");
    ReportFinishedSize(from, copy.GetTotalBytes(), copy.GetFinishedBytes(), key, order.nGameId);
    ReplySyncTo(order, from, MESSAGE_SYNC_TO_OK, 0);
  }
  m_pLog->Write("CSyncTarget-[ThreadProMsgSyncTo]Finished: OK\n");
  return 0;
}

// The same seed bytes are parsed again to build the task URL from the name, total size, 20-byte
// hash, game id and folder. It returns -1 only when the parse fails or the hash is absent; the
// result of NotifyHost is not checked.
int CSyncTarget::TellAppSyncFinish(const std::string& seed, const std::string& path, int32_t key) {
  SeedPtr parsed = CSeedInfo::Create();
  if (parsed->ParseSeed(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()) != 0) return -1;
  if (!parsed->GetSeedHash()) return -1;
  TaskUrl url;
  url.name = parsed->GetGameName();
  url.total = parsed->GetTotalSize();
  std::memcpy(url.hash, parsed->GetSeedHash(), 20);
  url.game_id = parsed->GetGameId();
  std::string text = BuildTaskUrl(url, path);
  TEE_CONSOLE("__%s:%d----------------------%s\n", "TellAppSyncFinish", __LINE__, text.c_str());
  m_Node.NotifyHost(CMD_SYNC_GAME_FINISH, text.data(), static_cast<int32_t>(text.size()), key);
  return 0;
}

// Carries finished and total bytes over TCP, with the game id in nParam1 and the key in nParam2.
int CSyncTarget::ReportFinishedSize(const CInetAddr& to, uint64_t total, uint64_t finished, int32_t key,
                                    uint32_t gameId) {
  auto packet = tovrek::MakeRef<CSyncToSpeedPacket>(finished, total);
  packet->nParam1 = gameId;
  packet->nParam2 = static_cast<uint32_t>(key);
  m_pLog->Write("CSyncTarget-[ReportFinishedSize]finished:%llu--total:%llu\r\n",
                static_cast<unsigned long long>(finished), static_cast<unsigned long long>(total));
  return m_Node.SendPacket(std::move(packet), to, kProtoTcp);
}

int CSyncTarget::ProcessDeployGame(tovrek::Ref<CPacketBase> packet, const CInetAddr& from) {
  auto* request = dynamic_cast<CDeployReqPacket*>(packet.get());
  if (!request) return -1;
  const CInetAddr replyTo(from.GetIp(), request->nSenderUdpPort);
  // The game id is handed to the host as its 4 raw bytes, in this machine's byte order.
  const uint32_t gameId = request->nParam1;
  const int32_t key = static_cast<int32_t>(request->nParam2);
  if (!m_Roots.Trusts(from.GetIp())) {
    TEE_LOG(LOG_WARNING, "SyncServer", "deploy order from %s refused: not a trusted source (setting %s, --trust)\n",
            from.IpText().c_str(), CSyncRoots::kTrustVariable);
    ReplyDeploy(*request, replyTo, MESSAGE_DEPLOY_ERR);
    return -1;
  }
  // A null m_pDeploy refuses every deploy order.
  if (request->Data.size() > kMaxDeployUrl || !m_pDeploy) {
    ReplyDeploy(*request, replyTo, MESSAGE_DEPLOY_ERR);
    return -1;
  }
  std::string urlText = request->Data;
  // The URL ends at its first NUL: "url\0pad" becomes "url".
  const size_t nul = urlText.find('\0');
  if (nul != std::string::npos) urlText.resize(nul);
  TaskUrl url;
  if (ParseTaskUrl(urlText.c_str(), TaskUrlForm::kFull, &url) != 0) {
    ReplyDeploy(*request, replyTo, MESSAGE_DEPLOY_ERR);
    return -1;
  }
  // The host's answer comes on the callback thread; the rest of the order goes on there, so
  // a host slow to name a folder never holds up the node task.
  uint8_t gameIdBytes[4];
  std::memcpy(gameIdBytes, &gameId, 4);
  const uint64_t total = url.total;
  // The lambda holds the packet Ref, so the request lives until the callback runs, and it keeps
  // its own copy of urlText.
  auto answered = [this, packet, replyTo, urlText, total](int result, uint8_t* dir, int32_t) {
    ContinueDeploy(static_cast<const CPacketBase&>(*packet), replyTo, urlText, total, result, dir);
  };
  if (m_Node.AskHost(CMD_GET_GAME_SAVE_DIR, gameIdBytes, 4, kSaveDirRoom, key, std::move(answered)) != 0) {
    ReplyDeploy(*request, replyTo, MESSAGE_DEPLOY_ERR);
    TEE_CONSOLE("%s:%d----CMD_GET_GAME_SAVE_DIR [%s]err\n", "ProcessDeployGame", __LINE__, urlText.c_str());
    return -1;
  }
  return 0;
}

void CSyncTarget::ContinueDeploy(const CPacketBase& request, const CInetAddr& replyTo, const std::string& urlText,
                                 uint64_t total, int hostResult, uint8_t* dir) {
  const int32_t key = static_cast<int32_t>(request.nParam2);
  if (hostResult == -1 || !dir) {
    ReplyDeploy(request, replyTo, MESSAGE_DEPLOY_ERR);
    TEE_CONSOLE("%s:%d----CMD_GET_GAME_SAVE_DIR [%s]err\n", "ProcessDeployGame", __LINE__, urlText.c_str());
    return;
  }
  // A terminator is forced into the last byte of the buffer, so saveDir holds at most 255
  // characters.
  dir[kSaveDirRoom - 1] = '\0';
  const std::string saveDir(reinterpret_cast<const char*>(dir));
  // A host that wrote nothing (or left the game id bytes) has given no folder.
  if (saveDir.empty() || saveDir[0] != '/') {
    ReplyDeploy(request, replyTo, MESSAGE_DEPLOY_ERR);
    TEE_CONSOLE("%s:%d----CMD_GET_GAME_SAVE_DIR [%s]err\n", "ProcessDeployGame", __LINE__, urlText.c_str());
    return;
  }
  uint64_t freeMiB = 0;
  // The size is cut down to whole MiB, then the spare is added: a 5632 MiB game needs 7680 MiB
  // free.
  const uint64_t needMiB = total / (1024 * 1024) + kDeploySpareMiB;
  if (!FreeMiB(saveDir, &freeMiB) || freeMiB < needMiB) {
    ReplyDeploy(request, replyTo, MESSAGE_DEPLOY_DISK_ERR);
    TEE_CONSOLE("%s:%d---check_path_disk_size err[%s:%llu]--to:%s:%d\n", "ProcessDeployGame", __LINE__,
                saveDir.c_str(), static_cast<unsigned long long>(freeMiB), replyTo.IpText().c_str(), replyTo.GetPort());
    return;
  }
  if (m_pDeploy->StartDeployTask(urlText, saveDir, replyTo, static_cast<uint32_t>(key)) != 0) {
    ReplyDeploy(request, replyTo, MESSAGE_DEPLOY_ERR);
    TEE_CONSOLE("%s:%d---StartDeployTask err\n", "ProcessDeployGame", __LINE__);
    return;
  }
  // PROCCING reports that a task runs for the requester, not that the download has finished.
  ReplyDeploy(request, replyTo, MESSAGE_DEPLOY_PROCCING);
}
