#include "core/events.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "core/paths.hpp"

namespace tolvane {

namespace {

struct HandleCell {
  std::mutex mu;
  std::shared_ptr<AppHandle> handle;
};

HandleCell& cell() {
  static HandleCell c;
  return c;
}

bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void append_line(const std::string& line) {
  fs::path path = app_data_dir() / "install.log";
  // O_CREAT makes the file, never its folder: the log starts once the settings store has made it.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line, so concurrent writers in append mode never split each other's lines.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

void set_global_app_handle(std::shared_ptr<AppHandle> handle) {
  HandleCell& c = cell();
  std::lock_guard lock(c.mu);
  if (!c.handle) c.handle = std::move(handle);
}

std::shared_ptr<AppHandle> global_app_handle() {
  HandleCell& c = cell();
  std::lock_guard lock(c.mu);
  return c.handle;
}

void reset_global_app_handle_for_tests() {
  HandleCell& c = cell();
  std::lock_guard lock(c.mu);
  c.handle.reset();
}

void emit_event(const std::string& name, const nlohmann::json& payload) {
  std::shared_ptr<AppHandle> handle = global_app_handle();
  if (!handle || !valid_event_name(name)) return;
  try {
    handle->emit(name, payload);
  } catch (...) {
    // A closed page or an unserialisable payload loses the event, nothing more.
  }
}

void emit_text_event(const std::string& name, const std::string& text) { emit_event(name, nlohmann::json(text)); }

void log_line(const std::string& message) {
  std::string line = message + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  append_line(line);
}

}  // namespace tolvane
