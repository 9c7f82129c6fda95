// Test helpers for the local authority: certificates forged directly with
// OpenSSL (bypassing the authority's own checks) and independent readers of
// what the authority wrote.
#pragma once

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "altls/authority/localca.h"
#include "support/testsupport.h"

namespace tavro::altls::testing {

inline std::string ReadAll(const std::string& path) { return tavro::testing::ReadFile(path); }

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// The key of a PEM file written by the authority.
inline pki::KeyPtr ReadKey(const std::string& path) {
  std::string text = ReadAll(path);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return pki::KeyPtr(key);
}

struct ForgeOptions {
  std::string commonName;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipNames;  // "127.0.0.1"
  const char* extendedKeyUsage = "serverAuth";
  long notBeforeOffset = -3600;
  long notAfterOffset = 24 * 3600;
};

// A leaf signed by `issuer`/`issuerKey`, made without the authority's zone
// check: what an attacker holding the intermediate's key could produce.
inline pki::X509Ptr ForgeLeaf(X509* issuer, EVP_PKEY* issuerKey, const ForgeOptions& opts,
                              pki::KeyPtr* keyOut = nullptr) {
  pki::KeyPtr key(EVP_EC_gen("P-256"));
  pki::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), opts.notBeforeOffset);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), opts.notAfterOffset);
  X509_NAME_add_entry_by_NID(X509_get_subject_name(cert.get()), NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(opts.commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  X509_set_pubkey(cert.get(), key.get());
  std::string san;
  for (const auto& d : opts.dnsNames) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& ip : opts.ipNames) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_key_usage, "critical,digitalSignature");
  add(NID_ext_key_usage, opts.extendedKeyUsage);
  if (!san.empty()) add(NID_subject_alt_name, san);
  X509_sign(cert.get(), issuerKey, EVP_sha256());
  if (keyOut) *keyOut = std::move(key);
  return cert;
}

}  // namespace tavro::altls::testing
