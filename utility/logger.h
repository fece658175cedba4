// The process-wide logger. Lines are collected in memory and appended to
// "DRUNE_KELVO_LOG.txt" in the current directory by a writer thread every
// 500 ms, or as soon as half the bound below waits; a caller never waits for
// file I/O. At most kMaxWaitingBytes of text wait for the file: a line that
// would pass that is dropped and counted, and the next write to the file
// starts with one line giving the count. Lines the file does not take (it
// cannot be opened, a write fails) are counted apart, and the next write
// that succeeds starts with a line giving that count too.
#pragma once

#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

// LogLevel and the exported static interface Logger are the host's too.
#include "api/kelvo_logger.h"

namespace Drune {
namespace utilSystem {

// Test seam: every line given to writeLogMessage is also passed to `tap`, on
// the logging thread, before it is queued for the file. Null removes it.
using LogTapForTesting = void (*)(LogLevel level, const char* text);
void SetLogTapForTesting(LogTapForTesting tap);

// Test seam: called on the writing thread (the writer, or the shut-down)
// before each write of `bytes` bytes of text to the log file, so that a test
// can make the file slow. Null removes it.
using LogFileWriteHookForTesting = void (*)(size_t bytes);
void SetLogFileWriteHookForTesting(LogFileWriteHookForTesting hook);
// Bytes of text logged and not yet written to the file.
size_t LogWaitingBytesForTesting();

// The in-memory collector and file writer; exactly one exists per process.
class DruneLoggerLoader {
 public:
  static constexpr const char* kLogFileName = "DRUNE_KELVO_LOG.txt";
  static constexpr int kWritePeriodMs = 500;
  // The most text that waits for the file, in both line buffers together.
  static constexpr size_t kMaxWaitingBytes = 4 * 1024 * 1024;

  DruneLoggerLoader();
  // Stops the writer and appends both line buffers to the file, older first.
  ~DruneLoggerLoader();
  DruneLoggerLoader(const DruneLoggerLoader&) = delete;
  DruneLoggerLoader& operator=(const DruneLoggerLoader&) = delete;

  // Appends one line to the front buffer, or drops and counts it when it
  // would pass kMaxWaitingBytes; starts the writer on first use.
  void writeLog(LogLevel level, const char* text);
  size_t waitingBytes() const { return waiting.load(std::memory_order_relaxed); }

 private:
  void writeLoop();
  void updateTimeStamp();
  // Appends the texts to the file, after the lines counting the lines dropped
  // and lost since the last write (if any); counts as lost the lines of the
  // texts that do not reach the file. Called by the writer or the shut-down.
  void appendToFile(std::string_view first, std::string_view second);
  std::stringstream& stream(int index) { return index == 0 ? ss1 : ss2; }
  std::mutex& streamMutex(int index) { return index == 0 ? ss1Mutex : ss2Mutex; }

  std::atomic<uint8_t> frontIndex{0};  // 0: ss1 is front; changed by the writer under the back mutex
  std::atomic<bool> stopFlag{false};   // set by the destructor
  std::mutex ss1Mutex;                 // guards ss1 (and timeText, with ss2Mutex)
  std::mutex ss2Mutex;                 // guards ss2 (and timeText, with ss1Mutex)
  std::mutex writerMutex;              // held by the writer for its whole loop
  std::once_flag writerOnce;           // starts the writer exactly once
  std::unique_ptr<std::thread> writerThread;
  std::condition_variable stopSignal;  // wakes the writer early at shut-down, or when text piles up
  std::mutex stopSignalMutex;
  std::atomic<bool> wakeRequested{false};  // a caller found half the bound waiting; cleared by the writer
  std::atomic<size_t> waiting{0};          // bytes in ss1 and ss2 not yet written to the file
  std::atomic<uint64_t> droppedLines{0};   // lines dropped at the bound since the last write
  std::atomic<uint64_t> lostLines{0};      // lines the file did not take (not opened, write failed)
  char timeText[64] = {};              // written under both stream mutexes
  std::stringstream ss1;
  std::stringstream ss2;
};

}  // namespace utilSystem
}  // namespace Drune
