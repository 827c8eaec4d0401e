// Waiting for the player's manual downloads: watches the downloads folder until a file has arrived
// for every wanted archive (by digest, or by name and a 7-Zip listing), handing each match over.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tolvane {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds WAIT_POLL{5};
inline constexpr std::chrono::seconds WAIT_IDLE{900};
inline constexpr std::chrono::seconds WAIT_HARD{2700};

struct WantedDownload {
  std::string name;
  std::optional<std::string> hash;
  std::optional<std::uint64_t> size;
  std::string pattern;  // RE2 expression over file names (download_name_pattern); case-insensitive
};

// Matches handed from the wait to the install pipeline while the wait goes on, and the turn
// between them: while the pipeline holds the wait (an install pass), the wait looks at nothing.
class ArrivedDownloads {
 public:
  void push(std::size_t index, fs::path path);
  std::vector<std::pair<std::size_t, fs::path>> take();

  // The pipeline: no look starts until release(); a look under way is waited for.
  void hold();
  void release();
  // The wait, before each look: blocks while held; the look lasts until end_look().
  void begin_look();
  void end_look();
  // True while a look is kept waiting by hold().
  bool look_held();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::vector<std::pair<std::size_t, fs::path>> items_;
  bool held_ = false;
  bool looking_ = false;
  bool look_waiting_ = false;
};

// The matched paths in wanted order, or "Cancelled" (INSTALL_CANCEL) or the mo2.waitTimeout text.
Result<std::vector<fs::path>> wait_for_mod_downloads(const std::vector<WantedDownload>& wanted,
                                                     ArrivedDownloads& arrived);

}  // namespace tolvane
