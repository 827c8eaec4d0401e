// Archive staging and file placement: each needed archive extracted once per run into .x/<id>
// (marked complete), and one planned file put into place under a destination root.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/install_plan.hpp"
#include "core/result.hpp"
#include "mo2/install_context.hpp"
#include "mo2/seven_zip.hpp"

namespace tolvane {

namespace fs = std::filesystem;

Status extract_archive_staged(InstallContext& context, const std::vector<std::string>& archive_ids,
                              const PercentFn& progress);

// Places entry.to under dest_root. A kept entry (entry.keep) takes the file at the same relative
// path under keep_root (the previous mod folder, or dest_root itself in direct mode); without a
// keep_root a kept entry fails. A file from an archive is copied to a temporary name beside the
// target, checked against its digest and only then renamed over the target.
Status place_mod_file(const PlanFile& entry, const fs::path& dest_root,
                      const std::map<std::string, fs::path>& extracted,
                      const std::optional<fs::path>& keep_root = std::nullopt);

}  // namespace tolvane
