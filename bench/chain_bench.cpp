// The chain reader against three local providers (anvil nodes started by the
// devnet fixture). Seeding the catalogue's 200 zones and 4000 records is one
// transaction each and takes several minutes before the first measurement.
//
//   cmake --build build/rel --target chain_bench && build/rel/bench/chain_bench
//
// PinsForMiss/cold: a fresh reader per lookup (new provider connections).
// PinsForMiss/warm: one reader whose caches are emptied before each lookup,
//   so only the three eth_calls and the agreement are measured.
// Catalog/200x20: one full catalogue read (zone list, then a lease and a
//   records call per zone, two zones at a time).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "altls/lookup/catalog.h"
#include "altls/lookup/chainpins.h"
#include "support/devnet.h"
#include "support/testsupport.h"

namespace {

using namespace tavro;
using nlohmann::json;
namespace asio = boost::asio;

constexpr int kZones = 200;
constexpr int kNamesPerZone = 20;

testing::Devnet* devnet = nullptr;

// The lookup's name, in a zone of its own.
std::string baseSeed() {
  const std::string pin(64, 'a');
  json names = {{"site.tavro", {{"A", "300,127.0.0.2"}}},
                {"_443._tcp.site.tavro", {{"TLSA", "300,3 1 1 " + pin}}}};
  return json{{"zones", json::array({{{"name", "tavro"}, {"lease", {0, 0}}}})}, {"names", names}}.dump();
}

// Zones [from, to) of the catalogue, each with kNamesPerZone addressed names,
// every other one with a key. Seeded in slices: a seed travels on a command
// line, which has a length limit.
std::string zoneSeed(int from, int to) {
  const std::string pin(64, 'a');
  json zones = json::array();
  for (int z = from; z < to; ++z) {
    json records = json::object();
    for (int n = 0; n < kNamesPerZone; ++n) {
      std::string rel = "n" + std::to_string(n);
      records[rel + ",A"] = "300,10." + std::to_string(z / 250) + "." + std::to_string(z % 250) + "." +
                            std::to_string(n + 1);
      if (n % 2 == 0) records["_443._tcp." + rel + ",TLSA"] = "300,3 1 1 " + pin;
    }
    zones.push_back({{"name", "z" + std::to_string(z)}, {"lease", {0, 0}}, {"records", records}});
  }
  return json{{"zones", zones}}.dump();
}

template <typename T>
T run(asio::awaitable<T> aw) {
  return testing::RunCo(std::move(aw), 1);
}

void PinsForMissCold(benchmark::State& state) {
  for (auto _ : state) {
    altls::ChainPins chain(devnet->rpcUrls(), devnet->registry());
    auto pins = run(chain.PinsFor(base::Context(), "site.tavro"));
    if (!pins || pins->Empty()) state.SkipWithError("lookup failed");
  }
}
BENCHMARK(PinsForMissCold)->Name("PinsForMiss/cold")->UseRealTime()->Unit(benchmark::kMillisecond);

void PinsForMissWarm(benchmark::State& state) {
  altls::ChainPins chain(devnet->rpcUrls(), devnet->registry());
  for (auto _ : state) {
    state.PauseTiming();
    chain.SetProviders(devnet->rpcUrls(), 0);  // forget the cached answer
    state.ResumeTiming();
    auto pins = run(chain.PinsFor(base::Context(), "site.tavro"));
    if (!pins || pins->Empty()) state.SkipWithError("lookup failed");
  }
}
BENCHMARK(PinsForMissWarm)->Name("PinsForMiss/warm")->UseRealTime()->Unit(benchmark::kMillisecond);

void Catalog200x20(benchmark::State& state) {
  altls::ChainPins chain(devnet->rpcUrls(), devnet->registry());
  altls::SiteCatalog catalogue(chain);
  size_t sites = 0;
  for (auto _ : state) {
    state.PauseTiming();
    chain.SetProviders(devnet->rpcUrls(), 0);  // forget the cached catalogue
    state.ResumeTiming();
    auto catalog = run(catalogue.Read(base::Context()));
    if (!catalog || catalog->Unread != 0) {
      state.SkipWithError("catalogue read failed");
      break;
    }
    sites = catalog->Sites.size();
  }
  state.counters["sites"] = static_cast<double>(sites);
}
BENCHMARK(Catalog200x20)->Name("Catalog/200x20")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::fprintf(stderr, "chain_bench: starting three nodes and seeding %d zones x %d names...\n", kZones,
               kNamesPerZone);
  auto net = testing::Devnet::Start({.nodes = 3, .seed = baseSeed()});
  if (!net) {
    std::fprintf(stderr, "chain_bench: %s\n", net.error().text().c_str());
    return 1;
  }
  devnet = net->get();
  // Each node is seeded on a thread of its own; every node deploys the same
  // contracts in the same order, so the addresses still agree.
  constexpr int kSlice = 1;  // a seed must finish within the fixture's 60 s
  for (int z = 0; z < kZones; z += kSlice) {
    const std::string slice = zoneSeed(z, std::min(z + kSlice, kZones));
    std::vector<base::Error> errs(devnet->rpcUrls().size());
    std::vector<std::thread> seeders;
    for (size_t n = 0; n < errs.size(); ++n) {
      seeders.emplace_back([&, n] { errs[n] = devnet->Seed(slice, {static_cast<int>(n)}); });
    }
    for (auto& t : seeders) t.join();
    for (const auto& err : errs) {
      if (err) {
        std::fprintf(stderr, "chain_bench: %s\n", err.text().c_str());
        return 1;
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  devnet = nullptr;
  return 0;
}
