#include "altls/front/proxycreds.h"

#include "base/hex.h"

#include <array>
#include <cstdint>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/gofmt.h"

namespace tavro::altls {

namespace {

using Block = std::array<unsigned char, 16>;

base::Result<Block> RandomBlock() {
  Block b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    unsigned long code = ERR_get_error();
    char text[256] = "the random source failed";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    return base::Fail(base::Errorf("crypto/rand: %s", text));
  }
  return b;
}

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Equal-length inputs are compared in time independent of where they differ;
// only the length may leak, and the expected length is no secret.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool ProxyCreds::allows(std::string_view proxyAuthorization) const {
  const std::string want = "Basic " + Base64(User + ":" + Pass);
  return ConstantTimeEqual(Trim(proxyAuthorization), want);
}

bool ProxyCreds::allows(const base::http::Fields& request) const {
  auto it = request.find(boost::beast::http::field::proxy_authorization);
  return allows(it == request.end() ? std::string_view() : std::string_view(it->value()));
}

base::Result<ProxyCreds> NewProxyCreds() {
  Block user = TAVRO_TRY(RandomBlock());
  Block pass = TAVRO_TRY(RandomBlock());
  // Only the first half of the user block is used: the name need not be secret,
  // just unlikely to collide.
  return ProxyCreds{.User = "tavro-" + base::HexLower(user.data(), 8), .Pass = base::HexLower(pass.data(), pass.size())};
}

}  // namespace tavro::altls
