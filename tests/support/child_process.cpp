/*
 * Builds the paths of test programs and polls an output file until a wanted line appears or time
 * runs out.
 */
#include "support/child_process.hpp"

#include <fstream>
#include <thread>

#include "platform/files.hpp"
#include "support/support.hpp"

namespace tolvane::test {

fs::path built_program(const std::string& rel) {
  return platform::path_from_utf8(std::string(TOLVANE_TEST_BIN_DIR "/") + rel + (kOnWindows ? ".exe" : ""));
}

std::optional<std::string> wait_for_line(const fs::path& file, const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Opened afresh each round, so the file may appear or grow while the wait goes on.
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (match(line)) return line;
    }
    // Checked after reading, so even a zero limit gets one look.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tolvane::test
