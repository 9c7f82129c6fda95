// OpenSSL handles and certificate encodings shared by the local authority
// and its users: owning pointers, DER and PEM, and OpenSSL's error text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/error.h"

namespace tavro::altls {

// Owning handles for the OpenSSL objects the authority hands out.
namespace pki {
struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;

// A new reference to the same object (OpenSSL reference counting).
X509Ptr Ref(X509* cert);
KeyPtr Ref(EVP_PKEY* key);

// DER encoding of a certificate; empty on failure.
std::string CertDER(X509* cert);
// One PEM block of type "CERTIFICATE" holding `der`.
std::string PEMBlock(std::string_view type, std::string_view der);
// Parses one DER certificate; trailing bytes are an error.
base::Result<X509Ptr> ParseCertDER(std::string_view der);
// The first PEM block in `data`: its type and decoded bytes. Leading text
// before the block is skipped; the type is not checked.
struct PEMBlockData {
  std::string type;
  std::string bytes;
};
std::optional<PEMBlockData> FirstPEMBlock(std::string_view data);
// The text of the newest OpenSSL error on this thread (and clears the queue).
std::string LastError(std::string_view fallback);
}  // namespace pki

}  // namespace tavro::altls
