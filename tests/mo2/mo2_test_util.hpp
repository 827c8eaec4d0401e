// Shared set-up for the instance tests: a sandboxed launcher whose base folder lies in a temp
// folder, files written in one call, and archives built with the real 7-Zip.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "mo2/seven_zip.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

namespace tolvane::test {

class Mo2Sandbox {
 public:
  Mo2Sandbox() {
    fs::create_directories(sandbox.data_dir());
    // Windows fixes the default base folder at C:\Tolvane, outside the temp folder.
    if (kOnWindows) {
      EXPECT_TRUE(store_set("baseDirPath", platform::utf8_of(sandbox.root() / "home" / "Tolvane")));
    }
    platform::set_process_probe_for_tests([](const std::string&) { return false; });
    archive_listing_cache_reset_for_tests();
    file_hash_cache_reset_for_tests();
  }
  ~Mo2Sandbox() {
    platform::set_process_probe_for_tests(nullptr);
    seven_zip_set_read_wait_for_tests(std::nullopt);
  }
  fs::path root() const { return sandbox.root(); }
  fs::path base() const { return base_dir(); }

  static fs::path put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
  }

  Sandbox sandbox;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Stand-in tools are /bin/sh scripts.
#define TOLVANE_SKIP_WITH_SCRIPT_TOOL() \
  TOLVANE_SKIP_ON_WINDOWS("its stand-in 7-Zip is a /bin/sh script")

// The real 7-Zip, found as the product finds it; the program's name when none is found, so that
// starting it fails with the system's reason.
inline fs::path real_7zip() { return seven_zip_path().value_or(fs::path("7z")); }

// Builds an archive of the given files (relative path -> content) with the real 7-Zip; the type
// follows the extension (".7z", ".zip", ".tar").
inline fs::path make_archive(const fs::path& archive, const std::map<std::string, std::string>& files) {
  const fs::path src = archive.parent_path() / (archive.filename().string() + ".src");
  fs::remove_all(src);
  for (const auto& [rel, content] : files) Mo2Sandbox::put(src / rel, content);
  // Names, not patterns: an archive named "a*.7z" is that one file.
  std::vector<std::string> args = {"a", "-bso0", "-bsp0", "-spd", "--", platform::utf8_of(archive)};
  for (const auto& e : fs::directory_iterator(src)) args.push_back(platform::utf8_of(e.path().filename()));
  platform::RunOptions opts;
  opts.cwd = src;
  auto run = platform::run_process(real_7zip(), args, opts);
  // Under Wine on a loaded machine a program's start now and then fails before it runs: one more
  // try, from nothing, before the fixture counts as failed.
  if (!run || run->exit_code != 0) {
    std::error_code ignored;
    fs::remove(archive, ignored);
    run = platform::run_process(real_7zip(), args, opts);
  }
  fs::remove_all(src);
  if (!run || run->exit_code != 0) return {};
  return archive;
}

inline void make_script(const fs::path& p, const std::string& body) {
  Mo2Sandbox::put(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
}

inline std::string sha256_of_file(const fs::path& p) { return file_sha256_hex(p).value(); }

// A file another program holds open, as a game or Mod Organizer 2 holds a mod's file: Windows will
// not delete it until it is let go (at destruction or release()). Linux deletes an open file, so
// there the platform's stand-in for a held file is used.
class HeldFile {
 public:
  explicit HeldFile(const fs::path& p) : path_(p) {
#ifdef _WIN32
    handle_ = CreateFileW(p.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
#else
    platform::hold_for_tests(p, true);
#endif
  }
  ~HeldFile() { release(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool held() const {
#ifdef _WIN32
    return handle_ != INVALID_HANDLE_VALUE;
#else
    return !released_;
#endif
  }
  void release() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
#else
    if (!released_) platform::hold_for_tests(path_, false);
#endif
    released_ = true;
  }

 private:
  fs::path path_;
  bool released_ = false;
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#endif
};

}  // namespace tolvane::test
