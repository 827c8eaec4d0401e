// Benchmarks of the file helpers that the up-to-date check leans on: walking a large game-like
// tree, answering digests from the hash cache, and hashing a large file in streamed chunks.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/files.hpp"

namespace fs = std::filesystem;

namespace {

// A tree of `files` small files spread over nested folders, made once per process.
const fs::path& tree(int files) {
  static fs::path root;
  if (root.empty()) {
    root = fs::temp_directory_path() / ("tolvane-bench-" + std::to_string(::getpid()));
    for (int i = 0; i < files; ++i) {
      fs::path dir = root / "Data" / ("mod" + std::to_string(i % 200)) / ("sub" + std::to_string(i % 7));
      fs::create_directories(dir);
      std::ofstream(dir / ("file" + std::to_string(i) + ".nif"), std::ios::binary) << "content " << i;
    }
  }
  return root;
}

constexpr int kFiles = 30000;

void BM_ListFilesRelative(benchmark::State& state) {
  const fs::path& root = tree(kFiles);
  for (auto _ : state) {
    auto files = tolvane::list_files_relative(root);
    benchmark::DoNotOptimize(files);
    if (files.size() != kFiles) state.SkipWithError("wrong file count");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ListFilesRelative)->Unit(benchmark::kMillisecond);

// Every file's digest when all of them are already in the cache: one stat per file, no reads.
void BM_CachedHashWarm(benchmark::State& state) {
  const fs::path& root = tree(kFiles);
  const auto files = tolvane::list_files_relative(root);
  for (const auto& f : files) (void)tolvane::cached_file_hash(tolvane::join_relative_path(root, f));
  for (auto _ : state) {
    for (const auto& f : files) benchmark::DoNotOptimize(tolvane::cached_file_hash(tolvane::join_relative_path(root, f)));
  }
  state.SetItemsProcessed(state.iterations() * files.size());
}
BENCHMARK(BM_CachedHashWarm)->Unit(benchmark::kMillisecond);

// Streaming SHA-256 of one 256 MiB file (never held in memory whole).
void BM_Sha256LargeFile(benchmark::State& state) {
  const fs::path file = fs::temp_directory_path() / ("tolvane-bench-big-" + std::to_string(::getpid()));
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 256; ++i) out << block;
  }
  for (auto _ : state) benchmark::DoNotOptimize(tolvane::file_sha256_hex(file));
  state.SetBytesProcessed(state.iterations() * (256ll << 20));
  fs::remove(file);
}
BENCHMARK(BM_Sha256LargeFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(tree(kFiles), ec);
  return 0;
}
