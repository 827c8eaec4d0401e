// Window lookup over X11. Each lookup opens its own display connection, so it never shares Xlib
// state with a toolkit running on another thread.
#include "platform/game_window.hpp"

#include <cstdlib>
#include <mutex>

#ifdef TOLVANE_HAVE_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

namespace tolvane::platform {

#ifdef TOLVANE_HAVE_X11
namespace {

// Windows may vanish between listing and asking: such errors mean "not this one", never an exit.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

bool class_matches(Display* display, Window window, const std::string& wanted) {
  XClassHint hint{nullptr, nullptr};
  if (XGetClassHint(display, window, &hint) == 0) return false;
  const bool match = (hint.res_class && wanted == hint.res_class) || (hint.res_name && wanted == hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  if (hint.res_name) XFree(hint.res_name);
  return match;
}

// Top-level windows sit right below the root, or one level deeper under a reparenting window
// manager's frame.
bool search(Display* display, Window window, const std::string& wanted, int depth) {
  Window root_return = 0, parent_return = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, window, &root_return, &parent_return, &children, &count) == 0) return false;
  bool found = false;
  for (unsigned int i = 0; i < count && !found; ++i) {
    found = class_matches(display, children[i], wanted) ||
            (depth > 1 && search(display, children[i], wanted, depth - 1));
  }
  if (children) XFree(children);
  return found;
}

std::mutex handler_mu;

}  // namespace
#endif

bool window_with_class_exists(const std::string& class_name) {
#ifdef TOLVANE_HAVE_X11
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name || class_name.empty()) return false;
  std::lock_guard lock(handler_mu);
  auto previous = XSetErrorHandler(ignore_x_error);
  bool found = false;
  if (Display* display = XOpenDisplay(name)) {
    found = search(display, DefaultRootWindow(display), class_name, 2);
    XSync(display, False);
    XCloseDisplay(display);
  }
  XSetErrorHandler(previous);
  return found;
#else
  (void)class_name;
  return false;
#endif
}

CursorRelease release_cursor_clip() {
  // X11 has no cursor clip that outlives the window that grabbed the pointer: nothing to undo.
  return CursorRelease{};
}

}  // namespace tolvane::platform
