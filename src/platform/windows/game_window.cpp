// The game's window and the cursor clip it may leave behind, through user32.
#include "platform/game_window.hpp"

#include <windows.h>

#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

bool window_with_class_exists(const std::string& class_name) {
  if (class_name.empty()) return false;
  return FindWindowW(widen(class_name).c_str(), nullptr) != nullptr;
}

CursorRelease release_cursor_clip() {
  CursorRelease out;
  out.supported = true;
  out.released = ClipCursor(nullptr) != FALSE;
  POINT at{};
  if (GetCursorPos(&at)) out.moved = SetCursorPos(at.x, at.y) != FALSE;
  return out;
}

}  // namespace tolvane::platform
