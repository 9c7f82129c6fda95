// Generic X.509 building on OpenSSL for the local authority: keys, the parts
// of a new certificate (serial, validity, subject, extensions, name
// constraints, a DNS subject alternative name), signing and key encodings.
// What goes into the authority's certificates is decided by its caller.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "altls/authority/pki.h"
#include "base/error.h"

namespace tavro::altls::pki {

// Frees the OpenSSL objects used while building and checking certificates.
struct HandleFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(NAME_CONSTRAINTS* p) const { NAME_CONSTRAINTS_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(STACK_OF(X509)* p) const { sk_X509_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};

// `what`, followed by the newest OpenSSL error text of this thread.
base::Error SSLError(std::string_view what);

// Whether every byte of `s` is ASCII, as an IA5String needs.
bool IsASCII(std::string_view s);

// A new P-256 provider key.
base::Result<KeyPtr> NewKey();
// A new P-256 key built on EC_KEY: cheaper to put into a certificate than a
// provider key; only for keys that are never shared between threads.
base::Result<KeyPtr> NewLeafKey();

// 16 random bytes for a certificate serial number.
base::Result<std::array<uint8_t, 16>> RandomSerial();

// A new version 3 certificate with a fresh serial, valid from `backdate`
// seconds ago for `validity` seconds from now, holding the public half of
// `key`.
base::Result<X509Ptr> NewCertificate(EVP_PKEY* key, long backdate, long validity);

// Appends one UTF-8 entry to a name.
base::Error AddNameEntry(X509_NAME* name, int nid, std::string_view value);
// The UTF-8 common name of a certificate's subject; empty when it has none.
std::string CommonName(X509* cert);

// Adds an extension in OpenSSL's configuration form (e.g. "critical,CA:TRUE").
base::Error AddExt(X509* cert, X509* issuer, int nid, const char* value);
// Adds the subject alternative name holding `host` as its one dNSName.
base::Error AddDNSSubjectAltName(X509* cert, std::string_view host);
// Critical name constraints: `zones` as the permitted DNS subtrees; every
// IPv4 and IPv6 address and every e-mail address excluded.
base::Error AddNameConstraints(X509* cert, const std::vector<std::string>& zones);

// Signs with SHA-256 and parses the encoding again, so the caller holds
// exactly what was encoded.
base::Result<X509Ptr> SignAndReparse(X509* cert, EVP_PKEY* signer);

// The key as a traditional (SEC 1 for EC) PEM block; empty on failure.
std::string KeySEC1PEM(EVP_PKEY* key);

}  // namespace tavro::altls::pki
