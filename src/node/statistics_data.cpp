/*
 * Keeps lifetime byte totals and per-interval counters for one buffer manager. Sample, called
 * periodically, turns the interval counters into per-second samples in a four-slot ring, refreshes
 * the averages and zeroes the interval counters.
 */
#include "node/statistics_data.h"

void StatisticsData::Clear() {
  m_nDownloaded = 0;
  m_nDownFromServer = 0;
  m_nIntervalDown = 0;
}

void StatisticsData::AddDownload(uint32_t bytes, bool fromServer, bool restored) {
  m_nDownloaded += bytes;
  if (fromServer) m_nDownFromServer += bytes;
  if (!restored) m_nIntervalDown += bytes;
}

void StatisticsData::AddUpload(uint32_t bytes) {
  m_nUploaded += bytes;
  m_nIntervalUp += bytes;
}

void StatisticsData::AddFailed(uint32_t bytes) { m_nFailed += bytes; }

void StatisticsData::Sample(uint32_t now) {
  if (m_nInterval == 0) return;
  // Only the first sample skips the timing check. Later ones need at least 950 ms (the interval
  // minus the slack) since the last sample.
  if (m_nSampleCount > 0) {
    uint32_t elapsed = now - m_nLastSample;
    // A clock that went backwards shows up as a huge unsigned difference; sample then.
    bool backwards = static_cast<int32_t>(elapsed) < 0;
    if (!backwards && elapsed < m_nInterval - kSampleSlackMs) return;
  }
  m_nLastSample = now;
  uint32_t slot = m_nSampleCount % kSamples;
  // Scaled by the nominal interval, not the measured gap, so 300000 bytes counted over 1000 ms
  // give 300000 bytes per second.
  m_nDownSamples[slot] = static_cast<uint32_t>(uint64_t{m_nIntervalDown} * 1000 / m_nInterval);
  m_nUpSamples[slot] = static_cast<uint32_t>(uint64_t{m_nIntervalUp} * 1000 / m_nInterval);
  ++m_nSampleCount;
  m_nAvgDown = Average(m_nDownSamples);
  m_nAvgUp = Average(m_nUpSamples);
  m_nIntervalDown = 0;
  m_nIntervalUp = 0;
}

uint32_t StatisticsData::Average(const uint32_t (&samples)[kSamples]) const {
  uint64_t sum = 0;
  for (uint32_t s : samples) sum += s;
  // Unfilled slots are still 0, so dividing by the samples taken gives their true mean: after two
  // samples of 100 and 300 the average is 200.
  uint32_t taken = m_nSampleCount > kSamples - 1 ? kSamples : m_nSampleCount;
  return taken ? static_cast<uint32_t>(sum / taken) : 0;
}

uint32_t StatisticsData::MeanOfNonZero(const uint32_t (&samples)[kSamples]) {
  uint64_t sum = 0;
  uint32_t n = 0;
  for (uint32_t s : samples) {
    if (s) {
      sum += s;
      ++n;
    }
  }
  return n ? static_cast<uint32_t>(sum / n) : 0;
}
