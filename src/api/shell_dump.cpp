/*
 * Builds the text of the shell's "dump" and "info" commands. The task and timer lists print only
 * through the console, so CollectConsole briefly points the console writer at a string, runs the
 * printer, then hands the writer back to the session running the command. WriteShellDump assembles
 * the header, both lists and the node section in memory, then creates the log folder and writes
 * the file in one call. Both functions take the node from the object EnterEngine returns and fall
 * back to text without a node when there is none.
 */
#include "api/shell_dump.h"

#include <unistd.h>

#include <cstdarg>
#include <ctime>
#include <memory>
#include <mutex>

#include "api/engine.h"
#include "api/shell_interpreter.h"
#include "node/client_peer.h"
#include "runtime/console_sink.h"
#include "runtime/log_text.h"
#include "runtime/tee_dir.h"
#include "runtime/tee_file.h"
#include "runtime/tee_path.h"
#include "runtime/tee_task.h"
#include "runtime/timer_service.h"

namespace tovrek::api {

namespace {

// The format attribute lets the compiler check the arguments against the format, since the node
// lines mix %d, %s, %u, %llu and %p.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  std::string out;
  va_list ap;
  va_start(ap, fmt);
  tee_append_vformat(&out, fmt, ap);
  va_end(ap);
  return out;
}

// Runs print() with the console's lines collected into a string instead of shown, then
// gives the console back to the session that runs the command.
template <class Print>
std::string CollectConsole(Print print) {
  // Held by shared_ptr so the lambda's copies keep the string and its lock alive for as long as
  // the console holds that writer; the mutex covers console writes from other threads while
  // print() runs.
  auto text = std::make_shared<std::string>();
  auto mutex = std::make_shared<std::mutex>();
  ConsoleSetWriter([text, mutex](ConsoleStream, std::string_view s) {
    std::lock_guard<std::mutex> lock(*mutex);
    text->append(s);
  });
  print();
  // Restores the writer the same way ConsoleHold sets it: a session with its own output gets its
  // writer back, otherwise nullptr returns the console to its default writer.
  CShellSession* session = CShellSession::Current();
  if (session && session->Output()) {
    IShellOutput* out = session->Output();
    ConsoleSetWriter([out](ConsoleStream s, std::string_view t) { out->Write(s, t); });
  } else {
    ConsoleSetWriter(nullptr);
  }
  // Locked again so that a write arriving from another thread cannot race the copy.
  std::lock_guard<std::mutex> lock(*mutex);
  return *text;
}

}  // namespace

std::string ShellNodeInfoText() {
  std::shared_ptr<CEngineLife> life = EnterEngine();
  // Empty without an engine or without a node.
  if (!life || !life->Node()) return {};
  CClientPeer* node = life->Node();
  const PeerRecord self = node->SelfRecord();
  std::string out;
  out += Format("ISP :%d(0:WT 1:DX)\n", self.guid.isp);
  out += Format("Public ip:%s:%d\n", IpToText(self.guid.pubip).c_str(), self.pubUdpPort);
  out += Format("Private ip:%s:%d\n", IpToText(self.guid.priip).c_str(), self.priUdpPort);
  // The host value is widened through uintptr_t to a void* because %p needs a pointer argument.
  out += Format("Client ID:%llu  callback:%p\n", static_cast<unsigned long long>(node->ClientId()),
                reinterpret_cast<void*>(static_cast<uintptr_t>(node->HostValue())));
  return out;
}

int WriteShellDump(std::string* path) {
  const std::string folder = tee_program_path("log");
  char stamp[32];
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  // The stamp is 15 characters (4+2+2, a dash, 2+2+2), so it fits the 32-byte buffer with its
  // terminator.
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  *path = folder + "/dump-" + std::to_string(getpid()) + "-" + stamp + ".txt";

  std::string text = Format("TovRek diagnostic dump, pid %d, %s\n\n", static_cast<int>(getpid()), stamp);
  text += CollectConsole([] { tee_task_list_print(); });
  std::shared_ptr<CEngineLife> life = EnterEngine();
  text += "\n";
  text += CollectConsole([&life] {
    // Without an engine, the process-wide timer service is listed instead.
    CTimerService& timers = life ? life->Timers() : tee_timer_service();
    timers.PrintList();
    timers.Sync();
  });
  text += "\n== node ==\n";
  if (life && life->Node()) {
    CClientPeer* node = life->Node();
    text += ShellNodeInfoText();
    text += Format("Registration state:%u\nClient type:%u\nFeature type:%u\n", node->GetRegState(),
                   node->GetClientType(), node->FetureType());
    text += Format("Speed limit D:%u U:%u\n", node->Limiter().GetDownLimit(), node->Limiter().GetUpLimit());
    text += Format("Datagrams received:%llu\nPackets dispatched:%llu\n",
                   static_cast<unsigned long long>(node->DatagramsReceived()),
                   static_cast<unsigned long long>(node->PacketsDispatched()));
    // The download and share tables join the dump when their managers are part of the
    // engine (they print through the console like the lists above).
    text += Format("Download manager:%s\nShare manager:%s\n", life->Downloads() ? "present" : "not in this build",
                   life->Shares() ? "present" : "not in this build");
  } else {
    text += "no node (P2PInit was not called or the node is closed)\n";
  }
  // The folder is created only after all the text is collected; a failure to create it or to write
  // the file gives -1.
  if (tee_create_dir_path(folder.c_str()) != 0) return -1;
  return tee_file_write_whole(path->c_str(), text.data(), text.size()) == 0 ? 0 : -1;
}

}  // namespace tovrek::api
