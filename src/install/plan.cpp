#include "install/plan.hpp"

#include <climits>
#include <type_traits>

#include "core/files.hpp"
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
    constexpr bool consume = !std::is_const_v<Json>;
    std::vector<PlanFile> out;
    if (!entries.is_array()) return out;
    for (auto& entry : entries) {
      const auto text = [&](const char* key) {
        if constexpr (consume) return take_text(entry, key);
        else return json_text(entry, key);
      };
      const auto value = [&](const char* key) {
        if constexpr (consume) return take_value(entry, key);
        else return json(value_or_null(entry, key));
      };
      if (value_or_null(entry, "archive").is_string()) {
        declare(entry, text("key"), default_mod_id);
        continue;
      }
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
    }
    out.shrink_to_fit();
    return out;
  }

 private:
  void declare(const json& entry, std::string id, const json& default_mod_id) {
    if (!ids_.insert(id).second) return;  // the first declaration of an id wins
    const json& archive = value_or_null(entry, "archive");
    json source;
    const json& url = value_or_null(entry, "url");
    const auto file_id = json_int64(value_or_null(entry, "fileId"));
    if (url.is_string()) {
      source = {{"type", "url"}, {"url", url}};
    } else if (file_id) {
      json mod_id = value_or_null(entry, "modId");
      if (mod_id.is_null()) mod_id = default_mod_id;
      source = {{"type", "nexus"}, {"modId", std::move(mod_id)}, {"fileId", *file_id}};
    } else {
      source = {{"type", "manual"}, {"name", archive}};
    }
    archives_.push_back({{"id", std::move(id)},
                         {"name", archive},
                         {"hash", value_or_null(entry, "sha256")},
                         {"size", value_or_null(entry, "size")},
                         {"source", std::move(source)}});
  }

  json& archives_;
  std::unordered_set<std::string> ids_;
};

template <class Json>
PlanMod read_mod(Json& mod, SpecReader& reader) {
  PlanMod m;
  m.name = value_or_null(mod, "name");
  m.mod_id = value_or_null(mod, "modId");
  m.version = value_or_null(mod, "version");
  m.hash = value_or_null(mod, "hash");
  m.size = value_or_null(mod, "size");
  if (mod.is_object())
    if (auto it = mod.find("files"); it != mod.end()) m.files = reader.files(*it, m.mod_id);
  return m;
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
  plan.root_hash = plan_root_hash(plan.root);
  plan.order = order_from_modlist(manifest_text_lines(value_or_null(manifest, "modlist")));
  plan.plugins = manifest_text_lines(value_or_null(manifest, "plugins"));
  plan.version = value_or_null(manifest, "version");
  plan.build = value_or_null(manifest, "build");
  plan.creations = value_or_null(manifest, "creations");
  plan.settings = value_or_null(manifest, "settings");
  plan.initweaks = value_or_null(manifest, "initweaks");
  return plan;
}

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
