#include "core/events.hpp"

#include <cstdio>
#include <mutex>

#include "core/paths.hpp"
#include "platform/files.hpp"
#include "platform/safe_read.hpp"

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
  // Appending makes the file, never its folder: the log starts once the settings store has made it.
  // One write per line, so concurrent writers in append mode never split each other's lines.
  // Appends are atomic per write on Linux and NTFS but not everywhere (Wine seeks to the end, then
  // writes), so this process's own threads also take turns.
  static std::mutex append_mu;
  std::lock_guard lock(append_mu);
  // Opened as itself: a link planted as install.log is refused, never appended through.
  platform::File file = platform::open_own_file(path, platform::OwnFileUse::Append, nullptr);
  if (file.is_open()) file.write_all(line.data(), line.size());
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
  platform::write_stdout_nonblocking(line);
}

}  // namespace tolvane
