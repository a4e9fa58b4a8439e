// The client commands of the debug shell: download tasks, sharing, the scheduler's
// switches, the node's identity and a few packets an operator sends by hand. Registered
// after the core commands, in the order the help listing shows.
//
// Task numbers (the runtime task id the task table prints in brackets) are looked up in
// the download manager; an unknown number, or no running engine, makes such a command do
// nothing (result 0). Commands that need the node do nothing before P2PInit (0, or -1 for the
// ones that send a packet).
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "api/engine.h"
#include "api/shell_cmd.h"
#include "api/shell_dump.h"
#include "api/shell_interpreter.h"
#include "buffer/ref.h"
#include "content/buffer_snapshot.h"
#include "content/seed_info.h"
#include "content/state_files.h"
#include "content/task_url.h"
#include "node/client_peer.h"
#include "node/peer_wire.h"
#include "protocol/member_packets.h"
#include "protocol/message_type.h"
#include "protocol/packet_base.h"
#include "protocol/tracker_packets.h"
#include "protocol/traversal_packets.h"
#include "share/share_file_mng.h"
#include "swarm/download_manager.h"
#include "swarm/game_buffer_adapter.h"
#include "swarm/tovrek_download_task.h"

namespace tovrek::api {

namespace {

constexpr uint16_t kPeerDefaultPort = 5000;
constexpr uint16_t kTrackerDefaultPort = 7000;
constexpr uint32_t kMinSlotTimeoutMs = 500;
constexpr uint16_t kConsoleClientType = 0x1132;
constexpr uint32_t kPingValue = 1234;
constexpr int kUdp = 1;


// The download task with the task number at the start of the argument (the number the
// task table shows), held for the length of the command; null for an unknown number or
// without a running engine. `life` keeps the engine alive meanwhile.
std::shared_ptr<DownLoadTask> TaskOf(const char* arg, std::shared_ptr<CEngineLife>& life,
                                     DownLoadManager** manager = nullptr) {
  life = EnterEngine();
  DownLoadManager* mng = life ? life->DownloadManager() : nullptr;
  if (manager) *manager = mng;
  if (!mng) return nullptr;
  return mng->FindTaskByTaskId(ShellNumber(arg ? arg : ""));
}

// The game's figures as its buffer manager last published them (safe from this thread);
// the task's own copies when the buffer is not the engine's.
struct TaskFigures {
  uint32_t down = 0;
  uint32_t up = 0;
  uint64_t finished = 0;
  uint64_t total = 0;
};

TaskFigures FiguresOf(DownLoadTask& task) {
  TaskFigures f{task.Speed(), 0, task.FinishedSize(), task.FileSize()};
  auto* tovrekTask = dynamic_cast<TovrekDownLoadTask*>(&task);
  auto* adapter = tovrekTask ? dynamic_cast<CGameBufferAdapter*>(tovrekTask->GetBufferManager()) : nullptr;
  if (adapter) {
    const GameBufferManager::Figures pub = adapter->Manager().PublishedFigures();
    f = {pub.avgDownSpeed, pub.avgUpSpeed, pub.finished, pub.total};
  }
  return f;
}

// The bitmap and the seed belong to the task's thread while it runs, so the shell reads
// the copies the task keeps in its save folder (written after every maintenance pass)
// rather than the live ones.
int32_t ShowBitmap(const char* arg) {
  std::shared_ptr<CEngineLife> life;
  std::shared_ptr<DownLoadTask> task = TaskOf(arg, life);
  if (!task) return 0;
  SeedPtr seed;
  if (LoadSeedState(task->GetSaveDir(), &seed) != StateLoad::kOk || !seed) {
    SHELL_OUT("Task %d has no seed yet\n", task->GetTaskId());
    return 0;
  }
  CBufferSnapshot bitmap;
  if (LoadBitmapState(task->GetSaveDir(), seed->GetBlockCount(), &bitmap) != StateLoad::kOk) {
    SHELL_OUT("Task %d has no bitmap yet\n", task->GetTaskId());
    return 0;
  }
  bitmap.Print();
  return 0;
}

// p and m: the tables belong to the task's thread, which prints them when it gets to the
// request.
int32_t PrintTable(const char* arg, TovrekDownLoadTask::PrintKind kind) {
  std::shared_ptr<CEngineLife> life;
  std::shared_ptr<DownLoadTask> task = TaskOf(arg, life);
  auto* tovrekTask = dynamic_cast<TovrekDownLoadTask*>(task.get());
  if (tovrekTask) tovrekTask->PostPrint(kind);
  return 0;
}

int32_t ShowPartners(const char* arg) { return PrintTable(arg, TovrekDownLoadTask::kPrintPartners); }
int32_t ShowMembers(const char* arg) { return PrintTable(arg, TovrekDownLoadTask::kPrintMembers); }

int32_t ShowSeed(const char* arg) {
  std::shared_ptr<CEngineLife> life;
  std::shared_ptr<DownLoadTask> task = TaskOf(arg, life);
  if (!task) return 0;
  SeedPtr seed;
  if (LoadSeedState(task->GetSaveDir(), &seed) != StateLoad::kOk || !seed) {
    SHELL_OUT("Task %d has no seed yet\n", task->GetTaskId());
    return 0;
  }
  SHELL_OUT("%s", seed->DumpText(false).c_str());
  return 0;
}

int32_t PauseTask(const char* arg) {
  std::shared_ptr<CEngineLife> life;
  if (std::shared_ptr<DownLoadTask> task = TaskOf(arg, life)) task->Pause();
  return 0;
}

int32_t StartTask(const char* arg) {
  std::shared_ptr<CEngineLife> life;
  if (std::shared_ptr<DownLoadTask> task = TaskOf(arg, life)) task->Start();
  return 0;
}

int32_t StopTask(const char* arg) {
  std::shared_ptr<CEngineLife> life;
  if (std::shared_ptr<DownLoadTask> task = TaskOf(arg, life)) task->Stop();
  return 0;
}

// "del n" keeps the save folder; "del n yes" deletes it too.
int32_t DeleteTask(const char* arg) {
  std::shared_ptr<CEngineLife> life;
  DownLoadManager* manager = nullptr;
  std::shared_ptr<DownLoadTask> task = TaskOf(arg, life, &manager);
  if (!task) return 0;
  const bool withFiles = std::string_view(arg ? arg : "").find(" yes") != std::string_view::npos;
  manager->DeleteTask(task, withFiles);
  return 0;
}

int32_t TaskSpeed(const char* arg) {
  std::shared_ptr<CEngineLife> life;
  std::shared_ptr<DownLoadTask> task = TaskOf(arg, life);
  if (!task) return 0;
  const TaskFigures f = FiguresOf(*task);
  SHELL_OUT("Curr Down Speed:%u UpSpeed:%u Finished:%llu TotalLen:%llu\n", f.down, f.up,
            static_cast<unsigned long long>(f.finished), static_cast<unsigned long long>(f.total));
  return 0;
}

// get_peer n: the task's thread joins the game at each of the node's trackers now, whatever
// the spacing between its own joins.
int32_t GetPeer(const char* arg) {
  std::shared_ptr<CEngineLife> life;
  std::shared_ptr<DownLoadTask> task = TaskOf(arg, life);
  auto* tovrekTask = dynamic_cast<TovrekDownLoadTask*>(task.get());
  if (!tovrekTask) return 0;
  if (tovrekTask->PostAskTrackers() == 0) {
    SHELL_OUT("Task %d asks its trackers for peers now\n", task->GetTaskId());
  } else {
    SHELL_OUT("Task %d is not running; nothing asked\n", task->GetTaskId());
  }
  return 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int32_t DelShare(const char* arg) {
  const std::string text = arg ? arg : "";
  uint8_t hash[20] = {};
  bool ok = text.size() >= 40;
  for (size_t i = 0; ok && i < 20; ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    if (ok) hash[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (!ok) {
    SHELL_OUT("GAME HASH ERROR\n");
    return 0;
  }
  std::shared_ptr<CEngineLife> life = EnterEngine();
  CShareFileMng* shares = life ? life->ShareManager() : nullptr;
  if (shares) shares->RemoveShare(hash);
  return 0;
}

int32_t NewTask(const char* arg) {
  const std::string text = arg ? arg : "";
  if (text.empty()) {
    SHELL_OUT("Input error\n");
    return 0;
  }
  const size_t comma = text.find(',');
  if (comma == std::string::npos) {
    SHELL_OUT("Where to save games\n");
    return 0;
  }
  const std::string url = text.substr(0, comma);
  size_t dirStart = comma + 1;
  while (dirStart < text.size() && (text[dirStart] == ' ' || text[dirStart] == '\t')) ++dirStart;
  const std::string dir = text.substr(dirStart);
  SHELL_OUT("dir:%s\n", dir.c_str());
  P2PNewTask(url.c_str(), dir.c_str(), 1);
  return 0;
}

int32_t UpDir(const char* arg) {
  const std::string dir = arg ? arg : "";
  if (dir.empty()) {
    SHELL_OUT("Input error\n");
    return 0;
  }
  const std::string seedPath = dir + "/.tovrek_seed_info";
  SeedPtr seed = CSeedInfo::Create();
  if (!seed || seed->ParseSeed(seedPath) != 0) {
    SHELL_OUT("Load Seed :%s Error\n", seedPath.c_str());
    return 0;
  }
  TaskUrl url;
  url.name = "test";
  url.total = 1024;
  for (size_t i = 0; i < 20; ++i) url.hash[i] = seed->SeedHash()[i];
  url.game_id = seed->GetGameId();
  P2PNewTask(BuildTaskUrl(url).c_str(), dir.c_str(), 1);
  return 0;
}

tovrek::node::ShellSettings* Settings(std::shared_ptr<CEngineLife>& life) {
  life = EnterEngine();
  return life ? &life->Context().shell : nullptr;
}

int32_t Fast(const char*) {
  std::shared_ptr<CEngineLife> life;
  auto* s = Settings(life);
  if (!s) return 0;
  const bool now = !s->fastMode.load();
  // Nothing reads it: the scheduler has no fast mode (its pace follows the partners'
  // abilities). The switch and its answer stay for the scripts that send it.
  s->fastMode.store(now);
  SHELL_OUT("<%d>", now ? 1 : 0);
  return 0;
}

int32_t All(const char*) {
  std::shared_ptr<CEngineLife> life = EnterEngine();
  if (!life) return 0;
  const bool now = !life->Context().traces.speedPrint.load();
  life->Context().traces.speedPrint.store(now);
  if (DownLoadManager* downloads = life->DownloadManager()) downloads->PrintTasks();
  if (CShareFileMng* shares = life->ShareManager()) shares->ListShares();
  return 0;
}

int32_t SlotTimeout(const char* arg) {
  std::shared_ptr<CEngineLife> life;
  auto* s = Settings(life);
  if (!s) return 0;
  const int32_t ms = ShellNumber(arg ? arg : "");
  if (ms > static_cast<int32_t>(kMinSlotTimeoutMs)) s->slotTimeoutMs.store(static_cast<uint32_t>(ms));
  // Read by the buffer manager's slots when it lands. Shown so the operator sees whether
  // the value was taken.
  SHELL_OUT("slot timeout:%u\n", s->slotTimeoutMs.load());
  return 0;
}

int32_t ShowSch(const char* arg) {
  std::shared_ptr<CEngineLife> life;
  auto* s = Settings(life);
  if (!s) return 0;
  const int32_t game = ShellNumber(arg ? arg : "");
  s->showSchGame.store(static_cast<uint32_t>(game));  // read by the scheduler when it lands
  SHELL_OUT("Show game:%d sch---------------------\n", game);
  return 0;
}

// Sends one packet from the node over UDP; -1 without node or address.
int32_t SendFromNode(const char* arg, uint16_t defaultPort,
                     tovrek::Ref<CPacketBase> (*make)(CClientPeer& node, const CInetAddr& to)) {
  std::shared_ptr<CEngineLife> life = EnterEngine();
  if (!life || !life->Node()) return -1;
  CInetAddr to;
  if (!ShellAddress(arg ? arg : "", defaultPort, &to)) return -1;
  tovrek::Ref<CPacketBase> packet = make(*life->Node(), to);
  if (!packet) return -1;
  return life->Node()->SendPacket(std::move(packet), to, kUdp) >= 0 ? 0 : -1;
}

int32_t OpenPeerConsole(const char* arg) {
  return SendFromNode(arg, kPeerDefaultPort, [](CClientPeer&, const CInetAddr&) {
    return tovrek::MakeRef<CPacketBase>(48, kConsoleClientType, TEE_PEER_OPEN_CONSOL, CClientPeer::kNodeTaskId);
  });
}

int32_t Info(const char*) {
  const std::string text = ShellNodeInfoText();
  if (!text.empty()) SHELL_OUT("%s", text.c_str());
  return 0;
}

int32_t NoReg(const char*) {
  std::shared_ptr<CEngineLife> life = EnterEngine();
  if (!life || !life->Node()) return 0;
  life->Node()->SetRegState(0);
  SHELL_OUT("Re register--->\n");
  return 0;
}

int32_t TryReg(const char* arg) {
  return SendFromNode(arg, kTrackerDefaultPort, [](CClientPeer& node, const CInetAddr&) {
    const PeerRecord self = node.SelfRecord();
    const uint32_t local = node.LockIp().empty() ? self.guid.priip : CInetAddr(node.LockIp().c_str(), 0).GetIp();
    return tovrek::Ref<CPacketBase>(
        tovrek::MakeRef<CRegPacket>(local, self.priTcpPort, self.priUdpPort, node.GetClientType()));
  });
}

int32_t Ping(const char* arg) {
  return SendFromNode(arg, kPeerDefaultPort, [](CClientPeer& node, const CInetAddr&) {
    const uint8_t noGame[20] = {};
    return tovrek::Ref<CPacketBase>(
        tovrek::MakeRef<CPeerPingPongPacket>(TEE_PEER_PING, noGame, kPingValue, 0, 0, node.SelfRecord()));
  });
}

int32_t NatPeer(const char* arg) {
  std::shared_ptr<CEngineLife> life = EnterEngine();
  if (!life || !life->Node()) return -1;
  CInetAddr target;
  if (!ShellAddress(arg ? arg : "", kPeerDefaultPort, &target)) return -1;
  CClientPeer& node = *life->Node();
  const CInetAddr tracker = node.NextTrackerAddr();
  if (!tracker.IsValid()) return -1;
  const PeerRecord self = node.SelfRecord();
  auto packet = tovrek::MakeRef<CNatTransReqPkt>(self.guid.pubip, self.pubUdpPort, target.GetIp(), target.GetPort());
  if (!packet) return -1;
  return node.SendPacket(std::move(packet), tracker, kUdp) >= 0 ? 0 : -1;
}

int32_t HitIp(const char* arg) {
  std::shared_ptr<CEngineLife> life;
  auto* s = Settings(life);
  if (!s) return 0;
  CInetAddr host;
  // Nothing reads the filter; it is kept for the operator's habit.
  s->hitIp.store(ShellAddress(arg ? arg : "", 0, &host) ? host.GetIp() : 0);
  return 0;
}

// A toggle of the scheduler's settings (read by the scheduler when it lands).
int32_t Toggle(std::atomic<bool> tovrek::node::ShellSettings::*field, const char* name) {
  std::shared_ptr<CEngineLife> life;
  auto* s = Settings(life);
  if (!s) return 0;
  const bool old = (s->*field).load();
  (s->*field).store(!old);
  if (name) SHELL_OUT("%s CHANGE %d --> %d.\n", name, old ? 1 : 0, old ? 0 : 1);
  return !old ? 1 : 0;
}

int32_t ShowPush(const char*) {
  Toggle(&tovrek::node::ShellSettings::showPush, nullptr);
  return 0;
}

int32_t ShowDelay(const char*) {
  std::shared_ptr<CEngineLife> life;
  if (!Settings(life)) return 0;
  SHELL_OUT("%d\n", Toggle(&tovrek::node::ShellSettings::showDelay, nullptr));
  return 0;
}

int32_t UseBc(const char*) {
  Toggle(&tovrek::node::ShellSettings::useServers, "use_bc");
  return 0;
}

int32_t UsePeer(const char*) {
  Toggle(&tovrek::node::ShellSettings::usePeers, "use_peer");
  return 0;
}

int32_t SetSpeed(const char* arg) {
  const std::string text = arg ? arg : "";
  const size_t comma = text.find(',');
  if (comma == std::string::npos) return 0;
  const int64_t down = ShellNumber(std::string_view(text).substr(0, comma));
  const int64_t up = ShellNumber(std::string_view(text).substr(comma + 1));
  P2PSetSpeedLimit(static_cast<uint32_t>(down) * 1024u, static_cast<uint32_t>(up) * 1024u);
  return 0;
}

}  // namespace

void RegisterClientShellCommands(CShellCmdTable& t) {
  t.Add("c", &ShowBitmap, "show downloading task bitmap");
  t.Add("p", &ShowPartners, "show task partners information");
  t.Add("m", &ShowMembers, "show task members information");
  t.Add("pause", &PauseTask, "pause downloading task");
  t.Add("start", &StartTask, "start downloading task");
  t.Add("stop", &StopTask, "stop downloading task");
  t.Add("del", &DeleteTask, "delete downloading task (\"yes\" deletes its files too)");
  t.Add("del_share", &DelShare, "stop sharing a game (its hash)");
  t.Add("new", &NewTask, "start new downloading task");
  t.Add("updir", &UpDir, "updata dir");
  t.Add("fast", &Fast, "toggle the fast-mode flag (kept for old scripts; the scheduler has no fast mode)");
  t.Add("all", &All, "show all downloading task");
  t.Add("speed", &TaskSpeed, "show a task's speeds and progress");
  t.Add("slot_timeout", &SlotTimeout, "slot schedule timeout");
  t.Add("show_sch", &ShowSch, "trace the scheduling of a game (its id)");
  t.Add("open_peer_console", &OpenPeerConsole, "open remote host debug console windows");
  t.Add("info", &Info, "show this node's addresses and ids");
  t.Add("no_reg", &NoReg, "register with the trackers again");
  t.Add("try_reg", &TryReg, "send one registration to an address");
  t.Add("ping", &Ping, "ping host ");
  t.Add("nat_peer", &NatPeer, "nat  host ");
  t.Add("hit_ip", &HitIp, "filter for msg form host ");
  t.Add("seed", &ShowSeed, "seed info print");
  t.Add("show_push", &ShowPush, "show_push piece request (trace every piece request partners send)");
  t.Add("show_delay", &ShowDelay, "show_delay response control. (trace every response held back by pacing)");
  t.Add("use_bc", &UseBc, "use_bc_fn.");
  t.Add("use_peer", &UsePeer, "use_peer_fn");
  t.Add("get_peer", &GetPeer, "Get more peer from tracker");
  t.Add("set_speed", &SetSpeed, "set downlaod and upload speed limiter");
}

}  // namespace tovrek::api
