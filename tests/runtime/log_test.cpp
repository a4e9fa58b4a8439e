/*
 * Tests for the system log, trace files, method-name trimming, colour printing and log rotation.
 * The LogTest fixture points the program folder at a temporary home, fixes TZ to UTC and swaps in
 * a fake wall clock read from g_now. Tests then move that clock, or the ManualClock, to drive day
 * changes and the timed flush. CSystemLog is a process-wide singleton, so TearDown closes it and
 * the rotation test puts the limits back. Results are checked by reading the day files under log/.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <ctime>
#include <string>

#include "runtime/color_print.h"
#include "runtime/console_sink.h"
#include "runtime/log_file.h"
#include "runtime/log_text.h"
#include "runtime/system_log.h"
#include "runtime/tee_file.h"
#include "runtime/tee_path.h"
#include "runtime/tee_time.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace {

using tovrek::test::ReadFile;

timespec g_now{};
// Installed by SetUp in place of the real wall clock; tests move g_now to cross midnight.
void FakeNow(timespec* ts) { *ts = g_now; }

// Points the program directory at a fresh folder and the wall clock at 2024-03-05 12:00 UTC;
// the system log is closed again afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    setenv("TOVREK_HOME", home_.str().c_str(), 1);
    // The program folder is cached, so it is reset after TOVREK_HOME changes.
    tee_reset_program_dir();
    g_now = timespec{1709640000, 0};
    old_ = tee_set_wall_clock(FakeNow);
  }
  void TearDown() override {
    // The log is a singleton, so it is closed here to keep one test's buffer and state out of the
    // next.
    CSystemLog::Instance().Close();
    tee_set_wall_clock(old_);
    unsetenv("TOVREK_HOME");
    tee_reset_program_dir();
  }
  std::string DayFile(const char* date) { return ReadFile(home_ / (std::string("log/") + date + ".log")); }

  tovrek::test::TempDir home_;
  // Advance takes milliseconds: 29999 stays below the 30 s rule and one more crosses it.
  tovrek::test::ManualClock clock_{1000};
  TeeWallClockFn old_ = nullptr;
};

TEST_F(LogTest, FilterLevelAndLineFormat) {
  CSystemLog& log = CSystemLog::Instance();
  EXPECT_EQ(log.Log(LOG_ERR, "Tovrek", "before init"), 0) << "dropped before Init";
  log.Init(0x80000, 7, 0);
  // Level 8, above LOG_DEBUG's 7, is still written and is labelled LOG_DEBUG in the file.
  EXPECT_GT(log.Log(8, "REG", "(%s:%d )eight is debug", "CClientPeer::TryRegister", 12), 0);
  // Level 3 is LOG_ERR, so LOG_WARNING (4) is now filtered.
  log.Init(0, 3, 0);
  EXPECT_EQ(log.buffer_limit(), 0x80000u) << "a zero limit keeps the old one";
  EXPECT_EQ(log.Log(LOG_WARNING, "REG", "filtered"), 0);
  EXPECT_FALSE(log.Enabled(LOG_WARNING));
  int evaluated = 0;
  // The macro checks the level before its arguments, so ++evaluated never runs.
  TEE_LOG(LOG_INFO, "REG", "%d", ++evaluated);
  EXPECT_EQ(evaluated, 0) << "arguments of a filtered line are not evaluated";
  log.Log(LOG_ERR, "NAT", "ends with newline\n");
  // The macro adds the caller's method and line, which the check on the PACK line expects.
  TEE_LOG_AT(LOG_ERR, "PACK", "value %d", 5);
  ASSERT_GE(log.Flush(), 0);
  std::string text = DayFile("2024-03-05");
  EXPECT_NE(text.find("2024-03-05 12:00:00 LOG_DEBUG REG:(CClientPeer::TryRegister:12 )eight is debug\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("filtered"), std::string::npos);
  // The line's own newline is followed directly by the next line's date, so no second newline was
  // added.
  EXPECT_NE(text.find("LOG_ERR NAT:ends with newline\n2024"), std::string::npos) << "no second newline";
  EXPECT_NE(text.find("LOG_ERR PACK:(LogTest_FilterLevelAndLineFormat_Test::TestBody:"), std::string::npos) << text;
}

TEST_F(LogTest, EmergencyAndThirtySecondsFlushAtOnce) {
  CSystemLog& log = CSystemLog::Instance();
  log.Init(0x80000, 7, 0);
  // 30000 ms since the last flush, so the next line flushes everything.
  clock_.Advance(30000);
  log.Log(LOG_ERR, "A", "first");  // flushes on the 30 s rule
  log.Log(LOG_ERR, "A", "buffered");
  EXPECT_EQ(DayFile("2024-03-05").find("buffered"), std::string::npos);
  // An emergency line flushes at once, carrying the buffered line with it.
  log.Log(LOG_EMERG, "A", "emergency");
  EXPECT_NE(DayFile("2024-03-05").find("buffered"), std::string::npos);
  EXPECT_NE(DayFile("2024-03-05").find("LOG_EMERG A:emergency"), std::string::npos);
  log.Log(LOG_ERR, "A", "later");
  // One millisecond short of 30 s, so nothing flushes yet.
  clock_.Advance(29999);
  log.Log(LOG_ERR, "A", "still buffered");
  EXPECT_EQ(DayFile("2024-03-05").find("later"), std::string::npos);
  clock_.Advance(1);
  log.Log(LOG_ERR, "A", "thirty seconds");
  EXPECT_NE(DayFile("2024-03-05").find("thirty seconds"), std::string::npos);
  EXPECT_EQ(log.buffered_bytes(), 0u);
}

TEST_F(LogTest, LinesEitherSideOfMidnightGoToTwoDayFiles) {
  CSystemLog& log = CSystemLog::Instance();
  log.Init(0x80000, 7, 0);
  // An empty flush still creates both the log folder and an empty day file.
  EXPECT_EQ(log.Flush(), 0) << "an empty flush still creates the day's file";
  EXPECT_TRUE(tovrek::test::ReadFile(home_ / "log/2024-03-05.log").empty());
  EXPECT_EQ(tee_is_dir((home_ / "log").c_str()), 1);
  // 43199 s after the fixture's noon, one second before midnight.
  g_now = timespec{1709683199, 0};  // 23:59:59
  log.Log(LOG_ERR, "A", "late");
  log.Flush();
  g_now = timespec{1709683200, 0};  // next day
  log.Log(LOG_ERR, "A", "early");
  // Close writes "early" into the new day's file; after it, even an emergency line is dropped with
  // 0.
  log.Close();
  EXPECT_NE(DayFile("2024-03-05").find("late"), std::string::npos);
  EXPECT_EQ(DayFile("2024-03-05").find("early"), std::string::npos);
  EXPECT_NE(DayFile("2024-03-06").find("2024-03-06 00:00:00 LOG_ERR A:early"), std::string::npos);
  EXPECT_EQ(log.Log(LOG_EMERG, "A", "after close"), 0);
}

TEST_F(LogTest, UnwritableFolderKeepsTheLinesForTheNextFlush) {
  CSystemLog& log = CSystemLog::Instance();
  log.Init(0x80000, 7, 0);
  // A file at the folder's path makes every flush fail.
  tovrek::test::WriteFile(home_ / "log", "a file where the folder should be");
  log.Log(LOG_ERR, "A", "kept");
  // A failed flush keeps its lines buffered, and the next flush that works writes them.
  EXPECT_EQ(log.Flush(), -1);
  EXPECT_GT(log.buffered_bytes(), 0u);
  std::filesystem::remove(home_ / "log");
  EXPECT_EQ(log.Flush(), 0);
  EXPECT_NE(DayFile("2024-03-05").find("kept"), std::string::npos);
}

TEST_F(LogTest, UnwritableFolderDoesNotGrowTheBufferWithoutBound) {
  // A program folder the process may not write to (an installed command) never takes a
  // flush; the buffer must stay near its limit rather than hold every line ever logged.
  CSystemLog& log = CSystemLog::Instance();
  log.Init(4096, 7, 0);
  tovrek::test::WriteFile(home_ / "log", "a file where the folder should be");
  const std::string text(100, 'x');
  for (int i = 0; i < 1000; ++i) log.Log(LOG_ERR, "A", "%s %d", text.c_str(), i);
  // The 200-byte slack allows about one line over the limit.
  EXPECT_LE(log.buffered_bytes(), 4096u + 200u);
  // Once the folder can be made, the newest lines reach the file.
  std::filesystem::remove(home_ / "log");
  EXPECT_EQ(log.Flush(), 0);
  EXPECT_NE(DayFile("2024-03-05").find(text + " 999\n"), std::string::npos);
  log.Init(0x100000, 7, 0);
}

TEST_F(LogTest, TraceFileGoesToDatedNameOnFlushAndClose) {
  {
    CLogFile sync;
    // Writing before Open fails with -1.
    EXPECT_EQ(sync.Write("not open"), -1);
    ASSERT_EQ(sync.Open("SYNC.txt", true), 0);
    EXPECT_EQ(sync.Flush(), 0) << "nothing buffered, nothing written";
    // 7 is the length of "line:1\n".
    EXPECT_EQ(sync.Write("%s:%d\n", "line", 1), 7);
    TEE_TRACE(sync, "SYNC GAME [%u]\n", 7u);
    ASSERT_GE(sync.Flush(), 0);
    sync.Write("tail");
  }  // destruction flushes the rest
  // The trace file is named after the date, three dashes and the given name.
  std::string text = ReadFile(home_ / "log/2024-03-05---SYNC.txt");
  EXPECT_EQ(text.substr(0, 7), "line:1\n");
  EXPECT_NE(text.find("12:00:00.0-[LogTest_TraceFileGoesToDatedNameOnFlushAndClose_Test::TestBody:(line:"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("SYNC GAME [7]\ntail"), std::string::npos);
}

// Cuts the return type and parameter list from a signature string. Scopes, template arguments and
// a trailing const before the name survive as shown.
TEST(MethodName, CutsReturnTypeAndParameters) {
  EXPECT_STREQ(tee_method_name("int CClientPeer::TryRegister(int)"), "CClientPeer::TryRegister");
  EXPECT_STREQ(tee_method_name("std::map<int, int> ns::A<int>::Get(const char*) const"), "ns::A<int>::Get");
  EXPECT_STREQ(tee_method_name("void Free()"), "Free");
}

TEST(ColorPrint, PlainTextWhenNotATerminalAndNothingWhileTheConsoleIsClosed) {
  std::string out;
  tovrek::ConsoleSetWriter([&](tovrek::ConsoleStream, std::string_view text) { out += text; });
  tovrek::ConsoleSetOpen(false);
  // While the console is closed nothing is written and the call returns 0.
  EXPECT_EQ(ColorPrint(TEE_COLOR_RED, "hidden %d\n", 1), 0);
  EXPECT_EQ(out, "");
  tovrek::ConsoleSetOpen(true);
  // 23 is the length of the formatted text, without any colour codes.
  EXPECT_EQ(ColorPrint(TEE_COLOR_GREEN, "RECV CALLBACK :[%s:%u]\n", "X", 258u), 23);
  tovrek::ConsoleSetOpen(false);
  tovrek::ConsoleSetWriter(nullptr);
  // Whether escapes are added depends on the terminal, so the text is checked only when stdout is
  // not one.
  if (!isatty(STDOUT_FILENO)) {
    EXPECT_EQ(out, "RECV CALLBACK :[X:258]\n") << "no escapes into a pipe or file";
  }
}

// Sizes of every file in log/ whose name starts with prefix.
std::map<std::string, uintmax_t> LogFiles(const std::filesystem::path& home, const std::string& prefix) {
  std::map<std::string, uintmax_t> files;
  for (const auto& e : std::filesystem::directory_iterator(home / "log")) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) files[name] = e.file_size();
  }
  return files;
}

TEST_F(LogTest, LogFilesRotateAndStayWithinTheirCap) {
  constexpr uint64_t kCap = 4096;
  constexpr uint32_t kKeep = 2;
  // The limits are process-wide and are restored at the end of this test.
  tee_log_set_limits(kCap, kKeep);
  const std::string text(90, 'x');
  struct Case {
    const char* prefix;
    std::function<void(int)> line;
    std::function<void()> finish;
  };
  CSystemLog& log = CSystemLog::Instance();
  log.Init(1024, 7, 0);  // a small buffer: flushes happen all along
  CLogFile trace;
  ASSERT_EQ(trace.Open("SYNC.txt", true), 0);
  const Case cases[] = {
      {"2024-03-05.log", [&](int i) { log.Log(LOG_ERR, "A", "%s %d", text.c_str(), i); }, [&] { log.Flush(); }},
      {"2024-03-05---SYNC.txt",
       [&](int i) {
         trace.Write("%s %d\n", text.c_str(), i);
         // The trace flushes every tenth line, so it rotates all along like the buffered log.
         if (i % 10 == 0) trace.Flush();
       },
       [&] { trace.Flush(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    for (int i = 0; i < 2000; ++i) c.line(i);  // ~250 KB, sixty times the cap
    c.finish();
    const auto files = LogFiles(home_.path(), c.prefix);
    uintmax_t total = 0;
    for (const auto& [name, size] : files) {
      EXPECT_LE(size, kCap) << name;
      total += size;
    }
    // At most the current file plus two kept ones, 3 × 4096 = 12288 bytes.
    EXPECT_LE(total, (kKeep + 1) * kCap);
    EXPECT_EQ(files.size(), kKeep + 1u) << "the current file and the kept ones, the oldest dropped";
    const std::string current = ReadFile(home_ / "log" / c.prefix);
    EXPECT_NE(current.find(text + " 1999\n"), std::string::npos) << "the newest line is in the current file";
    // The most recent kept file carries the ".1" suffix.
    const std::string older = ReadFile(home_ / "log" / (std::string(c.prefix) + ".1"));
    ASSERT_FALSE(older.empty());
    EXPECT_EQ(older.back(), '\n') << "lines shorter than the cap are not split";
  }
  tee_log_set_limits(TEE_LOG_DEFAULT_MAX_FILE_BYTES, TEE_LOG_DEFAULT_KEEP_FILES);
}

TEST_F(LogTest, TraceWrittenOnlyAtCloseIsFlushedOnceItsBufferIsLarge) {
  CLogFile trace;
  // Opened with false, this trace would otherwise reach the file only at Close.
  ASSERT_EQ(trace.Open("share_mng.txt", false), 0);
  const std::string text(1000, 'y');
  // Writes 1000-byte lines until their total exceeds kFlushAtBytes.
  for (size_t i = 0; i * text.size() <= CLogFile::kFlushAtBytes; ++i) trace.Write("%s\n", text.c_str());
  EXPECT_GT(ReadFile(home_ / "log/2024-03-05---share_mng.txt").size(), CLogFile::kFlushAtBytes)
      << "reached the file before Close";
}

}  // namespace
