// Whether the window can start: the decision from the loader's answers, and the real loader
// shipped beside the program asked for a runtime that Wine does not have.
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "shell/webview2/runtime.hpp"
#include "support/support.hpp"

namespace tolvane::webview2 {
namespace {

// Checks the advice a player gets when the window cannot start, by feeding made-up probes, bare
// HRESULTs and the real loader's answers to the functions that word it. An empty result means
// nothing is wrong. The two constants are fragments searched for in the returned text, so
// rewording that text there means changing them here.
constexpr const char* INSTALL_RUNTIME = "Install the \"Evergreen\" WebView2 Runtime";
constexpr const char* EXTRACT_AGAIN = "keeping WebView2Loader.dll beside tolvane.exe";

TEST(WebView2Runtime, SaysWhatIsMissing) {
  const HRESULT not_found = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  struct Case {
    // Filled in order: loader present, its HRESULT, version present. The rows show that all three
    // must be good, since a version alongside E_FAIL still asks for the install.
    RuntimeProbe probe;
    const char* says;  // nullptr: the window can start
  } cases[] = {
      {{false, E_FAIL, false}, EXTRACT_AGAIN},
      {{true, not_found, false}, INSTALL_RUNTIME},
      {{true, S_OK, false}, INSTALL_RUNTIME},  // an answer without a version
      {{true, E_FAIL, true}, INSTALL_RUNTIME},
      {{true, S_OK, true}, nullptr},
  };
  for (const Case& c : cases) {
    auto problem = runtime_problem(c.probe);
    if (!c.says) {
      EXPECT_FALSE(problem) << *problem;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(problem) << c.says;
      EXPECT_NE(problem->find(c.says), std::string::npos) << *problem;
    }
  }
}

TEST(WebView2Runtime, EnvironmentFailureNamesTheRuntimeOrItsError) {
  EXPECT_FALSE(environment_problem(S_OK));
  auto gone = environment_problem(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(gone);
  EXPECT_NE(gone->find(INSTALL_RUNTIME), std::string::npos) << *gone;
  // E_ACCESSDENIED is 0x80070005, and the text must carry that code in hex.
  auto refused = environment_problem(E_ACCESSDENIED);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("0x80070005"), std::string::npos) << *refused;
}

TEST(WebView2Runtime, ShippedLoaderLoadsAndReportsTheMissingRuntime) {
  auto dir = platform::program_dir();
  ASSERT_TRUE(dir);
  Loader loader = load_loader(*dir);
  ASSERT_TRUE(loader.module) << "WebView2Loader.dll is copied beside the test program by the build";
  RuntimeProbe probe = probe_runtime(loader);
  ASSERT_TRUE(probe.loader);
  // Skips only after the loader checks, so those still count where a runtime exists.
  if (probe.version) GTEST_SKIP() << "a WebView2 runtime is installed on this machine";
  auto problem = runtime_problem(probe);
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find(INSTALL_RUNTIME), std::string::npos) << *problem;
}

TEST(WebView2Runtime, LoaderIsLookedForInTheGivenFolderOnly) {
  test::TempDir empty;
  // The DLL also lies beside the test program, so a search falling back to that folder would find
  // it and fail here.
  RuntimeProbe probe = probe_runtime(load_loader(empty.path()));
  EXPECT_FALSE(probe.loader);
  auto problem = runtime_problem(probe);
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find(EXTRACT_AGAIN), std::string::npos) << *problem;
}

}  // namespace
}  // namespace tolvane::webview2
