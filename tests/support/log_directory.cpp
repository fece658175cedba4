/*
 * The constructor moves the process into a new directory and sets path_ last, so a non-empty path_
 * means there is a move for the destructor to undo.
 */
#include "tests/support/log_directory.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "utility/logger.h"

namespace kelvo_test {

namespace fs = std::filesystem;

ScopedLogDirectory::ScopedLogDirectory() {
  std::error_code error;
  previous_ = fs::current_path(error).string();
  std::string pattern = (fs::temp_directory_path(error) / "kelvo-log-XXXXXX").string();
  // Without a known directory to return to, nothing is created. mkdtemp replaces the X's in place,
  // so pattern then holds the real name.
  if (previous_.empty() || mkdtemp(pattern.data()) == nullptr) return;
  if (chdir(pattern.c_str()) != 0) {
    fs::remove_all(pattern, error);
    return;
  }
  path_ = pattern;
}

ScopedLogDirectory::~ScopedLogDirectory() {
  if (path_.empty()) return;
  // When going back fails, the directory stays, as the process still works in it.
  if (chdir(previous_.c_str()) != 0) return;
  std::error_code error;
  fs::remove_all(path_, error);
}

std::string ScopedLogDirectory::WaitForText(const std::string& text, int timeoutMs) const {
  const fs::path file = fs::path(path_) / Drune::utilSystem::DruneLoggerLoader::kLogFileName;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string contents;
  for (;;) {
    // Reopened each round, so a file that does not exist yet reads as empty; even a zero timeout
    // reads once.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    contents = all.str();
    if (contents.find(text) != std::string::npos || std::chrono::steady_clock::now() >= deadline) return contents;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kelvo_test
