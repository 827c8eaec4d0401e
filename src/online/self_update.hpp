// The launcher's self-update: compares the backend's announced launcher version with its own,
// and on request downloads the package, takes the installer out of it, checks that installer and
// starts it, then ends the launcher so the installer can replace it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/events.hpp"
#include "core/result.hpp"

namespace tolvane {

namespace fs = std::filesystem;

// Negative, zero or positive as version a is older than, equal to or newer than b.
int compare_versions(const std::string& a, const std::string& b);

// UpdateInfo: current, downloadUrl, hasUpdate, latest. Never fails.
nlohmann::json app_check_update(const std::string& current);

// OkResult: {ok: true} once the installer has started (the launcher then ends 1.2 s later), else
// {ok: false, error}. Refused unless the launcher version it reads announced is newer than the
// running one (app's package_version).
nlohmann::json app_install_update(const std::shared_ptr<AppHandle>& app);

// Takes the installer out of a ZIP package (or renames a bare installer) into installer.
Status prepare_update_installer(const fs::path& package, const fs::path& installer);

// The largest installer the launcher unpacks from a package.
inline constexpr std::uint64_t MAX_INSTALLER_BYTES = 1ull << 30;

// Tests: a successful update keeps further updates refused until the process ends; a test
// process that lives on clears that here.
void self_update_reset_for_tests();

// Tests: the pause between the installer's start and the launcher's exit.
inline constexpr int EXIT_AFTER_UPDATE_MS = 1200;

}  // namespace tolvane
