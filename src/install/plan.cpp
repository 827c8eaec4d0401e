#include "install/plan.hpp"

#include <climits>

#include "core/files.hpp"
#include "mo2/mod_names.hpp"

namespace tolvane {

using nlohmann::json;

namespace {

json value_or_null(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? json() : *it;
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

std::optional<std::string> archive_problem(const json& archives, const std::string& id) {
  if (!is_single_component(id)) return refused("archive id", id, "not one plain name");
  const json* record = find_archive(archives, id);
  if (!record) return std::nullopt;  // acquisition reports archives the plan does not declare
  const std::string name = json_text(*record, "name");
  if (!is_single_component(name)) return refused("archive name", name, "not one plain name");
  return std::nullopt;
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
  std::vector<PlanFile> files;
  if (!entries.is_array()) return files;
  for (const auto& entry : entries) {
    const json archive = value_or_null(entry, "archive");
    if (archive.is_string()) {
      const std::string id = json_text(entry, "key");
      bool seen = false;
      for (const auto& a : archives) {
        const auto it = a.find("id");
        if (it != a.end() && it->is_string() && it->get_ref<const std::string&>() == id) {
          seen = true;
          break;
        }
      }
      if (seen) continue;
      json source;
      const json url = value_or_null(entry, "url");
      const auto file_id = json_int64(value_or_null(entry, "fileId"));
      if (url.is_string()) {
        source = {{"type", "url"}, {"url", url}};
      } else if (file_id) {
        json mod_id = value_or_null(entry, "modId");
        if (mod_id.is_null()) mod_id = default_mod_id;
        source = {{"type", "nexus"}, {"modId", mod_id}, {"fileId", *file_id}};
      } else {
        source = {{"type", "manual"}, {"name", archive}};
      }
      archives.push_back({{"id", id},
                          {"name", archive},
                          {"hash", value_or_null(entry, "sha256")},
                          {"size", value_or_null(entry, "size")},
                          {"source", std::move(source)}});
      continue;
    }
    const std::string file = json_text(entry, "file");
    const json name_value = value_or_null(entry, "name");
    const std::string name = name_value.is_string() ? name_value.get<std::string>() : file;
    const std::string from = json_text(entry, "from");
    const auto slash = from.find('/');
    const std::string archive_id = slash == std::string::npos ? from : from.substr(0, slash);
    const std::string inner = slash == std::string::npos ? std::string{} : from.substr(slash + 1);
    std::string target = inner;
    const json to = value_or_null(entry, "to");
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
    pf.archive = archive_id;
    pf.from = join_spec_path(inner, name);
    pf.sha256 = value_or_null(entry, "sha256");
    pf.size = value_or_null(entry, "size");
    files.push_back(std::move(pf));
  }
  return files;
}

PlanMod plan_mod_record(const json& mod, json& archives) {
  PlanMod m;
  m.name = value_or_null(mod, "name");
  m.mod_id = value_or_null(mod, "modId");
  m.version = value_or_null(mod, "version");
  m.hash = value_or_null(mod, "hash");
  m.size = value_or_null(mod, "size");
  m.files = parse_source_specs(value_or_null(mod, "files"), m.mod_id, archives);
  return m;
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

InstallPlan build_install_plan(const json& manifest) {
  InstallPlan plan;
  plan.archives = json::array();
  const json mods = value_or_null(manifest, "mods");
  if (mods.is_array())
    for (const auto& m : mods) plan.mods.push_back(plan_mod_record(m, plan.archives));
  plan.root = parse_source_specs(value_or_null(manifest, "gameFiles"), nullptr, plan.archives);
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

std::optional<std::string> plan_files_problem(const std::vector<PlanFile>& files, const json& archives) {
  for (const auto& f : files) {
    if (auto why = lexical_path_problem(f.to)) return refused("target path", f.to, *why);
    if (auto why = lexical_path_problem(f.from)) return refused("archive path", f.from, *why);
    if (auto why = archive_problem(archives, f.archive)) return why;
  }
  return std::nullopt;
}

std::optional<std::string> plan_mod_problem(const PlanMod& mod, const json& archives, bool direct) {
  if (!direct) {
    const std::string name = mod.name.is_string() ? mod.name.get<std::string>() : std::string{};
    auto folder = mod_folder_name(name);
    if (!folder) return folder.error().message;
  }
  return plan_files_problem(mod.files, archives);
}

}  // namespace tolvane
