// The install plan's JSON form and the Creation Club list read from it: any JSON value gives a
// plan (wrong types counting as absent) whose JSON form reads back to the same plan, and every
// path in it either is refused by the checked join or stays below the root.
#include "core/files.hpp"
#include "core/install_plan.hpp"
#include "core/safe_io.hpp"
#include "fuzz_support.hpp"
#include "game/creations.hpp"

using namespace tolvane;

namespace {

bool lexically_below(const fs::path& path, const fs::path& root) {
  const fs::path rel = path.lexically_normal().lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

void check_join(const fs::path& root, const std::string& relative) {
  Result<fs::path> joined = join_checked(root, relative);
  if (joined && !lexically_below(joined.value(), root) && joined.value() != root)
    fuzz::property_failed("a joined path leaves its root");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::isolate_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = fs::canonical(fuzz::scratch());
  // As every outside document is read: nesting bounded.
  const nlohmann::json manifest = parse_json_or_discarded(fuzz::as_text(data, size));
  if (manifest.is_discarded()) return 0;

  const InstallPlan plan = manifest.get<InstallPlan>();
  const nlohmann::json once = plan;
  const nlohmann::json twice = once.get<InstallPlan>();
  if (once != twice) fuzz::property_failed("the plan's JSON form does not read back");

  for (const PlanMod& mod : plan.mods)
    for (const PlanFile& file : mod.files) {
      check_join(root, file.to);
      check_join(root, file.from);
    }
  for (const PlanFile& file : plan.root) check_join(root, file.to);

  const CreationsSpec cc_spec = creations_spec_from(plan.creations);
  const std::vector<std::string> names = creation_names(cc_spec);
  if (cc_spec.files && names.size() > cc_spec.files->size()) fuzz::property_failed("more names than files");
  if (cc_spec.files)
    for (const CreationFile& file : *cc_spec.files) {
      check_join(root, file.to);
      if (is_single_component(file.name)) check_join(root, file.name);
    }
  for (const std::string& dir : cc_spec.search_dirs) check_join(root, dir);
  return 0;
}
