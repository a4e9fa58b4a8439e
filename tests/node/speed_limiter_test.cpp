#include <gtest/gtest.h>

#include "node/speed_limiter.h"
#include "node/statistics_data.h"

namespace {

uint32_t g_running = 0;
uint32_t Running(void*) { return g_running; }

TEST(SpeedLimiterTest, ScaleGrowsByATenthPerExtraDownloadUpToFive) {
  CSpeedLimiter lim;
  lim.SetRunningCounter(&Running, nullptr);
  const struct {
    uint32_t running, limit, scaled;
  } cases[] = {
      {0, 1000, 1000}, {1, 1000, 1000},  {2, 1000, 1100},
      {3, 1005, 1205},  // one tenth rounded down (100), added twice
      {5, 1000, 1400},  {6, 1000, 1400},  // only five count
      {3, 0, 0},        {5, 4000000000u, UINT32_MAX},
  };
  for (const auto& c : cases) {
    g_running = c.running;
    EXPECT_EQ(lim.Scale(c.limit), c.scaled) << c.running << " running, limit " << c.limit;
  }
  g_running = 3;
  lim.SetSpeedLimit(1005, 0);
  EXPECT_EQ(lim.GetDownloadShare(), 1205u / 5);
  g_running = 0;
}

TEST(SpeedLimiterTest, UploadBudgetIsRefilledEachTickAndSpent) {
  CSpeedLimiter lim;
  uint32_t budget = 99;
  EXPECT_TRUE(lim.MayUpload(&budget));  // no limit: always allowed, nothing counted
  EXPECT_EQ(budget, 0u);
  lim.ChargeUpload(5000);
  EXPECT_EQ(lim.GetUploadBudget(), 0u);

  lim.SetSpeedLimit(0, 10240);
  EXPECT_FALSE(lim.MayUpload(&budget));  // limited, and no tick yet
  lim.OnTick();
  EXPECT_TRUE(lim.MayUpload(&budget));
  EXPECT_EQ(budget, 2048u);
  lim.ChargeUpload(1024);
  EXPECT_EQ(lim.GetUploadBudget(), 1024u);
  lim.ChargeUpload(4096);  // never below zero
  EXPECT_FALSE(lim.MayUpload(&budget));
  lim.OnTick();
  EXPECT_EQ(lim.GetUploadBudget(), 2048u);
}

TEST(StatisticsDataTest, SamplesAveragesAndSpeeds) {
  StatisticsData s;
  uint32_t now = 10000;
  s.AddDownload(3000, false, false);
  s.AddDownload(500, false, true);  // restored: counted, but no speed
  s.Sample(now);
  EXPECT_EQ(s.GetAvgDownloadSpeed(), 3000u);
  EXPECT_EQ(s.GetDownloaded(), 3500u);

  s.AddDownload(9999, false, false);
  s.Sample(now + 900);  // too early: nothing happens
  EXPECT_EQ(s.GetAvgDownloadSpeed(), 3000u);
  s.Sample(now + 950);  // 50 ms of slack
  EXPECT_EQ(s.GetAvgDownloadSpeed(), (3000u + 9999u) / 2);

  // Five samples: the average is the mean of the last four.
  const uint32_t more[] = {100, 200, 300};
  for (uint32_t i = 0; i < 3; ++i) {
    s.AddDownload(more[i], true, false);
    s.Sample(now + 2000 + i * 1000);
  }
  EXPECT_EQ(s.GetAvgDownloadSpeed(), (9999u + 100 + 200 + 300) / 4);
  EXPECT_EQ(s.GetDownloadedFromServer(), 600u);

  // Zero samples are left out of the reported speed.
  StatisticsData z;
  z.Sample(0);
  z.Sample(1000);
  z.AddDownload(400, false, false);
  z.AddUpload(50);
  z.Sample(2000);
  z.AddDownload(800, false, false);
  z.Sample(3000);
  EXPECT_EQ(z.GetDownloadSpeed(), 600u);
  EXPECT_EQ(z.GetAvgDownloadSpeed(), 300u);
  EXPECT_EQ(z.GetUploadSpeed(), 50u);
  z.AddFailed(200);
  EXPECT_EQ(z.GetDownloaded(), 1000u);
  z.Clear();
  EXPECT_EQ(z.GetUploaded(), 50u);
}

}  // namespace
