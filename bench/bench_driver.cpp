// One heavy job of the launcher, run once on the given paths, so that bench/run.sh can time the
// whole process next to a plain tool doing the same job:
//
//   tolvane-bench-driver sha256   FILE              the hash helper (prints the digest)
//   tolvane-bench-driver download URL DEST          the streamed download (temp file, sync, rename)
//   tolvane-bench-driver extract  ARCHIVE DEST      the 7-Zip runner with its progress parsing
//   tolvane-bench-driver copy     GAME DEST         the isolated game copy up to its marker
//   tolvane-bench-driver walk     FOLDER            the relative file listing (prints the count)
//   tolvane-bench-driver walk-std FOLDER            a bare recursive_directory_iterator (the anchor)
//   tolvane-bench-driver remove   FOLDER            the tree remover (rm -rf is the anchor)
//   tolvane-bench-driver first-invoke SECONDS CMD...  starts CMD in its own session, prints the
//                                     microseconds until "invoke: " shows on its standard error,
//                                     then ends the session (exit 1 when it never shows)
//   tolvane-bench-driver session-cpu SID            CPU ticks (user + system) used so far by the
//                                     live processes of session SID, and the clock's ticks per second
//   tolvane-bench-driver plan-manifest ENTRIES FILE  writes a manifest of one mod with ENTRIES file
//                                     entries (one archive declaration to two file mappings)
//   tolvane-bench-driver plan FILE     the install stages that read the plan, without downloads:
//                                     the plan read from the text, lists, installed state, root check, refusals,
//                                     partial update, acquisition (nothing at hand, every archive
//                                     left to the player), install context; prints the manifest's
//                                     bytes, the microseconds and the peak RSS in KiB
//
// Exit status 0 on success, 1 when the job failed (the reason on standard error), 2 on misuse.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/http.hpp"
#include "core/safe_io.hpp"
#include "core/settings.hpp"
#include "platform/links.hpp"
#include "game/gamecopy.hpp"
#include "install/acquisition.hpp"
#include "install/check.hpp"
#include "install/finish.hpp"
#include "install/partial.hpp"
#include "install/plan.hpp"
#include "install/prepare.hpp"
#include "mo2/seven_zip.hpp"

namespace fs = std::filesystem;

namespace {

int failed(const std::string& what) {
  std::cerr << "tolvane-bench-driver: " << what << "\n";
  return 1;
}

// The same steps as the isolated game copy: the vanilla plan of the player's folder, each file
// read through the player's folder and written into the copy, one flush pass, then the marker
// that makes the copy count.
int copy_game(const fs::path& game, const fs::path& copy) {
  const auto files = tolvane::vanilla_copy_plan(game);
  // The isolated copy makes its root before the first file, as here.
  std::error_code ec;
  fs::create_directories(copy, ec);
  if (ec) return failed(copy.string() + ": " + ec.message());
  std::uint32_t last_pct = 0;
  auto copied = tolvane::copy_vanilla_files(game, copy, files, [&](std::size_t i) {
    last_pct = static_cast<std::uint32_t>((i * 100 + 100) / files.size());
  });
  if (!copied) return failed(copied.error().file + ": " + copied.error().error);
  if (auto ccc = tolvane::write_file_atomic(copy / "Skyrim.ccc", ""); !ccc)
    return failed(ccc.error().message);
  const std::string marker = "{\"files\":" + std::to_string(files.size()) + "}\n";
  if (auto done = tolvane::write_file_atomic(copy / std::string(tolvane::VANILLA_COPY_MARKER), marker); !done)
    return failed(done.error().message);
  std::cout << files.size() << " files " << last_pct << "%\n";
  return 0;
}

// Starts argv in a new session with standard error on a pipe and waits for the first line that
// starts with "invoke: ".
int first_invoke(double seconds, const std::vector<std::string>& cmd) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return failed("pipe");
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) return failed("fork");
  if (child == 0) {
    ::setsid();
    ::dup2(pipefd[1], 2);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    std::vector<char*> argv;
    for (const auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  const auto deadline = t0 + std::chrono::duration<double>(seconds);
  std::string buffer;
  long long found = -1;
  while (found < 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pipefd[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(pipefd[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t at = 0;;) {
      const std::size_t nl = buffer.find('\n', at);
      if (nl == std::string::npos) {
        buffer.erase(0, at);
        break;
      }
      if (buffer.compare(at, 8, "invoke: ") == 0) {
        found = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
        break;
      }
      at = nl + 1;
    }
  }
  ::kill(-child, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(child, nullptr, WNOHANG) == child) break;
    ::usleep(20000);
  }
  ::kill(-child, SIGKILL);
  ::waitpid(child, nullptr, WNOHANG);
  ::close(pipefd[0]);
  if (found < 0) return failed("no \"invoke: \" line from " + cmd[0]);
  std::cout << found << "\n";
  return 0;
}

// /proc/<pid>/stat: the fields after the command's closing parenthesis, session is field 6 and
// utime/stime fields 14 and 15 (1-based over the whole line).
int session_cpu(long sid) {
  unsigned long long ticks = 0;
  int processes = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    // f[0] is field 3 (state): session is f[3], utime f[11], stime f[12].
    if (f.size() < 13 || std::atol(f[3].c_str()) != sid) continue;
    ticks += std::strtoull(f[11].c_str(), nullptr, 10) + std::strtoull(f[12].c_str(), nullptr, 10);
    ++processes;
  }
  std::cout << ticks << " " << ::sysconf(_SC_CLK_TCK) << " " << processes << "\n";
  return 0;
}

// Streams the manifest out entry by entry, so the generator's own memory never counts.
int plan_manifest(long entries, const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  const std::string digest(64, 'c');
  out << R"({"modlist":"+Big Mod\n","mods":[{"name":"Big Mod","modId":100,"hash":"h1","files":[)";
  // The client's archive is declared first: a mod naming an undeclared archive is refused before
  // the later stages, which would then have nothing to walk.
  out << R"({"archive":"Client.7z","key":"a0","fileId":1,"size":10,"sha256":")" << digest << "\"},";
  out << R"({"file":"Platform/Plugins/tarvo5-client.js","from":"a0","size":10,"sha256":")" << digest << "\"}";
  long archive = 0;
  for (long i = 2; i < entries; ++i) {
    out << ',';
    if (i % 3 == 1) {
      archive = i;
      out << R"({"archive":"Pack )" << i << R"(.7z","key":"a)" << i << R"(","fileId":)" << i
          << R"(,"size":123456789,"sha256":")" << digest << "\"}";
    } else {
      out << R"({"file":"textures/pack)" << archive << "/t" << i << R"(.dds","from":"a)" << archive
          << R"(/Data","size":)" << i << R"(,"sha256":")" << digest << "\"}";
    }
  }
  out << "]}]}";
  out.close();
  if (!out) return failed("cannot write " + file.string());
  return 0;
}

int plan_stages(const fs::path& file) {
  const fs::path work = fs::temp_directory_path() / ("tolvane-plan-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "appdata" / "Tolvane Launcher");
  fs::create_directories(work / "game");
  ::setenv("APPDATA", (work / "appdata").c_str(), 1);
  ::setenv("HOME", (work / "home").c_str(), 1);
  tolvane::store_reset_for_tests();
  (void)tolvane::store_set("baseDirPath", (work / "base").string());
  std::uint64_t bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  int status = 0;
  {
    tolvane::PipelineRun run;
    run.game = work / "game";
    {
      auto read = tolvane::read_file(file);
      if (!read) return failed(read.error().message);
      std::string text = std::move(read).value();
      bytes = text.size();
      auto plan = tolvane::read_install_plan(text);
      if (!plan) return failed(plan.error().message);
      run.plan = std::move(plan).value();
    }
    (void)tolvane::stage_plan_lists(run);
    tolvane::stage_installed_state(run);
    tolvane::stage_root_check(run);
    tolvane::stage_refuse_unsafe(run);
    tolvane::stage_partial_update(run);
    auto acquired = tolvane::acquire_archives(std::move(run.archives), run.needed_archives, run.located, run.manual,
                                              run.notices);
    if (!acquired) status = failed(acquired.error().message);
    const tolvane::InstallContext ctx = tolvane::make_install_context(run);
    if (ctx.pending.size() != 1 || run.manual.empty()) status = failed("the plan did not come through whole");
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::error_code ec;
  fs::remove_all(work, ec);
  std::cout << bytes << " " << us << " " << usage.ru_maxrss << "\n";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  const std::string& job = args[0];
  if (job == "sha256" && args.size() == 2) {
    auto digest = tolvane::file_sha256_hex(args[1]);
    if (!digest) return failed(digest.error().message);
    std::cout << digest.value() << "\n";
    return 0;
  }
  if (job == "download" && args.size() == 3) {
    std::uint64_t last = 0;
    auto done = tolvane::download_to_file(
        args[1], args[2], {}, [&](std::uint64_t received, std::uint64_t) { last = received; }, {},
        tolvane::NO_DOWNLOAD_LIMIT);
    if (!done) return failed(done.error().message);
    std::cout << last << " bytes\n";
    return 0;
  }
  if (job == "extract" && args.size() == 3) {
    std::uint32_t reports = 0, last = 0;
    auto done = tolvane::extract_with_seven_zip(args[1], args[2], [&](std::uint32_t pct) {
      ++reports;
      last = pct;
    });
    if (!done) return failed(done.error().message);
    std::cout << reports << " progress reports, last " << last << "%\n";
    return 0;
  }
  if (job == "copy" && args.size() == 3) return copy_game(args[1], args[2]);
  if (job == "walk" && args.size() == 2) {
    std::cout << tolvane::list_files_relative(args[1]).size() << "\n";
    return 0;
  }
  if (job == "walk-std" && args.size() == 2) {
    // The anchor keeps the same output: every non-folder entry's relative text, links not followed.
    std::vector<std::string> out;
    std::error_code ec;
    const fs::path root(args[1]);
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_directory()) out.push_back(it->path().lexically_relative(root).generic_string());
    }
    std::cout << out.size() << "\n";
    return 0;
  }
  if (job == "remove" && args.size() == 2) {
    std::error_code ec;
    if (!tolvane::platform::remove_tree(args[1], ec)) return failed(ec.message());
    return 0;
  }
  if (job == "first-invoke" && args.size() >= 3)
    return first_invoke(std::atof(args[1].c_str()), std::vector<std::string>(args.begin() + 2, args.end()));
  if (job == "session-cpu" && args.size() == 2) return session_cpu(std::atol(args[1].c_str()));
  if (job == "plan-manifest" && args.size() == 3) return plan_manifest(std::atol(args[1].c_str()), args[2]);
  if (job == "plan" && args.size() == 2) return plan_stages(args[1]);
  std::cerr << "usage: tolvane-bench-driver sha256|download|extract|copy|walk|walk-std|first-invoke|session-cpu|"
               "plan-manifest|plan ARGS...\n";
  return 2;
}
