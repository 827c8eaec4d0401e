// The real launcher window under Xvfb: it opens at its size with its minimum size, its page calls
// in, the screen shows the page, and closing the window ends the process with exit code 0.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/child_process.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

const char* const PROBE = TOLVANE_TEST_BIN_DIR "/tools/tolvane-x11probe";
const char* const WINDOW = TOLVANE_TEST_BIN_DIR "/src/shell/tolvane";

// Runs the probe on the test display; its output goes to out.
int probe(const std::vector<std::string>& args, const fs::path& out) {
  test::ChildProcess p(PROBE, args, out, out.string() + ".err");
  return p.wait_exit(60s).value_or(-2);
}

TEST(WindowSmoke, OpensShowsThePageAndClosesWithExitCodeZero) {
  TOLVANE_SKIP_ON_WINDOWS("the GTK window under Xvfb; the WebView2 window has its own tests (test_webview2)");
  if (!fs::exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  ASSERT_TRUE(fs::exists(WINDOW)) << "the window is not part of this build";

  // An unreachable backend: the page calls in all the same and shows its offline state.
  test::Sandbox sandbox("http://127.0.0.1:9");
  test::EnvOverride trace({{"TOLVANE_TRACE_INVOKES", std::string("1")}});
  const fs::path dir = sandbox.root();
  const fs::path display = dir / "display";
  // xvfb-run picks a free display; the wrapper line writes it down for the probe.
  std::string script = "printf '%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > '" + display.string() + "'; exec '" +
                       std::string(WINDOW) + "'";
  test::ChildProcess window("xvfb-run", {"-a", "-s", "-screen 0 1280x720x24", "sh", "-c", script}, dir / "out.log",
                            dir / "err.log");
  ASSERT_TRUE(window.started());

  auto called = test::wait_for_line(
      dir / "err.log", [](const std::string& l) { return l.rfind("invoke: ", 0) == 0; }, 120s);
  ASSERT_TRUE(called) << "the page never called in: " << test::read_text(dir / "err.log");

  std::ifstream lines(display);
  std::string display_name, xauthority;
  std::getline(lines, display_name);
  std::getline(lines, xauthority);
  ASSERT_FALSE(display_name.empty());
  test::EnvOverride x({{"DISPLAY", std::optional<std::string>(display_name)}, {"XAUTHORITY", xauthority}});

  ASSERT_EQ(probe({"wait", "Tolvane Launcher", "30000"}, dir / "wait.log"), 0) << "no window titled Tolvane Launcher";
  // The page paints asynchronously after its first call; give it a moment before looking.
  std::size_t colours = 0;
  for (int attempt = 0; attempt < 50 && colours < 64; ++attempt) {
    ASSERT_EQ(probe({"shot", (dir / "screen.ppm").string()}, dir / "shot.log"), 0);
    std::string report = test::read_text(dir / "shot.log");
    colours = report.rfind("colours ", 0) == 0 ? std::stoul(report.substr(8)) : 0;
    if (colours < 64) std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(colours, 64u) << "the screen looks blank";

  ASSERT_EQ(probe({"info", "Tolvane Launcher"}, dir / "info.log"), 0);
  EXPECT_EQ(test::read_text(dir / "info.log"), "size 1280 720\nmin 1024 600\n");

  ASSERT_EQ(probe({"close", "Tolvane Launcher"}, dir / "close.log"), 0);
  auto code = window.wait_exit(60s);
  ASSERT_TRUE(code) << "closing the window did not end the launcher";
  EXPECT_EQ(*code, 0) << test::read_text(dir / "err.log");
}

}  // namespace
}  // namespace tolvane
