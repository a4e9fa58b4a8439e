#pragma once
// CBaseClientPeer: a CSysPeer with a task of its own (the node task) and a periodic check
// timer. Packets addressed to the node and socket notices arrive on the node task as
// messages; the check timer and the transmitter's 10-second tick both run the heartbeat.
//
// Threads: the task body and everything it calls run on the node task; OnTransmitterTimer
// runs on the transmitter thread. Ownership: as CSysPeer; the task and the check timer are
// created by Initialize / StartCheck and ended by Stop.

#include <cstdint>
#include <memory>

#include "node/sys_peer.h"
#include "runtime/engine_task.h"
#include "runtime/tee_msg.h"
#include "runtime/tee_task.h"
#include "runtime/tee_timer.h"
#include "runtime/thread_annotations.h"
#include "runtime/timer_service.h"

class CBaseClientPeer : public CSysPeer {
 public:
  static constexpr uint32_t kTaskQueueLength = 100;
  static constexpr uint32_t kTaskStackHint = 65535;
  // How long Stop lets the node task work off the packets queued before it ends.
  static constexpr uint32_t kDrainWaitMs = 2000;

  explicit CBaseClientPeer(uint32_t taskId);
  ~CBaseClientPeer() override;

  // CSysPeer, then the node task ("tClientPeer").
  int Initialize() override;
  // CSysPeer, then the check timer and the node task.
  void Stop() override;
  tovrek::Ref<CPacketBase> RestoreNetPacket(const uint8_t* data, uint32_t len) override;

  virtual int Register() = 0;
  virtual int KeepAlive() { return 0; }
  virtual int HeartBeatBody() { return 0; }
  // Handles a TEE_NET_PACKET_MSG for the node (the base knows the registration answer).
  virtual int ProcessPacket(TeeMsg* msg);
  virtual int ProcessSocketMsg(TeeMsg* msg) {
    (void)msg;
    return -1;
  }
  virtual int ProcessRegAck(CPacketBase& packet, const CInetAddr& from) {
    (void)packet;
    (void)from;
    return -1;
  }

  // Starts the check timer (the heartbeat every `ms` on the node task) or changes its
  // interval. 0 or -1.
  int StartCheck(uint32_t ms);
  // The heartbeat of the transmitter's housekeeping tick.
  void OnTransmitterTimer() override;

  uint32_t TaskId() const { return m_nTaskId; }
  // After Stop: false while the node task's thread still runs (it overran its stop bound
  // and was left to end alone). Its owner must then keep the node alive rather than free
  // it under that thread.
  bool TaskEnded();

 protected:
  std::shared_ptr<TeeTask> TaskRecord(uint32_t taskId) override;
  // The timer service of the node's timers: the process-wide one unless a subclass gives
  // its own (before any timer starts).
  CTimerService& Timers() { return *m_pTimers; }
  void UseTimerService(CTimerService* timers) { m_pTimers = timers; }

 private:
  static int TaskBody(TeeMsg* msg, void* self);
  static int CheckTimerFired(TeeTimer* timer, void* self);

  const uint32_t m_nTaskId;
  CEngineTask m_Task{"tClientPeer", "node"};
  // m_Task's record, read per packet by the loop thread without a lock: set by Initialize
  // before the transmitter starts, dropped by Stop after it stopped.
  std::shared_ptr<TeeTask> m_pTask;
  CTimerService* m_pTimers = &tee_timer_service();
  TeeTimer* m_pCheckTimer = nullptr;
  bool m_bTaskCreated = false;
};
