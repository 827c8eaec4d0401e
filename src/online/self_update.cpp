#include "online/self_update.hpp"

#include <zip.h>

#include <atomic>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/install_flags.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/scope_guard.hpp"
#include "online/launch.hpp"
#include "online/preflight.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/installer_check.hpp"
#include "platform/links.hpp"
#include "platform/platform.hpp"
#include "platform/private_temp.hpp"
#include "platform/safe_read.hpp"
#include "platform/temp_sweep.hpp"

namespace tolvane {

using nlohmann::json;

namespace {

// One update at a time: a second request is refused while one runs.
std::atomic<bool> UPDATE_RUNNING{false};

constexpr auto PROGRESS_SPACING = std::chrono::milliseconds(250);

std::uint64_t version_part(std::string_view part) {
  std::size_t i = 0;
  if (!part.empty() && part[0] == '+') i = 1;
  if (i >= part.size()) return 0;
  std::uint64_t value = 0;
  for (; i < part.size(); ++i) {
    const char c = part[i];
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// The part of text that starts at *at, moving *at past it; *done once it was the last part.
std::uint64_t next_version_part(std::string_view text, std::size_t* at, bool* done) {
  const std::size_t dot = text.find('.', *at);
  const std::string_view part =
      text.substr(*at, dot == std::string_view::npos ? std::string_view::npos : dot - *at);
  if (dot == std::string_view::npos)
    *done = true;
  else
    *at = dot + 1;
  return version_part(part);
}

std::string string_or_empty(const json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// A part written as a number past what one field of a version resource holds. A part that is no
// number reads as 0, which any installer can carry.
bool part_past_installer_field(std::string_view part) {
  if (!part.empty() && part[0] == '+') part.remove_prefix(1);
  if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::uint64_t value = 0;
  for (const char c : part) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > MAX_INSTALLER_VERSION_PART) return true;
  }
  return false;
}

// True when an installer's version resource can carry version: at most four parts, none past
// 65535. Any other never matches the installer it names, so announcing it is announcing nothing.
bool installer_can_carry(std::string_view version) {
  std::size_t at = 0, parts = 0;
  for (;;) {
    if (++parts > MAX_INSTALLER_VERSION_PARTS) return false;
    const std::size_t dot = version.find('.', at);
    if (part_past_installer_field(version.substr(at, dot == std::string_view::npos ? dot : dot - at)))
      return false;
    if (dot == std::string_view::npos) return true;
    at = dot + 1;
  }
}

// The announced launcher version; "" for none, for a text far longer than a version, and for one
// no installer can carry.
std::string announced_version(const json& info) {
  std::string text = string_or_empty(info, "launcher");
  return text.size() > MAX_VERSION_TEXT_BYTES || !installer_can_carry(text) ? std::string() : text;
}

bool is_hex_digest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void emit_progress(const json& payload) { emit_event("update:progress", payload); }

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string last_component(const std::string& name) {
  const auto cut = name.find_last_of('/');
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

Status extract_installer(const fs::path& package, const fs::path& installer) {
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(platform::utf8_of(package).c_str(), ZIP_RDONLY, &err));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, err);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::vector<zip_uint64_t> candidates;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (name && is_exe_name(name)) candidates.push_back(static_cast<zip_uint64_t>(i));
  }
  std::optional<zip_uint64_t> chosen;
  for (zip_uint64_t index : candidates) {
    const std::string file =
        to_lower_ascii(last_component(zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS)));
    if (file.rfind("brisgardlauncher", 0) == 0 || file.rfind("brisgard launcher", 0) == 0) {
      chosen = index;
      break;
    }
  }
  if (!chosen && candidates.size() == 1) chosen = candidates.front();
  if (!chosen) return fail(translate("updater.noInstaller"));

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.get(), *chosen, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
    return fail(zip_strerror(archive.get()));
  if (stat.size > MAX_INSTALLER_BYTES) return fail(translate("updater.tooLarge"));
  std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), *chosen, 0));
  if (!entry) return fail(zip_strerror(archive.get()));

  std::error_code ec;
  platform::File out = platform::create_exclusive(installer, 0600, ec);
  if (!out.is_open()) return fail(ec.message());
  std::vector<char> buf(1 << 20);
  std::uint64_t written = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(entry.get(), buf.data(), buf.size());
    if (n < 0) return fail(zip_file_strerror(entry.get()));
    if (n == 0) break;
    // The header's size is a claim; the data is held to it.
    written += static_cast<std::uint64_t>(n);
    if (written > stat.size || written > MAX_INSTALLER_BYTES) return fail(translate("updater.tooLarge"));
    if (!out.write_all(buf.data(), static_cast<std::size_t>(n))) return fail(out.error().message());
  }
  if (!out.sync() || !out.close()) return fail(out.error().message());
  return {};
}

}  // namespace

int compare_versions(const std::string& a, const std::string& b) {
  // Part by part as they are read: a text of millions of dots costs no list of millions of parts.
  std::size_t i = 0, j = 0;
  bool a_done = false, b_done = false;
  while (!a_done || !b_done) {
    const std::uint64_t x = a_done ? 0 : next_version_part(a, &i, &a_done);
    const std::uint64_t y = b_done ? 0 : next_version_part(b, &j, &b_done);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::optional<std::string> installer_release_refusal(const platform::InstallerRelease& release,
                                                     const std::string& announced,
                                                     const std::string& current) {
  if (release.product_names.empty() && release.product_version.empty()) return translate("updater.noRelease");
  for (const std::string& name : release.product_names)
    if (name != LAUNCHER_PRODUCT_NAME)
      return translate("updater.otherProduct", {{"product", name.empty() ? std::string("-") : name}});
  if (release.product_names.empty()) return translate("updater.otherProduct", {{"product", "-"}});
  for (const std::string& description : release.file_descriptions)
    if (description != LAUNCHER_INSTALLER_DESCRIPTION)
      return translate("updater.notInstaller",
                       {{"description", description.empty() ? std::string("-") : description}});
  if (release.file_descriptions.empty()) return translate("updater.notInstaller", {{"description", "-"}});
  if (compare_versions(release.product_version, current) <= 0)
    return translate("updater.installerNotNewer", {{"found", release.product_version}, {"current", current}});
  if (compare_versions(release.product_version, announced) != 0)
    return translate("updater.otherRelease", {{"found", release.product_version}, {"announced", announced}});
  return std::nullopt;
}

platform::ReleaseCheck installer_release_check(const std::string& announced, const std::string& current,
                                               std::optional<std::string>* refusal) {
  return [announced, current, refusal](const platform::InstallerRelease& release, std::string* why) {
    *refusal = installer_release_refusal(release, announced, current);
    if (*refusal && why) *why = **refusal;
    return !*refusal;
  };
}

json app_check_update(const std::string& current) {
  auto info = get_json(api_base_url() + "/api/version", {}, 10);
  if (!info)
    return json{{"current", current}, {"downloadUrl", ""}, {"hasUpdate", false}, {"latest", nullptr}};
  const std::string latest = announced_version(info.value());
  return json{{"current", current},
              {"downloadUrl", string_or_empty(info.value(), "launcherUrl")},
              {"hasUpdate", compare_versions(latest, current) > 0},
              {"latest", latest}};
}

Status prepare_update_installer(const fs::path& package, const fs::path& installer) {
  char magic[2];
  {
    std::string error;
    platform::File in = platform::open_regular_file(package, /*follow_link=*/false, &error);
    if (!in.is_open()) return fail(translate("updater.readFailed", {{"error", error}}));
    std::int64_t got = 0;
    while (got < 2) {
      const std::int64_t n = in.read(magic + got, static_cast<std::size_t>(2 - got));
      if (n < 0) return fail(translate("updater.readFailed", {{"error", in.error().message()}}));
      if (n == 0) break;
      got += n;
    }
    if (got < 2) return fail(translate("updater.tooShort"));
  }
  if (magic[0] == 'P' && magic[1] == 'K') {
    emit_progress(json{{"phase", "extract"}});
    if (Status extracted = extract_installer(package, installer); !extracted) {
      std::error_code ec;
      platform::remove_entry(installer, ec);
      return extracted;
    }
    std::error_code ec;
    platform::remove_entry(package, ec);
    return {};
  }
  std::error_code ec;
  platform::rename_path(package, installer, ec);
  if (ec) return fail(ec.message());
  return {};
}

void self_update_reset_for_tests() { UPDATE_RUNNING.store(false); }

json app_install_update(const std::shared_ptr<AppHandle>& app) {
  auto failed = [](const std::string& text) { return json{{"error", text}, {"ok", false}}; };

  if (UPDATE_RUNNING.exchange(true)) return failed(translate("updater.inProgress"));
  ScopeExit release_update([] { UPDATE_RUNNING.store(false); });
  // The installer replaces the launcher's files: never while an install or a launch is at work,
  // and no install may start while the update runs.
  InstallBusyGuard busy;
  if (!busy.owns() || LAUNCHING.load()) return failed(translate("updater.busy"));

  auto info = get_json(api_base_url() + "/api/version", {}, 10);
  if (!info) return failed(info.error().message);
  // The answer may differ from the one the check showed: the install decides on its own reading.
  const std::string current = app ? app->package_version() : std::string(TOLVANE_VERSION);
  const std::string announced = announced_version(info.value());
  if (compare_versions(announced, current) <= 0)
    return failed(translate("updater.notNewer", {{"current", current}}));
  const std::string url = string_or_empty(info.value(), "launcherUrl");
  if (url.empty()) return failed(translate("updater.noUrl"));
  if (url.rfind("https:", 0) != 0) return failed(translate("updater.insecure"));
  const std::string expected_digest = string_or_empty(info.value(), "launcherSha256");

  std::string temp_error;
  auto folder = platform::make_private_temp_dir(platform::UPDATE_FOLDER_PREFIX, app_data_dir(), &temp_error);
  if (!folder) return failed(temp_error);
  bool keep_folder = false;
  ScopeExit drop_folder([&] {
    if (!keep_folder) remove_tree(*folder);
  });
  const fs::path package = *folder / "TolvaneLauncher-update.pkg";
  const fs::path installer_path = *folder / "TolvaneLauncher-update.exe";

  emit_progress(json{{"phase", "download"}, {"received", 0}, {"total", 0}});
  auto last_sent = steady_now() - PROGRESS_SPACING;
  Status downloaded = download_to_file(
      url, package, {},
      [&](std::uint64_t received, std::uint64_t total) {
        const auto now = steady_now();
        if (now - last_sent < PROGRESS_SPACING && received != total) return;
        last_sent = now;
        emit_progress(json{{"phase", "download"}, {"received", received}, {"total", total}});
      },
      {}, MAX_INSTALLER_BYTES);
  if (!downloaded) return failed(downloaded.error().message);

  if (!expected_digest.empty()) {
    auto digest = file_sha256_hex(package);
    if (!digest) return failed(digest.error().message);
    if (!is_hex_digest(expected_digest) || !iequals_ascii(digest.value(), expected_digest))
      return failed(translate("updater.digestMismatch"));
  }

  if (Status prepared = prepare_update_installer(package, installer_path); !prepared)
    return failed(prepared.error().message);
  std::error_code ec;
  platform::add_permissions(installer_path, 0100, ec);

  // One handle from the check to the start: nothing can write, replace or rename the file the
  // check has passed until the start has returned.
  std::string open_error;
  platform::OpenInstaller installer = platform::open_installer(installer_path, &open_error);
  if (!installer.is_open()) return failed(translate("updater.readFailed", {{"error", open_error}}));
  std::optional<std::string> refusal;
  std::string why;
  if (!platform::installer_trusted(installer, installer_release_check(announced, current, &refusal), &why))
    return failed(refusal ? *refusal : translate("updater.untrusted", {{"error", why}}));

  emit_progress(json{{"phase", "install"}});
  std::string start_error;
  if (!platform::start_installer(installer, {"/S", "/R"}, &start_error)) return failed(start_error);
  keep_folder = true;        // the installer runs from it; a later start removes it once this process is gone
  release_update.dismiss();  // the launcher is about to end: no second update meanwhile

  spawn_task([app] {
    sleep_for(std::chrono::milliseconds(EXIT_AFTER_UPDATE_MS));
    if (app) app->exit_process(0);
  });
  return json{{"ok", true}};
}

void remove_dead_private_folders() {
  const std::vector<fs::path> left = platform::sweep_dead_private_temp_dirs(app_data_dir());
  if (left.empty()) return;
  // One line a start, however many another account put there. A name is another's choice: it is
  // written as a quoted string, every control character and quote escaped, and never as words.
  constexpr std::size_t kShown = 3;
  std::string names;
  for (std::size_t i = 0; i < left.size() && i < kShown; ++i) {
    if (i > 0) names += ", ";
    names += json(platform::utf8_of(left[i].filename())).dump(-1, ' ', true, json::error_handler_t::replace);
  }
  if (left.size() > kShown) names += " and " + std::to_string(left.size() - kShown) + " more";
  log_line("Left " + std::to_string(left.size()) +
           (left.size() == 1 ? " entry" : " entries") +
           " named as the launcher's private folders, which are no private folders of this user or could not be "
           "opened or emptied: " + names);
}

}  // namespace tolvane
