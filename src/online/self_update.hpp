// The launcher's self-update: compares the backend's announced launcher version with its own,
// and on request downloads the package, takes the installer out of it, checks that installer and
// starts it, then ends the launcher so the installer can replace it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/events.hpp"
#include "core/result.hpp"
#include "platform/installer_check.hpp"

namespace tolvane {

namespace fs = std::filesystem;

// Negative, zero or positive as version a is older than, equal to or newer than b.
int compare_versions(const std::string& a, const std::string& b);

// An announced launcher version longer than this is none: a version is a few short numbers, and
// the check that reads it runs every 30 seconds.
inline constexpr std::size_t MAX_VERSION_TEXT_BYTES = 64;
// What an installer's version resource holds: four parts of 16 bits. An announced version of more
// parts, or with a part past that, is none: no installer could carry it, so it is never fetched.
inline constexpr std::size_t MAX_INSTALLER_VERSION_PARTS = 4;
inline constexpr std::uint64_t MAX_INSTALLER_VERSION_PART = 65535;

// The product name an update installer's version resource must carry in every translation.
inline constexpr const char* LAUNCHER_PRODUCT_NAME = "Tolvane Launcher";
// The file description it must carry in every translation: the installer's own. The launcher's
// program carries another ("Tolvane Launcher") and so must the installer's uninstaller, so that
// neither, though of the same product and version, is ever started as an update.
inline constexpr const char* LAUNCHER_INSTALLER_DESCRIPTION = "Tolvane Launcher Setup";

// Nothing when the release an installer's version resource names is the one to install: the
// launcher's product, described as its installer, a version newer than current and equal to
// announced. Otherwise the finished reason it is refused.
std::optional<std::string> installer_release_refusal(const platform::InstallerRelease& release,
                                                     const std::string& announced,
                                                     const std::string& current);
// That judgement as the installer check takes it; the refusal's reason also lands in *refusal.
platform::ReleaseCheck installer_release_check(const std::string& announced, const std::string& current,
                                               std::optional<std::string>* refusal);

// UpdateInfo: current, downloadUrl, hasUpdate, latest. Never fails.
nlohmann::json app_check_update(const std::string& current);

// OkResult: {ok: true} once the installer has started (the launcher then ends 1.2 s later), else
// {ok: false, error}. Refused unless the launcher version it reads announced is newer than the
// running one (app's package_version).
nlohmann::json app_install_update(const std::shared_ptr<AppHandle>& app);

// Takes the installer out of a ZIP package (or renames a bare installer) into installer.
Status prepare_update_installer(const fs::path& package, const fs::path& installer);

// The largest package the launcher downloads, and the largest installer it unpacks from one.
inline constexpr std::uint64_t MAX_INSTALLER_BYTES = 1ull << 30;

// Removes the private folders earlier runs left whose launcher has ended (an update's, which its
// installer ran from; master cleaning's, left by a killed run), in the temporary folder where it
// keeps names and in the data folder, and logs one line for the entries of such names that the
// launcher did not make, left whole: how many, and the first few names escaped. At start-up.
void remove_dead_private_folders();

// Tests: a successful update keeps further updates refused until the process ends; a test
// process that lives on clears that here.
void self_update_reset_for_tests();

// Tests: the pause between the installer's start and the launcher's exit.
inline constexpr int EXIT_AFTER_UPDATE_MS = 1200;

}  // namespace tolvane
