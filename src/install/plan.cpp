#include "install/plan.hpp"

#include <climits>
#include <type_traits>

#include "core/files.hpp"
#include "core/safe_io.hpp"
#include "mo2/mod_names.hpp"

namespace tolvane {

using nlohmann::json;

namespace {

const json& value_or_null(const json& obj, const char* key) {
  static const json null_value;
  if (!obj.is_object()) return null_value;
  const auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// The value itself when the document is being consumed, a copy otherwise.
json take_value(json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? json() : std::move(*it);
}
std::string take_text(json& obj, const char* key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? std::move(it->get_ref<std::string&>()) : std::string{};
}

std::string trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// The rules of join_checked, applied to the text alone: the plan is checked before any folder
// it names exists.
std::optional<std::string> lexical_path_problem(std::string_view rel) {
  for (unsigned char c : rel)
    if (c < 0x20 || c == 0x7f) return "control character";
  if (!rel.empty() && (rel.front() == '/' || rel.front() == '\\')) return "absolute path";
  bool any = false;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view seg = rel.substr(start, end - start);
    if (seg == "..") return "parent folder";
    if (seg.find(':') != std::string_view::npos) return "drive or stream name";
    if (!seg.empty() && seg != ".") any = true;
    start = end + 1;
  }
  if (!any) return "empty path";
  return std::nullopt;
}

std::string refused(std::string_view what, std::string_view value, const std::string& why) {
  std::string shown;
  for (unsigned char c : value) shown += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  return "refusing unsafe " + std::string(what) + " \"" + shown + "\": " + why;
}

std::optional<std::string> archive_problem(const ArchiveIndex& archives, const std::string& id) {
  if (!is_single_component(id)) return refused("archive id", id, "not one plain name");
  const json* record = archives.find(id);
  if (!record) {
    std::string shown;
    for (unsigned char c : id) shown += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return "archive \"" + shown + "\" is declared nowhere in the manifest";
  }
  const std::string name = json_text(*record, "name");
  if (!is_single_component(name)) return refused("archive name", name, "not one plain name");
  return std::nullopt;
}

// Builds the plan's records from specs that may be consumed (moved from) or only read; the ids
// already declared are kept in a set, so a large plan checks each declaration once.
class SpecReader {
 public:
  explicit SpecReader(json& archives) : archives_(archives) {
    for (const auto& a : archives_)
      if (a.is_object())
        if (auto it = a.find("id"); it != a.end() && it->is_string()) ids_.insert(it->get<std::string>());
  }

  template <class Json>
  std::vector<PlanFile> files(Json& entries, const json& default_mod_id) {
    std::vector<PlanFile> out;
    if (!entries.is_array()) return out;
    for (auto& entry : entries) read_entry(entry, default_mod_id, out);
    out.shrink_to_fit();
    return out;
  }

  static bool is_declaration(const json& entry) { return value_or_null(entry, "archive").is_string(); }

  // One entry: a file mapping into out, or a declaration into the archives. For a declaration
  // whose Nexus source took default_mod_id, the index of its record, so that a reader that learns
  // the mod's id only after its files can set it.
  template <class Json>
  std::optional<std::size_t> read_entry(Json& entry, const json& default_mod_id, std::vector<PlanFile>& out) {
    constexpr bool consume = !std::is_const_v<Json>;
    const auto text = [&](const char* key) {
      if constexpr (consume) return take_text(entry, key);
      else return json_text(entry, key);
    };
    const auto value = [&](const char* key) {
      if constexpr (consume) return take_value(entry, key);
      else return json(value_or_null(entry, key));
    };
    if (is_declaration(entry)) return declare(entry, text("key"), default_mod_id);
    const std::string file = text("file");
    const bool has_name = value_or_null(entry, "name").is_string();
    const std::string name = has_name ? text("name") : file;
    const std::string from = text("from");
    const auto slash = from.find('/');
    const std::string inner = slash == std::string::npos ? std::string{} : from.substr(slash + 1);
    std::string target = inner;
    const json& to = value_or_null(entry, "to");
    if (to.is_string()) {
      const std::string& t = to.get_ref<const std::string&>();
      if (t == "root")
        target.clear();
      else if (t.starts_with("root/"))
        target = t.substr(5);
      else
        target = t;
    }
    PlanFile pf;
    pf.to = join_spec_path(target, file);
    pf.archive = slash == std::string::npos ? from : from.substr(0, slash);
    pf.from = join_spec_path(inner, name);
    pf.sha256 = value("sha256");
    pf.size = value("size");
    out.push_back(std::move(pf));
    return std::nullopt;
  }

  // Forgets the declarations from the count-th on.
  void roll_back(std::size_t count) {
    while (archives_.size() > count) {
      ids_.erase(json_text(archives_.back(), "id"));
      archives_.erase(archives_.size() - 1);
    }
  }

 private:
  std::optional<std::size_t> declare(const json& entry, std::string id, const json& default_mod_id) {
    if (!ids_.insert(id).second) return std::nullopt;  // the first declaration of an id wins
    const json& archive = value_or_null(entry, "archive");
    json source;
    bool took_default = false;
    const json& url = value_or_null(entry, "url");
    const auto file_id = json_int64(value_or_null(entry, "fileId"));
    if (url.is_string()) {
      source = {{"type", "url"}, {"url", url}};
    } else if (file_id) {
      json mod_id = value_or_null(entry, "modId");
      if (mod_id.is_null()) {
        mod_id = default_mod_id;
        took_default = true;
      }
      source = {{"type", "nexus"}, {"modId", std::move(mod_id)}, {"fileId", *file_id}};
    } else {
      source = {{"type", "manual"}, {"name", archive}};
    }
    archives_.push_back({{"id", std::move(id)},
                         {"name", archive},
                         {"hash", value_or_null(entry, "sha256")},
                         {"size", value_or_null(entry, "size")},
                         {"source", std::move(source)}});
    if (!took_default) return std::nullopt;
    return archives_.size() - 1;
  }

  json& archives_;
  std::unordered_set<std::string> ids_;
};

PlanMod mod_values(const json& mod) {
  PlanMod m;
  m.name = value_or_null(mod, "name");
  m.mod_id = value_or_null(mod, "modId");
  m.version = value_or_null(mod, "version");
  m.hash = value_or_null(mod, "hash");
  m.size = value_or_null(mod, "size");
  return m;
}

template <class Json>
PlanMod read_mod(Json& mod, SpecReader& reader) {
  PlanMod m = mod_values(mod);
  if (mod.is_object())
    if (auto it = mod.find("files"); it != mod.end()) m.files = reader.files(*it, m.mod_id);
  return m;
}

// The plan's values that are not lists of files, from the manifest.
void read_plan_values(const json& manifest, InstallPlan& plan) {
  plan.root_hash = plan_root_hash(plan.root);
  plan.order = order_from_modlist(manifest_text_lines(value_or_null(manifest, "modlist")));
  plan.plugins = manifest_text_lines(value_or_null(manifest, "plugins"));
  plan.version = value_or_null(manifest, "version");
  plan.build = value_or_null(manifest, "build");
  plan.creations = value_or_null(manifest, "creations");
  plan.settings = value_or_null(manifest, "settings");
  plan.initweaks = value_or_null(manifest, "initweaks");
}

template <class Json>
InstallPlan read_plan(Json& manifest) {
  InstallPlan plan;
  plan.archives = json::array();
  SpecReader reader(plan.archives);
  if (manifest.is_object()) {
    if (auto mods = manifest.find("mods"); mods != manifest.end() && mods->is_array()) {
      for (auto& m : *mods) {
        plan.mods.push_back(read_mod(m, reader));
        if constexpr (!std::is_const_v<Json>) m = nullptr;
      }
    }
    if (auto root = manifest.find("gameFiles"); root != manifest.end()) plan.root = reader.files(*root, json());
  }
  read_plan_values(manifest, plan);
  return plan;
}

// What a container of the manifest is to the plan, by where it stands. Unread: nothing reads it
// (neither the plan nor, for "gameExes", the manifest fetch), so it is parsed but never built.
enum class Role { Plain, Root, Mods, Mod, ModFiles, RootFiles, Unread };

bool is_read(Role parent, const std::string& key) {
  static const std::unordered_set<std::string> root_keys = {
      "mods", "gameFiles", "modlist", "plugins", "version", "build", "creations", "settings", "initweaks", "gameExes"};
  static const std::unordered_set<std::string> mod_keys = {"name", "modId", "version", "hash", "size", "files"};
  if (parent == Role::Root) return root_keys.count(key) > 0;
  if (parent == Role::Mod) return mod_keys.count(key) > 0;
  return parent != Role::Unread;
}

// The role of a container opened in `parent` (nothing: the document itself) under `key`.
Role role_in(const Role* parent, bool object, const std::string& key) {
  if (!parent) return object ? Role::Root : Role::Unread;
  if (!is_read(*parent, key)) return Role::Unread;
  if (*parent == Role::Root && !object && key == "mods") return Role::Mods;
  if (*parent == Role::Root && !object && key == "gameFiles") return Role::RootFiles;
  if (*parent == Role::Mods && object) return Role::Mod;
  if (*parent == Role::Mod && !object && key == "files") return Role::ModFiles;
  return Role::Plain;
}

// A first pass over the text that builds nothing and counts the file entries (declarations left
// out) of each mod's list, by the mod's place in the last "mods" list, and of the game-root list,
// so that the plan's lists are made at their size: grown by doubling, a list of a few hundred
// thousand records would stand beside its own copy and keep up to twice its room.
class EntryCounter {
 public:
  std::vector<std::size_t> mod_entries;
  std::size_t root_entries = 0;

  bool null() { return element(); }
  bool boolean(bool) { return element(); }
  bool number_integer(json::number_integer_t) { return element(); }
  bool number_unsigned(json::number_unsigned_t) { return element(); }
  bool number_float(json::number_float_t, const json::string_t&) { return element(); }
  bool string(json::string_t&) {
    // An entry with an "archive" text declares an archive: no file of the list.
    if (key_ == "archive" && stack_.size() == entry_depth_ && !entry_declares_) {
      entry_declares_ = true;
      std::size_t& count = stack_[stack_.size() - 2] == Role::ModFiles ? mod_entries.back() : root_entries;
      if (count > 0) --count;
    }
    return element();
  }
  bool binary(json::binary_t&) { return element(); }
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  bool element() {
    if (stack_.empty()) return true;
    if (stack_.back() == Role::Mods) mod_entries.push_back(0);
    if (stack_.back() == Role::ModFiles) ++mod_entries.back();
    if (stack_.back() == Role::RootFiles) ++root_entries;
    return true;
  }
  bool open(bool object) {
    element();
    const Role role = role_in(stack_.empty() ? nullptr : &stack_.back(), object, key_);
    if (role == Role::Mods) mod_entries.clear();
    if (object && !stack_.empty() && (stack_.back() == Role::ModFiles || stack_.back() == Role::RootFiles)) {
      entry_depth_ = stack_.size() + 1;
      entry_declares_ = false;
    }
    stack_.push_back(role);
    return true;
  }
  bool close() {
    if (stack_.size() == entry_depth_) entry_depth_ = 0;
    stack_.pop_back();
    return true;
  }

  std::vector<Role> stack_;
  std::string key_;
  std::size_t entry_depth_ = 0;  // the depth inside the entry object being counted, 0 outside one
  bool entry_declares_ = false;
};

// The plan read as the parser goes (a SAX handler): every entry of a mod's "files" and of
// "gameFiles" becomes its record as soon as it is complete and is dropped, and each mod's own
// object once the mod is read, so the document is never whole. The same plan as read_plan: a
// mod's id, which may come after its files, is set on its declarations at the mod's end; the
// game-root declarations wait for the end, as they come after every mod's; a key given twice
// counts by its last value, as in a parsed document. Values nothing reads are not kept.
class PlanStream {
 public:
  explicit PlanStream(const EntryCounter& counted) : counted_(counted), reader_(plan_.archives) {
    root_files_.reserve(counted.root_entries);
  }

  // The plan, once the parse has succeeded; `rest` gets the document without its file lists.
  InstallPlan finish(json* rest) {
    for (json& entry : root_declarations_) reader_.read_entry(entry, json(), root_files_);
    root_declarations_.clear();
    plan_.root = std::move(root_files_);
    read_plan_values(document_, plan_);
    if (rest) *rest = std::move(document_);
    return std::move(plan_);
  }

  bool null() { return scalar(json()); }
  bool boolean(bool v) { return scalar(json(v)); }
  bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return scalar(json(v)); }
  bool string(json::string_t& v) { return scalar(json(std::move(v))); }
  bool binary(json::binary_t& v) { return scalar(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    Frame& top = stack_.back();
    if (top.role == Role::Root && k == "mods" && seen_mods_) {
      plan_.mods.clear();  // the earlier list counts for nothing: neither its mods nor declarations
      reader_.roll_back(0);
    }
    if (top.role == Role::Root && k == "gameFiles" && seen_root_files_) {
      root_files_.clear();
      root_declarations_.clear();
    }
    if (top.role == Role::Mod && k == "files" && mod_.seen_files) {
      reader_.roll_back(mod_.first_declaration);
      mod_.files.clear();
      mod_.took_default.clear();
    }
    key_ = k;
    slot_ = is_read(top.role, key_) ? &(*top.value)[std::move(k)] : &unread_;
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  struct Frame {
    json* value;
    Role role;
  };
  struct ModState {
    std::vector<PlanFile> files;
    std::size_t first_declaration = 0;  // the archive count when its first "files" began
    bool seen_files = false;
    std::vector<std::size_t> took_default;  // records whose Nexus source wants the mod's id
  };

  bool diverted(Role role) const { return role == Role::ModFiles || role == Role::RootFiles; }

  // Where the next value goes: the document, or the entry being read.
  json* place(json value) {
    if (stack_.empty() && value.is_object()) {
      document_ = std::move(value);
      return &document_;
    }
    if (stack_.empty() || stack_.back().role == Role::Unread) {
      unread_ = std::move(value);
      return &unread_;
    }
    const Frame& top = stack_.back();
    if (diverted(top.role)) {
      entry_ = std::move(value);
      return &entry_;
    }
    if (top.value->is_array()) {
      top.value->push_back(std::move(value));
      return &top.value->back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  Role role_of(bool object) const {
    return role_in(stack_.empty() ? nullptr : &stack_.back().role, object, key_);
  }

  bool scalar(json value) {
    json* placed = place(std::move(value));
    if (!stack_.empty()) completed(*placed);
    return true;
  }

  bool open(json value) {
    const Role role = role_of(value.is_object());
    if (role == Role::Mods) seen_mods_ = true;
    if (role == Role::RootFiles) seen_root_files_ = true;
    if (role == Role::Mod) {
      mod_ = ModState{};
      if (plan_.mods.size() < counted_.mod_entries.size()) mod_.files.reserve(counted_.mod_entries[plan_.mods.size()]);
    }
    if (role == Role::ModFiles && !mod_.seen_files) {
      mod_.seen_files = true;
      mod_.first_declaration = plan_.archives.size();
    }
    stack_.push_back({place(std::move(value)), role});
    return true;
  }

  bool close() {
    json& done = *stack_.back().value;
    stack_.pop_back();
    if (!stack_.empty()) completed(done);
    return true;
  }

  // A value of the top container is complete.
  void completed(json& value) {
    switch (stack_.back().role) {
      case Role::ModFiles:
        if (auto index = reader_.read_entry(value, json(), mod_.files)) mod_.took_default.push_back(*index);
        value = nullptr;
        break;
      case Role::RootFiles:
        if (SpecReader::is_declaration(value))
          root_declarations_.push_back(std::move(value));
        else
          reader_.read_entry(value, json(), root_files_);
        value = nullptr;
        break;
      case Role::Mods: {
        PlanMod mod = mod_values(value);
        if (value.is_object()) {
          for (const std::size_t i : mod_.took_default) plan_.archives[i]["source"]["modId"] = mod.mod_id;
          mod.files = std::move(mod_.files);
        }
        mod_ = ModState{};
        plan_.mods.push_back(std::move(mod));
        value = nullptr;
        break;
      }
      default:
        break;
    }
  }

  const EntryCounter& counted_;
  InstallPlan plan_;
  SpecReader reader_;
  json document_;
  json entry_;
  json unread_;  // where values nothing reads go, each replacing the last
  std::vector<Frame> stack_;
  json* slot_ = nullptr;
  std::string key_;
  bool seen_mods_ = false;
  bool seen_root_files_ = false;
  ModState mod_;
  std::vector<PlanFile> root_files_;
  std::vector<json> root_declarations_;
};

}  // namespace

std::optional<std::int64_t> json_int64(const json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> json_uint64(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::string json_text(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

const json* find_archive(const json& archives, const std::string& id) {
  if (!archives.is_array()) return nullptr;
  for (const auto& a : archives) {
    if (!a.is_object()) continue;
    const auto it = a.find("id");
    if (it == a.end()) continue;
    if (auto text = json_to_string(*it); text && *text == id) return &a;
  }
  return nullptr;
}

ArchiveIndex::ArchiveIndex(const json& archives) {
  if (!archives.is_array()) return;
  for (const auto& a : archives) {
    if (!a.is_object()) continue;
    const auto it = a.find("id");
    if (it == a.end()) continue;
    if (auto text = json_to_string(*it)) by_id_.emplace(std::move(*text), &a);
  }
}

const json* ArchiveIndex::find(const std::string& id) const {
  const auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

PlanMod take_mod_files(PlanMod& mod) {
  PlanMod values;
  values.name = mod.name;
  values.mod_id = mod.mod_id;
  values.version = mod.version;
  values.hash = mod.hash;
  values.size = mod.size;
  std::swap(values, mod);
  return values;
}

std::string join_spec_path(const std::string& folder, const std::string& file) {
  return folder.empty() ? file : folder + "/" + file;
}

std::vector<std::string> manifest_text_lines(const json& value) {
  std::vector<std::string> out;
  if (!value.is_string()) return out;
  const std::string& text = value.get_ref<const std::string&>();
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = trim(std::string_view(text).substr(start, end - start));
    if (!line.empty() && line.front() != '#') out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> order_from_modlist(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    const bool enabled = !line.empty() && line.front() == '+';
    const bool separator = !line.empty() && line.front() == '-' && line.ends_with("_separator");
    if (enabled || separator) out.push_back(trim(std::string_view(line).substr(1)));
  }
  return out;
}

std::vector<PlanFile> parse_source_specs(const json& entries, const json& default_mod_id, json& archives) {
  SpecReader reader(archives);
  return reader.files(entries, default_mod_id);
}

PlanMod plan_mod_record(const json& mod, json& archives) {
  SpecReader reader(archives);
  return read_mod(mod, reader);
}

std::string root_hash_line(const PlanFile& file) {
  return file.to + ":" + (file.sha256.is_string() ? file.sha256.get<std::string>() : std::string{});
}

std::string plan_root_hash(const std::vector<PlanFile>& root) {
  std::string text;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (i) text += '\n';
    text += root_hash_line(root[i]);
  }
  return sha256_hex(text);
}

InstallPlan build_install_plan(const json& manifest) { return read_plan(manifest); }

InstallPlan build_install_plan(json&& manifest) { return read_plan(manifest); }

Result<InstallPlan> read_install_plan(std::string_view text, json* rest) {
  EntryCounter counted;
  if (auto parsed = sax_parse_bounded(text, counted); !parsed) return parsed.error();
  PlanStream stream(counted);
  if (auto parsed = sax_parse_bounded(text, stream); !parsed) return parsed.error();
  return stream.finish(rest);
}

std::string download_name_pattern(std::int64_t mod_id, const std::string& name) {
  std::vector<std::string> runs;
  std::string run;
  const auto flush = [&] {
    if (run.size() >= 4) runs.push_back(run);
    run.clear();
  };
  for (char c : name) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower >= 'a' && lower <= 'z')
      run.push_back(lower);
    else
      flush();
  }
  flush();
  std::string expr = "(?:^|[^0-9])" + std::to_string(mod_id) + "(?:[^0-9]|$)";
  if (!runs.empty()) {
    expr += "|";
    for (std::size_t i = 0; i < runs.size(); ++i) expr += (i ? ".*" : "") + runs[i];
  }
  return "(?i)" + expr;
}

WantedDownload wanted_download_record(const json& archive) {
  WantedDownload w;
  w.name = json_text(archive, "name");
  const json hash = value_or_null(archive, "hash");
  if (hash.is_string()) w.hash = hash.get<std::string>();
  w.size = json_uint64(value_or_null(archive, "size"));
  const auto mod_id = json_int64(value_or_null(value_or_null(archive, "source"), "modId"));
  w.pattern = download_name_pattern(mod_id.value_or(0), w.name);
  return w;
}

std::optional<std::string> plan_files_problem(const std::vector<PlanFile>& files, const ArchiveIndex& archives) {
  for (const auto& f : files) {
    if (auto why = lexical_path_problem(f.to)) return refused("target path", f.to, *why);
    if (auto why = lexical_path_problem(f.from)) return refused("archive path", f.from, *why);
    if (auto why = archive_problem(archives, f.archive)) return why;
  }
  return std::nullopt;
}

std::optional<std::string> plan_mod_problem(const PlanMod& mod, const ArchiveIndex& archives, bool direct) {
  if (!direct) {
    const std::string name = mod.name.is_string() ? mod.name.get<std::string>() : std::string{};
    auto folder = mod_folder_name(name);
    if (!folder) return folder.error().message;
  }
  return plan_files_problem(mod.files, archives);
}

}  // namespace tolvane
