/*
 * Tap is a plain function without a recorder to refer to, so lines collect in a mutex-guarded
 * global list that the recorder's methods read. That list outlives each recorder, hence the
 * constructor empties it before installing Tap.
 */
#include "tests/support/log_recorder.h"

#include <mutex>

#include "utility/logger.h"

namespace kelvo_test {

namespace {

std::mutex g_mutex;
std::vector<LogRecorder::Line> g_lines;  // g_mutex

void Tap(Drune::utilSystem::LogLevel level, const char* text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.push_back(LogRecorder::Line{static_cast<int>(level), text != nullptr ? text : ""});
}

}  // namespace

LogRecorder::LogRecorder() {
  Clear();
  Drune::utilSystem::SetLogTapForTesting(&Tap);
}

LogRecorder::~LogRecorder() { Drune::utilSystem::SetLogTapForTesting(nullptr); }

std::vector<LogRecorder::Line> LogRecorder::Lines() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

std::vector<LogRecorder::Line> LogRecorder::Matching(const std::string& part) const {
  std::vector<Line> found;
  // Lines() returns a copy taken under the lock, so moving from it leaves g_lines intact.
  for (Line& line : Lines()) {
    if (line.text.find(part) != std::string::npos) found.push_back(std::move(line));
  }
  return found;
}

void LogRecorder::Clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
}

}  // namespace kelvo_test
