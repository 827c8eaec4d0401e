// The game's window as the running-game watch sees it: whether a window of a given class exists,
// and the release of the cursor confinement a game may leave behind when it closes. Windows
// answers both through user32 (FindWindowW, ClipCursor); this build looks through X11.
#pragma once
#include <string>

namespace tolvane::platform {

// True when a top-level window whose class (or instance) name equals class_name exists. Without a
// display to ask, or when the build has no X11, the answer is false.
bool window_with_class_exists(const std::string& class_name);

struct CursorRelease {
  bool supported = false;  // false where no cursor clip exists to release (X11)
  bool released = false;
  bool moved = false;
};
// Frees the cursor clip and puts the cursor back where it is.
CursorRelease release_cursor_clip();

}  // namespace tolvane::platform
