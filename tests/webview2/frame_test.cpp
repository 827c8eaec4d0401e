// The launcher's native window through its real window procedure: frameless from its first
// frame, where the page goes at each size, the resize band's hit-test and the page's window
// operations.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <vector>

#include "shell/webview2/frame.hpp"

// SIZE and RECT live in the global namespace, where the assertions look for their operators.
static bool operator==(const SIZE& a, const SIZE& b) { return a.cx == b.cx && a.cy == b.cy; }
static bool operator==(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
static std::ostream& operator<<(std::ostream& out, const SIZE& s) { return out << s.cx << "x" << s.cy; }
static std::ostream& operator<<(std::ostream& out, const RECT& r) {
  return out << "(" << r.left << "," << r.top << ")-(" << r.right << "," << r.bottom << ")";
}

namespace tolvane::webview2 {
namespace {

using namespace std::chrono_literals;

int scaled(HWND w, int logical) {
  return MulDiv(logical, static_cast<int>(GetDpiForWindow(w)), USER_DEFAULT_SCREEN_DPI);
}

SIZE size_of(const RECT& r) { return {r.right - r.left, r.bottom - r.top}; }

// Runs this thread's messages until pred holds; false when it still does not after limit.
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
}

struct Frame {
  std::vector<RECT> placed;
  int destroyed = 0;
  // Held by the window's hooks only: gone once the window has let go of them.
  std::weak_ptr<int> hooks_alive;
  HWND window = nullptr;

  Frame() {
    auto token = std::make_shared<int>(0);
    hooks_alive = token;
    FrameHooks hooks;
    hooks.place_page = [this, token](const RECT& r) { placed.push_back(r); };
    hooks.destroyed = [this] { ++destroyed; };
    window = create_frame(L"Tolvane Launcher", std::move(hooks));
  }
  ~Frame() {
    if (window && IsWindow(window)) DestroyWindow(window);
  }
  int band() const { return scaled(window, RESIZE_BAND); }
  SIZE page(int width, int height) const { return {scaled(window, width), scaled(window, height)}; }
  SIZE outer() const {
    RECT r{};
    GetWindowRect(window, &r);
    return size_of(r);
  }
  SIZE client() const {
    RECT r{};
    GetClientRect(window, &r);
    return size_of(r);
  }
  LRESULT hit(POINT screen) const {
    return SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(screen.x, screen.y));
  }
};

RECT work_area_of(HWND window) {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &info);
  return info.rcWork;
}

TEST(WebView2Frame, RestoredFrameIsCutToTheWorkAreaButNeverBelowTheLeastAndCentred) {
  const SIZE wanted{1290, 730}, least{1034, 610};
  struct Case {
    const char* what;
    RECT work;
    SIZE wanted, least;
    RECT frame;
  } cases[] = {
      {"room to spare", {0, 0, 1920, 1040}, wanted, least, {315, 155, 1605, 885}},
      {"exactly the size", {0, 0, 1290, 730}, wanted, least, {0, 0, 1290, 730}},
      // 1920 x 1080 at 150 %, the taskbar at the bottom: the page's size leaves no room for the band.
      {"150 % on full HD", {0, 0, 1920, 1008}, {1936, 1096}, {1552, 916}, {0, 0, 1920, 1008}},
      {"narrower only", {0, 0, 1280, 1040}, wanted, least, {0, 155, 1280, 885}},
      {"taskbar at the top", {0, 40, 1366, 768}, wanted, least, {38, 40, 1328, 768}},
      {"a second monitor to the left", {-1280, 0, 0, 984}, wanted, least, {-1280, 127, 0, 857}},
      // Smaller than the least: the top left corner, with the title bar, stays on the screen.
      {"below the least", {100, 50, 1124, 618}, wanted, least, {100, 50, 1134, 660}},
  };
  for (const Case& c : cases) EXPECT_EQ(restored_frame(c.work, c.wanted, c.least), c.frame) << c.what;
}

TEST(WebView2Frame, LeastFrameIsCutToTheWorkAreaAndTheRestoredFrameThenFitsIt) {
  const SIZE wanted{1290, 730}, least{1034, 610};
  struct Case {
    const char* what;
    RECT work;
    SIZE wanted, least;
    SIZE cut;
  } cases[] = {
      {"room to spare", {0, 0, 1920, 1040}, wanted, least, least},
      {"exactly the least", {0, 0, 1034, 610}, wanted, least, least},
      // 1920 x 1080 at 175 %, the taskbar at the bottom: the least is taller than the work area.
      {"175 % on full HD", {0, 0, 1920, 1010}, {2258, 1278}, {1810, 1068}, {1810, 1010}},
      {"175 % on full HD, taskbar at the side",
       {70, 0, 1920, 1080},
       {2258, 1278},
       {1810, 1068},
       {1810, 1068}},
      {"narrower only", {0, 0, 1000, 1040}, wanted, least, {1000, 610}},
      {"both", {100, 50, 1124, 618}, wanted, least, {1024, 568}},
      {"a second monitor to the left", {-1280, 0, 0, 600}, wanted, least, {1034, 600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SIZE cut = least_frame(c.work, c.least);
    EXPECT_EQ(cut, c.cut);
    const RECT frame = restored_frame(c.work, c.wanted, cut);
    EXPECT_GE(frame.left, c.work.left);
    EXPECT_GE(frame.top, c.work.top);
    EXPECT_LE(frame.right, c.work.right) << frame;
    EXPECT_LE(frame.bottom, c.work.bottom) << frame;
  }
}

TEST(WebView2Frame, IsFramelessWithTheWholePageFromItsFirstFrame) {
  Frame f;
  ASSERT_TRUE(f.window) << GetLastError();
  // The page's size and the band around it, as far as the work area has room (Wine without a
  // display has a 1024 x 768 screen).
  const SIZE page = f.page(PAGE_WIDTH, PAGE_HEIGHT), least = f.page(MIN_PAGE_WIDTH, MIN_PAGE_HEIGHT);
  const RECT work = work_area_of(f.window);
  const RECT frame = restored_frame(work, {page.cx + 2 * f.band(), page.cy + 2 * f.band()},
                                    least_frame(work, {least.cx + 2 * f.band(), least.cy + 2 * f.band()}));
  RECT placed{};
  GetWindowRect(f.window, &placed);
  EXPECT_EQ(placed, frame);
  RECT inside{};
  EXPECT_TRUE(IntersectRect(&inside, &placed, &work) && inside == placed) << placed << " in " << work;
  const SIZE outer = size_of(frame);
  // Before it is ever shown or resized, the client area is the whole window: no system frame.
  EXPECT_EQ(f.client(), outer);
  // The page is all of it but the band, and the webview was told so.
  const RECT expected{f.band(), f.band(), outer.cx - f.band(), outer.cy - f.band()};
  EXPECT_EQ(page_bounds(f.window), expected);
  ASSERT_FALSE(f.placed.empty());
  EXPECT_EQ(f.placed.back(), expected);

  ShowWindow(f.window, SW_SHOWNOACTIVATE);
  pump_until([] { return true; });
  EXPECT_EQ(f.client(), outer);
  EXPECT_EQ(f.placed.back(), expected);
}

TEST(WebView2Frame, ThePageIsNeverSmallerThanItsLeast) {
  Frame f;
  ASSERT_TRUE(f.window);
  // The page's least with its band, as far as the work area has room for it (Wine without a
  // display has a 1024 x 768 screen, narrower than that at 96 DPI).
  const SIZE full = f.page(MIN_PAGE_WIDTH, MIN_PAGE_HEIGHT);
  const SIZE least_outer =
      least_frame(work_area_of(f.window), {full.cx + 2 * f.band(), full.cy + 2 * f.band()});
  const SIZE least{least_outer.cx - 2 * f.band(), least_outer.cy - 2 * f.band()};
  MINMAXINFO info{};
  SendMessageW(f.window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  EXPECT_EQ((SIZE{info.ptMinTrackSize.x, info.ptMinTrackSize.y}), least_outer);
  const SIZE room = size_of(work_area_of(f.window));
  EXPECT_LE(info.ptMinTrackSize.x, room.cx);
  EXPECT_LE(info.ptMinTrackSize.y, room.cy);

  struct Case {
    SIZE asked;
    SIZE page;  // what the page gets
  } cases[] = {
      {{600, 400}, least},
      {{least.cx + 2 * f.band() - 1, least.cy + 2 * f.band()}, least},
      {{least.cx + 2 * f.band(), least.cy + 2 * f.band()}, least},
      {{least.cx + 2 * f.band() + 1, least.cy + 2 * f.band() + 40}, {least.cx + 1, least.cy + 40}},
  };
  for (const Case& c : cases) {
    SetWindowPos(f.window, nullptr, 0, 0, c.asked.cx, c.asked.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    ASSERT_FALSE(f.placed.empty());
    EXPECT_EQ(size_of(f.placed.back()), c.page) << "asked " << c.asked;
    EXPECT_EQ(f.client(), f.outer()) << "asked " << c.asked;
    EXPECT_EQ(f.placed.back().left, f.band());
    EXPECT_EQ(f.placed.back().top, f.band());
  }
}

TEST(WebView2Frame, TheBandAtTheEdgesResizesAndThePageAreaDoesNot) {
  Frame f;
  ASSERT_TRUE(f.window);
  RECT r{};
  GetWindowRect(f.window, &r);
  const int b = f.band();
  // Coordinates from the window's left or top when not negative, from its right or bottom
  // (-1 the last pixel) when negative; MID the middle.
  constexpr int MID = INT_MIN;
  auto at = [&](int x, int y) {
    auto place = [](int v, LONG low, LONG high) -> LONG {
      if (v == MID) return (low + high) / 2;
      return v >= 0 ? low + v : high + v;
    };
    return POINT{place(x, r.left, r.right), place(y, r.top, r.bottom)};
  };
  struct Case {
    int x, y;
    LRESULT expected;
  } cases[] = {
      {0, 0, HTTOPLEFT},          {b - 1, b - 1, HTTOPLEFT},  {-1, 0, HTTOPRIGHT},
      {0, -1, HTBOTTOMLEFT},      {-1, -1, HTBOTTOMRIGHT},    {0, MID, HTLEFT},
      {b - 1, MID, HTLEFT},       {-1, MID, HTRIGHT},         {-b, MID, HTRIGHT},
      {MID, 0, HTTOP},            {MID, -1, HTBOTTOM},        {MID, -b, HTBOTTOM},
      {b, MID, HTCLIENT},         {-b - 1, MID, HTCLIENT},    {MID, b, HTCLIENT},
      {MID, -b - 1, HTCLIENT},    {b, b, HTCLIENT},           {MID, MID, HTCLIENT},
  };
  for (const Case& c : cases) {
    POINT p = at(c.x, c.y);
    EXPECT_EQ(f.hit(p), c.expected) << "at (" << p.x - r.left << ", " << p.y - r.top << ") of " << size_of(r);
  }
}

TEST(WebView2Frame, MaximisedThePageFillsTheWorkAreaAndRestoredItIsBack) {
  Frame f;
  ASSERT_TRUE(f.window);
  const RECT restored = page_bounds(f.window);

  frame_action(f.window, "toggleMaximize");
  ASSERT_TRUE(pump_until([&] { return IsZoomed(f.window) != FALSE; }));
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(f.window, MONITOR_DEFAULTTONEAREST), &info));
  EXPECT_EQ(f.client(), size_of(info.rcWork));
  const RECT whole{0, 0, f.client().cx, f.client().cy};
  EXPECT_EQ(page_bounds(f.window), whole);
  EXPECT_EQ(f.placed.back(), whole);
  // No band on a maximised window: its edges are the page's.
  POINT corner{0, 0};
  ClientToScreen(f.window, &corner);
  EXPECT_EQ(f.hit(corner), HTCLIENT);

  frame_action(f.window, "toggleMaximize");
  ASSERT_TRUE(pump_until([&] { return !IsZoomed(f.window); }));
  EXPECT_EQ(f.placed.back(), restored);
  EXPECT_EQ(f.client(), f.outer());

  // Minimised, the page keeps its bounds for the restore instead of an empty area.
  const std::size_t before = f.placed.size();
  frame_action(f.window, "minimize");
  ASSERT_TRUE(pump_until([&] { return IsIconic(f.window) != FALSE; }));
  EXPECT_EQ(f.placed.size(), before);
}

TEST(WebView2Frame, CloseEndsTheWindowAndTellsItsOwnerOnce) {
  Frame f;
  ASSERT_TRUE(f.window);
  frame_action(f.window, "close");
  ASSERT_TRUE(pump_until([&] { return !IsWindow(f.window); }));
  EXPECT_EQ(f.destroyed, 1);
  EXPECT_TRUE(f.hooks_alive.expired());
  f.window = nullptr;
}

TEST(WebView2Frame, AnOperationItDoesNotKnowDoesNothing) {
  Frame f;
  ASSERT_TRUE(f.window);
  const std::size_t placed = f.placed.size();
  frame_action(f.window, "setTitle");
  pump_until([] { return true; });
  EXPECT_TRUE(IsWindow(f.window));
  EXPECT_EQ(f.placed.size(), placed);
  EXPECT_EQ(f.destroyed, 0);
}

}  // namespace
}  // namespace tolvane::webview2
