// Manual downloads: the backend's download page for the Nexus archives the player must fetch by
// hand, and the wait for them, raced against a 500 ms tick so each mod is installed as soon as its
// archives have all arrived.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "mo2/download_wait.hpp"

namespace tolvane {

namespace fs = std::filesystem;

// "modId-fileId", "modId-any" when fileId is not an integer, none when modId is not one.
std::optional<std::string> manual_download_key(const nlohmann::json& record);
// api_base_url + "/api/nexus-downloads" + server_query, with need=<keys joined by ",">.
std::string manual_downloads_page_url(const std::vector<nlohmann::json>& manual);
// Opens the downloads folder and the download page (nothing without the application handle).
void open_manual_downloads(const std::vector<nlohmann::json>& manual);

// The manual step of the pipeline: opens the pages, announces the list, then waits for the
// archives of manual, entering each arrival into located (archive id -> file) and calling
// install_pass after every tick that brought something, and once more when all have arrived.
// Ends with "Cancelled" or the wait's time-out text; what was installed stays installed.
Status run_manual_downloads(const std::vector<nlohmann::json>& manual,
                            std::map<std::string, fs::path>& located,
                            const std::function<void()>& install_pass);

inline constexpr std::chrono::milliseconds MANUAL_TICK{500};

// The wait the race runs (wait_for_mod_downloads in the launcher; tests may wrap it).
using ManualWait =
    std::function<Result<std::vector<fs::path>>(const std::vector<WantedDownload>&, ArrivedDownloads&)>;
// The race alone, over the wait given: the tick is measured on the clock seam, so a test clock
// drives it.
Status race_manual_wait(const std::vector<nlohmann::json>& manual, std::map<std::string, fs::path>& located,
                        const std::function<void()>& install_pass, const ManualWait& wait);

}  // namespace tolvane
