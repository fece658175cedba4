// Records the lines the library logs while it lives (through the logger's
// test tap), whatever the log file does with them. One recorder at a time.
#pragma once

#include <string>
#include <vector>

namespace kelvo_test {

class LogRecorder {
 public:
  LogRecorder();
  ~LogRecorder();
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  struct Line {
    int level;
    std::string text;
  };
  std::vector<Line> Lines() const;
  // Lines whose text contains `part`.
  std::vector<Line> Matching(const std::string& part) const;
  size_t Count(const std::string& part) const { return Matching(part).size(); }
  void Clear();
};

}  // namespace kelvo_test
