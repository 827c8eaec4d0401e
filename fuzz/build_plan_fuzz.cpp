// The install plan built from the server's manifest: any text that parses (nesting bounded) gives
// a plan; its JSON form reads back; each mod and the root files get a verdict, and a mod judged
// fine only names places below its roots.
#include "core/files.hpp"
#include "fuzz_support.hpp"
#include "core/safe_io.hpp"
#include "install/manifest.hpp"
#include "install/plan.hpp"

using namespace tolvane;

namespace {

std::size_t depth_of(const nlohmann::json& value) {
  std::size_t deepest = 0;
  if (value.is_structured())
    for (const auto& child : value) deepest = std::max(deepest, depth_of(child));
  return value.is_structured() ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::isolate_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = fs::canonical(fuzz::scratch());
  const auto text = fuzz::as_text(data, size);
  auto parsed = parse_json_bounded(text);
  auto streamed = read_install_plan(text);
  if (parsed.ok() != streamed.ok()) fuzz::property_failed("the plan read from the text and the parse disagree");
  std::optional<nlohmann::json> manifest;
  if (parsed) manifest = std::move(parsed).value();
  if (!manifest) return 0;
  if (depth_of(*manifest) > JSON_MAX_DEPTH + 1)
    fuzz::property_failed("nesting not bounded");

  const InstallPlan plan = build_install_plan(*manifest);
  const nlohmann::json once = plan;
  if (nlohmann::json(once.get<InstallPlan>()) != once)
    fuzz::property_failed("the plan's JSON form does not read back");
  if (plan_root_hash(plan.root) != plan_root_hash(plan.root)) fuzz::property_failed("root hash not stable");
  if (nlohmann::json(streamed.value()) != once)
    fuzz::property_failed("the plan read from the text differs from the plan of the parsed document");

  // A verdict of fine must mean what placement will find: the checked join takes every path.
  auto files_fine = [&](const std::vector<PlanFile>& files) {
    for (const PlanFile& file : files)
      if (!join_checked(root, file.to) || !join_checked(root, file.from)) return false;
    return true;
  };
  const ArchiveIndex archives(plan.archives);
  for (const PlanMod& mod : plan.mods)
    for (bool direct : {false, true})
      if (!plan_mod_problem(mod, archives, direct) && !files_fine(mod.files))
        fuzz::property_failed("a mod judged fine names a path the checked join refuses");
  if (!plan_files_problem(plan.root, archives) && !files_fine(plan.root))
    fuzz::property_failed("root files judged fine name a path the checked join refuses");
  if (plan.archives.is_array())
    for (const auto& archive : plan.archives) (void)wanted_download_record(archive);
  return 0;
}
