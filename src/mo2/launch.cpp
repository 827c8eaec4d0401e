/*
 * Runs Mod Organizer 2 for the launcher: reports its state, opens it, starts the game through its
 * SKSE entry and registers its nxm link handler. Whatever starts or registers a program first
 * passes check_mo2_programs and stops with that check's message. launch_via_mo2 leans on
 * setup_mo2_instance to add a missing SKSE entry, then reads the settings file again to learn
 * whether it worked. Failures come back as JSON or text, except in register_nxm_handler, which
 * logs them.
 */
#include "mo2/launch.hpp"

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/program_folders.hpp"
#include "mo2/instance.hpp"
#include "mo2/mod_names.hpp"
#include "mo2/qt_ini.hpp"
#include "mo2/release.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace tolvane {

nlohmann::json mo2_status() {
  std::uint64_t count = 0;
  std::error_code ec;
  // Counts folders under mods whoever made them, the player's own as well as the launcher's.
  for (const auto& entry : platform::list_folder(mo2_mods_dir(), ec)) {
    if (platform::seen_target_type(entry) == platform::EntryType::Folder) ++count;
  }
  return {{"installed", mo2_exe_exists()},
          {"modCount", count},
          {"root", platform::utf8_of(base_dir())},
          {"version", MO2_VERSION}};
}

nlohmann::json mo2_open() {
  if (!mo2_exe_exists()) return {{"error", translate("mo2.notInstalled")}, {"success", false}};
  if (Status checked = check_mo2_programs(); !checked) return {{"error", checked.error().message}, {"success", false}};
  std::string error;
  if (!platform::start_detached(mo2_exe_path(), {"-p", MO2_PROFILE}, base_dir(), &error)) {
    return {{"error", error}, {"success", false}};
  }
  return {{"success", true}};
}

std::optional<std::string> launch_via_mo2(const fs::path& game_dir) {
  if (!mo2_exe_exists()) return translate("mo2.notInstalledRun");
  // Before the instance is written to, or its program started.
  if (Status checked = check_mo2_programs(); !checked) return checked.error().message;
  const fs::path ini = base_dir() / "ModOrganizer.ini";
  // Setup runs only when the entry is missing, so an ordinary launch leaves the settings alone.
  // Passing nullopt keeps an existing plugins.txt. An empty game_dir gives no path to write, so
  // only an entry already present can then be used.
  if (!game_dir.empty() && !has_skse_executable(ini)) setup_mo2_instance(game_dir, std::nullopt);
  if (!has_skse_executable(ini)) return translate("mo2.noShortcut");
  std::string error;
  // The name after the last colon has to match the title "SKSE" that skse_executable_entry writes.
  if (!platform::start_detached(mo2_exe_path(), {"-p", MO2_PROFILE, "moshortcut://:SKSE"}, base_dir(), &error)) {
    return error;
  }
  return std::nullopt;
}

Result<std::string> nxm_handler_command(const fs::path& handler) {
  // The Windows form of the handler's path: backslashes, the link argument in its own quotes.
  std::string path = platform::utf8_of(handler);
  for (char& c : path)
    if (c == '/') c = '\\';
  if (path.find('"') != std::string::npos)
    return fail(path + " holds a double quote, which ends the program's path in the command Windows runs");
  if (path.find('%') != std::string::npos)
    return fail(path + " holds %, which Windows' shell reads in the command as a value of its own");
  return "\"" + path + "\" \"%1\"";
}

void register_nxm_handler() {
  // The system starts the handler as the player for every Nexus link.
  if (Status folder = check_mo2_programs(); !folder) {
    log_line("[mo2] nxm handler not registered: " + folder.error().message);
    return;
  }
  const auto exe = mo2_ini_path(mo2_exe_path());
  if (!exe) {
    log_line("[mo2] nxm handler not registered: " + exe.error().message);
    return;
  }
  const std::string ini = "[handlers]\r\nsize=1\r\n1\\games=skyrimse\r\n" + qt_ini_key("1/executable") + "=" +
                          qt_ini_text(exe.value()) + "\r\n1\\arguments=\r\n";
  (void)write_file_atomic(base_dir() / "nxmhandler.ini", ini);
  // The command is settled before any registry write, so a path it cannot hold leaves the registry
  // as it was.
  const auto command = nxm_handler_command(base_dir() / "nxmhandler.exe");
  if (!command) {
    log_line("[mo2] nxm handler not registered: " + command.error().message);
    return;
  }
  const std::string key = "HKCU\\Software\\Classes\\nxm";
  std::string error;
  // The && chain stops at the first failed write, so the error logged is that one's; values
  // written before it stay. Windows takes the key for a link scheme because "URL Protocol" exists,
  // even though its value is empty.
  const bool ok = platform::registry_write_string(key, "", "URL:NXM Protocol", &error) &&
                  platform::registry_write_string(key, "URL Protocol", "", &error) &&
                  platform::registry_write_string(key + "\\shell\\open\\command", "", command.value(), &error);
  if (ok) {
    log_line("[mo2] nxm:// handler registered");
  } else {
    log_line("[mo2] nxm handler registration failed: " + error);
  }
}

}  // namespace tolvane
