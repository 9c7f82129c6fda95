#include "altls/authority/pki.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace tavro::altls {

using base::Error;
using base::Fail;

namespace pki {

namespace {
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}
}  // namespace

X509Ptr Ref(X509* cert) {
  if (cert) X509_up_ref(cert);
  return X509Ptr(cert);
}

KeyPtr Ref(EVP_PKEY* key) {
  if (key) EVP_PKEY_up_ref(key);
  return KeyPtr(key);
}

std::string LastError(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string CertDER(X509* cert) {
  if (!cert) return {};
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string PEMBlock(std::string_view type, std::string_view der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  std::string name(type);
  if (!bio || PEM_write_bio(bio.get(), name.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<long>(der.size())) <= 0) {
    return {};
  }
  return BioText(bio.get());
}

base::Result<X509Ptr> ParseCertDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Fail(Error::New("x509: " + LastError("malformed certificate")));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Fail(Error::New("x509: trailing data"));
  }
  return cert;
}

std::optional<PEMBlockData> FirstPEMBlock(std::string_view data) {
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(std::min<size_t>(data.size(), INT32_MAX))));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* bytes = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &bytes, &len) <= 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  PEMBlockData out{name, std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(bytes);
  return out;
}

}  // namespace pki

}  // namespace tavro::altls
