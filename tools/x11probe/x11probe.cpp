// Looks at an X display for the window smoke test: waits for a top-level window by title, saves
// the screen and counts its colours, and asks a window to close the way a window manager would.
//
//   tolvane-x11probe wait TITLE TIMEOUT_MS   exit 0 once a mapped window has this title
//   tolvane-x11probe shot OUT.ppm            saves the root window; prints "colours N"
//   tolvane-x11probe close TITLE             sends WM_DELETE_WINDOW; exit 1 when no such window
//   tolvane-x11probe info TITLE              prints "size W H" and "min W H" (the minimum size hint)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace {

// Prefers the UTF-8 _NET_WM_NAME property and falls back to the older WM_NAME through XFetchName.
// Returns an empty string when neither yields text.
std::string window_title(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  // The length 1024 counts 32-bit units, so at most 4096 bytes of title are read. Success alone
  // isn't enough: the call also succeeds when the property is absent, leaving data null.
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    if (!title.empty()) return title;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

// Depth-first search that returns the first viewable window whose title matches exactly, or 0.
// Children that don't match, unmapped ones included, are still searched while depth lasts. From
// the root, depth 2 covers three levels, which reaches a client window nested inside a window
// manager's frame.
Window find_window(Display* d, Window parent, const std::string& title, int depth) {
  Window root_return, parent_return, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, parent, &root_return, &parent_return, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable &&
        window_title(d, children[i]) == title)
      found = children[i];
    else if (depth > 0)
      found = find_window(d, children[i], title, depth - 1);
  }
  if (children) XFree(children);
  return found;
}

int shot(Display* d, const char* out) {
  Window root = DefaultRootWindow(d);
  XWindowAttributes attrs;
  XGetWindowAttributes(d, root, &attrs);
  XImage* image = XGetImage(d, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (!image) {
    std::fprintf(stderr, "x11probe: cannot read the screen\n");
    return 1;
  }
  std::ofstream f(out, std::ios::binary);
  f << "P6\n" << attrs.width << " " << attrs.height << "\n255\n";
  // Holds raw pixel values and stops growing at 4096, so a printed count of 4096 means "at least
  // that many".
  std::set<unsigned long> colours;
  for (int y = 0; y < attrs.height; ++y) {
    for (int x = 0; x < attrs.width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      if (colours.size() < 4096) colours.insert(p);
      // The fixed shifts assume 8-bit channels laid out as 0xRRGGBB: pixel 0x336699 is written as
      // bytes 0x33, 0x66, 0x99.
      char rgb[3] = {static_cast<char>((p & image->red_mask) >> 16), static_cast<char>((p & image->green_mask) >> 8),
                     static_cast<char>(p & image->blue_mask)};
      f.write(rgb, 3);
    }
  }
  XDestroyImage(image);
  std::printf("colours %zu\n", colours.size());
  return f ? 0 : 1;
}

int info(Display* d, Window w) {
  XWindowAttributes attrs;
  XGetWindowAttributes(d, w, &attrs);
  std::printf("size %d %d\n", attrs.width, attrs.height);
  XSizeHints hints{};
  long supplied = 0;
  // Without a minimum size hint the "min" line is left out and the exit code is still 0, so a
  // caller must look for the line itself.
  if (XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize))
    std::printf("min %d %d\n", hints.min_width, hints.min_height);
  return 0;
}

// Only asks: 0 means the message was sent, not that the window has closed.
int close_window(Display* d, Window w) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(d, w, False, NoEventMask, &event);
  XFlush(d);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tolvane-x11probe wait TITLE TIMEOUT_MS | shot OUT.ppm | info TITLE | close TITLE\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "x11probe: cannot open the display\n");
    return 1;
  }
  std::string cmd = argv[1];
  // Stays 2 for an unknown command, or for "wait" without a timeout.
  int rc = 2;
  if (cmd == "wait" && argc >= 4) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atol(argv[3]));
    // Stands if the deadline passes first. A timeout of 0 fails without searching, and the last
    // sleep can overrun the deadline by about 100 ms.
    rc = 1;
    while (std::chrono::steady_clock::now() < until) {
      if (find_window(d, DefaultRootWindow(d), argv[2], 2)) {
        rc = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } else if (cmd == "shot") {
    rc = shot(d, argv[2]);
  } else if (cmd == "info") {
    Window w = find_window(d, DefaultRootWindow(d), argv[2], 2);
    rc = w ? info(d, w) : 1;
  } else if (cmd == "close") {
    Window w = find_window(d, DefaultRootWindow(d), argv[2], 2);
    rc = w ? close_window(d, w) : 1;
  }
  XCloseDisplay(d);
  return rc;
}
