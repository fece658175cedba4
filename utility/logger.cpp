#include "utility/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

namespace Drune {
namespace utilSystem {

namespace {

std::atomic<int> g_logLevel{LOG_INFO};

// The shut-down gate, trivially destructible, so it stays usable during and
// after static destruction. The low bits count the writeLogMessage calls in
// flight; kGateClosed is set when shut-down begins. A call that enters with
// the bit clear may touch the loader; one that enters with it set drops its
// line. Shut-down waits only for the calls in flight when it set the bit
// (g_leftAfterClose counts those as they leave): otherwise a thread still
// logging during exit could append to a destroyed stream or start a writer
// thread that nobody joins (std::terminate), and waiting for no call at all
// to be in flight would never end while threads keep logging.
constexpr uint64_t kGateClosed = uint64_t{1} << 63;
std::atomic<uint64_t> g_gate{0};
std::atomic<uint64_t> g_leftAfterClose{0};

std::atomic<LogTapForTesting> g_logTap{nullptr};
std::atomic<LogFileWriteHookForTesting> g_writeHook{nullptr};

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
  const uint64_t inFlight = g_gate.fetch_or(kGateClosed) & ~kGateClosed;
  // Each of those calls holds at most one stream mutex for one append, and
  // the writer thread still runs, so this wait is short.
  while (g_leftAfterClose.load() < inFlight) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> lock(stopSignalMutex);
    stopFlag.store(true);
  }
  stopSignal.notify_all();
  std::unique_lock<std::mutex> writer(writerMutex);
  std::unique_lock<std::mutex> lock1(ss1Mutex);
  std::unique_lock<std::mutex> lock2(ss2Mutex);
  const int front = frontIndex.load();
  appendToFile(stream(1 - front).view(), stream(front).view());
  lock2.unlock();
  lock1.unlock();
  writer.unlock();
  if (writerThread && writerThread->joinable()) writerThread->join();
}

namespace {

// Writes the end of a line after its message: the level's tag, the process
// id and " ] " with the newline. Returns the bytes written (at most 48).
size_t FormatLineEnd(LogLevel level, char* out) {
  char* p = out;
  if (const char* tag = LevelTag(level)) {
    const size_t n = std::strlen(tag);
    std::memcpy(p, tag, n);
    p += n;
  } else {
    // A level without a tag still ends its line, so the next line is not
    // glued onto this one.
    std::memcpy(p, "[ LEVEL", 7);
    p = std::to_chars(p + 7, out + 24, static_cast<int>(level)).ptr;
    *p++ = ':';
  }
  p = std::to_chars(p, out + 44, static_cast<int>(getpid())).ptr;
  std::memcpy(p, " ] \n", 4);
  return static_cast<size_t>(p + 4 - out);
}

}  // namespace

void DruneLoggerLoader::writeLog(LogLevel level, const char* text) {
  std::call_once(writerOnce, [this] {
    try {
      writerThread = std::make_unique<std::thread>(&DruneLoggerLoader::writeLoop, this);
    } catch (...) {
      // Without a writer the lines still reach the file at shut-down.
    }
  });
  const char* message = text != nullptr ? text : "";
  const size_t messageBytes = std::strlen(message);
  char lineEnd[48];
  const size_t lineEndBytes = FormatLineEnd(level, lineEnd);
  const int front = frontIndex.load();
  std::lock_guard<std::mutex> lock(streamMutex(front));
  const size_t timeBytes = std::strlen(timeText);
  const size_t lineBytes = timeBytes + messageBytes + lineEndBytes;
  // Taken before the append and given back by the writer once the text is
  // in the file: the text waiting never passes the bound, however slowly the
  // file takes it.
  size_t before = waiting.load(std::memory_order_relaxed);
  do {
    if (lineBytes > kMaxWaitingBytes || before > kMaxWaitingBytes - lineBytes) {
      droppedLines.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  } while (!waiting.compare_exchange_weak(before, before + lineBytes, std::memory_order_relaxed));
  std::stringbuf& buffer = *stream(front).rdbuf();
  try {
    buffer.sputn(timeText, static_cast<std::streamsize>(timeBytes));
    buffer.sputn(message, static_cast<std::streamsize>(messageBytes));
    buffer.sputn(lineEnd, static_cast<std::streamsize>(lineEndBytes));
  } catch (...) {
    waiting.fetch_sub(lineBytes, std::memory_order_relaxed);
    throw;
  }
  // Half the bound waiting: the writer writes now instead of at the end of
  // its period, so that a file that keeps up loses no line to a burst.
  if (before + lineBytes >= kMaxWaitingBytes / 2 && !wakeRequested.load(std::memory_order_relaxed) &&
      !wakeRequested.exchange(true)) {
    stopSignal.notify_one();
  }
}

void DruneLoggerLoader::writeLoop() {
  std::lock_guard<std::mutex> writer(writerMutex);
  // The buffer of the text written last, kept with its capacity: the back
  // stream takes it when its text is taken out, so that the streams do not
  // grow their buffers anew every period.
  std::string spare;
  while (!stopFlag.load()) {
    updateTimeStamp();
    {
      std::unique_lock<std::mutex> lock(stopSignalMutex);
      stopSignal.wait_for(lock, std::chrono::milliseconds(kWritePeriodMs),
                          [this] { return stopFlag.load() || wakeRequested.load(); });
    }
    if (stopFlag.load()) break;  // the destructor writes both buffers
    wakeRequested.store(false);
    // The text is taken out of the back stream under its mutex and written
    // after it is released: a caller that read frontIndex just before the
    // swap below still locks that stream, and it must not wait for a slow
    // file. It stays counted as waiting until it is in the file.
    std::string text;
    {
      const int back = 1 - frontIndex.load();
      std::lock_guard<std::mutex> lock(streamMutex(back));
      text = std::move(stream(back)).str();
      spare.clear();
      stream(back).str(std::move(spare));
      stream(back).clear();
      frontIndex.store(static_cast<uint8_t>(back));
    }
    appendToFile(text, std::string_view());
    waiting.fetch_sub(text.size(), std::memory_order_relaxed);
    spare = std::move(text);
  }
}

namespace {

// Lines in text (each ends with its newline).
uint64_t CountLines(std::string_view text) {
  return static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

// Writes text to fd from its start; returns the bytes written before a
// failure (text.size() when none).
size_t WriteAll(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

void DruneLoggerLoader::appendToFile(std::string_view first, std::string_view second) {
  const uint64_t dropped = droppedLines.exchange(0, std::memory_order_relaxed);
  const uint64_t lost = lostLines.exchange(0, std::memory_order_relaxed);
  char lineEnd[48];
  const size_t lineEndBytes = FormatLineEnd(LOG_WARN, lineEnd);
  // timeText changes only on the writer thread; the shut-down calls this
  // with both stream mutexes held, after the writer has left its loop.
  auto notice = [&](const char* text, uint64_t count) {
    std::string line;
    if (count == 0) return line;
    line.append(timeText);
    line.append(text);
    line.append(std::to_string(count));
    line.append(lineEnd, lineEndBytes);
    return line;
  };
  const std::string droppedNotice = notice("Internal: Logger Lines Dropped, Log File Too Slow, Count ", dropped);
  const std::string lostNotice = notice("Internal: Logger Lines Lost, Log File Not Written, Count ", lost);
  if (LogFileWriteHookForTesting hook = g_writeHook.load()) {
    hook(droppedNotice.size() + lostNotice.size() + first.size() + second.size());
  }
  // Opened (and so created) every period. Text that does not reach the file
  // (it cannot be opened, or a write fails: a full disk) is counted by
  // lines, a line cut short with them, and so are the notices' counts: the
  // next write that succeeds starts with them.
  const int fd = ::open(kLogFileName, O_WRONLY | O_APPEND | O_CREAT, 0666);
  bool failed = fd < 0;
  auto put = [&](std::string_view text) -> size_t {
    if (failed) return 0;
    const size_t done = WriteAll(fd, text);
    failed = done < text.size();
    return done;
  };
  auto putNotice = [&](const std::string& line, std::atomic<uint64_t>& counter, uint64_t count) {
    if (!line.empty() && put(line) < line.size()) counter.fetch_add(count, std::memory_order_relaxed);
  };
  putNotice(droppedNotice, droppedLines, dropped);
  putNotice(lostNotice, lostLines, lost);
  for (const std::string_view text : {first, second}) {
    const size_t done = put(text);
    if (done == text.size()) continue;
    // The lines from the one the failure cut.
    const size_t cut = done == 0 ? std::string_view::npos : text.rfind('\n', done - 1);
    const size_t whole = cut == std::string_view::npos ? 0 : cut + 1;
    lostLines.fetch_add(CountLines(text.substr(whole)), std::memory_order_relaxed);
  }
  if (fd >= 0) ::close(fd);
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

void SetLogFileWriteHookForTesting(LogFileWriteHookForTesting hook) { g_writeHook.store(hook); }

size_t LogWaitingBytesForTesting() { return g_loggerLoader.waitingBytes(); }

void Logger::writeLogMessage(LogLevel level, const char* text) {
  if (LogTapForTesting tap = g_logTap.load(std::memory_order_acquire)) tap(level, text);
  // Both accesses are sequentially consistent with the destructor's close:
  // either it counts this call in flight and waits for it, or this call sees
  // the gate closed and drops its line.
  const uint64_t entered = g_gate.fetch_add(1);
  const bool admitted = (entered & kGateClosed) == 0;
  if (admitted) {
    try {
      g_loggerLoader.writeLog(level, text);
    } catch (...) {
      // Out of memory for the line: it is dropped.
    }
  }
  const uint64_t left = g_gate.fetch_sub(1);
  if (admitted && (left & kGateClosed) != 0) g_leftAfterClose.fetch_add(1);
}

}  // namespace utilSystem
}  // namespace Drune
