#include "utility/logger.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace Drune {
namespace utilSystem {

namespace {

std::atomic<int> g_logLevel{LOG_INFO};

// Trivially destructible, so it stays readable during and after static
// destruction: once the loader is gone, lines are dropped instead of written
// into a destroyed object.
std::atomic<bool> g_loaderGone{false};
// writeLogMessage calls that passed the g_loaderGone test and may still touch
// the loader. Shut-down waits for it to reach 0 before it tears anything down:
// otherwise a thread still logging during exit could append to a destroyed
// stream or start a writer thread that nobody joins (std::terminate).
std::atomic<int> g_callsInFlight{0};

std::atomic<LogTapForTesting> g_logTap{nullptr};

const char* LevelTag(LogLevel level) {
  switch (level) {
    case LOG_FATAL: return "[ FATAL:";
    case LOG_ERROR: return "[ ERROR:";
    case LOG_WARN: return "[ WARN:";
    case LOG_INFO: return "[ INFO:";
    case LOG_DEBUG: return "[ DEBUG:";
    case LOG_VERBOSE: return "[ VERBOSE:";
  }
  return nullptr;
}

}  // namespace

// Constructed before, and so destroyed after, every other static object of
// the library (the socket-server slots log from their destructors).
__attribute__((init_priority(101))) DruneLoggerLoader g_loggerLoader;

DruneLoggerLoader::DruneLoggerLoader() { updateTimeStamp(); }

DruneLoggerLoader::~DruneLoggerLoader() {
  g_loaderGone.store(true);
  // Each call in flight holds at most one stream mutex for one append, and
  // the writer thread still runs, so this wait is short.
  while (g_callsInFlight.load() != 0) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> lock(stopSignalMutex);
    stopFlag.store(true);
  }
  stopSignal.notify_all();
  std::unique_lock<std::mutex> writer(writerMutex);
  std::unique_lock<std::mutex> lock1(ss1Mutex);
  std::unique_lock<std::mutex> lock2(ss2Mutex);
  const int front = frontIndex.load();
  appendToFile(stream(1 - front).str(), stream(front).str());
  lock2.unlock();
  lock1.unlock();
  writer.unlock();
  if (writerThread && writerThread->joinable()) writerThread->join();
}

void DruneLoggerLoader::writeLog(LogLevel level, const char* text) {
  std::call_once(writerOnce, [this] {
    try {
      writerThread = std::make_unique<std::thread>(&DruneLoggerLoader::writeLoop, this);
    } catch (...) {
      // Without a writer the lines still reach the file at shut-down.
    }
  });
  const int front = frontIndex.load();
  std::lock_guard<std::mutex> lock(streamMutex(front));
  std::stringstream& ss = stream(front);
  ss << timeText << (text != nullptr ? text : "");
  if (const char* tag = LevelTag(level)) {
    ss << tag;
  } else {
    // A level without a tag still ends its line, so the next line is not
    // glued onto this one.
    ss << "[ LEVEL" << static_cast<int>(level) << ':';
  }
  ss << static_cast<int>(getpid()) << " ] " << '\n';
}

void DruneLoggerLoader::writeLoop() {
  std::lock_guard<std::mutex> writer(writerMutex);
  while (!stopFlag.load()) {
    updateTimeStamp();
    {
      std::unique_lock<std::mutex> lock(stopSignalMutex);
      stopSignal.wait_for(lock, std::chrono::milliseconds(kWritePeriodMs), [this] { return stopFlag.load(); });
    }
    if (stopFlag.load()) break;  // the destructor writes both buffers
    const int back = 1 - frontIndex.load();
    std::lock_guard<std::mutex> lock(streamMutex(back));
    appendToFile(stream(back).str(), std::string());
    stream(back).str(std::string());
    stream(back).clear();
    frontIndex.store(static_cast<uint8_t>(back));
  }
}

void DruneLoggerLoader::appendToFile(const std::string& first, const std::string& second) {
  // Opened (and so created) every period; a failure drops the text silently.
  std::FILE* file = std::fopen(kLogFileName, "a");
  if (file == nullptr) return;
  if (!first.empty()) std::fwrite(first.data(), 1, first.size(), file);
  if (!second.empty()) std::fwrite(second.data(), 1, second.size(), file);
  std::fclose(file);
}

void DruneLoggerLoader::updateTimeStamp() {
  char text[64] = {};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(text, sizeof(text), "[Drune:%Y-%m-%d, Time:%H:%M:%S ]", &local);
  std::lock_guard<std::mutex> lock1(ss1Mutex);
  std::lock_guard<std::mutex> lock2(ss2Mutex);
  std::memcpy(timeText, text, sizeof(timeText));
}

void Logger::setLogLevel(LogLevel level) { g_logLevel.store(static_cast<int>(level), std::memory_order_relaxed); }

LogLevel Logger::getLogLevel() { return static_cast<LogLevel>(g_logLevel.load(std::memory_order_relaxed)); }

void SetLogTapForTesting(LogTapForTesting tap) { g_logTap.store(tap); }

void Logger::writeLogMessage(LogLevel level, const char* text) {
  if (LogTapForTesting tap = g_logTap.load(std::memory_order_acquire)) tap(level, text);
  // Both accesses are sequentially consistent: either the destructor sees
  // this call in flight, or this call sees the destructor's flag.
  g_callsInFlight.fetch_add(1);
  if (!g_loaderGone.load()) {
    try {
      g_loggerLoader.writeLog(level, text);
    } catch (...) {
      // Out of memory for the line: it is dropped.
    }
  }
  g_callsInFlight.fetch_sub(1);
}

}  // namespace utilSystem
}  // namespace Drune
