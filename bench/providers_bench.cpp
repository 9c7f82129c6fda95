// What a long provider list costs to check, where a list enters the bridge:
// the settings page's field (ParseProviders), the environment's list at start
// (chainChoice) and the stored choice at start (readDirectChain). Lists of
// 20 000, 40 000 and 80 000 entries; the time per entry must stay flat.
//
//   cmake --build build/ci --target providers_bench && build/ci/bench/providers_bench
//
// Distinct: every entry another provider (the list is refused as too long).
// Repeated: one provider written over and over (asked once).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "altls/lookup/chainpins.h"
#include "clientflow/direct.h"
#include "clientflow/stored.h"
#include "config/settings.h"

namespace {

using namespace tavro;

std::vector<std::string> list(int64_t n, bool distinct) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    out.push_back(distinct ? "https://rpc" + std::to_string(i) + ".example" : "http://127.0.0.1:8545");
  }
  return out;
}

void ParseProvidersField(benchmark::State& state, bool distinct) {
  std::string text;
  for (const auto& url : list(state.range(0), distinct)) text += url + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(altls::ParseProviders(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void EnvironmentAtStart(benchmark::State& state, bool distinct) {
  config::Client cfg;
  cfg.UlvoChainRPCs = list(state.range(0), distinct);
  cfg.UlvoZoneRegistry = "0x" + std::string(40, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(clientflow::chainChoice(cfg, [](std::string_view) {}));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The stored file is written as it would be planted, whatever its size; the
// reader refuses it, and how fast it does is what is measured.
void StoredAtStart(benchmark::State& state, bool distinct) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavro-providers-bench-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data()) ? tmpl : std::string();
  {
    std::ofstream out(dir + "/ulvo_direct_chain");
    out << "{\"rpcs\":[";
    bool first = true;
    for (const auto& url : list(state.range(0), distinct)) {
      out << (first ? "\"" : ",\"") << url << "\"";
      first = false;
    }
    out << "],\"agree\":2}";
  }
  for (auto _ : state) benchmark::DoNotOptimize(clientflow::readDirectChain(dir));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

#define LENGTHS Arg(20000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond)
BENCHMARK_CAPTURE(ParseProvidersField, distinct, true)->LENGTHS;
BENCHMARK_CAPTURE(ParseProvidersField, repeated, false)->LENGTHS;
BENCHMARK_CAPTURE(EnvironmentAtStart, distinct, true)->LENGTHS;
BENCHMARK_CAPTURE(EnvironmentAtStart, repeated, false)->LENGTHS;
BENCHMARK_CAPTURE(StoredAtStart, distinct, true)->LENGTHS;
BENCHMARK_CAPTURE(StoredAtStart, repeated, false)->LENGTHS;

}  // namespace
