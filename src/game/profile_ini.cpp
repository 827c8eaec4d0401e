#include "game/profile_ini.hpp"

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/safe_io.hpp"
#include "core/settings.hpp"
#include "game/text.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "platform/platform.hpp"

namespace tolvane {

const IniEdit BORDERLESS_EDIT{"Display", {{"bFull Screen", "0"}, {"bBorderless", "1"}}};
const IniEdit PLATFORM_OFF_EDIT{"Bethesda.net", {{"bEnablePlatform", "0"}}};
const IniEdit PROFILE_LOCAL_EDIT{"General", {{"LocalSettings", "true"}, {"LocalSaves", "false"}}};

namespace {

// For the looks that only choose what to read: a file that cannot be looked at is passed over.
bool seen(const fs::path& p) { return platform::seen_path(p); }

// Whether a profile file must be made: only when nothing is there. A file that cannot be looked at
// is there as far as any write knows, and the caller stops with the error.
Result<bool> missing(const fs::path& p) {
  const platform::Look look = platform::look_at_path(p);
  if (look.failed()) return look_failed(p, look.error);
  return look.nothing();
}

// A source for a seed: a file that cannot be looked at is an error, never a reason to seed from
// the next one.
Result<bool> source_there(const fs::path& p) {
  const platform::Look look = platform::look_at_path(p);
  if (look.failed()) return look_failed(p, look.error);
  return look.found();
}

// Copies through a temporary file, so a crash never leaves a half copy that would then count as
// an already seeded profile file.
Status copy_file_whole(const fs::path& from, const fs::path& to) {
  Result<std::string> bytes = read_regular_file(from, SMALL_CONFIG_MAX_BYTES);
  if (!bytes) return bytes.error();
  return write_file_atomic(to, bytes.value());
}

Status make_parent(const fs::path& file) {
  std::error_code ec;
  if (file.has_parent_path()) platform::make_folders(file.parent_path(), ec);
  if (ec) return fail(ec.message());
  return {};
}

bool paths_equal_componentwise(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (ia->native() != ib->native()) return false;
  }
  return ia == a.end() && ib == b.end();
}

}  // namespace

const std::vector<std::string>& my_games_folders() {
  static const std::vector<std::string> folders = {"Skyrim Special Edition", "Skyrim Special Edition GOG",
                                                   "Skyrim Special Edition EPIC",
                                                   "Skyrim Special Edition MS"};
  return folders;
}

Result<std::optional<fs::path>> find_user_prefs_dir(const std::vector<std::string>& folders) {
  const fs::path my_games = resolve_nocase(platform::documents_dir(), {"My Games"});
  for (const std::string& name : folders) {
    fs::path dir = resolve_nocase(my_games, {name});
    for (const char* file : {"SkyrimPrefs.ini", "Skyrim.ini"}) {
      Result<bool> there = source_there(resolve_nocase(dir, {file}));
      if (!there) return there.error();
      if (there.value()) return std::optional<fs::path>(dir);
    }
  }
  return std::optional<fs::path>();
}

std::optional<fs::path> user_prefs_path() {
  Result<std::optional<fs::path>> dir = find_user_prefs_dir(my_games_folders());
  if (!dir || !dir.value()) return std::nullopt;
  return resolve_nocase(*dir.value(), {"SkyrimPrefs.ini"});
}

fs::path profile_ini_path(const std::string& name) { return resolve_nocase(mo2_profile_dir(), {name}); }

fs::path profile_prefs_path() { return profile_ini_path("skyrimprefs.ini"); }

Result<std::optional<fs::path>> default_ini_source(const std::string& name) {
  std::vector<fs::path> candidates;
  Result<std::optional<fs::path>> prefs_dir = find_user_prefs_dir(my_games_folders());
  if (!prefs_dir) return prefs_dir.error();
  if (prefs_dir.value()) candidates.push_back(resolve_nocase(*prefs_dir.value(), {name}));
  if (fs::path game = effective_game_dir(); name == "skyrim.ini" && !game.empty())
    candidates.push_back(resolve_nocase(game, {"Skyrim_Default.ini"}));
  for (const fs::path& candidate : candidates) {
    Result<bool> there = source_there(candidate);
    if (!there) return there.error();
    if (there.value()) return std::optional<fs::path>(candidate);
  }
  return std::optional<fs::path>();
}

Result<std::optional<fs::path>> existing_profile_ini(const std::string& name) {
  fs::path path = profile_ini_path(name);
  Result<bool> there = source_there(path);
  if (!there) return there.error();
  if (there.value()) return std::optional<fs::path>(path);
  return default_ini_source(name);
}

Result<fs::path> ensure_profile_ini(const std::string& name) {
  fs::path path = profile_ini_path(name);
  Result<bool> absent = missing(path);
  if (!absent) {
    log_line("[profile] " + absent.error().message);
    return absent.error();
  }
  if (!absent.value()) return path;
  Result<std::optional<fs::path>> source = default_ini_source(name);
  if (!source) return source.error();
  if (!source.value()) return path;
  if (Status made = make_parent(path); !made) return made.error();
  if (Status copied = copy_file_whole(*source.value(), path); !copied) return copied.error();
  return path;
}

Result<std::optional<fs::path>> seed_profile_prefs(const fs::path& game_dir) {
  const fs::path target = profile_prefs_path();
  const auto stop = [](const Error& error) {
    log_line("[profile] " + error.message);
    return error;
  };
  Result<bool> absent = missing(target);
  if (!absent) return stop(absent.error());
  if (!absent.value()) return std::optional<fs::path>();
  std::optional<fs::path> source;
  if (!game_dir.empty()) {
    fs::path own = resolve_nocase(game_dir, {"Skyrim", "SkyrimPrefs.ini"});
    Result<bool> there = source_there(own);
    if (!there) return stop(there.error());
    if (there.value()) source = own;
  }
  if (!source) {
    if (std::optional<fs::path> user = user_prefs_path()) {
      Result<bool> there = source_there(*user);
      if (!there) return stop(there.error());
      if (there.value()) source = user;
    }
  }
  if (!source) return std::optional<fs::path>();
  if (Status made = make_parent(target); !made) return made.error();
  if (Status copied = copy_file_whole(*source, target); !copied) return copied.error();
  if (Status edited = ini_write_values(target, {BORDERLESS_EDIT}); !edited) return edited.error();
  return source;
}

void seed_isolated_profile(const fs::path& game_dir) {
  if (Result<fs::path> seeded = ensure_profile_ini("skyrim.ini"); !seeded) {
    log_line("[isolated] could not seed Skyrim.ini: " + seeded.error().message);
  }
  if (seen(profile_prefs_path())) return;
  Result<std::optional<fs::path>> prefs = seed_profile_prefs(game_dir);
  if (!prefs) {
    log_line("[isolated] could not seed SkyrimPrefs.ini: " + prefs.error().message);
  } else if (!prefs.value()) {
    log_line("[isolated] no source SkyrimPrefs.ini found to seed");
  } else {
    log_line("[isolated] seeded profile SkyrimPrefs.ini from " + platform::utf8_of(*prefs.value()));
  }
}

void write_controlmap_override(const fs::path& game_dir) {
  const fs::path target = resolve_nocase(game_dir, {"Data", "Interface", "Controls", "PC", "controlmap.txt"});
  // Any entry there is the player's, a link too; one that cannot be looked at may be.
  const platform::Look look = platform::look_at_entry(target);
  if (look.found()) return;
  Status done = look.failed() ? Status(look_failed(target, look.error)) : make_parent(target);
  if (done) {
    Result<std::string> bytes = read_regular_file(resources_dir() / "controlmap.txt", SMALL_CONFIG_MAX_BYTES);
    if (!bytes) {
      done = bytes.error();
    } else if (bytes.value().empty()) {
      // An empty key map would unbind every control in the game.
      done = fail("controlmap.txt: " + std::make_error_code(std::errc::no_message_available).message());
    } else {
      done = write_file_atomic(target, bytes.value());
    }
  }
  if (!done) {
    log_line("[defaults] could not write controlmap override: " + done.error().message);
  } else {
    log_line("[defaults] wrote controlmap override to " + platform::utf8_of(target));
  }
}

void apply_forced_defaults(const fs::path& game_dir) {
  const bool mo2 = store_get_bool("mo2Enabled");
  if (mo2 && !store_get_bool("forcedDefaultsApplied")) {
    // The profile's prefs are seeded from the player's real file before any key is forced into
    // them: a stub holding only the forced keys would block that seeding for good.
    Status written;
    Result<bool> absent = missing(profile_prefs_path());
    bool ready = absent && !absent.value();
    if (!absent) {
      written = absent.error();
    } else if (!ready) {
      fs::path source_game = player_game_dir().empty() ? game_dir : player_game_dir();
      Result<std::optional<fs::path>> seeded = seed_profile_prefs(source_game);
      if (seeded && !seeded.value() && source_game != game_dir) seeded = seed_profile_prefs(game_dir);
      if (!seeded) {
        written = seeded.error();
      } else if (seeded.value()) {
        log_line("[defaults] seeded profile SkyrimPrefs.ini from " + platform::utf8_of(*seeded.value()));
        ready = true;
      } else {
        log_line("[defaults] no source SkyrimPrefs.ini found to seed; borderless window mode postponed");
      }
    }
    if (written && ready) written = ini_write_values(profile_prefs_path(), {BORDERLESS_EDIT});
    if (!written) {
      log_line("[defaults] could not write graphics defaults: " + written.error().message);
    } else if (ready) {
      log_line("[defaults] forced borderless window mode into SkyrimPrefs.ini");
      // A mark the disk refused only means the same window mode is forced once more later.
      (void)store_set("forcedDefaultsApplied", true);
    }
  }

  write_controlmap_override(game_dir);

  if (store_get_bool("isolatedGame") && paths_equal_componentwise(game_dir, isolated_game_dir())) {
    const fs::path ccc = resolve_nocase(game_dir, {"Skyrim.ccc"});
    bool empty_file = platform::file_size(ccc) == std::uint64_t{0};
    if (!empty_file) (void)write_file_atomic(ccc, "");
  }

  if (!mo2) return;
  // A file that could not be read now is left as it is (ini_load logs it): the next run sets it.
  if (Result<fs::path> ini = ensure_profile_ini("skyrim.ini"); ini) {
    Result<IniDocument> doc = ini_load(ini.value());
    if (doc && ini_get(doc.value(), "Bethesda.net", "bEnablePlatform") != std::optional<std::string>("0"))
      (void)ini_write_values(ini.value(), {PLATFORM_OFF_EDIT});
  }
  const fs::path settings = profile_ini_path("settings.ini");
  Result<IniDocument> local = ini_load(settings);
  if (local && ini_get(local.value(), "General", "LocalSettings") != std::optional<std::string>("true"))
    (void)ini_write_values(settings, {PROFILE_LOCAL_EDIT});
}

}  // namespace tolvane
