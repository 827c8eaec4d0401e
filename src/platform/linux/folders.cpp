// The user's folders and the machine's identity, from the environment and the system files that
// stand in for the Windows known folders and MachineGuid.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace tolvane::platform {

namespace {

// A variable that is set but empty counts as unset here; get_env() below keeps the two apart.
std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Text of nothing but whitespace gives an empty string. For " ab\n" first is 1 and last is 2, so
// two characters from 1 are kept.
std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

}  // namespace

// USERPROFILE wins over HOME, and the account database is asked only when both are unset or empty.
// There is always an answer, "/" at worst.
fs::path home_dir() {
  if (auto v = env_nonempty("USERPROFILE")) return *v;
  if (auto v = env_nonempty("HOME")) return *v;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

fs::path documents_dir() {
  if (auto v = env_nonempty("XDG_DOCUMENTS_DIR")) return *v;
  return home_dir() / "Documents";
}

// A first file that is missing or blank lets the second one be tried; an empty string means that
// neither gave an id.
std::string machine_id() {
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(file);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string id = trim(ss.str());
    if (!id.empty()) return id;
  }
  return "";
}

// Unlike home_dir() this does not fall back to "/": without an absolute folder to build on, the
// caller gets no value.
std::optional<fs::path> default_app_data_root() {
  // The XDG rules: a relative $XDG_DATA_HOME is not to be used.
  if (const auto data = non_empty_env("XDG_DATA_HOME"); data && data->front() == '/') return fs::path(*data);
  if (const auto home = non_empty_env("HOME"); home && home->front() == '/')
    return fs::path(*home) / ".local" / "share";
  if (auto home = account_home_dir(); home && home->is_absolute()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> default_base_dir() { return std::nullopt; }

std::optional<std::string> name_the_system_reads(std::string_view absolute_text) {
  return std::string(absolute_text);
}

void redirect_user_folders_for_tests(std::optional<fs::path>) {}

// No value removes the variable, while an empty string leaves it set and empty, which get_env()
// reports as a value.
void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace tolvane::platform
