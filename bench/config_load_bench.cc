// Time to read a configuration file of n keys, by format, through the loader the commands use
// (read, parse, merge). Each format should grow linearly with n: the reported complexity is
// the check.
//
//   build/bench/config_load_bench --benchmark_min_time=1

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/cli/loader.h"

namespace {

namespace fs = std::filesystem;
using brinmor::common::cli::Loader;

std::string Text(const std::string& format, int64_t n) {
  std::string out;
  for (int64_t i = 0; i < n; ++i) {
    const std::string k = "s" + std::to_string(i % 16) + "_k" + std::to_string(i);
    if (format == "env") out += "s." + k + "=v\n";
    if (format == "toml") out += k + " = 'v'\n";
    if (format == "yaml") out += k + ": v\n";
  }
  return out;
}

void Load(benchmark::State& state, const std::string& format) {
  const fs::path path = fs::temp_directory_path() / ("config-load-bench-" + std::to_string(::getpid()) + "." + format);
  std::ofstream(path) << Text(format, state.range(0));
  for (auto _ : state) {
    Loader loader;
    loader.SetConfigFile(path.string());
    if (!loader.ReadInConfig().has_value()) {
      state.SkipWithError("the file did not load");
      break;
    }
    benchmark::DoNotOptimize(loader.AllSettings());
  }
  state.SetComplexityN(state.range(0));
  fs::remove(path);
}

void BM_Env(benchmark::State& state) { Load(state, "env"); }
void BM_Toml(benchmark::State& state) { Load(state, "toml"); }
void BM_Yaml(benchmark::State& state) { Load(state, "yaml"); }

BENCHMARK(BM_Env)->RangeMultiplier(4)->Range(1 << 12, 1 << 18)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_Toml)->RangeMultiplier(4)->Range(1 << 12, 1 << 18)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_Yaml)->RangeMultiplier(4)->Range(1 << 12, 1 << 18)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
