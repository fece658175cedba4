// ScopedLogDirectory: makes the calling process write its log file into a
// fresh temporary directory for the life of the object, so that a test can
// read exactly the lines its own process wrote. The log file is opened by a
// relative name on every write, so the process's working directory moves
// there (and back at the end): only one object may live at a time, and the
// test must not rely on the working directory meanwhile.
#pragma once

#include <string>

namespace kelvo_test {

class ScopedLogDirectory {
 public:
  ScopedLogDirectory();
  ~ScopedLogDirectory();
  ScopedLogDirectory(const ScopedLogDirectory&) = delete;
  ScopedLogDirectory& operator=(const ScopedLogDirectory&) = delete;

  bool ok() const { return !path_.empty(); }
  // The log file's contents once it holds `text`, waiting (bounded by
  // timeoutMs) for the logger's writer to append it; what it holds at the
  // deadline otherwise.
  std::string WaitForText(const std::string& text, int timeoutMs) const;

 private:
  std::string previous_;  // the working directory to go back to
  std::string path_;      // the temporary directory; empty when none was made
};

}  // namespace kelvo_test
