/*
 * Runs a libevent loop on its own thread and keeps a map of sockets: listeners and the UDP socket
 * are filed by local address, connections by remote address. Other threads never touch the loop
 * directly. They queue listener commands, outgoing TCP messages or ready sockets under m_Mutex,
 * then write a one-byte code into a socketpair; OnWakeUp reads the codes on the loop thread and
 * drains the matching queue. A periodic timer runs housekeeping, which drains the queues, drops
 * idle or stalled connections and calls the owner's timer hook. The expected order is construct,
 * TransUdpTask to start the thread, then Stop, which the destructor also calls.
 */
#include "net/transmitter.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include "net/http_socket.h"
#include "runtime/tee_thread.h"
#include "runtime/print_throttle.h"
#include "net/net_trace.h"
#include "net/socket_options.h"
#include "net/tcp_socket.h"
#include "net/transmitter_owner.h"
#include "net/udp_socket.h"
#include "protocol/base_http_packet.h"
#include "protocol/message_type.h"
#include "protocol/packet_base.h"
#include "runtime/console_sink.h"
#include "runtime/system_log.h"
#include "runtime/tee_clock.h"
#include "runtime/tee_msg.h"
#include "runtime/tee_task.h"
#include "runtime/tee_time.h"

using tovrek::Ref;

namespace {

// Labels a listener type for log lines. Every unknown type prints as "UDP", matching AddListenAt,
// which makes a datagram socket for any type that is not a stream type.
const char* ListenTypeName(int type) {
  switch (type) {
    case CTransmitter::kListenTcp:
      return "TCP";
    case CTransmitter::kListenHttp:
      return "HTTP";
    case CTransmitter::kListenFile:
      return "FILE";
    default:
      return "UDP";
  }
}

// Only TCP and HTTP listeners get SOCK_STREAM sockets and a TCP-marked map key.
bool IsStreamType(int type) { return type == CTransmitter::kListenTcp || type == CTransmitter::kListenHttp; }

// The key a socket is filed under: listeners and the UDP socket by their local,
// connections by their remote address.
const CInetAddr& FilingKey(const CBaseSocket& s) {
  // Must match how sockets are filed: AddListenAt files listeners by local address and
  // SendOutMessage files connections by destination. RemoveSocket(CBaseSocket*) recomputes the key
  // from this.
  return !s.IsTcp() || s.State() == CBaseSocket::kListening ? s.LocalAddr() : s.RemoteAddr();
}

}  // namespace

// A failed step returns early and leaves a half-built object. AddSocket and AddListenAt then
// refuse work because m_pBase is null, and Wake does nothing because m_hWake[1] is -1.
CTransmitter::CTransmitter(CTransmitterOwner* owner, tovrek::net::NetTraceSwitches* trace)
    : m_pOwner(owner), m_pTrace(trace ? trace : &tovrek::net::DefaultNetTraceSwitches()) {
  // Sockets may be added from the node's thread while the loop runs.
  static std::once_flag threads_enabled;
  // The pthread locking hooks must be installed before any event base exists, or the base is
  // created without locks; call_once does this once per process.
  std::call_once(threads_enabled, [] { evthread_use_pthreads(); });
  if (!owner) TEE_CONSOLE("[CTransmitter::CTransmitter]pSysPeer is NULL,fix it!\n");
  m_pBase = event_base_new();
  if (!m_pBase) {
    TEE_CONSOLE("[Transmitter]Initialization event_base_new failed.\n");
    return;
  }
  // m_hWake[0] is watched by the loop and m_hWake[1] is written by Wake.
  if (evutil_socketpair(AF_UNIX, SOCK_STREAM, 0, m_hWake) != 0) {
    TEE_CONSOLE("[Transmitter]Initialization evutil_socketpair failed.\n");
    m_hWake[0] = m_hWake[1] = -1;
    return;
  }
  // Non-blocking on both ends: Wake never stalls a sender, and OnWakeUp's recv returns would-block
  // once drained instead of hanging the loop.
  for (int fd : m_hWake) {
    tovrek::net::SetNonBlocking(fd);
    evutil_make_socket_closeonexec(fd);
  }
  // The wake event persists but is only added in RunLoop; the timer and drain events are one-shot
  // and re-armed each time they are used.
  event_assign(&m_evWake, m_pBase, m_hWake[0], EV_READ | EV_PERSIST, &CTransmitter::OnWakeUp, this);
  evtimer_assign(&m_evTimer, m_pBase, &CTransmitter::OnTimer, this);
  evtimer_assign(&m_evDrain, m_pBase, &CTransmitter::OnDrain, this);
}

CTransmitter::~CTransmitter() {
  Stop();
  // After an abandoned Stop, the events, the wake pair and the base are left untouched, since the
  // loop thread may still use them.
  if (m_bAbandoned) return;  // the loop thread may still be inside the loop
  // The events were assigned only when both the base and the wake pair were created.
  if (m_pBase && m_hWake[0] >= 0) {
    event_del(&m_evWake);
    event_del(&m_evTimer);
    event_del(&m_evDrain);
  }
  for (int& fd : m_hWake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (m_pBase) event_base_free(m_pBase);
  m_pBase = nullptr;
}

// --- loop thread -----------------------------------------------------------------------

void CTransmitter::AssertInLoopThread(const char* what) const {
  // An unset id means no loop is running yet or any more, so calls from any thread are accepted
  // then.
  const std::thread::id loop = m_LoopThread.load();
  if (loop == std::thread::id() || loop == std::this_thread::get_id()) return;
#ifndef NDEBUG
  TEE_CONSOLE_ERR("[CTransmitter]%s called off the loop thread\n", what);
  std::abort();
#else
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true)) {
    TEE_LOG(LOG_ERR, "NET", "%s called off the loop thread (reported once)\n", what);
  }
#endif
}

int CTransmitter::TransUdpTask() {
  // A stopped transmitter cannot be restarted: m_bStopRequested is never cleared.
  if (!Valid() || m_bThreadStarted || m_bStopRequested.load()) return -1;
  {
    tovrek::MutexLock lock(&m_ExitMutex);
    // Reset before the thread exists, so a later Stop waits for this run's exit and not a previous
    // one.
    m_bLoopExited = false;
  }
  if (tee_thread_task_create(kTaskId, kTaskName, &CTransmitter::LoopEntry, this, 0xffff, 100, 3000) != 0) {
    TEE_CONSOLE("[TransUdpTask]Start up the tcp task failed.\n");
    return -1;
  }
  // Set only on success; Stop waits for the loop only when this is true.
  m_bThreadStarted = true;
  TEE_CONSOLE("[TransUdpTask]Start up the udp task successfully.\n");
  return 0;
}

void CTransmitter::LoopEntry(void* self) {
  tee_thread_set_name("net");
  static_cast<CTransmitter*>(self)->RunLoop();
}

void CTransmitter::RunLoop() {
  m_LoopThread.store(std::this_thread::get_id());
  m_bRunning.store(true, std::memory_order_release);
  // Added before dispatching so the loop always has at least the wake socket to watch.
  event_add(&m_evWake, nullptr);
  while (!m_bStopRequested.load()) {
    TEE_LOG(LOG_DEBUG, "NET", "Begin dispatch CTransmitter\n");
    // Each pass arms the timer with kFirstTimerSeconds; OnTimer re-arms it with kTimerSeconds
    // afterwards.
    timeval first{kFirstTimerSeconds, 0};
    evtimer_add(&m_evTimer, &first);
    // Returns after a loopbreak (from a 'z' code or Stop), when no events remain, or on an error.
    int rc = event_base_loop(m_pBase, 0);
    TEE_LOG(LOG_DEBUG, "NET", "loop exit!!\n");
    if (rc != 0 && !m_bStopRequested.load()) {
      // Nothing registered or a loop error: do not spin while it persists.
      event_add(&m_evWake, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The loop's own events are removed here, on its thread, before the destructor frees the base.
  event_del(&m_evTimer);
  event_del(&m_evDrain);
  event_del(&m_evWake);
  m_bRunning.store(false, std::memory_order_release);
  // Clearing the id lets AssertInLoopThread accept callers from any thread once the loop is gone.
  m_LoopThread.store(std::thread::id());
  {
    tovrek::MutexLock lock(&m_ExitMutex);
    m_bLoopExited = true;
  }
  // The flag is set under m_ExitMutex before notifying, so Stop's wait cannot miss it.
  m_ExitCv.notify_all();
}

// Sets the stop flag first so RunLoop does not start another pass, then breaks the loop and waits
// up to kStopWaitMs for it to exit. The wait is skipped when Stop runs on the loop thread, because
// it would wait on itself. Finally it empties every table.
void CTransmitter::Stop() {
  m_bStopRequested.store(true);
  if (m_bThreadStarted) {
    // Cleared at once, so a second Stop, such as the destructor's, skips the wake and the wait.
    m_bThreadStarted = false;
    // The 'z' byte reaches a loop blocked in dispatch; loopbreak covers a loop that is already
    // between events.
    Wake('z');
    event_base_loopbreak(m_pBase);
    if (!IsLoopThread()) {
      tee_task_stop(kTaskId);
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
      tovrek::MutexUniqueLock lock(&m_ExitMutex);
      // Bounded by the deadline: a timed-out wait ends the loop.
      while (!m_bLoopExited && m_ExitCv.wait_until(lock.native(), end) != std::cv_status::timeout) {
      }
      // A loop that is still running after the deadline is left alone; m_bAbandoned makes the
      // destructor and the socket cleanup below stay away from the base.
      if (!m_bLoopExited) {
        m_bAbandoned = true;
        TEE_CONSOLE("[CTransmitter::Stop]the loop thread did not end; its loop is left in place\n");
      }
    }
  }
  // The tables are swapped out under the lock and the sockets are released after it, so no socket
  // teardown runs while m_Mutex is held.
  std::map<CInetAddr, Ref<CBaseSocket>> sockets;
  std::deque<std::unique_ptr<CSocketOutputMsg>> messages;
  std::deque<Ref<CBaseSocket>> ready;
  {
    tovrek::MutexLock lock(&m_Mutex);
    sockets.swap(m_Sockets);
    messages.swap(m_OutputQueue);
    ready.swap(m_IoReadyQueue);
    m_CommandQueue.clear();
    m_nAccepted = 0;
    m_pDefaultUdp.reset();
  }
  for (auto& [addr, s] : sockets) {
    s->MarkDeleted();
    // With an abandoned loop the sockets are only marked and unlinked, because detaching would
    // touch a base the loop thread may still be using.
    if (!m_bAbandoned) s->DetachFromLoop();
    s->ForgetTransmitter();
  }
}

void CTransmitter::Wake(char code) {
  // -1 when the constructor could not create the wake pair.
  if (m_hWake[1] < 0) return;
  // One pending "a" is enough: the loop clears the mark before it looks at the queues.
  if (code == 'a' && m_bKickPending.exchange(true)) return;
  // Never blocks the sender.
  (void)::send(m_hWake[1], &code, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Reads up to 64 codes per callback and handles them in order; the persistent read event calls
// back again if more bytes are waiting.
void CTransmitter::OnWakeUp(evutil_socket_t fd, short, void* arg) {
  auto* self = static_cast<CTransmitter*>(arg);
  char codes[64];
  ssize_t got = ::recv(fd, codes, sizeof codes, 0);
  if (got <= 0) {
    if (got == 0 || !tovrek::net::WouldBlock(errno)) {
      TEE_CONSOLE("now wakeup_socket_callback recv reutrn :%d\n", static_cast<int>(got));
    }
    return;
  }
  for (ssize_t i = 0; i < got; ++i) {
    switch (codes[i]) {
      case 'a':
        // The mark is cleared before draining, so a Wake('a') that arrives during ProcessQueues
        // writes a fresh byte and is not coalesced away.
        self->m_bKickPending.store(false);
        self->ProcessQueues();
        break;
      case 'z':
        event_base_loopbreak(self->m_pBase);
        break;
      default:
        // Every other code drains the whole ready queue, so later codes from the same batch may
        // find it empty.
        self->ProcessIoReady(codes[i]);
        break;
    }
  }
}

void CTransmitter::OnTimer(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<CTransmitter*>(arg);
  self->Housekeeping();
  // Re-armed after the work, so ticks are kTimerSeconds apart plus the time housekeeping took.
  timeval next{kTimerSeconds, 0};
  evtimer_add(&self->m_evTimer, &next);
}

// A zero-delay timer; ProcessQueues arms it while output messages remain, so the queue drains one
// message per loop iteration.
void CTransmitter::OnDrain(evutil_socket_t, short, void* arg) { static_cast<CTransmitter*>(arg)->ProcessQueues(); }

void CTransmitter::Housekeeping() {
  TEE_LOG(LOG_DEBUG, "NET", "now process timeout socket ------------------%s\n", tee_get_date_time_str());
  ProcessQueues();
  // Two ticks out of three: a connection silent for 60 s goes within the next 30 s. The
  // deadlines are looked at on every tick.
  DropConnections(m_nTimerTicks++ % 3 != 0);
  if (m_pOwner) m_pOwner->OnTransmitterTimer();
}

// --- queues ----------------------------------------------------------------------------

void CTransmitter::ProcessQueues() {
  // Takes every pending command but only one output message per call, so a long output queue
  // cannot keep the loop from socket events.
  std::deque<CTransMngCmd> commands;
  std::unique_ptr<CSocketOutputMsg> msg;
  bool more = false;
  {
    tovrek::MutexLock lock(&m_Mutex);
    commands.swap(m_CommandQueue);
    if (!m_OutputQueue.empty()) {
      msg = std::move(m_OutputQueue.front());
      m_OutputQueue.pop_front();
      more = !m_OutputQueue.empty();
    }
  }
  // Commands run before the message, so a listener opened in the same batch is already filed when
  // the message looks up its destination.
  for (const CTransMngCmd& cmd : commands) RunCommand(cmd);
  if (msg) SendOutMessage(*msg);
  if (more) {
    // A zero timeout fires on the next loop iteration, after events that are already pending.
    timeval now{0, 0};
    evtimer_add(&m_evDrain, &now);
  }
}

void CTransmitter::RunCommand(const CTransMngCmd& cmd) {
  AssertInLoopThread("RunCommand");
  // kHousekeeping runs only the idle and deadline checks, not the full Housekeeping and not the
  // owner's timer hook.
  if (cmd.command == CTransMngCmd::kHousekeeping) {
    CheckIdle();
    return;
  }
  CInetAddr local(cmd.ip, cmd.port);
  // Every type except UDP is filed under a TCP-marked key, matching AddListenAt.
  if (cmd.type != kListenUdp) local.SetTcp();
  if (cmd.command == CTransMngCmd::kClose) {
    TEE_CONSOLE("Close Listen socket :%s :%u==================\n", local.IpText().c_str(), cmd.port);
    RemoveSocket(local);
  } else if (cmd.command == CTransMngCmd::kOpen) {
    // AddListenAt may bind a later port than the one asked for, so the log shows both.
    uint16_t bound = AddListenAt(CInetAddr(cmd.ip, cmd.port), cmd.type);
    TEE_CONSOLE("ADD Listen socket :%s :%u==================bind AT :%u\n", local.IpText().c_str(), cmd.port, bound);
  }
}

// Non-blocking connect: EINPROGRESS or would-block counts as success, and the outcome is only
// known when the socket turns writable. Returns the descriptor or -1.
int CTransmitter::Connect(const CInetAddr& to) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  uint32_t bindIp = m_nBindIp.load(std::memory_order_relaxed);
  // Binding to port 0 only chooses the source address; if the bind fails, the connect still
  // proceeds from an address the system picks.
  if (bindIp != 0) {
    CInetAddr from(bindIp, 0);
    if (::bind(fd, from.SockAddr(), CInetAddr::SockAddrLen()) != 0) {
      TEE_LOG(LOG_WARNING, "NET", "outgoing connection cannot leave from %s (%d)\n", from.IpText().c_str(), errno);
    }
  }
  if (::connect(fd, to.SockAddr(), CInetAddr::SockAddrLen()) == 0 || errno == EINPROGRESS ||
      tovrek::net::WouldBlock(errno)) {
    return fd;
  }
  TEE_CONSOLE("=====Connect error\n");
  ::close(fd);
  return -1;
}

// Looks up a connection to the destination, opening one on first use, then serialises the packet
// into a fresh buffer and queues it with writing enabled. When the connect, the filing or the
// serialisation fails, the message is dropped here without a report.
void CTransmitter::SendOutMessage(CSocketOutputMsg& msg) {
  AssertInLoopThread("SendOutMessage");
  CInetAddr dest = msg.destination;
  // Connections are filed under TCP-marked keys, so the destination is marked before the lookup.
  dest.SetTcp();
  Ref<CBaseSocket> sock = FindSocket(dest);
  if (sock && (!sock->IsTcp() || sock->State() == CBaseSocket::kListening)) {
    // Our own listener is filed under this address: there is no connection to queue on.
    TEE_LOG(LOG_WARNING, "NET", "no connection to %s: the address is one of our listeners\n",
            dest.ToString().c_str());
    return;
  }
  if (!sock) {
    int fd = Connect(dest);
    if (fd < 0) return;
    TEE_LOG(LOG_INFO, "NET", "new connect connect connect connect connect connect:%s:%hu. Socket:%u\n",
            dest.IpText().c_str(), dest.GetPort(), static_cast<unsigned>(fd));
    CInetAddr local;
    socklen_t len = CInetAddr::SockAddrLen();
    // On failure the connection is kept with an empty local address.
    if (::getsockname(fd, local.SockAddr(), &len) != 0) local = CInetAddr();
    Ref<CTcpSocket> conn;
    // The message kind chooses the class: kKindHttp gets an HTTP connection, every other kind a
    // plain TCP one.
    if (msg.kind == CSocketOutputMsg::kKindHttp) {
      conn = tovrek::MakeRef<CHttpSocket>(fd, this, local, dest, CBaseSocket::kFlagsOutgoing, msg.ownerKey, false);
    } else {
      conn = tovrek::MakeRef<CTcpSocket>(fd, this, local, dest, CBaseSocket::kFlagsOutgoing, msg.ownerKey, false);
    }
    // AddSocket refuses a key that is already filed, and in that case detaches the new connection
    // itself.
    if (AddSocket(dest, conn, false) != 0) return;
    TEE_LOG(LOG_INFO, "NET", "AIO new connection:%s----------------\n", dest.ToString().c_str());
    sock = conn;
  }
  Ref<RingBuffer> buf = tovrek::MakeRef<RingBuffer>();
  if (msg.packet->ToBuffer(*buf) != 0) {
    TEE_CONSOLE("Packet To Buffer Error------------------------------------------Type:0x%x\n", msg.packet->nType);
    return;
  }
  // Applies only when the connection is an HTTP one and the packet is an HTTP request; the path is
  // recorded before the buffer is queued.
  if (auto* http = dynamic_cast<CHttpSocket*>(sock.get())) {
    if (auto* request = dynamic_cast<const CBaseHttpPacket*>(msg.packet.get())) http->SetRequestPath(request->Path());
  }
  if (sock->QueueBuffers(std::move(buf), nullptr, true) != 0) {
    TEE_CONSOLE("CTransmitter::SentOutMsgQueue() Will Close Sokcet:%s:%u Error:%u\n", dest.IpText().c_str(),
                dest.GetPort(), static_cast<unsigned>(errno));
    // The whole connection is removed when its queue refuses the buffer, together with anything
    // already queued on it.
    RemoveSocket(sock.get());
    return;
  }
  // Reading is enabled so the reply on this connection is picked up.
  sock->EnableRead(true);
}

void CTransmitter::ProcessIoReady(char code) {
  AssertInLoopThread("ProcessIoReady");
  // Pops one socket per lock hold, so the owner's callback runs without m_Mutex held.
  for (;;) {
    Ref<CBaseSocket> s;
    {
      tovrek::MutexLock lock(&m_Mutex);
      if (m_IoReadyQueue.empty()) break;
      s = std::move(m_IoReadyQueue.front());
      m_IoReadyQueue.pop_front();
    }
    if (s->RefCount() <= 1) {
      // Nobody but the queue kept it: the socket is gone already.
      TEE_CONSOLE("------------------------------------ProcessIoReady\tDecAndTest\tMay Error\n");
      continue;
    }
    // Codes 'b' and 'c' go to the owner; any other code is only logged and its socket released.
    if ((code == 'b' || code == 'c') && m_pOwner) {
      TEE_LOG(LOG_DEBUG, "NET", "============================[T]ProcessIoReady:%c==================================\n",
              code);
      m_pOwner->OnIoReady(code == 'b' ? 100 : 101, s.get(), 500);
    } else {
      TEE_CONSOLE("^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^CTransmitter::ProcessIoReady:%u\n",
                  static_cast<unsigned>(static_cast<unsigned char>(code)));
    }
  }
}

int CTransmitter::PostIoReady(Ref<CBaseSocket> socket, char code) {
  // 'a' and 'z' are refused because OnWakeUp gives them other meanings.
  if (!socket || code == 'a' || code == 'z') return -1;
  {
    tovrek::MutexLock lock(&m_Mutex);
    // The queue holds a reference, which keeps the socket alive until ProcessIoReady takes it.
    m_IoReadyQueue.push_back(std::move(socket));
  }
  Wake(code);
  return 0;
}

int CTransmitter::ModifyListen(int command, uint32_t ip, uint16_t port, int type) {
  // Only the command is checked here; the address and type are applied later on the loop thread,
  // so 0 means queued, not opened or closed.
  if (command != CTransMngCmd::kClose && command != CTransMngCmd::kOpen) return -1;
  CTransMngCmd cmd;
  cmd.command = command;
  cmd.ip = ip;
  cmd.port = port;
  cmd.type = static_cast<uint8_t>(type);
  {
    tovrek::MutexLock lock(&m_Mutex);
    m_CommandQueue.push_back(cmd);
  }
  Wake('a');
  return 0;
}

// Lets any thread run the idle and deadline checks at once, on the loop thread.
void CTransmitter::RequestHousekeeping() {
  CTransMngCmd cmd;
  cmd.command = CTransMngCmd::kHousekeeping;
  {
    tovrek::MutexLock lock(&m_Mutex);
    m_CommandQueue.push_back(cmd);
  }
  Wake('a');
}

// --- sending ---------------------------------------------------------------------------

Ref<CUdpSocket> CTransmitter::DefaultUdp() {
  // Returns a reference taken under the lock, so the socket stays alive for the caller's send even
  // if it is removed meanwhile.
  tovrek::MutexLock lock(&m_Mutex);
  return m_pDefaultUdp;
}

int CTransmitter::SendUdpBatch(const Ref<CPacketBase>* packets, size_t count, const CInetAddr& to) {
  Ref<CUdpSocket> udp = DefaultUdp();
  // -1 when no UDP listener is the default; otherwise the socket's own result, cast to int.
  return udp ? static_cast<int>(udp->SendPackets(packets, count, 0, to)) : -1;
}

int CTransmitter::SendUdpRun(const IDatagramSource& run, const CInetAddr& to) {
  Ref<CUdpSocket> udp = DefaultUdp();
  return udp ? static_cast<int>(udp->SendDatagrams(run, 0, to)) : -1;
}

// UDP packets go out at once on the caller's thread. TCP and HTTP packets become queued messages
// handled on the loop thread, up to kMaxOutputMessages of them; a full queue returns -1.
int CTransmitter::SendTo(Ref<CPacketBase> packet, const CInetAddr& to, int protocol, uint32_t deadline,
                         const CInetAddr* local) {
  if (!packet) return -1;
  if (m_pTrace->SendWanted(to.GetIp())) {
    TEE_CONSOLE("%s[SEND:(%s) %s] Size:%4d To %s:%d\n", tee_get_time_str(), protocol == kProtoUdp ? "UDP" : "TCP",
                MessageName(packet->nType), static_cast<int>(packet->nLength), to.IpText().c_str(), to.GetPort());
  }
  if (protocol == kProtoUdp) {
    Ref<CBaseSocket> sock;
    {
      tovrek::MutexLock lock(&m_Mutex);
      if (local) {
        // The key is built from IP and port only, without the TCP mark, so only a UDP listener can
        // match.
        auto it = m_Sockets.find(CInetAddr(local->GetIp(), local->GetPort()));
        if (it != m_Sockets.end()) sock = it->second;
      } else {
        sock = m_pDefaultUdp;
      }
    }
    // -1 when the given local address has no socket or, without one, when no default UDP socket
    // exists.
    if (!sock) return -1;
    sock->SendPacket(*packet, deadline, to);
    return 0;
  }
  auto msg = std::make_unique<CSocketOutputMsg>();
  msg->packet = std::move(packet);
  msg->destination = to;
  // The calling task becomes the connection's owner key, which ReportError later notifies about
  // failures.
  msg->ownerKey = static_cast<int32_t>(tee_task_current_id());
  msg->kind = static_cast<uint8_t>(protocol);
  bool full = false;
  {
    tovrek::MutexLock lock(&m_Mutex);
    if (m_OutputQueue.size() >= kMaxOutputMessages) {
      full = true;
    } else {
      m_OutputQueue.push_back(std::move(msg));
    }
  }
  if (full) TEE_CONSOLE("[WARNNING TCP OUT PUT QUEUE IS FULL!!]\n");
  // Woken even when the message was refused, so the loop keeps draining what is queued.
  Wake('a');
  return full ? -1 : 0;
}

// Serialises into a local buffer and makes a single send on the given descriptor, returning its
// byte count or -1; a partial send is returned as it is.
int CTransmitter::SendNow(int fd, const CPacketBase& packet) {
  RingBuffer buf;
  if (packet.ToBuffer(buf) != 0) return -1;
  return static_cast<int>(::send(fd, buf.Data(), buf.Length(), MSG_NOSIGNAL));
}

// --- socket map ------------------------------------------------------------------------

int CTransmitter::AddSocket(const CInetAddr& addr, Ref<CBaseSocket> socket, bool accepted) {
  if (!socket || !m_pBase) return -1;
  (void)accepted;
  // Attached before it is visible, so nobody can see it half set up.
  socket->SetEventBase(m_pBase);
  {
    tovrek::MutexLock lock(&m_Mutex);
    // emplace refuses a key that is already filed; the refused socket was already attached to the
    // base, so it is detached here.
    if (!m_Sockets.emplace(addr, socket).second) {
      socket->MarkDeleted();
      socket->DetachFromLoop();
      return -1;
    }
    // m_nAccepted counts only sockets in the accepted state; RemoveSocket, TakeAcceptedLocked,
    // DropConnections and Stop keep it in step.
    if (socket->State() == CBaseSocket::kAccepted) ++m_nAccepted;
  }
  // Reading starts after the lock is released, once the socket is visible in the map.
  socket->EnableRead(true);
  return 0;
}

// Unfiles the socket under the lock and clears the default UDP socket when it is this one, then
// marks, detaches and unlinks it outside the lock. -1 when nothing is filed under the key.
int CTransmitter::RemoveSocket(const CInetAddr& addr) {
  AssertInLoopThread("RemoveSocket");
  Ref<CBaseSocket> s;
  {
    tovrek::MutexLock lock(&m_Mutex);
    auto it = m_Sockets.find(addr);
    if (it == m_Sockets.end()) return -1;
    s = std::move(it->second);
    m_Sockets.erase(it);
    if (s->State() == CBaseSocket::kAccepted) --m_nAccepted;
    if (m_pDefaultUdp.get() == s.get()) m_pDefaultUdp.reset();
  }
  s->MarkDeleted();
  s->DetachFromLoop();
  s->ForgetTransmitter();
  TEE_LOG(LOG_INFO, "NET", "Will delete %s connect:%s:%d\n", addr.IsTcp() ? "TCP" : "UDP", addr.IpText().c_str(),
          addr.GetPort());
  // Its descriptor is closed once the last holder lets go, at the latest when the current
  // event is done, which is before a resumed listener is looked at again.
  ResumeListeners();
  return 0;
}

// The exchange clears the pause mark so only one caller does the work; with no pause recorded it
// returns at once.
void CTransmitter::ResumeListeners() {
  AssertInLoopThread("ResumeListeners");
  if (!m_bListenerPaused.exchange(false, std::memory_order_relaxed)) return;
  std::vector<Ref<CBaseSocket>> listeners;
  {
    tovrek::MutexLock lock(&m_Mutex);
    for (const auto& [addr, s] : m_Sockets) {
      if (s->IsTcp() && s->State() == CBaseSocket::kListening) listeners.push_back(s);
    }
  }
  // Every TCP listener is resumed, not only the one that paused; the calls happen outside m_Mutex.
  for (Ref<CBaseSocket>& s : listeners) static_cast<CTcpSocket*>(s.get())->ResumeAccept();
}

// Removes the socket only if this very object is still filed under its key, so a newer socket
// filed under the same address is left alone.
int CTransmitter::RemoveSocket(CBaseSocket* socket) {
  if (!socket) return -1;
  CInetAddr key = FilingKey(*socket);
  {
    tovrek::MutexLock lock(&m_Mutex);
    auto it = m_Sockets.find(key);
    if (it == m_Sockets.end() || it->second.get() != socket) return -1;
  }
  return RemoveSocket(key);
}

Ref<CBaseSocket> CTransmitter::FindSocket(const CInetAddr& addr) {
  tovrek::MutexLock lock(&m_Mutex);
  auto it = m_Sockets.find(addr);
  return it == m_Sockets.end() ? nullptr : it->second;
}

// Scans from the lowest key with this IP (port 0) up to the first key with a different IP,
// counting only accepted sockets.
size_t CTransmitter::AcceptedFrom(uint32_t ip) {
  tovrek::MutexLock lock(&m_Mutex);
  size_t n = 0;
  // The map is ordered by IP first: the peer's connections lie side by side.
  for (auto it = m_Sockets.lower_bound(CInetAddr(ip, 0)); it != m_Sockets.end() && it->first.GetIp() == ip; ++it) {
    if (it->second->State() == CBaseSocket::kAccepted) ++n;
  }
  return n;
}

size_t CTransmitter::AcceptedCount() {
  tovrek::MutexLock lock(&m_Mutex);
  return m_nAccepted;
}

// The caller holds m_Mutex and passes an accepted socket. The reference is returned so the socket
// is closed after the lock is released.
Ref<CBaseSocket> CTransmitter::TakeAcceptedLocked(std::map<CInetAddr, Ref<CBaseSocket>>::iterator it) {
  Ref<CBaseSocket> taken = std::move(it->second);
  m_Sockets.erase(it);
  --m_nAccepted;
  return taken;
}

void CTransmitter::CloseEvicted(const Ref<CBaseSocket>& victim) {
  // Out of the table already: nothing reaches it again, and its descriptor goes now.
  victim->MarkDeleted();
  victim->DetachFromLoop();
  victim->ForgetTransmitter();
}

// Among accepted connections that report Evictable, it closes the one with the largest now -
// since. For example, with now 10000 and since values 4000 and 7000, the ages are 6000 and 3000,
// so the first goes. Unsigned subtraction keeps ages right across a tick wrap. Returns false when
// no connection qualifies.
bool CTransmitter::EvictStalest() {
  AssertInLoopThread("EvictStalest");
  const uint32_t now = tee_get_tick_count();
  Ref<CBaseSocket> victim;
  CInetAddr addr;
  uint32_t age = 0;
  {
    tovrek::MutexLock lock(&m_Mutex);
    auto best = m_Sockets.end();
    for (auto it = m_Sockets.begin(); it != m_Sockets.end(); ++it) {
      CBaseSocket& s = *it->second;
      if (!s.IsTcp() || s.State() != CBaseSocket::kAccepted) continue;
      uint32_t since = 0;
      if (!static_cast<CTcpSocket&>(s).Evictable(&since)) continue;
      if (best == m_Sockets.end() || now - since > age) {
        best = it;
        age = now - since;
      }
    }
    if (best == m_Sockets.end()) return false;
    addr = best->first;
    victim = TakeAcceptedLocked(best);
  }
  static CPrintThrottle throttle(2);
  uint32_t held = 0;
  // Log lines are throttled; held counts the lines suppressed since the last one printed.
  if (throttle.Allow(&held)) {
    TEE_LOG(LOG_WARNING, "NET", "connection %s:%u closed for a new peer: nothing whole from it for %u ms (%u more)\n",
            addr.IpText().c_str(), addr.GetPort(), age, held);
  }
  CloseEvicted(victim);
  return true;
}

// Counts accepted connections per IP in one pass over the runs of equal IPs. The busiest address,
// the first one found on a tie, gives up a connection only when it holds at least 2 and more than
// one above the newcomer. For example, busiest 5 and newcomer 3 evicts (5 > 4); newcomer 4 does
// not (5 <= 5).
bool CTransmitter::EvictFromBusiest(uint32_t newcomerIp) {
  AssertInLoopThread("EvictFromBusiest");
  const uint32_t now = tee_get_tick_count();
  Ref<CBaseSocket> victim;
  CInetAddr addr;
  size_t held = 0;
  {
    tovrek::MutexLock lock(&m_Mutex);
    // The map is ordered by IP: each address's connections form one run.
    size_t newcomerHolds = 0;
    uint32_t busiestIp = 0;
    for (auto it = m_Sockets.begin(); it != m_Sockets.end();) {
      const uint32_t ip = it->first.GetIp();
      size_t n = 0;
      for (; it != m_Sockets.end() && it->first.GetIp() == ip; ++it) {
        if (it->second->IsTcp() && it->second->State() == CBaseSocket::kAccepted) ++n;
      }
      // The newcomer's own holding, which stays 0 when it has no entry.
      if (ip == newcomerIp) newcomerHolds = n;
      if (n > held) {
        held = n;
        busiestIp = ip;
      }
    }
    // Only an address holding clearly more than the newcomer gives way.
    if (held < 2 || held <= newcomerHolds + 1) return false;
    // Its connection stalled the longest, or else its oldest.
    auto best = m_Sockets.end();
    uint32_t bestAge = 0;
    bool bestStalled = false;
    for (auto it = m_Sockets.lower_bound(CInetAddr(busiestIp, 0)); it != m_Sockets.end() && it->first.GetIp() == busiestIp;
         ++it) {
      CBaseSocket& s = *it->second;
      if (!s.IsTcp() || s.State() != CBaseSocket::kAccepted) continue;
      uint32_t since = 0;
      const bool stalled = static_cast<CTcpSocket&>(s).Evictable(&since);
      // A connection that is not stalled is aged from its creation, so the oldest one goes when
      // none is stalled.
      if (!stalled) since = static_cast<CTcpSocket&>(s).CreatedTick();
      const uint32_t age = now - since;
      // A stalled connection beats any unstalled one; within the same kind, the greater age wins.
      if (best == m_Sockets.end() || (stalled && !bestStalled) || (stalled == bestStalled && age > bestAge)) {
        best = it;
        bestAge = age;
        bestStalled = stalled;
      }
    }
    if (best == m_Sockets.end()) return false;
    addr = best->first;
    victim = TakeAcceptedLocked(best);
  }
  static CPrintThrottle throttle(2);
  uint32_t more = 0;
  if (throttle.Allow(&more)) {
    TEE_LOG(LOG_WARNING, "NET", "connection %s:%u closed for a new peer: its address holds the most (%zu) (%u more)\n",
            addr.IpText().c_str(), addr.GetPort(), held, more);
  }
  CloseEvicted(victim);
  return true;
}

Ref<CUdpSocket> CTransmitter::DefaultUdpSocket() {
  tovrek::MutexLock lock(&m_Mutex);
  return m_pDefaultUdp;
}

size_t CTransmitter::SocketCount() {
  tovrek::MutexLock lock(&m_Mutex);
  return m_Sockets.size();
}

size_t CTransmitter::OutputQueueSize() {
  tovrek::MutexLock lock(&m_Mutex);
  return m_OutputQueue.size();
}

void CTransmitter::ListConnections() {
  tovrek::MutexLock lock(&m_Mutex);
  for (const auto& [addr, s] : m_Sockets) {
    TEE_CONSOLE("%s:%d :->", s->LocalAddr().IpText().c_str(), s->LocalAddr().GetPort());
    TEE_CONSOLE("%s:%d :%s\n", addr.IpText().c_str(), addr.GetPort(), addr.IsTcp() ? "TCP" : "UDP");
  }
}

// Idle limits and deadlines both.
void CTransmitter::CheckIdle() { DropConnections(true); }

// Deadlines only.
void CTransmitter::CheckDeadlines() { DropConnections(false); }

// Applies to every TCP connection, outgoing ones included, but never to listeners or UDP sockets.
// Removal happens under the lock and closing happens after it, then paused listeners are resumed
// since descriptors may have been freed.
void CTransmitter::DropConnections(bool idleToo) {
  AssertInLoopThread("CheckIdle");
  static CPrintThrottle throttle(2);
  const uint32_t now = tee_get_tick_count();
  std::vector<Ref<CBaseSocket>> dropped;
  {
    tovrek::MutexLock lock(&m_Mutex);
    for (auto it = m_Sockets.begin(); it != m_Sockets.end();) {
      CBaseSocket& s = *it->second;
      if (!s.IsTcp() || s.State() == CBaseSocket::kListening) {
        ++it;
        continue;
      }
      const CInetAddr& addr = it->first;
      int queued = s.OutputQueueLength();
      uint32_t idle = s.IdleTime();
      bool drop = false;
      if (idleToo) {
        TEE_LOG(LOG_DEBUG, "NET", "CTransmitter:Socket :%s:%u OutQueue:%d\n", addr.IpText().c_str(), addr.GetPort(),
                queued);
        // A connection goes when it has been silent past kIdleLimitMs or has more than
        // kMaxQueuedPairs buffer pairs queued.
        if (idle > kIdleLimitMs || queued > kMaxQueuedPairs) {
          TEE_CONSOLE("Delete Time Out Socket:%s:%u After:%u\n", addr.IpText().c_str(), addr.GetPort(), idle);
          drop = true;
        }
      }
      uint32_t since = 0;
      if (!drop && static_cast<CTcpSocket&>(s).PastDeadline(now)) {
        // Called only to fetch the start tick for the log line.
        static_cast<CTcpSocket&>(s).PartialPending(&since);
        uint32_t held = 0;
        if (throttle.Allow(&held)) {
          TEE_LOG(LOG_WARNING, "NET", "connection %s:%u closed: what it started %u ms ago is still incomplete (%u more)\n",
                  addr.IpText().c_str(), addr.GetPort(), now - since, held);
        }
        drop = true;
      }
      if (drop) {
        if (s.State() == CBaseSocket::kAccepted) --m_nAccepted;
        dropped.push_back(std::move(it->second));
        it = m_Sockets.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Ref<CBaseSocket>& s : dropped) {
    s->MarkDeleted();
    s->DetachFromLoop();
    s->ForgetTransmitter();
  }
  // Releasing the references here closes any descriptor whose last holder was this list, before a
  // paused listener is resumed.
  dropped.clear();
  ResumeListeners();
  // Counts finished passes, whether idle checks ran or not.
  m_nHousekeepingRuns.fetch_add(1, std::memory_order_acq_rel);
}

// --- reports ---------------------------------------------------------------------------

void CTransmitter::ReportError(int kind, const CInetAddr& addr, int32_t ownerKey, const char* text) {
  // Logs errno as it stands at this call, so it is meaningful only when the caller's failure set
  // it.
  TEE_LOG(LOG_INFO, "NET", "%s: connection %s failed (kind %d, errno %d)\n", text ? text : "",
          addr.ToString().c_str(), kind, errno);
  // Keys -1 and 0 name no task. The message goes only to a task that still exists, and is freed
  // when sending fails.
  if (ownerKey != -1 && ownerKey != 0 && tee_task_find_shared(static_cast<uint32_t>(ownerKey))) {
    if (TeeMsg* msg = tee_msg_alloc(0)) {
      msg->event = TEE_NET_SOCKET_MSG;
      msg->code = static_cast<uint32_t>(kind);
      msg->param1 = addr.GetIp();
      msg->param2 = addr.GetPort();
      if (tee_task_send_msg(msg, static_cast<uint32_t>(ownerKey)) != 0) tee_msg_free(msg);
    }
  }
  // The owner hook runs whether or not a task was told.
  if (m_pOwner) m_pOwner->OnSocketError(kind, addr);
}

void CTransmitter::OnDatagram(CBaseSocket* socket, const uint8_t* data, uint32_t len, const CInetAddr& from,
                              const CInetAddr& local) {
  // The header fields are decoded for the trace only when a full header is present.
  if (m_pTrace->RecvWanted(from.GetIp()) && len >= tovrek::wire::kHeaderLen) {
    // Both fields are read big-endian, byte by byte, from the fixed header offsets.
    uint16_t type = static_cast<uint16_t>(data[tovrek::wire::kOffType] << 8 | data[tovrek::wire::kOffType + 1]);
    uint32_t task = static_cast<uint32_t>(data[tovrek::wire::kOffTaskId]) << 24 |
                    static_cast<uint32_t>(data[tovrek::wire::kOffTaskId + 1]) << 16 |
                    static_cast<uint32_t>(data[tovrek::wire::kOffTaskId + 2]) << 8 | data[tovrek::wire::kOffTaskId + 3];
    // A flood of datagrams must not become a flood of lines.
    static CPrintThrottle throttle(20);
    THROTTLED_PRINTF(throttle, "[RECV:%s:%s:%d][%s]:%x :task:%x \n", "UDP", from.IpText().c_str(), from.GetPort(), MessageName(type),
                type, task);
  }
  // Every datagram reaches the owner whether or not it was traced.
  if (m_pOwner) m_pOwner->DispatchPacket(socket, data, len, from, local, kProtoUdp);
}

void CTransmitter::ReportReceiveDrops(uint32_t count) {
  if (m_pOwner) m_pOwner->OnReceiveDrops(count);
}

void CTransmitter::EndDatagramRun() {
  if (m_pOwner) m_pOwner->OnDatagramRunEnd();
}

// --- listeners -------------------------------------------------------------------------

uint16_t CTransmitter::AddListen(uint16_t port, const char* ip, int type) {
  CInetAddr local(0u, port);
  // A null or empty ip listens on any address; text that is not a valid IPv4 address returns 0.
  if (ip && *ip) {
    in_addr a{};
    if (inet_pton(AF_INET, ip, &a) != 1) {
      TEE_CONSOLE("printf invalid ip address inputed!!!!!\n");
      return 0;
    }
    // inet_pton gives network order, and CInetAddr holds host order.
    local.Set(ntohl(a.s_addr), port);
  }
  return AddListenAt(local, type);
}

// Returns the port actually bound, or 0 when nothing was opened.
uint16_t CTransmitter::AddListenAt(CInetAddr local, int type) {
  if (type == kListenFile) {
    TEE_CONSOLE("CTransmitter: the sync block server (listener type 4) is not served by this node\n");
    return 0;
  }
  if (!m_pBase) return 0;
  bool stream = IsStreamType(type);
  if (stream) local.SetTcp();
  // The lookup key carries the TCP mark for stream types, so a TCP and a UDP listener on the same
  // port do not collide.
  if (FindSocket(local)) return 0;

  int fd = ::socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int one = 1;
  // SO_REUSEADDR is set only on stream sockets.
  if (stream && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    ::close(fd);
    return 0;
  }
  uint32_t ip = local.GetIp();
  uint16_t bound = 0;
  if (local.GetPort() != 0) {
    uint32_t first = local.GetPort();
    // Tries kBindAttempts successive ports but never past 65535; the uint32_t counter keeps the
    // sum from wrapping. For example, a start at 65534 tries 65534 and 65535, then gives up.
    for (uint32_t port = first; port < first + kBindAttempts && port <= 0xFFFF; ++port) {
      CInetAddr at(ip, static_cast<uint16_t>(port));
      if (::bind(fd, at.SockAddr(), CInetAddr::SockAddrLen()) == 0) {
        bound = static_cast<uint16_t>(port);
        break;
      }
      TEE_CONSOLE("CTransmitter::Bind at %u error:%d retry:%u\n", port, errno, port + 1);
    }
  } else {
    // The system picks a free port; read back which.
    CInetAddr at(ip, 0);
    CInetAddr got;
    socklen_t len = CInetAddr::SockAddrLen();
    if (::bind(fd, at.SockAddr(), CInetAddr::SockAddrLen()) == 0) {
      if (::getsockname(fd, got.SockAddr(), &len) == 0) {
        bound = got.GetPort();
      } else {
        TEE_CONSOLE("TransmitterBind:getsockname return Error:%d", errno);
      }
    }
  }
  if (bound == 0) {
    ::close(fd);
    return 0;
  }
  // The listener is keyed by the port actually bound, which may be later than the one asked for.
  local.Set(ip, bound);
  if (stream) local.SetTcp();
  TEE_CONSOLE("CTransmitter:[%s]Bind at port:%d\n", ListenTypeName(type), bound);
  // Non-blocking is set after binding; only stream sockets listen.
  if (tovrek::net::SetNonBlocking(fd) != 0 || (stream && ::listen(fd, kListenBacklog) != 0)) {
    ::close(fd);
    return 0;
  }
  Ref<CBaseSocket> listener;
  Ref<CUdpSocket> udp;
  if (type == kListenTcp) {
    listener = tovrek::MakeRef<CTcpSocket>(fd, this, local, CInetAddr(), CBaseSocket::kFlagsListener, -1, true);
  } else if (type == kListenHttp) {
    listener = tovrek::MakeRef<CHttpSocket>(fd, this, local, CInetAddr(), CBaseSocket::kFlagsListener, -1, true);
  } else {
    udp = tovrek::MakeRef<CUdpSocket>(fd, this, local, CBaseSocket::kFlagsListener);
    listener = udp;
  }
  if (AddSocket(local, listener, false) != 0) return 0;
  if (udp) {
    // The newest UDP listener becomes the default for SendTo, SendUdpBatch and SendUdpRun,
    // replacing any earlier one.
    tovrek::MutexLock lock(&m_Mutex);
    m_pDefaultUdp = udp;
  }
  return bound;
}
