#include "swarm/tovrek_download_task.h"

#include "runtime/disk_pool.h"

#include "tovrek/tovrek.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "content/seed_info.h"
#include "content/seed_name.h"
#include "node/guid.h"
#include "node/net_packet_msg.h"
#include "node/node_services.h"
#include "protocol/base_http_packet.h"
#include "protocol/message_type.h"
#include "protocol/tracker_packets.h"
#include "protocol/wire_format.h"
#include "runtime/console_sink.h"
#include "runtime/system_log.h"
#include "runtime/tee_clock.h"
#include "runtime/tee_task.h"
#include "runtime/timer_service.h"
#include "swarm/download_manager.h"
#include "swarm/game_buffer_manager.h"
#include "swarm/partner_adopter.h"
#include "swarm/scheduler.h"
#include "tovrek/tovrek.h"

namespace {

// How a packet travels (INodeServices::SendPacket).
constexpr int kProtoTcp = 0;
constexpr int kProtoUdp = 1;
constexpr int kProtoHttp = 3;
constexpr const char* kSeedUserAgent = "595tovrek";
constexpr uint16_t kReportClientVersion = 1875;
constexpr uint16_t kReportClientType = 1;
constexpr uint16_t kServerClientType = 5;

// Names of the five timers, in TimerKind order.
constexpr const char* kTimerNames[TovrekDownLoadTask::kTimerCount] = {
    "TimerBufferMaintainProc", "TimerPartnerMaintainProc", "TimerMemberMaintainProc", "TimerHeartbeatProc",
    "TimerSchedulerProc"};
constexpr uint32_t kDefaultPeriods[TovrekDownLoadTask::kTimerCount] = {1000, 1000, 1000, 10000, 200};

// Task names count up across the process, as the runtime's task list shows them.
std::atomic<uint32_t> g_nTaskNameCounter{1};

bool IsRegistered(INodeServices& node) { return !(node.OwnRecord().guid == GuidRecord{}); }

}  // namespace

TovrekDownLoadTask::TovrekDownLoadTask(DownLoadManager* manager, INodeServices* node, std::string url,
                                       std::string saveDir)
    : DownLoadTask(manager, node, std::move(url), std::move(saveDir)) {
  for (int i = 0; i < kTimerCount; ++i) m_nPeriods[i].store(kDefaultPeriods[i]);
  const uint32_t now = tee_get_tick_count();
  m_nLastSyncReport = now;
  m_nLastTcpJoin = now;
}

TovrekDownLoadTask::~TovrekDownLoadTask() {
  Shutdown();
  // The swarm pieces point at each other and at the buffer manager through the record:
  // they go first, and the buffer manager forgets the record before it goes itself.
  if (m_Parts.buffer) m_Parts.buffer->SetSwarmParts(nullptr);
  m_pScheduler.reset();
  m_pPartners.reset();
  m_pMembers.reset();
}

void TovrekDownLoadTask::Shutdown() {
  if (!IsRunning()) return;
  // A sanity check of a large game can run for minutes: it stops at its next block, so
  // the thread can be joined.
  if (m_pBuffer) m_pBuffer->CancelCheck();
  StopThread();
}

// --- lifecycle ---------------------------------------------------------------------------

int TovrekDownLoadTask::StartThread() {
  if (IsRunning()) return -1;
  char name[32];
  std::snprintf(name, sizeof name, "TovRek_%u", g_nTaskNameCounter.fetch_add(1));
  char threadName[32];
  std::snprintf(threadName, sizeof threadName, "dl-%u", m_nGameId);
  m_Task.SetNames(name, threadName);
  m_bFinishDone.store(false);
  m_bIsRunning.store(true);
  if (m_Task.Start(0, kQueueCapacity, &TovrekDownLoadTask::ThreadFunction, this, &m_pNode->Context().threads,
                   [this] { FinishThread(); }) != 0) {
    m_bIsRunning.store(false);
    m_bFinishDone.store(true);
    return -1;
  }
  m_nTaskId.store(static_cast<int32_t>(m_Task.Id()));
  return 0;
}

int TovrekDownLoadTask::StopThread() {
  TEE_CONSOLE("m_bIsRunning:%s\n", m_bIsRunning.load() ? "true" : "false");
  if (!IsRunning()) return -1;
  m_bIsRunning.store(false);
  const int32_t id = m_nTaskId.load();
  (void)id;
  DeleteTimers();
  // Works off (releases) what is queued and joins the thread, within its bound; on the
  // task's own thread it only asks.
  m_bStopOverran.store(m_Task.Stop(kStopWaitMs) == CEngineTask::StopResult::kOverran);
  // The loop may have ended on the stop request without reaching the drain.
  if (!m_bStopOverran.load()) FinishThread();
  return 0;
}

bool TovrekDownLoadTask::Start() {
  if (!IsRunning()) return StartThread() == 0;
  tovrek::MutexLock lock(&m_TimerMutex);
  m_bPauseWanted = false;
  CTimerService& timers = m_pNode->TimerService();
  if (m_pTimers[kBufferTimer]) timers.Resume(m_pTimers[kBufferTimer]);
  if (m_pTimers[kSchedulerTimer]) timers.Resume(m_pTimers[kSchedulerTimer]);
  SetStatus(kStatusDownloading);
  return true;
}

bool TovrekDownLoadTask::Pause() {
  // A complete game has nothing to pause; calling it paused would hide that it is done.
  if (GetStatus() == kStatusDownloaded) return false;
  tovrek::MutexLock lock(&m_TimerMutex);
  m_bPauseWanted = true;
  CTimerService& timers = m_pNode->TimerService();
  if (m_pTimers[kBufferTimer]) timers.Pause(m_pTimers[kBufferTimer]);
  if (m_pTimers[kSchedulerTimer]) timers.Pause(m_pTimers[kSchedulerTimer]);
  SetStatus(kStatusPause);
  return true;
}

int TovrekDownLoadTask::Stop() {
  if (IsRunning()) return StopThread();
  Pause();
  return 0;
}

void TovrekDownLoadTask::SetTimerPeriod(TimerKind kind, uint32_t ms) {
  m_nPeriods[kind].store(ms);
  tovrek::MutexLock lock(&m_TimerMutex);
  if (m_pTimers[kind]) m_pNode->TimerService().SetInterval(m_pTimers[kind], ms);
}

void TovrekDownLoadTask::CreateTimers() {
  static constexpr TeeTimerCallback kProcs[kTimerCount] = {
      &TimerBufferMaintainProc, &TimerPartnerMaintainProc, &TimerMemberMaintainProc, &TimerHeartbeatProc,
      &TimerSchedulerProc};
  CTimerService& timers = m_pNode->TimerService();
  const uint32_t owner = tee_task_current_id();
  tovrek::MutexLock lock(&m_TimerMutex);
  // The pipelining scheduler looks for stalled providers between its full passes, so it
  // runs often; it still does the full pass only every 200 ms.
  if (m_pScheduler && m_pScheduler->Pipelined() &&
      m_nPeriods[kSchedulerTimer].load() == kDefaultPeriods[kSchedulerTimer]) {
    m_nPeriods[kSchedulerTimer].store(CScheduler::kPipeTickMs);
  }
  for (int i = 0; i < kTimerCount; ++i) {
    if (!m_pTimers[i]) m_pTimers[i] = timers.Start(m_nPeriods[i].load(), -1, kProcs[i], this, kTimerNames[i], owner);
  }
  if (m_bPauseWanted) {
    if (m_pTimers[kBufferTimer]) timers.Pause(m_pTimers[kBufferTimer]);
    if (m_pTimers[kSchedulerTimer]) timers.Pause(m_pTimers[kSchedulerTimer]);
    SetStatus(kStatusPause);
  } else {
    SetStatus(kStatusDownloading);
  }
}

void TovrekDownLoadTask::DeleteTimers() {
  CTimerService& timers = m_pNode->TimerService();
  tovrek::MutexLock lock(&m_TimerMutex);
  for (TeeTimer*& timer : m_pTimers) {
    if (timer) timers.Delete(timer);
    timer = nullptr;
  }
}

// --- the task thread ---------------------------------------------------------------------

int TovrekDownLoadTask::ThreadFunction(TeeMsg* msg, void* self) {
  return static_cast<TovrekDownLoadTask*>(self)->HandleMessage(msg);
}

int TovrekDownLoadTask::HandleMessage(TeeMsg* msg) {
  if (msg->event == TEE_EVENT_TASK_INIT) {
    tee_msg_free(msg);
    OnThreadStart();
    return 0;
  }
  if (msg->event == TEE_EVENT_TASK_EXIT) {
    FreeNetPacketMsg(msg);
    FinishThread();
    return TEE_TASK_EXIT_CODE;
  }
  if (!m_bIsRunning.load()) {
    // Stopping: what is still queued is only released; the drain behind it ends the loop.
    FreeNetPacketMsg(msg);
    return 0;
  }
  int rc = 0;
  switch (msg->event) {
    case TEE_EVENT_TIMER:
      rc = OnTimer(msg);
      break;
    case TEE_NET_PACKET_MSG:
      OnPacket(msg);
      break;
    case TEE_NET_SOCKET_MSG:
      OnSocketNotice(msg);
      break;
    case TEE_EVENT_DISK_DONE:
      CDiskPool::Deliver(msg);
      break;
    case kPrintEvent:
      if (msg->code == kPrintPartners && m_pPartners) m_pPartners->PrintPartners();
      if (msg->code == kPrintMembers && m_pMembers) m_pMembers->PrintMembers();
      break;
    case kAskTrackersEvent:
      AskTrackersNow();
      break;
    default:
      break;
  }
  FreeNetPacketMsg(msg);
  // The pipelining policy finishes on the last block's write, not at the next maintenance
  // pass a second later (a LAN game may take only a few seconds in all).
  if (rc == 0 && m_Parts.buffer && m_Parts.buffer->TakeFinishedNow() &&
      Node()->Context().swarm.pipeline.load(std::memory_order_relaxed)) {
    rc = TimerBufferMaintainProc(nullptr, this);
  }
  if (rc == TEE_TASK_EXIT_CODE) {
    TEE_CONSOLE("Timer want to stop tovrek thread!\n");
    FinishThread();
    return TEE_TASK_EXIT_CODE;
  }
  return 0;
}

void TovrekDownLoadTask::OnThreadStart() {
  m_bIsRunning.store(true);
  // RestoreState may show WAIT or CALC_HASH while it runs; afterwards the task downloads
  // (or stays paused when a pause came first).
  if (m_pBuffer) m_pBuffer->RestoreState();
  BuildSwarm();
  CreateTimers();
  PublishFigures();
  // A pipelining node asks for the seed (or joins, when the folder held it) at once rather
  // than at the first buffer pass a second on.
  if (Pipelined() && m_pBuffer) {
    if (!m_pBuffer->HasSeed()) {
      DownLoadGameSeed();
    } else {
      if (!m_bReportedOnce && SendHeartbeat() == 0) m_bReportedOnce = true;
      GetPeerListFromTracker();
    }
  }
}

int TovrekDownLoadTask::OnTimer(TeeMsg* msg) {
  if (msg->len < sizeof(TeeTimer)) return 0;
  auto* snapshot = reinterpret_cast<TeeTimer*>(tee_msg_data(msg));
  if (snapshot->param != this) {
    TEE_CONSOLE("Error Timer Function param:0x:%p != this(0x%p) Error\n", snapshot->param, static_cast<void*>(this));
    return 0;
  }
  return snapshot->callback ? snapshot->callback(snapshot, snapshot->param) : 0;
}

void TovrekDownLoadTask::OnPacket(TeeMsg* msg) {
  if (const DataPacketBatch* batch = DataBatchOf(msg)) {
    if (m_Parts.buffer) m_Parts.buffer->HandleDataBatch(*batch);
    return;
  }
  NetPacketRecord* record = NetPacketOf(msg);
  if (!record) return;
  const CInetAddr from = SenderOf(msg, *record);
  if (record->type == kSeedDownloadType) {
    TEE_CONSOLE("ParsePacket=========================SeedRingBuffer :%p Len:%u\n",
                static_cast<void*>(record->buffer.get()), msg->param2);
    OnSeed(*record, msg->param2, from);
    return;
  }
  switch (record->type) {
    case TEE_PEER_JOIN_ACK:
    case TEE_PEER_SHARE_PEER_ACK:
    case TEE_PEER_PING:
    case TEE_PEER_PONG:
    case TEE_PEER_GOSSIP:
    case TEE_PEER_MEMBER_REQ:
    case TEE_PEER_MEMBER_ACK:
    case TEE_NAT_TRANS_CMD:
      if (m_pMembers) m_pMembers->HandlePacket(std::move(record->packet), from);
      PublishSwarmCounts();
      break;
    case TEE_PEER_DATA_REQ_SLOT:
    case TEE_PEER_DATA_REQ_PKT:
    case MESSAGE_DATA_RESERVED_130C:
    case TEE_PEER_DATA_MSG:
    case MESSAGE_DATA_RESERVED_1310:
    case TEE_PEER_BUFF_BM_REQ:
      if (m_Parts.buffer) m_Parts.buffer->HandlePacket(record->packet, from);
      break;
    case TEE_PEER_BUFF_BM:
    case TEE_PEER_IDENTITY_REQ:
    case TEE_PEER_IDENTITY_ACK:
    case TEE_PEER_PARTNER_CANCLE:
      if (m_pPartners) m_pPartners->HandlePacket(std::move(record->packet), from);
      PublishSwarmCounts();
      break;
    default:
      break;  // released with the message
  }
}

void TovrekDownLoadTask::AskTrackersNow() {
  if (!IsRegistered(*m_pNode)) {
    TEE_CONSOLE("%s:%d------Not Reigstered!\n", __func__, __LINE__);
    return;
  }
  // The node hands its trackers out in turn: take them until the first comes round again.
  std::vector<CInetAddr> trackers;
  for (int i = 0; i < kMaxTrackersAsked; ++i) {
    const CInetAddr to = m_pNode->NextTrackerAddr();
    if (!to.IsValid() || (!trackers.empty() && to == trackers.front())) break;
    trackers.push_back(to);
  }
  const uint32_t now = tee_get_tick_count();
  for (const CInetAddr& to : trackers) SendJoin(to, now);
}

int TovrekDownLoadTask::PostAskTrackers() {
  const int32_t id = m_nTaskId.load();
  if (id == -1) return -1;
  TeeMsg* msg = tee_msg_alloc(0);
  if (!msg) return -1;
  msg->event = kAskTrackersEvent;
  if (tee_task_send_msg(msg, static_cast<uint32_t>(id)) != 0) {
    tee_msg_free(msg);
    return -1;
  }
  return 0;
}

int TovrekDownLoadTask::PostPrint(PrintKind kind) {
  const int32_t id = m_nTaskId.load();
  if (id == -1) return -1;
  TeeMsg* msg = tee_msg_alloc(0);
  if (!msg) return -1;
  msg->event = kPrintEvent;
  msg->code = kind;
  if (tee_task_send_msg(msg, static_cast<uint32_t>(id)) != 0) {
    tee_msg_free(msg);
    return -1;
  }
  return 0;
}

void TovrekDownLoadTask::BuildSwarm() {
  if (m_pMembers) return;  // a restarted thread keeps what the last one learnt
  CEngineRandom* random = nullptr;
  if (m_pManager) {
    random = &m_pManager->Random();
  } else {
    m_pOwnRandom = std::make_unique<CEngineRandom>(tee_get_tick_count() * 7);
    random = m_pOwnRandom.get();
  }
  m_Parts.node = m_pNode;
  m_Parts.owner = this;
  m_Parts.buffer = m_pBuffer ? m_pBuffer->Game() : nullptr;
  m_pMembers = std::make_unique<CMemberManager>(&m_Parts, random);
  m_pPartners = std::make_unique<CPartnerManager>(&m_Parts, random);
  m_pScheduler = std::make_unique<CScheduler>(&m_Parts, m_pPartners.get(), random);
  m_Parts.members = m_pMembers.get();
  m_Parts.partners = m_pPartners.get();
  m_Parts.scheduler = m_pScheduler.get();
  if (m_Parts.buffer) m_Parts.buffer->SetSwarmParts(&m_Parts);
}

void TovrekDownLoadTask::PublishSwarmCounts() {
  m_nPubMembers.store(m_pMembers ? m_pMembers->GetMemberCount() : 0, std::memory_order_relaxed);
  m_nPubPartners.store(m_pPartners ? static_cast<uint32_t>(m_pPartners->PartnerCount()) : 0,
                       std::memory_order_relaxed);
}

void TovrekDownLoadTask::HandOverPartners() {
  if (!m_pPartners) return;
  // Where the game came from, per sender. Written at the level the engine keeps by
  // default, so the log of every finished download tells it.
  for (const auto& [addr, from] : m_pPartners->ReceivedBytes()) {
    const bool server = from.server || (m_pManager && m_pManager->IsNameServerIp(addr.GetIp()));
    TEE_LOG_AT(LOG_NOTICE, "DOWN_MNG", "received %llu bytes from %s (%s)\n", static_cast<unsigned long long>(from.bytes),
               addr.ToString().c_str(), server ? "server" : "peer");
  }
  // And how each partner's pipe went: what was asked, what had to be asked again.
  std::vector<CPeerPartner*> partners;
  m_pPartners->GetPartnerList(&partners);
  for (const CPeerPartner* p : partners) {
    const CPeerPartner::Pipe& pipe = p->PipeState();
    if (pipe.askedPackets == 0) continue;
    TEE_LOG_AT(LOG_ERR, "DOWN_MNG",
               "pipe %s: asked %llu packets in %u requests, %llu asked again (%.2f%%), ran dry %u times, "
               "%u stalls, last rate %u KB/s, window %u KB\n",
               p->ContactAddr().ToString().c_str(), static_cast<unsigned long long>(pipe.askedPackets), pipe.asks,
               static_cast<unsigned long long>(pipe.lostPackets),
               100.0 * static_cast<double>(pipe.lostPackets) / static_cast<double>(pipe.askedPackets), pipe.drained,
               pipe.stallsTotal, pipe.rate >> 10, pipe.window >> 10);
  }
  // Nothing more is asked of the active partners once the game is complete, and they
  // are told so: each of them also asks this node for blocks, and would go on waiting
  // for answers. The passive ones are served on by sharing when there is one to take
  // them, and told as well when there is none.
  IPartnerAdopter* adopter = m_pManager ? m_pManager->PartnerAdopter() : nullptr;
  m_pPartners->CancelPartners(/*activeOnly=*/adopter != nullptr);
  std::vector<std::unique_ptr<CPeerPartner>> passive = m_pPartners->TakePassivePartners();
  if (adopter && !passive.empty()) adopter->AdoptPartners(m_GameHash.data(), std::move(passive));
  m_pPartners->ReleasePartners();
  PublishSwarmCounts();
}

void TovrekDownLoadTask::OnSeed(NetPacketRecord& record, uint32_t length, const CInetAddr& from) {
  m_pManager->SeedRequestClosed(from);
  if (!record.buffer || !m_pBuffer) return;
  const RingBuffer& body = *record.buffer;
  const uint32_t len = std::min(length, body.Length());
  // A name server could send any game's seed under this name: nothing is written unless
  // the seed parses and is the very game and version this task was created for.
  SeedPtr seed = CSeedInfo::Create();
  if (!seed || seed->ParseSeed(body.Data(), len) != 0) {
    TEE_LOG_AT(LOG_WARNING, "DOWN_MNG", "seed from %s for game %u does not parse; ignored\n", from.ToString().c_str(),
               m_nGameId);
    TEE_CONSOLE("Seed from %s for game %u does not parse; ignored\n", from.ToString().c_str(), m_nGameId);
    return;
  }
  if (seed->GetGameId() != m_nGameId || std::memcmp(seed->SeedHash().data(), m_GameHash.data(), 20) != 0) {
    const std::string got = HashHex(seed->SeedHash().data());
    const std::string want = HashHex(m_GameHash.data());
    TEE_LOG_AT(LOG_WARNING, "DOWN_MNG", "seed from %s is game %u:%s, task wants %u:%s; ignored\n",
               from.ToString().c_str(), seed->GetGameId(), got.c_str(), m_nGameId, want.c_str());
    TEE_CONSOLE("Seed from %s is game %u:%s, task wants %u:%s; ignored\n", from.ToString().c_str(),
                seed->GetGameId(), got.c_str(), m_nGameId, want.c_str());
    return;
  }
  m_pBuffer->ProcessGameSeed(body.Data(), len);
  PublishFigures();
  // A pipelining node joins the swarm as soon as the game is known, not at the next
  // buffer pass a second later.
  if (Pipelined() && m_pBuffer->HasSeed()) {
    if (!m_bReportedOnce && SendHeartbeat() == 0) m_bReportedOnce = true;
    GetPeerListFromTracker();
  }
}

void TovrekDownLoadTask::OnSocketNotice(const TeeMsg* msg) {
  if (msg->code == kSocketMsgTcpFailed) {
    CInetAddr addr(static_cast<uint32_t>(msg->param1), static_cast<uint16_t>(msg->param2));
    addr.SetTcp();
    m_BrokenAddrs.Report(addr, tee_get_tick_count());
    // A name server that dropped the connection will not answer: the next request may go.
    m_pManager->SeedRequestClosed(addr);
    return;
  }
  if (msg->code == kSocketMsgPing && msg->len >= 1) {
    char text[kGuidTextLen] = {};
    std::memcpy(text, tee_msg_data(const_cast<TeeMsg*>(msg)), std::min<uint32_t>(msg->len, kGuidTextLen - 1));
    CGuid guid;
    // A peer that pinged the node itself is reachable: its member counts as answered.
    if (guid.FromText(text) == 0 && m_pMembers) m_pMembers->ReversePing(guid, static_cast<uint16_t>(msg->param2));
  }
}

void TovrekDownLoadTask::FinishThread() {
  if (m_bFinishDone.exchange(true)) return;
  // The final status goes out before the task shows as stopped, so a host that sees it
  // stopped reads the status it ended with.
  const bool complete = m_pBuffer && m_pBuffer->IsFinished();
  SetStatus(complete ? kStatusDownloaded : kStatusPause);
  DeleteTimers();
  // Partners still here (a download stopped before its end) hear that this node leaves.
  if (m_pPartners) m_pPartners->CancelPartners(/*activeOnly=*/false);
  uint32_t blocks = 0;
  GetBlkCount(&blocks);
  TEE_LOG_AT(LOG_INFO, "BUFF_MNG", "%u : TASK IS FINISHED :BlkCount:%u SetSate:%u\n", m_nGameId, blocks, GetStatus());
  PublishFigures();
  // The tracker hears the end at once, not a heartbeat later: a getter that exits now
  // would otherwise be remembered as still downloading.
  if (complete) SendHeartbeat();
  // A server-class machine that received a game by deploy seeds it to the others: the
  // share manager takes the game over once this task is gone, as P2PDelete without
  // deleting files would.
  if (complete && IsDeploy() && m_pManager && m_pManager->ClientType() == kServerClientType) {
    if (IPartnerAdopter* adopter = m_pManager->PartnerAdopter()) adopter->ShareFinishedGame(m_strUrl, m_strSaveDir);
  }
  m_nTaskId.store(-1);
  // Last, and nothing of this task is touched after it: once its owner sees the thread
  // stopped it may destroy the task (a task that ends itself is not joined).
  m_bIsRunning.store(false);
}

void TovrekDownLoadTask::PublishFigures() {
  PublishSwarmCounts();
  if (!m_pBuffer) return;
  Publish(m_pBuffer->GetTotalSize(), m_pBuffer->GetFinishedSize(), m_pBuffer->AvgDownSpeed());
  if (m_pNode && m_pNode->Context().swarm.trafficCallback.load(std::memory_order_relaxed)) ReportTraffic();
}

bool TovrekDownLoadTask::Pipelined() const { return m_pScheduler && m_pScheduler->Pipelined(); }

bool TovrekDownLoadTask::HasProvider() const {
  if (!m_pPartners) return false;
  std::vector<CPeerPartner*> partners;
  m_pPartners->GetPartnerList(&partners);
  for (const CPeerPartner* p : partners) {
    uint32_t full = 0;
    if (!p->BufferMap().Empty() && p->BufferMap().GetFullCount(&full) == 0 && full > 0) return true;
  }
  return false;
}

void TovrekDownLoadTask::ReportTraffic() {
  TovrekTaskTraffic traffic{};
  traffic.nGameId = GetGameId();
  if (m_pPartners) {
    traffic.nPartners = static_cast<uint32_t>(m_pPartners->PartnerCount());
    for (const auto& [addr, from] : m_pPartners->ReceivedBytes()) {
      const bool server = from.server || (m_pManager && m_pManager->IsNameServerIp(addr.GetIp()));
      (server ? traffic.nFromServers : traffic.nFromPeers) += from.bytes;
    }
  }
  traffic.nQueueDrops = m_pNode->Context().counters.queueFullDrops.load(std::memory_order_relaxed);
  m_pNode->NotifyHost(CMD_TASK_TRAFFIC, &traffic, static_cast<int32_t>(sizeof traffic),
                      static_cast<int32_t>(traffic.nGameId));
}

// --- timer callbacks (task thread) -------------------------------------------------------

int TovrekDownLoadTask::TimerBufferMaintainProc(TeeTimer*, void* param) {
  auto* self = static_cast<TovrekDownLoadTask*>(param);
  if (!self->m_pBuffer) return 0;
  const int rc = self->m_pBuffer->Maintain();
  self->PublishFigures();
  // The tracker enters a task in its game's channel on the task's report, and a machine
  // switched on a moment later finds the others only there: the first report goes out as
  // soon as the game is known, not at the end of the first heartbeat period.
  if (!self->m_bReportedOnce && rc != TEE_TASK_EXIT_CODE && self->m_pBuffer->HasSeed() &&
      self->SendHeartbeat() == 0) {
    self->m_bReportedOnce = true;
  }
  return rc;
}

int TovrekDownLoadTask::TimerPartnerMaintainProc(TeeTimer*, void* param) {
  auto* self = static_cast<TovrekDownLoadTask*>(param);
  if (self->m_pPartners) self->m_pPartners->Maintain();
  self->PublishSwarmCounts();
  return 0;
}

int TovrekDownLoadTask::TimerMemberMaintainProc(TeeTimer*, void* param) {
  auto* self = static_cast<TovrekDownLoadTask*>(param);
  // Member maintenance asks the tracker for peers while too few members answer; without
  // a seed there is nothing to exchange yet, so the swarm waits for it.
  if (!self->m_pMembers || !self->m_pBuffer || !self->m_pBuffer->HasSeed()) return 0;
  self->m_pMembers->Maintain();
  self->PublishSwarmCounts();
  return 0;
}

int TovrekDownLoadTask::TimerHeartbeatProc(TeeTimer*, void* param) {
  static_cast<TovrekDownLoadTask*>(param)->SendHeartbeat();
  return 0;
}

int TovrekDownLoadTask::TimerSchedulerProc(TeeTimer*, void* param) {
  auto* self = static_cast<TovrekDownLoadTask*>(param);
  if (self->m_pScheduler) self->m_pScheduler->Maintain();
  // A pipelining node that is still alone joins again the moment its spacing allows, not
  // at the member pass after it (up to a second more, when a getter starts together with
  // the sharer and joins before the sharer's announce reached the tracker).
  if (self->m_bJoinedOnce && self->Pipelined() &&
      tee_get_tick_count() - self->m_nLastJoin >= kPipeJoinAloneMs) {
    self->GetPeerListFromTracker();
  }
  return 0;
}

// --- seed, tracker, reports (task thread) ------------------------------------------------

int TovrekDownLoadTask::DownLoadGameSeed() {
  CInetAddr server = m_pManager->PickNameServer();
  if (!server.IsValid()) return -1;
  server.SetTcp();
  const uint32_t now = tee_get_tick_count();
  bool timedOut = false;
  if (!m_pManager->TakeSeedRequestTurn(server, now, &timedOut)) {
    TEE_CONSOLE("NameServer connection already exist!\n");
    return -1;
  }
  if (timedOut) {
    // The server took the last request and never answered: its connection goes, and the
    // request is asked anew on a fresh one (the rotation has meanwhile tried the others).
    TEE_LOG_AT(LOG_WARNING, "DOWN_MNG", "name server %s did not answer the seed request for game %u; asking again\n",
               server.ToString().c_str(), m_nGameId);
    m_pNode->CloseConnection(server);
  }
  char path[96];
  std::snprintf(path, sizeof path, "/seed/%u-%s", m_nGameId, HashHex(m_GameHash.data()).c_str());
  auto request = tovrek::MakeRef<CBaseHttpPacket>(path, server.IpText(), kSeedUserAgent, false);
  TEE_CONSOLE("DownLoad Seed:%s By:%s:%u\n", path, server.IpText().c_str(), server.GetPort());
  if (m_pNode->SendPacket(std::move(request), server, kProtoHttp) != 0) {
    m_pManager->SeedRequestClosed(server);
    return -1;
  }
  return 0;
}

int TovrekDownLoadTask::GetPeerListFromTracker() {
  if (!IsRegistered(*m_pNode)) {
    TEE_CONSOLE("%s:%d------Not Reigstered!\n", __func__, __LINE__);
    return -1;
  }
  const uint32_t now = tee_get_tick_count();
  if (m_bJoinedOnce) {
    const uint32_t since = now - m_nLastJoin;
    const uint32_t members = m_pMembers ? m_pMembers->GetMemberCount() : MemberCount();
    // A pipelining node that is still alone asks again sooner: each second without a
    // member is a second without data.
    // Members that hold nothing yet (getters that started together) leave it as alone as
    // before: the sharer may enter the tracker a moment after them.
    const bool pipelined = Pipelined();
    const bool lonely = members == 0 || (pipelined && !HasProvider());
    const uint32_t alone = pipelined ? kPipeJoinAloneMs : kJoinAloneMs;
    if (since < kJoinEveryMs && (!lonely || since < alone)) return -1;
  }
  // Its first join asks for peers on both sides: a one-sided join finds nobody when the
  // only sharer's identifier lies on the other side, and the tracker then does not answer.
  return SendJoin(m_pNode->NextTrackerAddr(), now);
}

int TovrekDownLoadTask::SendJoin(CInetAddr to, uint32_t now) {
  const bool wholeFirst = Pipelined() && !m_bJoinedOnce;
  m_nLastJoin = now;
  m_bJoinedOnce = true;
  static const uint8_t kZero[20] = {};
  if (std::memcmp(m_GameHash.data(), kZero, 20) == 0) return -1;

  static constexpr uint16_t kKinds[3] = {TEE_PEER_JOIN_REQ, TEE_PEER_JOIN_LEFT_REQ, TEE_PEER_JOIN_RIGHT_REQ};
  const uint16_t kind = wholeFirst ? TEE_PEER_JOIN_REQ : kKinds[m_nJoinRotation % 3];
  if (!wholeFirst) ++m_nJoinRotation;
  const PeerRecord self = m_pNode->OwnRecord();
  auto join = tovrek::MakeRef<CPeerJoinGamePacket>(kind, self, 0, m_GameHash.data());
  join->nTaskId = tovrek::wire::kTaskTrackerAlt;

  if (!to.IsValid()) return -1;
  int protocol = kProtoUdp;
  if (now - m_nLastTcpJoin > kJoinOverTcpMs) {
    m_nLastTcpJoin = now;
    to.SetTcp();
    protocol = kProtoTcp;
  }
  TEE_CONSOLE("%s:%s----------------------Join Tracker---------------------To:%s\n", self.guid.ToText().c_str(),
              MessageName(kind), to.ToString().c_str());
  return m_pNode->SendPacket(std::move(join), to, protocol);
}

int TovrekDownLoadTask::SendHeartbeat() {
  if (!m_pBuffer) return -1;
  if (!IsRegistered(*m_pNode)) {
    TEE_CONSOLE("Not Reigstered!\n");
    return -1;
  }
  return m_pNode->ReportSpeed(m_GameHash.data(), m_pBuffer->GetTotalSize(), static_cast<uint16_t>(GetStatus()),
                              m_pBuffer->AvgUpSpeed(), m_pBuffer->AvgDownSpeed(), 0, m_pBuffer->GetFinishedSize(), 0);
}

int TovrekDownLoadTask::ReportSyncSpeed() {
  if (!IsDeploy() || !m_pBuffer) return -1;
  const uint32_t now = tee_get_tick_count();
  // The last report tells the requester the game is whole: it is never held back.
  if (now - m_nLastSyncReport < kSyncSpeedEveryMs && !m_pBuffer->IsFinished()) return -1;
  m_nLastSyncReport = now;
  auto report = tovrek::MakeRef<CPeerSpeedPacket>(MESSAGE_TASK_SPEED, m_pNode->OwnRecord(), m_pBuffer->GetTotalSize(),
                                                  m_GameHash.data(), 0, 0, m_pBuffer->AvgDownSpeed(), 0,
                                                  m_pBuffer->GetFinishedSize(), 0, kReportClientType);
  report->nParam1 = kReportClientVersion;
  report->nParam2 = m_nDeployContext;
  return m_pNode->SendPacket(std::move(report), m_DeployRequester, kProtoUdp);
}

void TovrekDownLoadTask::ReportWriteBlocked(const std::string& file) {
  // The game id as the sync path's 261 carries it (4 bytes, host order), then the name.
  std::string data(4, '\0');
  std::memcpy(data.data(), &m_nGameId, 4);
  data += file;
  m_pNode->NotifyHost(CMD_GAME_BLOCK_ERROR, data.data(), static_cast<int32_t>(data.size()), 0);
}

int TovrekDownLoadTask::SendDeployFinish(uint32_t gameId) {
  if (!IsDeploy()) return -1;
  auto finish = tovrek::MakeRef<CPacketBase>(tovrek::wire::kHeaderLen, tovrek::wire::kDefaultClientType,
                                             MESSAGE_DEPLOY_FINISH, tovrek::wire::kTaskClient, m_GameHash.data());
  finish->nParam1 = gameId;
  finish->nParam2 = m_nDeployContext;
  TEE_LOG_AT(LOG_NOTICE, "DOWN_MNG", "deploy of game %u finished; told %s\n", gameId,
             m_DeployRequester.ToString().c_str());
  return m_pNode->SendPacket(std::move(finish), m_DeployRequester, kProtoUdp);
}

bool TovrekDownLoadTask::IsAddrAvailable(const CInetAddr& addr, bool anyway) const {
  return m_BrokenAddrs.IsAvailable(addr, anyway, tee_get_tick_count());
}
