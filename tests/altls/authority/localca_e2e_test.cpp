// The trusted mode end to end: the root goes into a test-local NSS database
// through the installer, and the real Chromium then loads a page served with a
// leaf for a zone name, but refuses a leaf for an internet name that was
// signed by the very same intermediate (the name constraints at work).
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "altls/authority/localca.h"
#include "altls/authority/localca_forge_test.h"
#include "altls/authority/truststore.h"
#include "support/testsupport.h"
#include "support/tls_origin.h"

namespace tavro::altls {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace tavro::altls::testing;
namespace fs = std::filesystem;

constexpr std::string_view kMarker = "tavro-e2e-page-loaded";

std::string PEMChain(X509* leaf, X509* intermediate) {
  return pki::PEMBlock("CERTIFICATE", pki::CertDER(leaf)) + pki::PEMBlock("CERTIFICATE", pki::CertDER(intermediate));
}

std::string KeyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

class TrustedModeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lookPath("chromium")) << "Debian chromium is needed (scripts/setup)";
    ASSERT_TRUE(lookPath("certutil")) << "NSS certutil (libnss3-tools) is needed (scripts/setup)";
    const char* old = std::getenv("HOME");
    oldHome_ = old ? std::optional<std::string>(old) : std::nullopt;
    home_ = root_.path() + "/home";
    fs::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);  // Chromium reads user trust from $HOME/.pki/nssdb
    address_ = tavro::testing::UniqueLoopbackAddress();
  }
  void TearDown() override {
    if (oldHome_) setenv("HOME", oldHome_->c_str(), 1);
    else unsetenv("HOME");
  }

  std::unique_ptr<tavro::testing::TlsOrigin> Serve(const std::string& chainPEM, const std::string& keyPEM) {
    tavro::testing::TlsOriginOptions opts;
    opts.host = address_;
    opts.cert.cert_pem = chainPEM;
    opts.cert.key_pem = keyPEM;
    tavro::testing::HttpReply page;
    page.body = "<html><body><p>" + std::string(kMarker) + "</p></body></html>";
    page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    opts.handler = tavro::testing::HttpResponder({{"/", page}});
    return std::make_unique<tavro::testing::TlsOrigin>(opts);
  }

  // The page as headless Chromium renders it (its DOM), plus its log.
  std::string Browse(const std::string& host, uint16_t port) {
    std::string profile = root_.path() + "/profile-" + std::to_string(runs_++);
    RunOutput r = ExecRunner({}, "chromium",
                             {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                              "--disable-background-networking", "--disable-component-update", "--disable-sync",
                              "--user-data-dir=" + profile, "--host-resolver-rules=MAP * " + address_,
                              "--virtual-time-budget=5000", "--dump-dom",
                              "https://" + host + ":" + std::to_string(port) + "/"});
    return r.Output;
  }

  tavro::testing::TempDir root_;
  std::optional<std::string> oldHome_;
  std::string home_;
  std::string address_;
  int runs_ = 0;
};

TEST_F(TrustedModeE2E, ChromiumHonoursTheInstalledRootAndItsNameConstraints) {
  auto opened = OpenLocalCA(root_.path() + "/state", {"ulvo"});
  ASSERT_TRUE(opened) << opened.error().text();
  std::shared_ptr<LocalCA> ca = *opened;

  auto leaf = ca->Issue("a.ulvo");
  ASSERT_TRUE(leaf);
  auto zoneSite = Serve(leaf->ChainPEM(), leaf->KeyPEM());

  // What someone holding the intermediate's key could make: a leaf for an
  // internet name, and (as a control for the forging) one for a zone name.
  pki::KeyPtr interKey = ReadKey(ca->Dir() + "/intermediate.key");
  pki::KeyPtr forgedKey, controlKey;
  auto forged = ForgeLeaf(ca->IntermediateCert(), interKey.get(), {"example.com", {"example.com"}}, &forgedKey);
  auto control = ForgeLeaf(ca->IntermediateCert(), interKey.get(), {"b.ulvo", {"b.ulvo"}}, &controlKey);
  auto forgedSite = Serve(PEMChain(forged.get(), ca->IntermediateCert()), KeyPEM(forgedKey.get()));
  auto controlSite = Serve(PEMChain(control.get(), ca->IntermediateCert()), KeyPEM(controlKey.get()));

  // Before installation the browser does not trust the authority at all.
  // Chromium logs the refusal: -202 is "authority invalid".
  std::string before = Browse("a.ulvo", zoneSite->endpoint().port());
  EXPECT_THAT(before, Not(HasSubstr(kMarker)));
  EXPECT_THAT(before, HasSubstr("net_error -202"));

  auto [results, err] = InstallForCA({}, storesFor("linux"), ca);
  ASSERT_FALSE(err) << err.text();
  ASSERT_THAT(results, ElementsAre(Result{"Chrome/Chromium (NSS)", true, false, ""}));
  EXPECT_EQ(ca->InstalledMark(), ca->RootFingerprint());

  EXPECT_THAT(Browse("a.ulvo", zoneSite->endpoint().port()), HasSubstr(kMarker));
  EXPECT_THAT(Browse("b.ulvo", controlSite->endpoint().port()), HasSubstr(kMarker));

  // Refused although the authority is now trusted: not for want of trust, but
  // because the name lies outside the constraints.
  std::string forgedPage = Browse("example.com", forgedSite->endpoint().port());
  EXPECT_THAT(forgedPage, Not(HasSubstr(kMarker)));
  EXPECT_THAT(forgedPage, HasSubstr("handshake failed"));
  EXPECT_THAT(forgedPage, Not(HasSubstr("net_error -202")));
  EXPECT_GT(forgedSite->accepted(), 0u) << "the browser reached the forged site";
  EXPECT_TRUE(forgedSite->handshakes().empty()) << "the browser aborted the handshake";

  // Removing the root takes the trust away again.
  auto removed = RemoveRoot({}, storesFor("linux"), ca->RootPEM(), RootNickname(ca->RootFingerprint()));
  ASSERT_THAT(removed, ElementsAre(Result{"Chrome/Chromium (NSS)", true, false, ""}));
  EXPECT_THAT(Browse("a.ulvo", zoneSite->endpoint().port()), Not(HasSubstr(kMarker)));
}

}  // namespace
}  // namespace tavro::altls
