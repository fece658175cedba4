// The process-wide logger. Lines are collected in memory and appended to
// "DRUNE_KELVO_LOG.txt" in the current directory by a writer thread every
// 500 ms; a caller never waits for file I/O.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

// LogLevel and the exported static interface Logger are the host's too.
#include "api/kelvo_logger.h"

namespace Drune {
namespace utilSystem {

// Test seam: every line given to writeLogMessage is also passed to `tap`, on
// the logging thread, before it is queued for the file. Null removes it.
using LogTapForTesting = void (*)(LogLevel level, const char* text);
void SetLogTapForTesting(LogTapForTesting tap);

// The in-memory collector and file writer; exactly one exists per process.
class DruneLoggerLoader {
 public:
  static constexpr const char* kLogFileName = "DRUNE_KELVO_LOG.txt";
  static constexpr int kWritePeriodMs = 500;

  DruneLoggerLoader();
  // Stops the writer and appends both line buffers to the file, older first.
  ~DruneLoggerLoader();
  DruneLoggerLoader(const DruneLoggerLoader&) = delete;
  DruneLoggerLoader& operator=(const DruneLoggerLoader&) = delete;

  // Appends one line to the front buffer; starts the writer on first use.
  void writeLog(LogLevel level, const char* text);

 private:
  void writeLoop();
  void updateTimeStamp();
  void appendToFile(const std::string& first, const std::string& second);
  std::stringstream& stream(int index) { return index == 0 ? ss1 : ss2; }
  std::mutex& streamMutex(int index) { return index == 0 ? ss1Mutex : ss2Mutex; }

  std::atomic<uint8_t> frontIndex{0};  // 0: ss1 is front; changed by the writer under the back mutex
  std::atomic<bool> stopFlag{false};   // set by the destructor
  std::mutex ss1Mutex;                 // guards ss1 (and timeText, with ss2Mutex)
  std::mutex ss2Mutex;                 // guards ss2 (and timeText, with ss1Mutex)
  std::mutex writerMutex;              // held by the writer for its whole loop
  std::once_flag writerOnce;           // starts the writer exactly once
  std::unique_ptr<std::thread> writerThread;
  std::condition_variable stopSignal;  // wakes the writer early at shut-down
  std::mutex stopSignalMutex;
  char timeText[64] = {};              // written under both stream mutexes
  std::stringstream ss1;
  std::stringstream ss2;
};

}  // namespace utilSystem
}  // namespace Drune
