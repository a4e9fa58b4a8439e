#pragma once
// CGameBufferAdapter: a download task's buffer manager as the task sees it (ITaskBuffer),
// backed by the game buffer manager that does the disk work. The engine's download manager
// makes one per task; tests of the task use a fake instead.
//
// Threads and ownership: as ITaskBuffer; owns its GameBufferManager.

#include <memory>

#include "swarm/game_buffer_manager.h"
#include "swarm/task_buffer.h"

class IBufferOwner;

class CGameBufferAdapter : public ITaskBuffer {
 public:
  explicit CGameBufferAdapter(IBufferOwner* owner) : m_Buffer(owner) {}

  int RestoreState() override { return m_Buffer.RestoreState(); }
  int Maintain() override { return m_Buffer.Maintain(); }
  int ProcessGameSeed(const uint8_t* bytes, size_t len) override { return m_Buffer.ProcessGameSeed(bytes, len); }
  int SaveState() override { return m_Buffer.SaveState(); }
  bool HasSeed() const override { return static_cast<bool>(m_Buffer.Seed()); }
  bool IsFinished() const override { return m_Buffer.IsFinished(); }
  bool IsDiskFull() const override { return m_Buffer.IsDiskFull(); }
  uint64_t GetFinishedSize() const override { return m_Buffer.GetFinishedSize(); }
  uint64_t GetTotalSize() const override { return m_Buffer.GetTotalSize(); }
  uint32_t AvgDownSpeed() const override { return m_Buffer.Statistics().GetAvgDownloadSpeed(); }
  uint32_t AvgUpSpeed() const override { return m_Buffer.Statistics().GetAvgUploadSpeed(); }
  void CancelCheck() override { m_Buffer.CancelCheck(); }

  GameBufferManager& Manager() { return m_Buffer; }
  GameBufferManager* Game() override { return &m_Buffer; }

 private:
  GameBufferManager m_Buffer;
};
