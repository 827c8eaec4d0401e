// The launcher's native window on Win32, without the webview: frameless from its first frame,
// resized from a band at its edges, the page's place inside it, and the window operations the
// page's title bar asks for. Tests drive it through its real window procedure.
#pragma once
#include <windows.h>

#include <functional>
#include <string>

namespace tolvane::webview2 {

// The page's size in logical pixels, at first and at the least (as far as the work area has
// room for either). While the window is not maximised it is larger by the resize band on every
// side, so the band never takes from the page.
inline constexpr int PAGE_WIDTH = 1280, PAGE_HEIGHT = 720;
inline constexpr int MIN_PAGE_WIDTH = 1024, MIN_PAGE_HEIGHT = 600;
// The band around the page where the pointer resizes the restored window. The webview's own
// window takes every pointer message over the page, so the band has to lie beside it.
inline constexpr int RESIZE_BAND = 5;
inline constexpr COLORREF BACKGROUND = RGB(8, 5, 3);
// Asks the window's thread to run what was posted for it.
inline constexpr UINT WM_RUN_POSTED = WM_APP + 1;

struct FrameHooks {
  // The page's bounds in client coordinates, after every change of the window's size.
  std::function<void(const RECT&)> place_page;
  std::function<void()> run_posted;
  // The window is being destroyed (closed by the page or the system).
  std::function<void()> destroyed;
};

// The restored window's bounds in a monitor's work area: the wanted size, cut to the work area
// but never below the least, centred; a window larger than the work area keeps its top left
// corner, with the page's title bar, on the screen.
RECT restored_frame(const RECT& work, SIZE wanted, SIZE least);
// The least size the window may be given in a monitor's work area: least, cut to the work area
// (at 175 % on 1920 × 1080 the page's least is taller than the screen), so that neither a resize
// nor the first size puts the page's bottom under the taskbar.
SIZE least_frame(const RECT& work, SIZE least);

// Builds the window, not yet shown, with its page at PAGE_WIDTH × PAGE_HEIGHT where the work
// area has room for it; its client area is already the whole window. nullptr (with the system's
// error) when it cannot be built.
HWND create_frame(const std::wstring& title, FrameHooks hooks);

// The page's bounds in the window's client area: all of it when maximised, else inside the band.
RECT page_bounds(HWND window);

// The page's window operations: "minimize", "toggleMaximize", "close" and "startDragging"
// (the page's title bar was pressed). Other names do nothing.
void frame_action(HWND window, const std::string& op);

}  // namespace tolvane::webview2
