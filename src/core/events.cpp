#include "core/events.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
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

// Names from outside (folders, files, server texts) end up in log lines: a line feed in one would
// forge a line of its own.
std::string escape_controls(const std::string& message) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(message.size());
  for (unsigned char c : message) {
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// A reader that stopped reading (a full pipe) or went away (a closed pipe) costs the line on
// standard output, never the process or the launcher's progress.
void write_stdout_nonblocking(const std::string& line) {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return;
  // The signal of a closed pipe is held back for this thread and taken back afterwards, so the
  // log stays harmless even where SIGPIPE was not ignored.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  bool raised = false;
  if (S_ISSOCK(st.st_mode)) {
    raised = ::send(STDOUT_FILENO, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EPIPE;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    // A description of our own, so the non-blocking flag never reaches the pipe's other users.
    const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      raised = ::write(fd, line.data(), line.size()) < 0 && errno == EPIPE;
      ::close(fd);
    }
  } else {
    raised = ::write(STDOUT_FILENO, line.data(), line.size()) < 0 && errno == EPIPE;
  }
  if (raised && !was_pending) {
    const timespec zero{0, 0};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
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
  // A trailing line ending (as child processes print them) is not part of the message.
  std::string_view text = message;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const std::string line = escape_controls(std::string(text)) + "\n";
  append_line(line);
  write_stdout_nonblocking(line);
}

}  // namespace tolvane
