// An unrecoverable fault in the launcher's GUI-subsystem program: its message on standard error,
// then the end at once. The C runtime's abort would show a box there and keep the process, with
// whatever it was writing, until someone dismissed it.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

TEST(FailFast, AFaultInTheGuiProgramEndsItAtOnceWithItsMessage) {
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  const std::filesystem::path child = std::filesystem::path(self).parent_path() / L"tolvane_faulting_child.exe";
  platform::RunOptions options;
  options.timeout = 60s;
  std::string error;
  const auto result = platform::run_process(child, {}, options, &error);
  ASSERT_TRUE(result) << error;
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(static_cast<unsigned long>(static_cast<unsigned>(result->exit_code)), platform::FAIL_FAST_EXIT_CODE);
  EXPECT_NE(result->err.find("the fault's own message"), std::string::npos) << result->err;
}

}  // namespace
}  // namespace tolvane
