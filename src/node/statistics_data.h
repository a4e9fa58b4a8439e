#pragma once
// StatisticsData: the byte counters and short speed averages of one game's buffer manager.
// Sample() runs from the manager's 1000 ms maintenance and turns the bytes counted in the
// interval into one of four per-second samples; the speeds reported to the host, the
// task table and the tracker come from those samples.
//
// Threads: used only on the owning task's thread. Owned by its buffer manager.

#include <cstdint>

class StatisticsData {
 public:
  static constexpr uint32_t kSamples = 4;
  static constexpr uint32_t kSampleIntervalMs = 1000;
  // A maintenance pass that comes a little early still takes its sample.
  static constexpr uint32_t kSampleSlackMs = 50;

  StatisticsData() = default;
  virtual ~StatisticsData() = default;

  // Forgets what was downloaded (before the present blocks are counted again).
  void Clear();
  // `restored` bytes were found on disk, not received: they count as downloaded but not
  // as speed.
  void AddDownload(uint32_t bytes, bool fromServer, bool restored);
  void AddUpload(uint32_t bytes);
  void AddFailed(uint32_t bytes);
  void AddReceived(uint64_t bytes) { m_nRecvOrRestored += bytes; }

  // Takes a sample when a sampling interval has passed since the last one.
  void Sample(uint32_t now);

  // Downloaded bytes that were kept.
  uint64_t GetDownloaded() const { return m_nDownloaded - m_nFailed; }
  uint64_t GetDownloadedFromServer() const { return m_nDownFromServer; }
  uint64_t GetReceivedOrRestored() const { return m_nRecvOrRestored; }
  uint64_t GetUploaded() const { return m_nUploaded; }
  uint32_t GetFailed() const { return m_nFailed; }
  // Mean of the samples that are not 0 (a stalled second does not drag the figure down).
  uint32_t GetDownloadSpeed() const { return MeanOfNonZero(m_nDownSamples); }
  uint32_t GetUploadSpeed() const { return MeanOfNonZero(m_nUpSamples); }
  uint32_t GetAvgDownloadSpeed() const { return m_nAvgDown; }
  uint32_t GetAvgUploadSpeed() const { return m_nAvgUp; }

 private:
  static uint32_t MeanOfNonZero(const uint32_t (&samples)[kSamples]);
  uint32_t Average(const uint32_t (&samples)[kSamples]) const;

  uint64_t m_nDownFromServer = 0;
  uint64_t m_nDownloaded = 0;
  uint64_t m_nRecvOrRestored = 0;
  uint64_t m_nUploaded = 0;
  uint32_t m_nDownSamples[kSamples] = {};
  uint32_t m_nUpSamples[kSamples] = {};
  uint32_t m_nAvgDown = 0;
  uint32_t m_nAvgUp = 0;
  uint32_t m_nFailed = 0;
  uint32_t m_nIntervalDown = 0;
  uint32_t m_nIntervalUp = 0;
  uint32_t m_nLastSample = 0;
  uint32_t m_nInterval = kSampleIntervalMs;
  uint32_t m_nSampleCount = 0;
};
