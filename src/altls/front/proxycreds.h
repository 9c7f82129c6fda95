// Credentials the proxy front can demand from the browser: a random user name
// and password that exist only in memory for one run of the service.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/fieldalloc.h"

namespace tavro::altls {

struct ProxyCreds {
  std::string User;  // "tavro-" + 16 lower-case hex digits
  std::string Pass;  // 32 lower-case hex digits

  // True when the request's "Proxy-Authorization" header, trimmed of
  // surrounding white space, is exactly "Basic " + base64(User ":" Pass).
  // The comparison takes the same time wherever the values differ.
  bool allows(const base::http::Fields& request) const;
  bool allows(std::string_view proxyAuthorization) const;
};

// Draws fresh credentials from the system's cryptographic random source; fails
// (and makes nothing) when the source cannot deliver.
base::Result<ProxyCreds> NewProxyCreds();

}  // namespace tavro::altls
