// The process runners and the process query against real child processes under Wine.
#include "windows/win_test.hpp"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "platform/installer_check.hpp"
#include "platform/platform.hpp"
#include "platform/process_query.hpp"
#include "platform/process_stream.hpp"
#include "platform/windows/installer_check.hpp"
#include "platform/windows/spawn.hpp"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using wintest::child_exe;
using wintest::Scratch;
using wintest::wait_for;

std::string expected_block(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Ends every process of that image name the test started; the runners cannot be asked to.
void end_processes_named(const std::wstring& image) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
    if (_wcsicmp(entry.szExeFile, image.c_str()) != 0) continue;
    if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID)) {
      TerminateProcess(h, 9);
      CloseHandle(h);
    }
  }
  CloseHandle(snap);
}

bool process_has_ended(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;
  const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

TEST(RunProcess, ExitCodesComeBackAsTheChildReturnsThem) {
  for (int code : {0, 1, 7, 255, 12345}) {
    std::string error;
    const auto r = run_process(child_exe(), {"exit", std::to_string(code)}, {}, &error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->exit_code, code);
    EXPECT_FALSE(r->timed_out);
  }
}

TEST(RunProcess, UncapturedOutputGoesNowhereAndTheExitCodeStillComes) {
  RunOptions options;
  options.capture_output = false;
  const auto r = run_process(child_exe(), {"print", "1048576"}, options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_TRUE(r->out.empty());
}

TEST(RunProcess, ArgumentsReachTheChildExactlyAsGiven) {
  const std::vector<std::string> args = {"plain",          "with space",  "quote\"inside", "trailing\\",
                                         "two\\\\\"quoted", "",            "tab\there",     "a\\b c\\",
                                         "J\xC3\xB6rg \xC3\x86r\xC3\xB8 \xE6\x97\xA5\xE6\x9C\xAC"};
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = run_process(child_exe(), argv);
  ASSERT_TRUE(r);
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(r->out, expected);
}

TEST(RunProcess, MegabyteOfOutputIsCapturedWhole) {
  const auto r = run_process(child_exe(), {"print", "1048576"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out.size(), 1048576u);
  EXPECT_TRUE(r->out == expected_block(1048576));
  EXPECT_EQ(r->err, "done");
}

TEST(RunProcess, TimeoutKillsTheChildAndWhatItStarted) {
  // The child must live long enough to start its own child: a slow machine gets longer timeouts.
  for (auto timeout = 500ms; timeout <= 64s; timeout *= 2) {
    RunOptions options;
    options.timeout = timeout;
    const auto started = std::chrono::steady_clock::now();
    const auto r = run_process(child_exe(), {"grandchild"}, options);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, timeout + 30s);
    if (r->out.empty()) continue;
    const DWORD grandchild = static_cast<DWORD>(std::stoul(r->out));
    EXPECT_TRUE(wait_for([&] { return process_has_ended(grandchild); })) << "the job left pid " << grandchild;
    return;
  }
  FAIL() << "the child never started its own child";
}

// The test child as a launcher of its own: in no job of the test's, so only the launcher's own
// job can end what it starts.
bool start_launcher(const std::wstring& args, PROCESS_INFORMATION& pi) {
  std::wstring line = L"\"" + child_exe().native() + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (!CreateProcessW(child_exe().c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  return true;
}

// A launcher killed mid-install must leave no tool behind that goes on writing into the player's
// folders: the tools it waits on end with it.
TEST(RunProcess, ToolsTheLauncherWaitsOnEndWhenItIsKilled) {
  for (const std::wstring mode : {L"wait-on", L"wait-on-streaming"}) {
    SCOPED_TRACE(std::string(mode.begin(), mode.end()));
    Scratch scratch;
    const fs::path pid_file = scratch.dir() / L"tool.pid";
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(start_launcher(mode + L" \"" + pid_file.native() + L"\"", pi));
    const bool written = wait_for([&] { return fs::exists(pid_file); }, 60s);
    TerminateProcess(pi.hProcess, 9);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    ASSERT_TRUE(written) << "the tool never wrote its id";
    std::ifstream in(pid_file);
    DWORD tool = 0;
    in >> tool;
    const bool ended = wait_for([&] { return process_has_ended(tool); }, 60s);
    EXPECT_TRUE(ended) << "the tool outlived its launcher";
    if (HANDLE h = ended ? nullptr : OpenProcess(PROCESS_TERMINATE, FALSE, tool)) {
      TerminateProcess(h, 9);
      CloseHandle(h);
    }
  }
}

// The tools (the test child's image) whose parent was pid, still running. Other children do not
// count: Wine starts a console host for each console program from the starting process, and one
// the kill catches before it runs stays suspended; on Windows the host is the tool's own child.
std::vector<DWORD> tools_started_by(DWORD pid) {
  std::vector<DWORD> found;
  const std::wstring image = child_exe().filename().native();
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry))
    if (entry.th32ParentProcessID == pid && _wcsicmp(entry.szExeFile, image.c_str()) == 0 &&
        !process_has_ended(entry.th32ProcessID))
      found.push_back(entry.th32ProcessID);
  CloseHandle(snap);
  return found;
}

// Killed while it is starting a tool, the launcher leaves no tool behind either: one that is not
// yet in the launcher's job when the kill lands would stay, suspended, for ever.
TEST(RunProcess, ALauncherKilledWhileStartingAToolLeavesNoneBehind) {
  std::vector<DWORD> left;
  for (int round = 0; round < 12; ++round) {
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(start_launcher(L"keep-starting", pi));
    // Kills spread over the starts, whatever a start takes on this machine.
    Sleep(150 + 37 * round);
    TerminateProcess(pi.hProcess, 9);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    if (!wait_for([&] { return tools_started_by(pi.dwProcessId).empty(); }, 10s)) {
      for (DWORD tool : tools_started_by(pi.dwProcessId)) {
        left.push_back(tool);
        if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, tool)) {
          TerminateProcess(h, 9);
          CloseHandle(h);
        }
      }
    }
  }
  EXPECT_TRUE(left.empty()) << left.size() << " tool(s) outlived the launcher that was starting them";
}

TEST(RunProcess, ChildGetsNoConsoleWindowOfItsOwnNorTheLaunchers) {
  const auto r = run_process(child_exe(), {"console"});
  ASSERT_TRUE(r);
  // CREATE_NO_WINDOW: a console of its own, without a window and shared with nobody.
  EXPECT_EQ(r->out, "window=0 attached=1");
}

TEST(RunProcess, WorkingFolderWithNonAsciiNameIsTheChildsCurrentFolder) {
  Scratch scratch;
  const fs::path dir = scratch.dir() / path_from_utf8("Spiele \xC3\x9C" "bersicht");
  fs::create_directories(dir);
  RunOptions options;
  options.cwd = dir;
  const auto r = run_process(child_exe(), {"cwd"}, options);
  ASSERT_TRUE(r);
  EXPECT_EQ(path_from_utf8(r->out).lexically_normal(), dir.lexically_normal());
}

TEST(RunProcess, MissingProgramFailsWithTheSystemsReason) {
  std::string error;
  EXPECT_FALSE(run_process(L"C:\\no\\such\\program.exe", {}, {}, &error));
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_FALSE(start_detached(L"C:\\no\\such\\program.exe", {}, std::nullopt, &error));
  EXPECT_FALSE(error.empty());
}

// A process that ends before it has set itself up (Wine's answer when its loader finds no room for
// the program) is started again; any other refusal is final, and the caller reads its reason.
TEST(RunProcess, AStartThatEndedBeforeTheProcessRanIsTriedAgain) {
  struct Case {
    std::vector<DWORD> answers;  // one per try: 0 starts the process
    BOOL started;
    int tries;
    DWORD error;
  };
  const std::vector<Case> cases = {
      {{ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, 0}, TRUE, 3, 0},
      {{ERROR_FILE_NOT_FOUND, 0}, FALSE, 1, ERROR_FILE_NOT_FOUND},
      {{ERROR_INTERNAL_ERROR, ERROR_ACCESS_DENIED, 0}, FALSE, 2, ERROR_ACCESS_DENIED},
      {std::vector<DWORD>(10, ERROR_INTERNAL_ERROR), FALSE, 4, ERROR_INTERNAL_ERROR},
  };
  for (const auto& c : cases) {
    int tries = 0;
    const BOOL started = detail::create_process_retrying([&] {
      const DWORD answer = c.answers[tries++];
      SetLastError(answer);
      return answer == 0 ? TRUE : FALSE;
    });
    EXPECT_EQ(started, c.started) << c.answers.front();
    EXPECT_EQ(tries, c.tries) << c.answers.front();
    if (!started) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
}

// The installer starts as the shell starts a program (which is what lets Windows show its elevation
// prompt) while the launcher holds it open against writes and deletes; its arguments still arrive
// exactly as given, also in a folder with blanks and letters outside the code page.
TEST(StartInstaller, ArgumentsReachTheHeldInstallerAsGivenAndAMissingOneFailsWithTheReason) {
  Scratch scratch;
  const fs::path folder = scratch.dir() / L"Temp Ordner ä日";
  fs::create_directories(folder);
  const fs::path installer = folder / L"TolvaneLauncher-update.exe";
  fs::copy_file(child_exe(), installer);
  const fs::path out = scratch.dir() / L"args.txt";
  std::string error;
  {
    OpenInstaller held = open_installer(installer, &error);
    ASSERT_TRUE(held.is_open()) << error;
    ASSERT_TRUE(start_installer(held, {"args-file", utf8_of(out), "/S", "/R", "a b", "q\"uote"}, &error))
        << error;
  }
  ASSERT_TRUE(wait_for([&] { return fs::exists(out); }, 60s));
  std::ifstream in(out, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "/S\n/R\na b\nq\"uote\n");

  error.clear();
  EXPECT_FALSE(open_installer(folder / L"missing.exe", &error).is_open());
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_FALSE(shell_start(folder / L"missing.exe", {"/S", "/R"}, &error));
  EXPECT_FALSE(error.empty());
}

// A closed console ends the process once the stop handler returns: the handler holds that off
// until the program's own orderly end has run (a write that takes a moment), which ends the
// process with the program's code instead of the system's.
TEST(ConsoleStop, ClosedConsoleWaitsForTheOrderlyEnd) {
  Scratch scratch;
  const fs::path file = scratch.dir() / L"state.txt";
  const auto run = run_process(child_exe(), {"console-close", utf8_of(file)}, {});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0);
  std::ifstream in(file, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "first half, second half");
}

TEST(ProcessQuery, DetachedChildIsFoundByNameAndAMissingOneIsNot) {
  Scratch scratch;
  // A name of this test's own: other test programs running beside it start the same child.
  const std::wstring image = L"tolvane-pr\u00fcfung-" + std::to_wstring(GetCurrentProcessId()) + L".exe";
  const std::string image_utf8 = utf8_of(fs::path(image));
  fs::copy_file(child_exe(), scratch.dir() / image);
  std::string error;
  ASSERT_TRUE(start_detached(scratch.dir() / image, {"sleep", "120000"}, std::nullopt, &error)) << error;

  EXPECT_TRUE(wait_for([&] { return query_process_running(image_utf8) == std::optional<bool>(true); }, 90s));
  std::string upper = image_utf8;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  EXPECT_TRUE(is_process_running(upper));
  EXPECT_EQ(query_process_running("tolvane-no-such-process.exe"), std::optional<bool>(false));
  EXPECT_FALSE(is_process_running("tolvane-no-such-process.exe"));

  EXPECT_TRUE(wait_for([&] {
    end_processes_named(image);
    return query_process_running(image_utf8) == std::optional<bool>(false);
  }));
}

TEST(RunProcessStreaming, EveryChunkArrivesAndTheExitCodeFollows) {
  std::string seen;
  StreamOptions options;
  options.on_out = [&](const char* d, std::size_t n) { seen.append(d, n); };
  options.capture_err = true;
  const auto r = run_process_streaming(child_exe(), {"print", "1048576"}, options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->killed);
  EXPECT_TRUE(seen == expected_block(1048576)) << seen.size();
  EXPECT_EQ(r->err, "done");
}

TEST(RunProcessStreaming, KeepGoingFalseKillsTheChildAndWhatItStarted) {
  std::string seen;
  std::atomic<bool> stop{false};
  StreamOptions options;
  options.read_wait = 100ms;
  options.on_out = [&](const char* d, std::size_t n) {
    seen.append(d, n);
    stop = seen.find('\n') != std::string::npos;
  };
  options.keep_going = [&] { return !stop.load(); };
  const auto r = run_process_streaming(child_exe(), {"grandchild"}, options);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->killed);
  EXPECT_EQ(r->exit_code, -1);
  const DWORD grandchild = static_cast<DWORD>(std::stoul(seen));
  EXPECT_TRUE(wait_for([&] { return process_has_ended(grandchild); })) << "the job left pid " << grandchild;
}

}  // namespace
}  // namespace tolvane::platform
