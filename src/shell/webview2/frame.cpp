#include "shell/webview2/frame.hpp"

#include <windowsx.h>

#include <algorithm>
#include <string>

namespace tolvane::webview2 {

namespace {

constexpr const wchar_t* WINDOW_CLASS = L"TolvaneLauncherWindow";

// Set when the window procedure has taken the hooks of the window being created (creation is
// synchronous on the creating thread), so that a failed creation frees them exactly once.
thread_local bool hooks_taken = false;

int scaled(HWND w, int logical) {
  UINT dpi = GetDpiForWindow(w);
  if (dpi == 0) dpi = USER_DEFAULT_SCREEN_DPI;
  return MulDiv(logical, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

// The restored window's size for a page of width × height logical pixels. The band is scaled on
// its own, as page_bounds takes it, so rounding never takes a pixel from the page.
SIZE frame_size(HWND w, int width, int height) {
  int band = scaled(w, RESIZE_BAND);
  return {scaled(w, width) + 2 * band, scaled(w, height) + 2 * band};
}

FrameHooks* hooks_of(HWND w) { return reinterpret_cast<FrameHooks*>(GetWindowLongPtrW(w, GWLP_USERDATA)); }

LRESULT hit_test(HWND w, LPARAM lparam) {
  if (IsZoomed(w)) return HTCLIENT;
  POINT p{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
  ScreenToClient(w, &p);
  RECT r{};
  GetClientRect(w, &r);
  int band = scaled(w, RESIZE_BAND);
  bool left = p.x < band, right = p.x >= r.right - band, top = p.y < band, bottom = p.y >= r.bottom - band;
  if (top && left) return HTTOPLEFT;
  if (top && right) return HTTOPRIGHT;
  if (bottom && left) return HTBOTTOMLEFT;
  if (bottom && right) return HTBOTTOMRIGHT;
  if (left) return HTLEFT;
  if (right) return HTRIGHT;
  if (top) return HTTOP;
  if (bottom) return HTBOTTOM;
  return HTCLIENT;
}

LRESULT CALLBACK window_proc(HWND w, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_NCCREATE: {
      LRESULT created = DefWindowProcW(w, message, wparam, lparam);
      if (created) {
        SetWindowLongPtrW(w, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams));
        hooks_taken = true;
      }
      return created;
    }
    case WM_NCDESTROY:
      delete hooks_of(w);
      SetWindowLongPtrW(w, GWLP_USERDATA, 0);
      return DefWindowProcW(w, message, wparam, lparam);
    case WM_NCCALCSIZE:
      // No caption and no border: the client area is the whole window, in both forms of the
      // message (creation asks with FALSE). Maximised, the window overhangs the monitor by the
      // frame the system assumes, so the client area is kept to the work area.
      if (wparam == TRUE && IsZoomed(w)) {
        auto* params = reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam);
        MONITORINFO info{};
        info.cbSize = sizeof(info);
        if (GetMonitorInfoW(MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &info)) params->rgrc[0] = info.rcWork;
      }
      return 0;
    case WM_NCHITTEST:
      return hit_test(w, lparam);
    case WM_GETMINMAXINFO: {
      SIZE least = frame_size(w, MIN_PAGE_WIDTH, MIN_PAGE_HEIGHT);
      MONITORINFO info{};
      info.cbSize = sizeof(info);
      if (GetMonitorInfoW(MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &info))
        least = least_frame(info.rcWork, least);
      reinterpret_cast<MINMAXINFO*>(lparam)->ptMinTrackSize = {least.cx, least.cy};
      return 0;
    }
    case WM_SIZE:
      // Minimised, the client area is empty; the page keeps its size for the restore.
      if (FrameHooks* hooks = hooks_of(w); hooks && hooks->place_page && wparam != SIZE_MINIMIZED)
        hooks->place_page(page_bounds(w));
      return 0;
    case WM_DPICHANGED: {
      const RECT* r = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(w, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_ERASEBKGND: {
      RECT r{};
      GetClientRect(w, &r);
      HBRUSH brush = CreateSolidBrush(BACKGROUND);
      FillRect(reinterpret_cast<HDC>(wparam), &r, brush);
      DeleteObject(brush);
      return 1;
    }
    case WM_RUN_POSTED:
      if (FrameHooks* hooks = hooks_of(w); hooks && hooks->run_posted) hooks->run_posted();
      return 0;
    case WM_DESTROY:
      // No close handler: a closed window is the end of the program, told to whoever runs it.
      if (FrameHooks* hooks = hooks_of(w); hooks && hooks->destroyed) hooks->destroyed();
      return 0;
    default:
      return DefWindowProcW(w, message, wparam, lparam);
  }
}

// The program's first icon group, whatever its resource name; nullptr in a program without one.
HICON program_icon(int size) {
  struct Name {
    bool found = false;
    WORD id = 0;
    std::wstring text;  // a name given as text is the enumeration's own, valid only inside it
  } first;
  HMODULE module = GetModuleHandleW(nullptr);
  EnumResourceNamesW(
      module, RT_GROUP_ICON,
      [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) -> BOOL {
        auto* first = reinterpret_cast<Name*>(out);
        first->found = true;
        if (IS_INTRESOURCE(name))
          first->id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
        else
          first->text = name;
        return FALSE;
      },
      reinterpret_cast<LONG_PTR>(&first));
  if (!first.found) return nullptr;
  LPCWSTR name = first.text.empty() ? MAKEINTRESOURCEW(first.id) : first.text.c_str();
  return static_cast<HICON>(LoadImageW(module, name, IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

void register_class() {
  static const bool registered = [] {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof(cls);
    cls.lpfnWndProc = window_proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    cls.hIcon = program_icon(GetSystemMetrics(SM_CXICON));
    cls.hIconSm = program_icon(GetSystemMetrics(SM_CXSMICON));
    cls.lpszClassName = WINDOW_CLASS;
    return RegisterClassExW(&cls) != 0;
  }();
  (void)registered;
}

}  // namespace

RECT restored_frame(const RECT& work, SIZE wanted, SIZE least) {
  const LONG room_x = work.right - work.left, room_y = work.bottom - work.top;
  const LONG cx = std::max(least.cx, std::min(wanted.cx, room_x));
  const LONG cy = std::max(least.cy, std::min(wanted.cy, room_y));
  const LONG x = work.left + std::max<LONG>(0, (room_x - cx) / 2);
  const LONG y = work.top + std::max<LONG>(0, (room_y - cy) / 2);
  return {x, y, x + cx, y + cy};
}

SIZE least_frame(const RECT& work, SIZE least) {
  return {std::min(least.cx, work.right - work.left), std::min(least.cy, work.bottom - work.top)};
}

HWND create_frame(const std::wstring& title, FrameHooks hooks) {
  register_class();
  // A thick frame for the system's sizing, minimise and maximise; WM_NCCALCSIZE hides it.
  DWORD style = WS_POPUP | WS_THICKFRAME | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_CLIPCHILDREN;
  auto* owned = new FrameHooks(std::move(hooks));
  hooks_taken = false;
  HWND w = CreateWindowExW(0, WINDOW_CLASS, title.c_str(), style, 0, 0, 0, 0, nullptr, nullptr,
                           GetModuleHandleW(nullptr), owned);
  if (!w) {
    DWORD error = GetLastError();
    if (!hooks_taken) delete owned;
    SetLastError(error);
    return nullptr;
  }
  // Sized for the DPI of the monitor it is on, centred in its work area, which may be smaller
  // than the page (1920 × 1080 at 150 % leaves 1280 × 672) and even than its least (at 175 %).
  // The frame change makes the system ask for the client area again: the first answer was taken
  // while the window was being created, and without a second one the system's frame shows until
  // the first resize.
  const SIZE wanted = frame_size(w, PAGE_WIDTH, PAGE_HEIGHT);
  const SIZE least = frame_size(w, MIN_PAGE_WIDTH, MIN_PAGE_HEIGHT);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  RECT frame{0, 0, wanted.cx, wanted.cy};
  if (GetMonitorInfoW(MonitorFromWindow(w, MONITOR_DEFAULTTOPRIMARY), &info))
    frame = restored_frame(info.rcWork, wanted, least_frame(info.rcWork, least));
  SetWindowPos(w, nullptr, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  return w;
}

RECT page_bounds(HWND window) {
  RECT bounds{};
  GetClientRect(window, &bounds);
  if (!IsZoomed(window)) {
    int band = scaled(window, RESIZE_BAND);
    InflateRect(&bounds, -band, -band);
  }
  return bounds;
}

void frame_action(HWND window, const std::string& op) {
  if (op == "minimize") {
    ShowWindow(window, SW_MINIMIZE);
  } else if (op == "toggleMaximize") {
    ShowWindow(window, IsZoomed(window) ? SW_RESTORE : SW_MAXIMIZE);
  } else if (op == "close") {
    PostMessageW(window, WM_CLOSE, 0, 0);
  } else if (op == "startDragging") {
    // Hands the press to the system's own move loop, which takes the pointer from the webview.
    ReleaseCapture();
    PostMessageW(window, WM_NCLBUTTONDOWN, HTCAPTION, 0);
  }
}

}  // namespace tolvane::webview2
