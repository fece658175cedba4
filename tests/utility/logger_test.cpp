// The logger is one process-wide object that writes its file at exit, so each
// test runs a child process: the test program re-executes itself with a
// scenario name in KELVO_LOGGER_CHILD, in a fresh temporary directory. The
// child logs, then leaves through exit() (normal static destruction), and the
// parent reads DRUNE_KELVO_LOG.txt after waitpid.
#include "utility/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utility/log.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Drune::utilSystem::Logger;
using Drune::utilSystem::LogLevel;
using Drune::utilSystem::LOG_ERROR;
using Drune::utilSystem::LOG_FATAL;
using Drune::utilSystem::LOG_INFO;
using Drune::utilSystem::LOG_WARN;

constexpr const char* kScenarioVar = "KELVO_LOGGER_CHILD";
constexpr const char* kLogFile = "DRUNE_KELVO_LOG.txt";
constexpr int kThreads = 4;
constexpr int kLinesPerBatch = 40;

// ---------------------------------------------------------------------------
// Child side: runs only when re-executed with a scenario.

// Each thread logs "t<thread> b<batch> n<index>" lines; the first lines of all
// threads start together, so the writer thread is started concurrently.
void LogBatch(int batch) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, batch, &ready] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int n = 0; n < kLinesPerBatch; ++n) KELVO_LOG(LOG_INFO, "t" << t << " b" << batch << " n" << n);
    });
  }
  for (std::thread& th : threads) th.join();
}

void ChildThreads() {
  LogBatch(0);
  // Past the writer's first swap, so that at exit the older lines may sit in
  // the back buffer while the newest ones sit in the front buffer.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  LogBatch(1);
  KELVO_LOG(LOG_WARN, "last line");
}

void ChildLevels() {
  Logger::setLogLevel(LOG_WARN);
  KELVO_LOG(LOG_INFO, "Command: suppressed info");
  KELVO_LOG(LOG_WARN, "Internal: warn kept");
  KELVO_LOG(LOG_ERROR, "error kept");
  Logger::setLogLevel(LOG_FATAL);
  KELVO_LOG(LOG_ERROR, "suppressed error at level 1");
  Logger::setLogLevel(static_cast<LogLevel>(0));
  KELVO_LOG(LOG_ERROR, "suppressed error at level 0");
  // Called directly, the message is written whatever the level.
  Logger::writeLogMessage(LOG_INFO, "direct at level 0");
  Logger::writeLogMessage(static_cast<LogLevel>(7), "odd level 7");
  Logger::writeLogMessage(static_cast<LogLevel>(0), "odd level 0");
  Logger::writeLogMessage(LOG_ERROR, nullptr);
  Logger::writeLogMessage(LOG_ERROR, "");
  // GBK bytes pass through unchanged.
  Logger::writeLogMessage(LOG_WARN, "\xC9\xE8\xB1\xB8");
  Logger::writeLogMessage(Drune::utilSystem::LOG_VERBOSE, "after the odd ones");
}

void ChildSilent() {}

// A thread keeps logging while the process exits: lines may be dropped once
// shut-down began, but nothing may touch the logger after it is torn down.
void ChildLogsDuringExit() {
  KELVO_LOG(LOG_INFO, "before exit");
  std::thread([] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      Logger::writeLogMessage(LOG_INFO, "from a thread that outlives main");
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The flood of the slow-file scenario: kFloodThreads threads log
// kFloodLines lines each, about 130 bytes a line, 15 MB in all: well past
// the bound on the text waiting for the file.
constexpr int kFloodThreads = 4;
constexpr int kFloodLines = 30000;
constexpr const char* kResultFile = "child_result.txt";
constexpr const char* kDroppedNotice = "Internal: Logger Lines Dropped, Log File Too Slow, Count ";

std::atomic<bool> g_floodDone{false};
std::atomic<size_t> g_maxWaiting{0};
std::atomic<size_t> g_maxWrite{0};

void NoteMax(std::atomic<size_t>& max, size_t value) {
  size_t seen = max.load();
  while (value > seen && !max.compare_exchange_weak(seen, value)) {
  }
}

// The log file as a slow memory card: the first write takes until the flood
// is over (at most 20 s), every later one 50 ms.
void SlowWrite(size_t bytes) {
  NoteMax(g_maxWaiting, Drune::utilSystem::LogWaitingBytesForTesting());
  NoteMax(g_maxWrite, bytes);
  static bool first = true;
  if (first) {
    first = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!g_floodDone.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void ChildSlowFile() {
  Drune::utilSystem::SetLogFileWriteHookForTesting(&SlowWrite);
  std::atomic<bool> sampling{true};
  std::thread sampler([&sampling] {
    while (sampling.load()) {
      NoteMax(g_maxWaiting, Drune::utilSystem::LogWaitingBytesForTesting());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kFloodThreads; ++t) {
    threads.emplace_back([t] {
      for (int n = 0; n < kFloodLines; ++n)
        Logger::writeLogMessage(LOG_WARN, (std::string("Internal: Trigger Start Flood, Thread ") + std::to_string(t) +
                                           ", Line " + std::to_string(n) + std::string(50, '.'))
                                              .c_str());
    });
  }
  for (std::thread& th : threads) th.join();
  g_floodDone = true;
  // A few writer periods, so that the file takes some of the text after the
  // flood, before the shut-down writes the rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  sampling = false;
  sampler.join();
  std::ofstream(kResultFile) << g_maxWaiting.load() << ' ' << g_maxWrite.load() << '\n';
}

// The file the logger cannot write: four threads log kOutageLines lines each
// while `block` stands in its place, then as many once `unblock` took it
// away.
constexpr int kOutageThreads = 4;
constexpr int kOutageLines = 5000;

void LogOutageBatch(int batch) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kOutageThreads; ++t) {
    threads.emplace_back([t, batch] {
      for (int n = 0; n < kOutageLines; ++n) KELVO_LOG(LOG_INFO, "t" << t << " b" << batch << " n" << n);
    });
  }
  for (std::thread& th : threads) th.join();
}

// Waits (at most 10 s) until the writer has tried to write every line
// logged.
void WaitForTheWriter() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Drune::utilSystem::LogWaitingBytesForTesting() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildOutage(void (*block)(), void (*unblock)()) {
  block();
  LogOutageBatch(0);
  WaitForTheWriter();
  unblock();
  LogOutageBatch(1);
}

// A directory where the file should be: it cannot be opened.
void ChildUnopenableFile() {
  ChildOutage([] { fs::create_directory(kLogFile); }, [] { fs::remove(kLogFile); });
}

// The file is /dev/full: it opens, and every write fails.
void ChildFailingWrites() {
  ChildOutage([] { fs::create_symlink("/dev/full", kLogFile); }, [] { fs::remove(kLogFile); });
}

// Threads that keep logging while the process returns from main: shut-down
// waits for the calls in flight when it began, not for a moment with none.
void ChildExitWhileThreadsLog() {
  for (int t = 0; t < 16; ++t) {
    std::thread([t] {
      const std::string text = "logging thread " + std::to_string(t);
      for (;;) Logger::writeLogMessage(LOG_INFO, text.c_str());
    }).detach();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// Runs in the child, through its own gtest filter: a disabled test, so that
// ordinary runs do not list it.
TEST(LoggerChild, DISABLED_Scenario) {
  const char* scenario = std::getenv(kScenarioVar);
  if (scenario == nullptr) GTEST_SKIP() << "only run as a child of the logger tests";
  const std::map<std::string, void (*)()> scenarios = {
      {"threads", &ChildThreads},
      {"levels", &ChildLevels},
      {"silent", &ChildSilent},
      {"exit", &ChildLogsDuringExit},
      {"slowfile", &ChildSlowFile},
      {"exitflood", &ChildExitWhileThreadsLog},
      {"unopenable", &ChildUnopenableFile},
      {"failingwrites", &ChildFailingWrites},
  };
  const auto it = scenarios.find(scenario);
  if (it == scenarios.end()) std::_Exit(3);
  it->second();
  std::exit(0);  // static destruction writes the log file
}

// ---------------------------------------------------------------------------
// Parent side.

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kelvo_logger_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct ChildResult {
  bool exited = false;
  int exit_code = -1;
  pid_t pid = -1;
  std::time_t started = 0;
  std::time_t ended = 0;
};

// Runs one scenario in `dir`; kills the child if it takes longer than
// `limitSeconds`.
ChildResult RunChild(const std::string& scenario, const fs::path& dir, int limitSeconds = 60) {
  ChildResult result;
  // Everything the child needs is built before fork.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {exe, "--gtest_filter=LoggerChild.DISABLED_Scenario",
                                   "--gtest_also_run_disabled_tests"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, kScenarioVar, std::strlen(kScenarioVar)) != 0) env.emplace_back(*e);
  }
  env.push_back(std::string(kScenarioVar) + "=" + scenario);
  env.push_back("KELVO_TEST_SHARED_NETWORK=1");  // the child opens no sockets
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string dir_text = dir.string();

  result.started = std::time(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir_text.c_str()) != 0) _exit(126);
    // The child's gtest chatter is of no interest; its stderr (sanitizer
    // reports) stays.
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) return result;
  result.pid = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.ended = std::time(nullptr);
  result.exited = WIFEXITED(status);
  result.exit_code = result.exited ? WEXITSTATUS(status) : -1;
  return result;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Line {
  std::string time_text;
  std::string message;
  std::string tag;
  long pid = 0;
};

bool IsDigits(const std::string& text, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The time text "[Drune:YYYY-MM-DD, Time:HH:MM:SS ]": 34 characters.
bool IsTimeText(const std::string& t) {
  return t.size() == 34 && t.compare(0, 7, "[Drune:") == 0 && IsDigits(t, 7, 11) && t[11] == '-' &&
         IsDigits(t, 12, 14) && t[14] == '-' && IsDigits(t, 15, 17) && t.compare(17, 7, ", Time:") == 0 &&
         IsDigits(t, 24, 26) && t[26] == ':' && IsDigits(t, 27, 29) && t[29] == ':' && IsDigits(t, 30, 32) &&
         t.compare(32, 2, " ]") == 0;
}

// One line without its newline: time text, message, tag "[ NAME:", decimal
// pid, " ] ". False when the shape differs in any byte.
bool ParseLine(const std::string& raw, Line* line) {
  if (raw.size() < 34 || !IsTimeText(raw.substr(0, 34))) return false;
  if (raw.size() < 34 + 3 || raw.compare(raw.size() - 3, 3, " ] ") != 0) return false;
  const size_t tag = raw.rfind("[ ");
  if (tag == std::string::npos || tag < 34) return false;
  const size_t colon = raw.find(':', tag);
  if (colon == std::string::npos || !IsDigits(raw, colon + 1, raw.size() - 3)) return false;
  line->time_text = raw.substr(0, 34);
  line->message = raw.substr(34, tag - 34);
  line->tag = raw.substr(tag, colon + 1 - tag);
  line->pid = std::stol(raw.substr(colon + 1, raw.size() - 3 - colon - 1));
  return true;
}

// Splits the file into lines and checks the exact shape of each.
std::vector<Line> ParseLines(const std::string& text) {
  std::vector<Line> lines;
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the file ends inside a line";
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    Line line;
    if (!ParseLine(raw, &line)) {
      ADD_FAILURE() << "malformed line: [" << raw << "]";
      continue;
    }
    lines.push_back(line);
  }
  return lines;
}

std::time_t ParseTimeText(const std::string& time_text) {
  std::tm tm{};
  if (strptime(time_text.c_str(), "[Drune:%Y-%m-%d, Time:%H:%M:%S ]", &tm) == nullptr) return 0;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

class LoggerProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  fs::path LogPath() const { return dir_.path() / kLogFile; }

  // Runs the scenario and returns its lines (after any pre-existing text).
  ChildResult Run(const std::string& scenario, int limitSeconds = 60) {
    ChildResult r = RunChild(scenario, dir_.path(), limitSeconds);
    EXPECT_TRUE(r.exited) << "child did not exit normally (hang or crash)";
    EXPECT_EQ(r.exit_code, 0);
    return r;
  }

  TempDir dir_;
};

TEST_F(LoggerProcess, ThreadsLeaveWholeLinesInOrderAndTheLastOnesReachTheFile) {
  const ChildResult r = Run("threads");
  const std::vector<Line> lines = ParseLines(ReadFile(LogPath()));
  ASSERT_EQ(lines.size(), static_cast<size_t>(2 * kThreads * kLinesPerBatch + 1));

  std::map<int, int> next_seq;  // per thread: batch * kLinesPerBatch + index expected next
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    EXPECT_EQ(line.pid, r.pid);
    EXPECT_EQ(line.time_text.size(), 34u);
    const std::time_t t = ParseTimeText(line.time_text);
    // The time text lags the real time by at most one writer period.
    EXPECT_GE(t, r.started - 2) << line.time_text;
    EXPECT_LE(t, r.ended + 2) << line.time_text;
    if (i + 1 == lines.size()) {
      EXPECT_EQ(line.message, "last line");
      EXPECT_EQ(line.tag, "[ WARN:");
      continue;
    }
    int thread = -1;
    int batch = -1;
    int index = -1;
    int used = 0;
    ASSERT_EQ(std::sscanf(line.message.c_str(), "t%d b%d n%d%n", &thread, &batch, &index, &used), 3) << line.message;
    ASSERT_EQ(static_cast<size_t>(used), line.message.size()) << line.message;
    EXPECT_EQ(line.tag, "[ INFO:");
    const int seq = batch * kLinesPerBatch + index;
    EXPECT_EQ(seq, next_seq[thread]) << "thread " << thread << " out of order";
    next_seq[thread] = seq + 1;
  }
  EXPECT_EQ(next_seq.size(), static_cast<size_t>(kThreads));
}

TEST_F(LoggerProcess, LevelsOddLevelsAndAppending) {
  const std::string previous = "previous content\n";
  {
    std::ofstream out(LogPath(), std::ios::binary);
    out << previous;
  }
  const ChildResult r = Run("levels");
  const std::string text = ReadFile(LogPath());
  ASSERT_EQ(text.compare(0, previous.size(), previous), 0) << "the existing file was not appended to";
  const std::vector<Line> lines = ParseLines(text.substr(previous.size()));

  struct Expected {
    std::string message;
    std::string tag;
  };
  const std::vector<Expected> expected = {
      {"Internal: warn kept", "[ WARN:"},
      {"error kept", "[ ERROR:"},
      {"direct at level 0", "[ INFO:"},
      {"odd level 7", "[ LEVEL7:"},
      {"odd level 0", "[ LEVEL0:"},
      {"", "[ ERROR:"},  // null text
      {"", "[ ERROR:"},  // empty text
      {"\xC9\xE8\xB1\xB8", "[ WARN:"},
      {"after the odd ones", "[ VERBOSE:"},
  };
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].message, expected[i].message) << "line " << i;
    EXPECT_EQ(lines[i].tag, expected[i].tag) << "line " << i;
    EXPECT_EQ(lines[i].pid, r.pid);
  }
}

TEST_F(LoggerProcess, ProcessThatNeverLogsLeavesAnEmptyFile) {
  Run("silent");
  ASSERT_TRUE(fs::exists(LogPath()));
  EXPECT_EQ(fs::file_size(LogPath()), 0u);
}

TEST_F(LoggerProcess, ThreadLoggingDuringExitDoesNotBreakShutDown) {
  const ChildResult r = Run("exit");
  const std::vector<Line> lines = ParseLines(ReadFile(LogPath()));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().message, "before exit");
  for (const Line& line : lines) EXPECT_EQ(line.pid, r.pid);
}

// A file that takes text slowly under a flood of lines: the text waiting
// for it stays within the bound, every line logged is either in the file or
// counted by a notice line, and the notices come in the line format.
TEST_F(LoggerProcess, SlowFileKeepsTheWaitingTextBoundedAndCountsEveryDroppedLine) {
  const ChildResult r = Run("slowfile");
  std::istringstream result(ReadFile(dir_.path() / kResultFile));
  size_t maxWaiting = 0;
  size_t maxWrite = 0;
  ASSERT_TRUE(result >> maxWaiting >> maxWrite) << "the child left no result";
  constexpr size_t kBound = Drune::utilSystem::DruneLoggerLoader::kMaxWaitingBytes;
  EXPECT_LE(maxWaiting, kBound);
  // A notice line may come on top of the text that waited.
  EXPECT_LE(maxWrite, kBound + 200);
  // The file took nothing during the flood: the bound was reached.
  EXPECT_GE(maxWaiting, kBound - 200);

  const std::vector<Line> lines = ParseLines(ReadFile(LogPath()));
  uint64_t written = 0;
  uint64_t dropped = 0;
  int notices = 0;
  const std::string notice = kDroppedNotice;
  for (const Line& line : lines) {
    EXPECT_EQ(line.pid, r.pid);
    if (line.message.compare(0, notice.size(), notice) == 0) {
      EXPECT_EQ(line.tag, "[ WARN:");
      dropped += std::stoull(line.message.substr(notice.size()));
      ++notices;
    } else {
      EXPECT_EQ(line.message.compare(0, 35, "Internal: Trigger Start Flood, Thre"), 0) << line.message;
      ++written;
    }
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_GE(notices, 1);
  EXPECT_EQ(written + dropped, static_cast<uint64_t>(kFloodThreads) * kFloodLines);
}

// The file cannot be opened, or takes no byte (a full device), while lines
// come: every line logged is in the file once it can be written, or counted
// by a notice line at the start of that write.
TEST_F(LoggerProcess, LinesTheFileDoesNotTakeAreCounted) {
  const std::string lostNotice = "Internal: Logger Lines Lost, Log File Not Written, Count ";
  const std::string droppedNotice = kDroppedNotice;
  for (const char* scenario : {"unopenable", "failingwrites"}) {
    SCOPED_TRACE(scenario);
    std::error_code ec;
    fs::remove(LogPath(), ec);
    const ChildResult r = Run(scenario);
    const std::vector<Line> lines = ParseLines(ReadFile(LogPath()));
    uint64_t written = 0;
    uint64_t counted = 0;
    for (const Line& line : lines) {
      EXPECT_EQ(line.pid, r.pid);
      for (const std::string& notice : {lostNotice, droppedNotice}) {
        if (line.message.compare(0, notice.size(), notice) == 0) counted += std::stoull(line.message.substr(notice.size()));
      }
      int thread = -1;
      int batch = -1;
      int index = -1;
      if (std::sscanf(line.message.c_str(), "t%d b%d n%d", &thread, &batch, &index) == 3) ++written;
    }
    // The first batch found no file to take it.
    EXPECT_GE(counted, static_cast<uint64_t>(kOutageThreads) * kOutageLines);
    EXPECT_EQ(written + counted, 2u * kOutageThreads * kOutageLines);
  }
}

// Exit while 16 threads keep logging: the process ends promptly (the limit
// is generous; waiting for a moment with no call in flight never ends).
TEST_F(LoggerProcess, ProcessExitsPromptlyWhileSixteenThreadsLog) {
  const auto started = std::chrono::steady_clock::now();
  const ChildResult r = Run("exitflood", 30);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  EXPECT_LT(seconds.count(), 15);
  const std::vector<Line> lines = ParseLines(ReadFile(LogPath()));
  EXPECT_FALSE(lines.empty());
  for (const Line& line : lines) EXPECT_EQ(line.pid, r.pid);
}

}  // namespace
