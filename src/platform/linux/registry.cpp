// The registry stand-in: a JSON file that maps key paths to their values, and a second small file
// that maps Windows drive letters to folders. Both are read afresh on every call, so tests and
// users can change them while the launcher runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/linux/owners.hpp"
#include "platform/place_chain.hpp"
#include "platform/platform.hpp"
#include "platform/safe_read.hpp"
#include "platform/temp_sweep.hpp"

namespace tolvane::platform {

namespace {

using json = nlohmann::json;

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::optional<fs::path> config_file(const char* override_var, const char* file_name) {
  if (std::string explicit_path = env_text(override_var); !explicit_path.empty())
    return fs::path(explicit_path);
  if (std::string xdg = env_text("XDG_CONFIG_HOME"); !xdg.empty())
    return fs::path(xdg) / "tolvane" / file_name;
  if (std::string home = env_text("HOME"); !home.empty())
    return fs::path(home) / ".config" / "tolvane" / file_name;
  return std::nullopt;
}

// Both files are small; anything larger is not one of them.
constexpr std::uint64_t kMaxFileBytes = 4u << 20;
// Deeper nesting is refused unbuilt: copying or freeing a value recurses once per level.
constexpr int kMaxDepth = 64;

// Whether the stand-in at path may be read or written, judged as the launcher's own data folder
// is: every folder from the root down to it the user's or root's and closed to other accounts. A
// file another account may have put there names game folders and handlers of its own choosing.
// Empty when it may, else why not.
std::string place_refusal(const fs::path& path) {
  if (!path.is_absolute()) return "the registry file's place is not an absolute path";
  const PlaceChain chain = judge_place_chain(path);
  switch (chain.verdict) {
    case ChainVerdict::Safe:
      return "";
    case ChainVerdict::OpenAbove:
      return "another account may change " + utf8_of(chain.blocking) + ", on the way to the registry file";
    case ChainVerdict::ThroughFile:
      return std::strerror(ENOTDIR);
    case ChainVerdict::Failed:
      break;
  }
  return chain.error.message();
}

// nullopt when the file is missing; a discarded value when it is unreadable, not a regular file,
// too large, too deep or not JSON, or when it is not the user's own: a link at its name, a file of
// another account's or one another account may write, or one in a place that another account may
// change (place_refusal).
std::optional<json> load_json_file(const fs::path& path) {
  const json refused(json::value_t::discarded);
  if (!place_refusal(path).empty()) return refused;
  std::error_code code;
  File file = open_own_file(path, OwnFileUse::Read, nullptr, &code);
  if (!file.is_open()) {
    if (code && is_no_entry(code)) return std::nullopt;
    return refused;
  }
  const int fd = static_cast<int>(file.release());
  file = File::adopt(fd);
  struct stat st {};
  std::string acl;
  std::optional<OtherWriter> writer;
  if (::fstat(fd, &st) != 0 || !read_access_acl(fd, acl) || !other_writer(st, acl, writer) || writer) return refused;
  // The file as judged, read through the same handle.
  std::optional<std::string> text = std::string();
  char buf[65536];
  for (;;) {
    const std::int64_t n = file.read(buf, sizeof buf);
    if (n < 0 || text->size() + static_cast<std::uint64_t>(n) > kMaxFileBytes) return refused;
    if (n == 0) break;
    text->append(buf, static_cast<std::size_t>(n));
  }
  bool too_deep = false;
  json::parser_callback_t bound = [&](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxDepth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  json parsed = json::parse(*text, bound, /*allow_exceptions=*/false);
  if (too_deep) return json(json::value_t::discarded);
  return parsed;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The comparable form of a key path: lower case, the hive's long name shortened, no empty
// components (so "HKEY_LOCAL_MACHINE\\Software\\" equals "hklm\\SOFTWARE").
std::string normalise_key(std::string_view path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (c == '\\') {
      if (!current.empty()) parts.push_back(lower(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(lower(current));
  if (!parts.empty()) {
    static const std::pair<const char*, const char*> HIVES[] = {{"hkey_local_machine", "hklm"},
                                                                {"hkey_current_user", "hkcu"},
                                                                {"hkey_classes_root", "hkcr"},
                                                                {"hkey_users", "hku"},
                                                                {"hkey_current_config", "hkcc"}};
    for (const auto& [long_name, short_name] : HIVES) {
      if (parts[0] == long_name) parts[0] = short_name;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\\';
    out += parts[i];
  }
  return out;
}

// The component list of a key path as the file spells it.
std::vector<std::string> split_key(std::string_view path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (c == '\\') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(current);
  return parts;
}

const json* find_key(const json& root, const std::string& key_path) {
  if (!root.is_object()) return nullptr;
  const std::string wanted = normalise_key(key_path);
  for (const auto& [name, values] : root.items()) {
    if (values.is_object() && normalise_key(name) == wanted) return &values;
  }
  return nullptr;
}

const json* find_value(const json& key, const std::string& value_name) {
  const std::string wanted = lower(value_name);
  for (const auto& [name, value] : key.items()) {
    if (lower(name) == wanted) return &value;
  }
  return nullptr;
}

std::optional<RegValue> decode_value(const json& entry) {
  // A bare string is shorthand for a REG_SZ value.
  if (entry.is_string()) return RegValue{"REG_SZ", {entry.get<std::string>()}};
  if (!entry.is_object()) return std::nullopt;
  auto type_it = entry.find("type");
  if (type_it == entry.end() || !type_it->is_string()) return std::nullopt;
  RegValue value{type_it->get<std::string>(), {}};
  auto data = entry.find("data");
  if (value.type == "REG_SZ" || value.type == "REG_EXPAND_SZ") {
    if (data == entry.end() || !data->is_string()) return std::nullopt;
    value.strings.push_back(data->get<std::string>());
  } else if (value.type == "REG_MULTI_SZ") {
    if (data == entry.end() || !data->is_array()) return std::nullopt;
    for (const auto& element : *data) {
      if (!element.is_string()) return std::nullopt;
      value.strings.push_back(element.get<std::string>());
    }
  }
  // Any other type (REG_DWORD, REG_QWORD, REG_BINARY, ...) carries no strings.
  return value;
}

std::mutex& write_mutex() {
  static std::mutex mu;
  return mu;
}

// 0, or the errno of the step that failed.
int write_replacing(const fs::path& target, const std::string& bytes) {
  std::error_code ec;
  if (target.has_parent_path()) make_folders(target.parent_path(), ec);
  // A fresh name, created exclusively: an entry planted under a fixed name is never written through.
  sweep_dead_temps(target);
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = target;
    tmp.replace_filename(path_from_utf8(temp_name_for(utf8_of(target.filename()))));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  int err = 0;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

std::optional<RegValue> registry_read(const std::string& key_path, const std::string& value_name) {
  std::optional<fs::path> file = config_file("TOLVANE_REGISTRY", "registry.json");
  if (!file) return std::nullopt;
  std::optional<json> root = load_json_file(*file);
  if (!root || root->is_discarded()) return std::nullopt;
  const json* key = find_key(*root, key_path);
  if (!key) return std::nullopt;
  const json* entry = find_value(*key, value_name);
  if (!entry) return std::nullopt;
  return decode_value(*entry);
}

std::optional<std::vector<std::string>> registry_subkeys(const std::string& key_path) {
  std::optional<fs::path> file = config_file("TOLVANE_REGISTRY", "registry.json");
  if (!file) return std::nullopt;
  std::optional<json> root = load_json_file(*file);
  if (!root || root->is_discarded() || !root->is_object()) return std::nullopt;
  const std::string wanted = normalise_key(key_path);
  const std::size_t depth = split_key(wanted).size();
  bool exists = false;
  std::vector<std::string> names;
  std::vector<std::string> seen;  // lower-case names already listed
  for (const auto& [name, values] : root->items()) {
    if (!values.is_object()) continue;
    const std::string normalised = normalise_key(name);
    if (normalised == wanted) {
      exists = true;
      continue;
    }
    if (normalised.size() <= wanted.size() || normalised.compare(0, wanted.size(), wanted) != 0 ||
        normalised[wanted.size()] != '\\') {
      continue;
    }
    // A deeper key implies every key on its way.
    exists = true;
    std::vector<std::string> parts = split_key(name);
    if (parts.size() <= depth) continue;
    std::string child = parts[depth];
    if (std::find(seen.begin(), seen.end(), lower(child)) != seen.end()) continue;
    seen.push_back(lower(child));
    names.push_back(child);
  }
  if (!exists) return std::nullopt;
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
  return names;
}

bool registry_write_string(const std::string& key_path, const std::string& value_name, const std::string& data,
                           std::string* error) {
  auto failed = [error](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  std::optional<fs::path> file = config_file("TOLVANE_REGISTRY", "registry.json");
  if (!file) return failed("no folder for the registry file is known");
  if (std::string refusal = place_refusal(*file); !refusal.empty()) return failed(std::move(refusal));
  std::lock_guard lock(write_mutex());
  std::optional<json> loaded = load_json_file(*file);
  // A file that exists but does not parse is someone's hand-edited data: never replace it.
  if (loaded && (loaded->is_discarded() || !loaded->is_object()))
    return failed("the registry file cannot be read as registry data");
  json root = loaded ? *loaded : json::object();

  std::string key_name = key_path;
  const std::string wanted = normalise_key(key_path);
  for (const auto& [name, values] : root.items()) {
    if (values.is_object() && normalise_key(name) == wanted) {
      key_name = name;
      break;
    }
  }
  json& key = root[key_name];
  if (!key.is_object()) key = json::object();
  std::string stored_name = value_name;
  for (const auto& [name, value] : key.items()) {
    if (lower(name) == lower(value_name)) {
      stored_name = name;
      break;
    }
  }
  key[stored_name] = json{{"type", "REG_SZ"}, {"data", data}};
  // Text that is not UTF-8 cannot be kept in the file as it is: a replaced byte would store a
  // different name or value than the one asked for, so such a write fails instead.
  std::string text;
  try {
    text = root.dump(2, ' ', false, json::error_handler_t::strict);
  } catch (const json::type_error&) {
    return failed("the text is not valid UTF-8");
  }
  if (const int err = write_replacing(*file, text + "\n"); err != 0) return failed(std::strerror(err));
  return true;
}

std::optional<fs::path> drive_root(char letter) {
  std::optional<fs::path> file = config_file("TOLVANE_DRIVES", "drives.json");
  if (!file) return std::nullopt;
  std::optional<json> root = load_json_file(*file);
  if (!root || root->is_discarded() || !root->is_object()) return std::nullopt;
  const char wanted = ascii_lower(letter);
  for (const auto& [name, folder] : root->items()) {
    std::string key = lower(name);
    if (!key.empty() && key.back() == ':') key.pop_back();
    if (key.size() != 1 || key[0] != wanted || !folder.is_string()) continue;
    fs::path path(folder.get<std::string>());
    if (path.is_absolute()) return path;
  }
  return std::nullopt;
}

}  // namespace tolvane::platform
