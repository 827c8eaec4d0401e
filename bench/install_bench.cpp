// The up-to-date check of every PLAY: a synthetic installed modpack of 2,000 mods and 50,000
// files, checked with warm hash caches in Mod Organizer 2 mode and in direct mode, next to a
// plain loop that only stats the same files; each with and without the judgement of whose every
// entry is. Also the copy step's walk of a whole game copy, with and without it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/files.hpp"
#include "core/settings.hpp"
#include "install/check.hpp"
#include "install/pipeline_run.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kMods = 2000;
constexpr int kFilesPerMod = 25;  // 50,000 files

struct Modpack {
  fs::path root;
  std::vector<tolvane::PlanMod> mods;
  std::vector<fs::path> mo2_files;
  std::vector<fs::path> direct_files;
};

// Three of every 25 files are hash-checked (a plugin, a script, a library); the rest are assets
// covered by the size check alone.
std::string file_name(int f) {
  if (f == 0) return "plugin.esp";
  if (f == 1) return "scripts/quest.pex";
  if (f == 2) return "SKSE/Plugins/lib.dll";
  return "textures/t" + std::to_string(f) + ".dds";
}

const Modpack& modpack() {
  static Modpack pack = [] {
    Modpack p;
    p.root = fs::temp_directory_path() / ("tolvane-install-bench-" + std::to_string(::getpid()));
    ::setenv("APPDATA", (p.root / "appdata").c_str(), 1);
    ::setenv("HOME", (p.root / "home").c_str(), 1);
    fs::create_directories(p.root / "appdata" / "Tolvane Launcher");
    tolvane::store_reset_for_tests();
    (void)tolvane::store_set("baseDirPath", (p.root / "base").string());
    json installed = {{"mods", json::object()}};
    for (int m = 0; m < kMods; ++m) {
      tolvane::PlanMod mod;
      const std::string name = "Mod " + std::to_string(m);
      mod.name = name;
      mod.hash = "h" + std::to_string(m);
      const fs::path folder = p.root / "base" / "mods" / name;
      fs::create_directories(folder);
      std::ofstream(folder / "meta.ini") << "[General]\r\nbrisgardManaged=true\r\nbrisgardHash=h" << m << "\r\n";
      for (int f = 0; f < kFilesPerMod; ++f) {
        const std::string rel = file_name(f);
        const std::string content = "content of " + name + " " + rel;
        tolvane::PlanFile pf;
        pf.to = rel;
        pf.archive = "a" + std::to_string(m);
        pf.from = rel;
        pf.sha256 = tolvane::sha256_hex(content);
        pf.size = content.size();
        mod.files.push_back(pf);
        for (const fs::path& dest : {folder / rel, p.root / "game" / "Data" / ("m" + std::to_string(m)) / rel}) {
          fs::create_directories(dest.parent_path());
          std::ofstream(dest, std::ios::binary) << content;
        }
        p.mo2_files.push_back(folder / rel);
        p.direct_files.push_back(p.root / "game" / "Data" / ("m" + std::to_string(m)) / rel);
      }
      p.mods.push_back(mod);
      installed["mods"][name] = {{"hash", mod.hash}, {"files", json::array()}, {"editable", json::object()}};
    }
    std::ofstream(p.root / "game" / "tolvane-installed.json") << installed.dump();
    return p;
  }();
  return pack;
}

std::vector<tolvane::PlanMod> direct_mods() {
  std::vector<tolvane::PlanMod> mods = modpack().mods;
  for (std::size_t m = 0; m < mods.size(); ++m)
    for (auto& f : mods[m].files) f.to = "m" + std::to_string(m) + "/" + f.to;
  return mods;
}

void run_check(benchmark::State& state, bool direct, bool judged = true) {
  const Modpack& p = modpack();
  tolvane::set_entry_judgement_for_bench(judged);
  tolvane::PipelineRun run;
  run.direct = direct;
  run.game = p.root / "game";
  run.mods = direct ? direct_mods() : p.mods;
  tolvane::stage_installed_state(run);  // warms the hash cache
  if (!run.to_install.empty()) state.SkipWithError("the synthetic modpack is not up to date");
  for (auto _ : state) {
    tolvane::stage_installed_state(run);
    benchmark::DoNotOptimize(run.to_install);
  }
  state.SetItemsProcessed(state.iterations() * kMods * kFilesPerMod);
  tolvane::set_entry_judgement_for_bench(true);
}

// With the judgement of whose each entry is (the default) and without it, on the same walk.
void BM_UpToDateCheckMo2(benchmark::State& state) { run_check(state, false); }
void BM_UpToDateCheckMo2Unjudged(benchmark::State& state) { run_check(state, false, false); }
void BM_UpToDateCheckDirect(benchmark::State& state) { run_check(state, true); }
void BM_UpToDateCheckDirectUnjudged(benchmark::State& state) { run_check(state, true, false); }

// The copy step's walk of the whole game copy (here the direct-mode game folder, 50,000 files in
// Data), judged and unjudged: nothing in it is moved.
void copy_walk(benchmark::State& state, bool judged) {
  const Modpack& p = modpack();
  tolvane::set_entry_judgement_for_bench(judged);
  for (auto _ : state) {
    auto walked = tolvane::judge_game_copy(p.root / "game");
    if (!walked || walked.value()) state.SkipWithError("the synthetic copy is not the player's alone");
    benchmark::DoNotOptimize(walked);
  }
  state.SetItemsProcessed(state.iterations() * kMods * kFilesPerMod);
  tolvane::set_entry_judgement_for_bench(true);
}
void BM_CopyWalk(benchmark::State& state) { copy_walk(state, true); }
void BM_CopyWalkUnjudged(benchmark::State& state) { copy_walk(state, false); }

void stat_loop(benchmark::State& state, const std::vector<fs::path>& files) {
  for (auto _ : state) {
    std::uint64_t total = 0;
    for (const auto& f : files) {
      std::error_code ec;
      const auto st = fs::symlink_status(f, ec);
      if (fs::is_regular_file(st)) total += fs::file_size(f, ec);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * files.size());
}

void BM_StatLoopMo2(benchmark::State& state) { stat_loop(state, modpack().mo2_files); }
void BM_StatLoopDirect(benchmark::State& state) { stat_loop(state, modpack().direct_files); }

}  // namespace

BENCHMARK(BM_UpToDateCheckMo2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpToDateCheckMo2Unjudged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatLoopMo2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpToDateCheckDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpToDateCheckDirectUnjudged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatLoopDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyWalkUnjudged)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  fs::remove_all(modpack().root, ec);
  return 0;
}
