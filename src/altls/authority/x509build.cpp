/*
 * Assembles X.509 certificates with OpenSSL, along with the keys and serial numbers they need.
 * NewCertificate gives an unsigned certificate, the Add functions put names and extensions on it,
 * and SignAndReparse must come last because the signature covers everything set before. OpenSSL
 * failures become Errors through SSLError, which reads OpenSSL's error queue. Objects sit in
 * owning handles or are freed by hand until a parent object takes them over.
 */
#include "altls/authority/x509build.h"

#include <algorithm>
#include <ctime>

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "base/gofmt.h"

namespace tavro::altls::pki {

using base::Error;
using base::Errorf;
using base::Fail;

namespace {

GENERAL_NAME* DNSName(std::string_view name) {
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (!s || !gn || !ASN1_STRING_set(s, name.data(), static_cast<int>(name.size()))) {
    ASN1_IA5STRING_free(s);
    GENERAL_NAME_free(gn);
    return nullptr;
  }
  // From here gn owns s, so freeing gn frees both. Before this call they have to be freed
  // separately, and the free functions accept null.
  GENERAL_NAME_set0_value(gn, GEN_DNS, s);
  return gn;
}

GENERAL_NAME* EmailName(std::string_view addr) {
  GENERAL_NAME* gn = DNSName(addr);
  if (gn) gn->type = GEN_EMAIL;  // same IA5String representation
  return gn;
}

// addrLen is 4 for IPv4 and 16 for IPv6. A constraint holds the address followed by its mask, so
// the value is 8 or 32 bytes long.
GENERAL_NAME* IPRange(size_t addrLen) {
  // An all-zero address with an all-zero mask: every address of that family.
  std::string zeros(addrLen * 2, '\0');
  ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (!s || !gn || !ASN1_OCTET_STRING_set(s, reinterpret_cast<const unsigned char*>(zeros.data()),
                                          static_cast<int>(zeros.size()))) {
    ASN1_OCTET_STRING_free(s);
    GENERAL_NAME_free(gn);
    return nullptr;
  }
  GENERAL_NAME_set0_value(gn, GEN_IPADD, s);
  return gn;
}

// Takes ownership of name whatever the outcome, and treats null as failure, so a freshly built
// name can be passed in directly.
bool PushSubtree(STACK_OF(GENERAL_SUBTREE) * stack, GENERAL_NAME* name) {
  if (!name) return false;
  GENERAL_SUBTREE* sub = GENERAL_SUBTREE_new();
  if (!sub) {
    GENERAL_NAME_free(name);
    return false;
  }
  // A new subtree arrives with an allocated base, which would leak if it were just overwritten.
  GENERAL_NAME_free(sub->base);
  sub->base = name;
  if (!sk_GENERAL_SUBTREE_push(stack, sub)) {
    GENERAL_SUBTREE_free(sub);
    return false;
  }
  return true;
}

Error SetSerial(X509* cert) {
  auto serial = RandomSerial();
  if (!serial) return serial.error();
  // The 16 bytes are read as a positive big-endian number. If the top bit is set, DER puts a zero
  // byte in front, making 17, still within RFC 5280's limit of 20. The result is written straight
  // into the certificate's own serial field.
  std::unique_ptr<BIGNUM, HandleFree> bn(BN_bin2bn(serial->data(), static_cast<int>(serial->size()), nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert))) return SSLError("x509: serial number");
  return {};
}

Error SetValidity(X509* cert, long backdate, long untilSeconds) {
  // One clock reading serves both ends, so the span is exact: a backdate of 3600 and untilSeconds
  // of 86400 give 90000 seconds, or 25 hours.
  time_t now = time(nullptr);
  if (!X509_time_adj_ex(X509_getm_notBefore(cert), 0, -backdate, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert), 0, untilSeconds, &now)) {
    return SSLError("x509: validity");
  }
  return {};
}

}  // namespace

// Call it straight after the failing OpenSSL call and only once, since reading the text also
// empties the queue.
Error SSLError(std::string_view what) { return Error::New(std::string(what) + ": " + LastError("failed")); }

bool IsASCII(std::string_view s) {
  // Without the cast, a byte such as 0xC3 is negative where char is signed and would pass the
  // comparison.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

base::Result<KeyPtr> NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(SSLError("ecdsa: generating a P-256 key"));
  return key;
}

// OpenSSL 3.0 writes a provider key's public half into a certificate through
// its encoder and decoder framework, which costs several times a key
// generation plus a signature; a key built on EC_KEY takes the direct
// encoding path.
base::Result<KeyPtr> NewLeafKey() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  if (!ec || EC_KEY_generate_key(ec) != 1) {
    EC_KEY_free(ec);
    return Fail(SSLError("ecdsa: generating a P-256 key"));
  }
  KeyPtr key(EVP_PKEY_new());
  // On success the key owns ec, and freeing ec as well would be a double free. On failure it is
  // still ours to release.
  if (!key || EVP_PKEY_assign_EC_KEY(key.get(), ec) != 1) {
    EC_KEY_free(ec);
    return Fail(SSLError("ecdsa: generating a P-256 key"));
  }
#pragma GCC diagnostic pop
  return key;
}

base::Result<std::array<uint8_t, 16>> RandomSerial() {
  std::array<uint8_t, 16> out{};
  if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Fail(SSLError("crypto/rand: reading random bytes"));
  }
  return out;
}

// Subject, issuer and extensions are left for the caller to set before signing.
base::Result<X509Ptr> NewCertificate(EVP_PKEY* key, long backdate, long validity) {
  X509Ptr cert(X509_new());
  // The encoded version counts from zero, so 2 means version 3, the one that allows extensions.
  if (!cert || !X509_set_version(cert.get(), 2)) return Fail(SSLError("x509: new certificate"));
  if (Error err = SetSerial(cert.get())) return Fail(err);
  if (Error err = SetValidity(cert.get(), backdate, validity)) return Fail(err);
  if (!X509_set_pubkey(cert.get(), key)) return Fail(SSLError("x509: public key"));
  return cert;
}

Error AddNameEntry(X509_NAME* name, int nid, std::string_view value) {
  // The -1 appends the entry and the 0 starts a new name component, so the order of calls is the
  // order within the name.
  if (!X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                  static_cast<int>(value.size()), -1, 0)) {
    return SSLError("x509: subject");
  }
  return {};
}

std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return {};
  unsigned char* utf8 = nullptr;
  // Converts whatever string type the entry uses into a newly allocated UTF-8 buffer, which must
  // be released with OPENSSL_free.
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

Error AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context lets values such as "hash" and "keyid" be computed from the certificates. The
  // public key, and the issuer's subject key identifier, must therefore be in place before an
  // extension that refers to them.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, HandleFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so the handle still frees ext.
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) return SSLError("x509: adding an extension");
  return {};
}

Error AddDNSSubjectAltName(X509* cert, std::string_view host) {
  std::unique_ptr<GENERAL_NAMES, HandleFree> san(sk_GENERAL_NAME_new_null());
  GENERAL_NAME* dns = DNSName(host);
  // A successful push hands dns to the list. On any failure here it is still separate and is freed
  // by hand.
  if (!san || !dns || !sk_GENERAL_NAME_push(san.get(), dns)) {
    GENERAL_NAME_free(dns);
    return SSLError("x509: subject alternative name");
  }
  // X509V3_ADD_DEFAULT refuses a second extension of the same kind, so this can succeed once per
  // certificate.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, san.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return SSLError("x509: subject alternative name");
  }
  return {};
}

Error AddNameConstraints(X509* cert, const std::vector<std::string>& zones) {
  std::unique_ptr<NAME_CONSTRAINTS, HandleFree> nc(NAME_CONSTRAINTS_new());
  if (!nc) return SSLError("x509: name constraints");
  nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
  nc->excludedSubtrees = sk_GENERAL_SUBTREE_new_null();
  if (!nc->permittedSubtrees || !nc->excludedSubtrees) return SSLError("x509: name constraints");
  for (const std::string& zone : zones) {
    // An IA5String holds only ASCII, so an internationalised zone has to arrive in its "xn--"
    // form.
    if (!IsASCII(zone)) return Errorf("x509: constraint %q cannot be encoded as an IA5String", zone);
    if (!PushSubtree(nc->permittedSubtrees, DNSName(zone))) return SSLError("x509: name constraints");
  }
  // Constraints apply to each name type separately, so the permitted DNS zones alone would put no
  // limit on IP addresses. Those need exclusions of their own, one per address length.
  if (!PushSubtree(nc->excludedSubtrees, IPRange(4)) || !PushSubtree(nc->excludedSubtrees, IPRange(16)) ||
      !PushSubtree(nc->excludedSubtrees, EmailName(""))) {
    return SSLError("x509: name constraints");
  }
  // The 1 marks the extension critical: a verifier that does not understand it must reject the
  // certificate instead of ignoring the limits.
  if (X509_add1_ext_i2d(cert, NID_name_constraints, nc.get(), 1, X509V3_ADD_DEFAULT) != 1) {
    return SSLError("x509: name constraints");
  }
  return {};
}

base::Result<X509Ptr> SignAndReparse(X509* cert, EVP_PKEY* signer) {
  if (X509_sign(cert, signer, EVP_sha256()) <= 0) return Fail(SSLError("x509: signing"));
  // The result is a new object decoded from the final bytes, and the caller still owns cert. A
  // failed encoding gives an empty string, which the parser refuses.
  return ParseCertDER(CertDER(cert));
}

std::string KeySEC1PEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, HandleFree> bio(BIO_new(BIO_s_mem()));
  // The traditional form labels an EC key "EC PRIVATE KEY". No cipher is passed, so the key text
  // is unencrypted.
  if (!bio || !PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    return {};
  }
  char* data = nullptr;
  // data points into the BIO's own memory, so it is copied before the handle releases it.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(std::max(0L, n)));
}

}  // namespace tavro::altls::pki
