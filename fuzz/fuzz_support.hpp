// Shared set-up for the fuzz targets: one scratch folder per process (removed at exit) that the
// launcher's data folder, home and registry stand-in point into, and a quick file writer.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane::fuzz {

namespace fs = std::filesystem;

inline const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    static const std::string keep = tmpl;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(keep, ec);
    });
    return fs::path(tmpl);
  }();
  return dir;
}

// Points every per-user location at the scratch folder, so nothing outside it is read or written.
inline void isolate_environment() {
  const fs::path root = scratch();
  fs::create_directories(root / "appdata" / "Tolvane Launcher");
  fs::create_directories(root / "home");
  ::setenv("APPDATA", (root / "appdata").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("USERPROFILE", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("TOLVANE_REGISTRY", (root / "registry.json").c_str(), 1);
  ::setenv("TOLVANE_DRIVES", (root / "drives.json").c_str(), 1);
  ::unsetenv("API_URL");
}

inline void put_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A failed property: print what broke and stop, so libFuzzer keeps the input.
[[noreturn]] inline void property_failed(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

}  // namespace tolvane::fuzz
