// What a window backend offers the launcher beyond the application handle: the opener with the
// system's own error text and the native folder picker. The GTK window and the headless test
// backend both implement it.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/events.hpp"
#include "core/result.hpp"

namespace tolvane {

class ShellHandle : public AppHandle {
 public:
  // Opens a folder or a web address with the system's default handler without waiting for the
  // program it starts. A failure carries the system's own text.
  virtual Status open_target(const std::string& path_or_url) = 0;
  bool open_with_default(const std::string& path_or_url) override { return open_target(path_or_url).ok(); }

  // Shows the native folder picker from the main thread (callable from any thread). done runs
  // once, with the chosen folder or nullopt when the picker was cancelled or could not be shown.
  virtual void pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) = 0;
};

// Schemes of links that the page may hand to the default browser.
bool is_external_link_scheme(const std::string& url);

}  // namespace tolvane
