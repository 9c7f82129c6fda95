// Cost of one leaf from the local authority (new P-256 key + one signature),
// the work the TLS front does on a certificate-cache miss. Key generation and
// signing alone are measured beside it as the baseline.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <openssl/evp.h>

#include "altls/authority/localca.h"

namespace {

using tavro::altls::LocalCA;

// A throw-away authority in a temporary state directory.
struct Authority {
  Authority() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavro-leaf-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data()) ? tmpl : std::string();
    auto opened = tavro::altls::OpenLocalCA(dir, {"ulvo", "tavro", "rt"});
    if (opened) ca = *opened;
  }
  ~Authority() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::shared_ptr<LocalCA> ca;
};

Authority& Shared() {
  static Authority a;
  return a;
}

void BM_IssueLeaf(benchmark::State& state) {
  auto& ca = Shared().ca;
  if (!ca) {
    state.SkipWithError("could not open the authority");
    return;
  }
  for (auto _ : state) {
    auto leaf = ca->IssueNoted("shop.ulvo", {"Tavro: verified against the blockchain", {}});
    if (!leaf) {
      state.SkipWithError(leaf.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(leaf->Chain);
  }
}
BENCHMARK(BM_IssueLeaf)->Unit(benchmark::kMicrosecond)->ThreadRange(1, 2)->UseRealTime();

void BM_P256KeyAndSignature(benchmark::State& state) {
  const unsigned char msg[32] = {1};
  for (auto _ : state) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char sig[80];
    size_t len = sizeof sig;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(md, sig, &len, msg, sizeof msg);
    benchmark::DoNotOptimize(sig);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
  }
}
BENCHMARK(BM_P256KeyAndSignature)->Unit(benchmark::kMicrosecond);

}  // namespace
