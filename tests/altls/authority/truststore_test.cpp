#include "altls/authority/truststore.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "altls/authority/localca_forge_test.h"
#include "support/testsupport.h"

namespace tavro::altls {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace tavro::altls::testing;
namespace fs = std::filesystem;
using base::Error;

const std::string kStubs = TAVRO_AUTHORITY_STUBS;

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void Set(const std::string& name, const std::string& value) {
    // Only the first Set of a name saves the old value. Tests change STUB_MODE several times, and
    // saving again would restore an intermediate value instead of the one from before the test.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // nullopt records that the variable was unset, which differs from set but empty: the
      // destructor unsets the first and writes back the second.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// One call recorded by a stand-in tool: its name and arguments.
using Call = std::vector<std::string>;

// Parses the log, which holds one word per line and a line "--" after each call. The lines
// certutil, -user, --, plutil, -- give {certutil, -user} and {plutil}. A missing log reads as no
// calls, which the tests that expect no tool to run rely on; words after the last "--" are
// dropped.
std::vector<Call> ReadCalls(const std::string& log) {
  std::vector<Call> calls;
  std::ifstream in(log);
  Call cur;
  for (std::string line; std::getline(in, line);) {
    if (line == "--") {
      calls.push_back(std::move(cur));
      // A moved-from vector has an unspecified value, so it is cleared before the next call is
      // collected.
      cur.clear();
    } else {
      cur.push_back(line);
    }
  }
  return calls;
}

// Computes the thumbprint directly with OpenSSL, so that the expected value does not come from the
// thumbprint function under test. SHA-1 gives 20 bytes and so 40 hex digits.
std::string SHA1Upper(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha1(), md, &n);
  // Two digits and the terminating NUL that snprintf writes.
  char hex[3];
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", md[i]);
    out += hex;
  }
  return out;
}

// Home, temporary directory, stand-in state and call log of one test, all
// inside a fresh directory; PATH as the test chooses.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_.path() + "/home";
    tmp_ = root_.path() + "/tmp";
    state_ = root_.path() + "/stub";
    log_ = root_.path() + "/calls.log";
    // The directory "empty" stays empty and serves as a PATH on which no tool can be found.
    for (const auto& d : {home_, tmp_, state_, root_.path() + "/empty"}) fs::create_directories(d);
    env_.Set("HOME", home_);
    env_.Set("TMPDIR", tmp_);
    env_.Set("STUB_STATE", state_);
    env_.Set("STUB_LOG", log_);
    env_.Set("STUB_MODE", "");
  }
  // Replaces PATH instead of extending it, so a real tool of the same name elsewhere on the
  // machine is not picked up.
  void UsePath(const std::string& path) { env_.Set("PATH", path); }
  void Mode(const std::string& mode) { env_.Set("STUB_MODE", mode); }
  std::vector<Call> Calls() const { return ReadCalls(log_); }
  // No temporary certificate or trust directory is left behind.
  void ExpectTempClean() const {
    for (const auto& e : fs::directory_iterator(tmp_)) {
      // The prefix covers both kinds of temporary entry seen in these tests, ulvo-root-… for
      // certificates and ulvo-trust… for the exported trust settings.
      if (e.path().filename().string().starts_with("ulvo-")) ADD_FAILURE() << "left behind: " << e.path();
    }
  }
  std::string Added(const std::string& what) const { return ReadAll(state_ + "/added." + what); }

  tavro::testing::TempDir root_;
  // Declared after root_ and therefore destroyed before it, so the variables stop pointing into
  // the directory before its owner goes away.
  EnvGuard env_;
  std::string home_, tmp_, state_, log_;
  base::Context ctx_;
};

class CAStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, so the environment is already redirected when the authority is
    // opened.
    StoreTest::SetUp();
    auto ca = OpenLocalCA(caState_.path(), {"ulvo"});
    ASSERT_TRUE(ca);
    ca_ = *ca;
    pem_ = ca_->RootPEM();
  }
  // Kept apart from root_, so the authority's own files do not mix with the home and temporary
  // directories that the tests inspect.
  tavro::testing::TempDir caState_;
  std::shared_ptr<LocalCA> ca_;
  std::string pem_;
};

// ---- ExecRunner -------------------------------------------------------------

TEST(ExecRunner, PassesArgumentsLiterallyWithoutAShell) {
  tavro::testing::TempDir dir;
  std::string marker = dir.path() + "/pwned";
  // printf repeats its format for each remaining argument, so five arguments give five fields
  // ending in "|". The last one is empty and shows up as the doubled bar at the end, which proves
  // that empty arguments are passed on too.
  RunOutput r = ExecRunner({}, "printf", {"%s|", "a b", "$(touch " + marker + ")", "; touch " + marker, "*", ""});
  EXPECT_FALSE(r.Err) << r.Err.text();
  EXPECT_EQ(r.Output, "a b|$(touch " + marker + ")|; touch " + marker + "|*||");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ExecRunner, TheToolInheritsNoDescriptorBeyondTheStandardThree) {
  // A listener and a file opened without close-on-exec, as a library might.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  // The port stays zero, so the kernel picks a free one and parallel runs do not collide.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  int file = open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  // At numbers of their own, apart from whatever the shell opens to list.
  ASSERT_EQ(dup2(listener, 100), 100);
  // dup2 leaves close-on-exec off on the new descriptor, so 100 and 101 would reach the tool
  // unless the runner closes them.
  ASSERT_EQ(dup2(file, 101), 101);
  close(listener);
  close(file);

  RunOutput r = ExecRunner({}, "sh", {"-c", "for f in /proc/$$/fd/*; do echo \"${f##*/}\"; done"});
  close(100);
  close(101);
  ASSERT_FALSE(r.Err) << r.Err.text();
  EXPECT_THAT(r.Output, StartsWith("0\n1\n2\n"));
  EXPECT_THAT(r.Output, Not(HasSubstr("100")));
  EXPECT_THAT(r.Output, Not(HasSubstr("101")));
}

TEST(ExecRunner, CombinedOutputAndFailureText) {
  // The bare echo adds an empty line at the end. Output keeps it, while the error text drops the
  // trailing newlines.
  RunOutput r = ExecRunner({}, "sh", {"-c", "echo out; echo err >&2; echo; exit 3"});
  EXPECT_EQ(r.Output, "out\nerr\n\n");
  EXPECT_EQ(r.Err.text(), "sh: exit status 3: out\nerr");

  RunOutput sig = ExecRunner({}, "sh", {"-c", "kill -TERM $$"});
  EXPECT_THAT(sig.Err.text(), StartsWith("sh: signal: "));
}

TEST(ExecRunner, ToolNotOnThePath) {
  // The error text has the form tool, reason, output. Nothing ran here, so the output part is
  // empty and the text ends in a colon and a space.
  RunOutput r = ExecRunner({}, "no-such-tool-h4", {});
  EXPECT_TRUE(base::Is(r.Err, errNotFound));
  EXPECT_EQ(r.Err.text(), "no-such-tool-h4: exec: \"no-such-tool-h4\": executable file not found in $PATH: ");
}

// Waits up to 500 times 10 ms, about five seconds, for the process to end. A zombie counts as
// gone, since it has been killed and merely awaits its new parent. Reading the state as the third
// word works only while the command name has no spaces, as with (sleep).
bool Gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, comm, state;
    if (!(stat >> pidText >> comm >> state) || state == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ExecRunner, DeadlineKillsTheToolAndWhatItStarted) {
  tavro::testing::TempDir dir;
  std::string pidFile = dir.path() + "/pid";
  Runner run = ExecRunnerWithDeadline(std::chrono::seconds(2));
  // The shell starts a background sleep, records its pid and then waits, so both are alive at the
  // deadline. Killing the shell alone would leave the sleep running. The word "started" shows that
  // output written before the kill is kept in the error.
  RunOutput r = run({}, "sh", {"-c", "sleep 1000 & echo $! > " + pidFile + "; echo started; wait"});
  EXPECT_TRUE(base::Is(r.Err, base::ErrDeadlineExceeded)) << r.Err.text();
  EXPECT_EQ(r.Err.text(), "sh: context deadline exceeded: started");
  pid_t grandchild = static_cast<pid_t>(std::stol(ReadAll(pidFile)));
  EXPECT_TRUE(Gone(grandchild));
}

TEST(ExecRunner, DeadlineHoldsAfterTheToolClosesItsOutput) {
  Runner run = ExecRunnerWithDeadline(std::chrono::milliseconds(500));
  // With both output streams closed the runner sees end of file at once although the process lives
  // on, so it must apply the deadline to the wait for exit and not just to the reading.
  RunOutput r = run({}, "sh", {"-c", "exec >&- 2>&-; sleep 1000"});
  EXPECT_TRUE(base::Is(r.Err, base::ErrDeadlineExceeded)) << r.Err.text();
}

TEST(ExecRunner, CallerCancellation) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([c = cancel.Shared()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  RunOutput r = ExecRunner(ctx, "sleep", {"1000"});
  // The thread is joined before it goes out of scope, since destroying a joinable std::thread
  // terminates the program.
  canceller.join();
  EXPECT_TRUE(base::Is(r.Err, base::ErrCanceled)) << r.Err.text();

  // The context is already cancelled, so even a command that would succeed at once reports the
  // cancellation.
  RunOutput already = ExecRunner(ctx, "true", {});
  EXPECT_TRUE(base::Is(already.Err, base::ErrCanceled));
}

// ---- small helpers ------------------------------------------------------------

TEST_F(StoreTest, TempCertIsPrivateAndRemoved) {
  // Declared outside the inner block so that the path can still be checked after the file object
  // is destroyed.
  std::string path;
  {
    auto file = tempCert("PEM bytes");
    ASSERT_TRUE(file);
    path = file->path();
    EXPECT_THAT(fs::path(path).filename().string(), ::testing::MatchesRegex("ulvo-root-.+\\.crt"));
    EXPECT_EQ(fs::path(path).parent_path().string(), tmp_);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadAll(path), "PEM bytes");
  }
  EXPECT_FALSE(fs::exists(path));
  // A missing TMPDIR must be an error, not a silent fallback to another directory.
  env_.Set("TMPDIR", root_.path() + "/no-such-dir");
  EXPECT_FALSE(tempCert("x"));
}

TEST_F(CAStoreTest, ThumbprintAndParse) {
  // Text in front of the PEM block is skipped.
  auto cert = parseCertPEM("leading text\n" + pem_);
  ASSERT_TRUE(cert);
  EXPECT_EQ(thumbprint(cert->get()), SHA1Upper(ca_->RootCert()));
  EXPECT_THAT(thumbprint(cert->get()), ::testing::MatchesRegex("[0-9A-F]{40}"));
  EXPECT_EQ(parseCertPEM("").error().text(), "altls: the root is not PEM");
  EXPECT_EQ(parseCertPEM("garbage").error().text(), "altls: the root is not PEM");
  // The PEM framing is valid but the content is not a certificate, so this passes the PEM step and
  // fails in the X.509 parser, with a different error prefix.
  auto bad = parseCertPEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), StartsWith("x509: "));
}

// ---- the macOS login keychain, through stand-ins -------------------------------

TEST_F(CAStoreTest, KeychainInstallRunsTheToolsAndConfirmsTrust) {
  UsePath(kStubs + "/mac");
  macKeychain store(ExecRunner);
  EXPECT_EQ(store.Available(ctx_), std::pair(true, std::string()));
  // The nickname has no effect on this store: the certificate is added from a file and later
  // deleted by its SHA-1 hash.
  Error err = store.Install(ctx_, pem_, "ignored");
  EXPECT_FALSE(err) << err.text();

  auto calls = Calls();
  // One installation makes three calls in a fixed order: add the certificate, export the trust
  // settings, convert the export to XML on standard output. The last two confirm that trust was
  // really recorded, because a successful add alone does not prove it.
  ASSERT_EQ(calls.size(), 3u);
  std::string keychain = home_ + "/Library/Keychains/login.keychain-db";
  ASSERT_EQ(calls[0].size(), 7u);
  // The last argument is the random temporary path, so it is left out here and checked by its name
  // below.
  EXPECT_THAT(std::vector(calls[0].begin(), calls[0].end() - 1),
              ElementsAre("security", "add-trusted-cert", "-r", "trustRoot", "-k", keychain));
  EXPECT_THAT(fs::path(calls[0][6]).filename().string(), StartsWith("ulvo-root-"));
  EXPECT_EQ(Added("mode"), "600\n");
  EXPECT_EQ(Added("pem"), pem_);
  ASSERT_EQ(calls[1].size(), 3u);
  EXPECT_EQ(calls[1][1], "trust-settings-export");
  EXPECT_EQ(fs::path(calls[1][2]).filename(), "trust.plist");
  EXPECT_THAT(fs::path(calls[1][2]).parent_path().filename().string(), StartsWith("ulvo-trust"));
  EXPECT_THAT(calls[2], ElementsAre("plutil", "-convert", "xml1", "-o", "-", calls[1][2]));
  ExpectTempClean();

  ASSERT_FALSE(store.Remove(ctx_, ca_->RootCert(), "ignored"));
  EXPECT_THAT(Calls().back(), ElementsAre("security", "delete-certificate", "-Z", SHA1Upper(ca_->RootCert()), keychain));
}

TEST_F(CAStoreTest, KeychainFailures) {
  UsePath(kStubs + "/mac");
  const std::string notTrusted =
      "the certificate was added to the login keychain but is NOT trusted there — macOS recorded no trust settings "
      "for it, so browsers will still refuse ulvo sites. Open Keychain Access, find \"ulvo local root\" and set it "
      "to \"Always Trust\"";
  struct Case {
    const char* mode;
    std::string want;  // prefix of the error text
  } cases[] = {
      {"untrusted", notTrusted},
      {"plutil-garbage", notTrusted},
      {"export-fails",
       "the certificate was added but its trust settings could not be read back: security: exit status 1: "
       "SecTrustSettingsCreateExternalRepresentation: No Trust Settings were found."},
      {"plutil-fails", "the certificate was added but its trust settings could not be read back: plutil: exit status 1: "},
      {"add-fails", "security: exit status 1: SecTrustSettingsSetTrustSettings: The authorization was denied"},
      {"add-garbage", "security: exit status 1: "},
      {"hang", "security: context deadline exceeded: "},
  };
  // The hanging tool is cut at a short deadline; the others get the usual one.
  macKeychain store(ExecRunner);
  // One second keeps the "hang" case short.
  macKeychain impatient(ExecRunnerWithDeadline(std::chrono::seconds(1)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Mode(c.mode);
    Error err = (std::string(c.mode) == "hang" ? impatient : store).Install(ctx_, pem_, "");
    EXPECT_THAT(err.text(), StartsWith(c.want));
    // The untrusted message must match in full, with no tool output appended; the loop otherwise
    // compares prefixes only.
    if (std::string(c.mode) == "untrusted") {
      EXPECT_EQ(err.text(), notTrusted);
    }
    ExpectTempClean();
  }
}

TEST_F(StoreTest, StoresWithoutTheirTools) {
  UsePath(root_.path() + "/empty");
  base::Context ctx;
  EXPECT_EQ(macKeychain(ExecRunner).Available(ctx),
            std::pair(false, std::string("the `security` tool was not found — install the certificate manually via "
                                         "Keychain Access")));
  EXPECT_EQ(windowsStore(ExecRunner).Available(ctx),
            std::pair(false, std::string("certutil was not found — it ships with Windows, so this is unusual; "
                                         "install the certificate manually via certmgr.msc")));
  // The final true lets the store create its directory, yet the missing tool is what gets
  // reported.
  EXPECT_EQ(nssStore(ExecRunner, home_, "x", true).Available(ctx),
            std::pair(false, std::string("the NSS `certutil` tool was not found (Debian/Ubuntu: libnss3-tools, "
                                         "Fedora: nss-tools). Without it this store must be updated by hand")));
}

// ---- the Windows store, through a stand-in --------------------------------------

TEST_F(CAStoreTest, WindowsStore) {
  UsePath(kStubs + "/windows");
  windowsStore store(ExecRunner);
  EXPECT_TRUE(store.Available(ctx_).first);
  EXPECT_FALSE(store.Install(ctx_, pem_, "ignored"));
  ASSERT_FALSE(store.Remove(ctx_, ca_->RootCert(), "ignored"));
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[0].size(), 5u);
  // As with the keychain, the fifth argument is the temporary certificate path and is left out of
  // the comparison.
  EXPECT_THAT(std::vector(calls[0].begin(), calls[0].end() - 1), ElementsAre("certutil", "-user", "-addstore", "Root"));
  EXPECT_EQ(Added("mode"), "600\n");
  EXPECT_EQ(Added("pem"), pem_);
  EXPECT_THAT(calls[1], ElementsAre("certutil", "-user", "-delstore", "Root", SHA1Upper(ca_->RootCert())));
  ExpectTempClean();

  Mode("add-fails");
  // The tool's message spans two lines, and both are kept in the error.
  EXPECT_EQ(store.Install(ctx_, pem_, "").text(),
            "certutil: exit status 5: CertUtil: -addstore command FAILED: 0x80070005 (WIN32: 5 "
            "ERROR_ACCESS_DENIED)\nCertUtil: Access is denied.");
  ExpectTempClean();
}

// ---- store lists ----------------------------------------------------------------

std::vector<std::string> Names(const TrustStores& stores) {
  std::vector<std::string> out;
  for (const auto& s : stores) out.push_back(s->Name());
  return out;
}

// Makes a directory that looks like a Firefox profile. The presence of cert9.db decides whether it
// is listed, so an empty file is enough where no tool opens it.
void MakeProfile(const std::string& dir, bool withDB) {
  fs::create_directories(dir);
  if (withDB) WriteAll(dir + "/cert9.db", "");
}

TEST_F(StoreTest, StoresPerPlatform) {
  EXPECT_THAT(Names(storesFor("darwin")), ElementsAre("macOS login keychain"));
  EXPECT_THAT(Names(storesFor("windows")), ElementsAre("Windows (current user)"));
  EXPECT_THAT(Names(storesFor("android")), IsEmpty());
  // With no stores the result is empty and no error is reported, even though "x" is not a
  // certificate.
  EXPECT_THAT(InstallRoot(ctx_, storesFor("android"), "x", "n"), IsEmpty());
  auto onLinux = storesFor("linux");
  ASSERT_THAT(Names(onLinux), ElementsAre("Chrome/Chromium (NSS)"));
  // The cast to a reference throws if the store is of another type, which fails the test.
  EXPECT_EQ(dynamic_cast<nssStore&>(*onLinux[0]).Dir(), home_ + "/.pki/nssdb");
  EXPECT_THAT(Names(storesFor("freebsd")), ElementsAre("Chrome/Chromium (NSS)"));

  std::string mac = home_ + "/Library/Application Support/Firefox/Profiles";
  // Created out of order to show that profiles are returned sorted by path. The directory without
  // a database and the plain file profiles.ini are both left out.
  MakeProfile(mac + "/b.default", true);
  MakeProfile(mac + "/a.work", true);
  MakeProfile(mac + "/c.nodb", false);
  WriteAll(mac + "/profiles.ini", "");
  EXPECT_THAT(firefoxProfiles("darwin"), ElementsAre(mac + "/a.work", mac + "/b.default"));
  auto darwin = storesFor("darwin");
  EXPECT_THAT(Names(darwin), ElementsAre("macOS login keychain", "Firefox (a.work)", "Firefox (b.default)"));
  EXPECT_EQ(dynamic_cast<nssStore&>(*darwin[1]).Dir(), mac + "/a.work");

  std::string lin = home_ + "/.mozilla/firefox";
  MakeProfile(lin + "/x.default-release", true);
  EXPECT_THAT(Names(storesFor("linux")), ElementsAre("Chrome/Chromium (NSS)", "Firefox (x.default-release)"));
  std::string win = home_ + "/AppData/Roaming/Mozilla/Firefox/Profiles";
  MakeProfile(win + "/w.default", true);
  EXPECT_THAT(Names(storesFor("windows")), ElementsAre("Windows (current user)", "Firefox (w.default)"));
}

// ---- operations over several stores ---------------------------------------------

TEST_F(CAStoreTest, InstallRootReportsEachStore) {
  UsePath(kStubs + "/windows");  // also answers as "certutil" for the NSS store's availability
  std::string gone = home_ + "/gone-profile";
  // The final false marks a profile that must already exist: it is skipped when missing, not
  // created. It sits between two working stores to show that a skip does not end the run.
  TrustStores stores{std::make_shared<windowsStore>(ExecRunner),
                     std::make_shared<nssStore>(ExecRunner, gone, "Firefox (gone-profile)", false),
                     std::make_shared<windowsStore>(ExecRunner)};
  Mode("");
  auto results = InstallRoot(ctx_, stores, pem_, "nick");
  EXPECT_THAT(results, ElementsAre(Result{"Windows (current user)", true, false, ""},
                                   Result{"Firefox (gone-profile)", false, true, "no such profile: " + gone},
                                   Result{"Windows (current user)", true, false, ""}));
  EXPECT_FALSE(fs::exists(gone));
  Mode("add-fails");
  results = InstallRoot(ctx_, stores, pem_, "nick");
  ASSERT_EQ(results.size(), 3u);
  // A failed store is neither done nor skipped; its Detail carries the error. The third store is
  // still tried after the first one fails.
  EXPECT_FALSE(results[0].Done || results[0].Skipped);
  EXPECT_THAT(results[0].Detail, StartsWith("certutil: exit status 5: CertUtil: -addstore command FAILED"));
  EXPECT_FALSE(results[2].Done || results[2].Skipped);

  // A store that cannot be created is skipped with the reason.
  WriteAll(home_ + "/file", "x");
  // The parent is a regular file, so creating the directory below it has to fail.
  nssStore blocked(ExecRunner, home_ + "/file/db", "blocked", true);
  auto [ok, reason] = blocked.Available(ctx_);
  EXPECT_FALSE(ok);
  EXPECT_THAT(reason, StartsWith("could not create " + home_ + "/file/db: mkdir "));
}

TEST_F(CAStoreTest, RemoveRootWithoutACertificateTouchesNoStore) {
  UsePath(kStubs + "/windows");
  TrustStores stores{std::make_shared<windowsStore>(ExecRunner)};
  EXPECT_THAT(RemoveRoot(ctx_, stores, "no pem here", "nick"),
              ElementsAre(Result{"all", false, false, "altls: the root is not PEM"}));
  auto bad = RemoveRoot(ctx_, stores, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "nick");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].Store, "all");
  EXPECT_THAT(bad[0].Detail, StartsWith("x509: "));
  // The certificate is parsed before any store is used. A bad one gives a single result under the
  // name "all", and no tool runs.
  EXPECT_THAT(Calls(), IsEmpty());

  EXPECT_THAT(RemoveRoot(ctx_, stores, pem_, "nick"), ElementsAre(Result{"Windows (current user)", true, false, ""}));
}

TEST_F(StoreTest, InstallForCAWithoutAnAuthority) {
  auto [results, err] = InstallForCA(ctx_, {}, nullptr);
  EXPECT_THAT(results, ElementsAre(Result{"all", false, false, "there is no local authority to install"}));
  EXPECT_FALSE(err);
}

TEST_F(StoreTest, InstallForCARemovesTheSupersededRootFirst) {
  UsePath(kStubs + "/windows");
  tavro::testing::TempDir state;
  auto old = OpenLocalCA(state.path(), {"ulvo"});
  ASSERT_TRUE(old);
  std::string oldThumb = SHA1Upper((*old)->RootCert());
  // Opening the same state with a different list of names produces a new root and keeps the
  // earlier one as superseded. The old thumbprint is taken beforehand to recognise its removal in
  // the log.
  auto ca = OpenLocalCA(state.path(), {"ulvo", "rt"});
  ASSERT_TRUE(ca && (*ca)->Superseded());
  TrustStores stores{std::make_shared<windowsStore>(ExecRunner)};

  // The old root comes out, the new one fails to go in: one store was still
  // changed, so the installation is recorded.
  Mode("add-fails");
  auto [results, err] = InstallForCA(ctx_, stores, *ca);
  EXPECT_FALSE(err);
  // One store gives two results here, first the removal of the old root and then the failed
  // installation of the new one.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].Done);
  EXPECT_FALSE(results[1].Done);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0], ElementsAre("certutil", "-user", "-delstore", "Root", oldThumb));
  EXPECT_EQ(calls[1][2], "-addstore");
  EXPECT_EQ((*ca)->InstalledMark(), (*ca)->RootFingerprint());
  // Expects the fingerprint as the last value in the state file, directly before the closing
  // brace, so adding a field after it would break this check.
  EXPECT_THAT(ReadAll(state.path() + "/altls-ca/ca.json"), HasSubstr((*ca)->RootFingerprint() + "\"\n}"));
}

TEST_F(CAStoreTest, InstallForCARecordsOnlyWhenSomethingWasDone) {
  UsePath(kStubs + "/windows");
  TrustStores stores{std::make_shared<windowsStore>(ExecRunner)};
  Mode("all-fail");
  auto [failed, noErr] = InstallForCA(ctx_, stores, ca_);
  EXPECT_FALSE(noErr);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_FALSE(failed[0].Done);
  // The mark is present but empty, meaning that no installation has been recorded.
  EXPECT_EQ(ca_->InstalledMark(), std::optional<std::string>(""));

  // Installed, but the state file cannot be written: the error comes back.
  Mode("");
  // A directory in place of ca.json makes the write fail whatever user runs the test, which
  // removing write permission would not do for root.
  fs::remove(ca_->Dir() + "/ca.json");
  fs::create_directory(ca_->Dir() + "/ca.json");
  auto [done, err] = InstallForCA(ctx_, stores, ca_);
  EXPECT_THAT(done, ElementsAre(Result{"Windows (current user)", true, false, ""}));
  EXPECT_TRUE(err);
  // The mark in memory is updated even though saving it failed, so it can be ahead of the file.
  EXPECT_EQ(ca_->InstalledMark(), ca_->RootFingerprint());
}

// ---- NSS databases, with the real certutil ---------------------------------------

std::string NSSList(const std::string& dir) {
  // The sql: prefix selects the SQLite database format, the one that uses cert9.db.
  return ExecRunner({}, "certutil", {"-L", "-d", "sql:" + dir}).Output;
}

// Exports one entry as PEM through -a, or returns an empty string when the tool fails, for
// instance because the nickname is absent.
std::string NSSCertPEM(const std::string& dir, const std::string& nick) {
  RunOutput r = ExecRunner({}, "certutil", {"-L", "-d", "sql:" + dir, "-n", nick, "-a"});
  return r.Err ? "" : r.Output;
}

// Comparing the decoded bytes makes the check independent of line endings and line lengths in the
// PEM text.
std::string DERofPEM(const std::string& pem) {
  auto block = pki::FirstPEMBlock(pem);
  return block ? block->bytes : "";
}

TEST_F(CAStoreTest, NSSInstallReplaceListRemove) {
  // This test leaves PATH alone so that the real tool is found. Its absence is a failure, not a
  // skip.
  ASSERT_TRUE(lookPath("certutil")) << "NSS certutil (libnss3-tools) is needed";
  std::string db = home_ + "/nss/db";
  nssStore store(ExecRunner, db, "Test NSS", true);
  // This call must precede the check below: it is what creates the directory, with access for the
  // owner only.
  ASSERT_TRUE(store.Available(ctx_).first);
  struct stat st{};
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string nick = RootNickname(ca_->RootFingerprint());
  Error err = store.Install(ctx_, pem_, nick);
  ASSERT_FALSE(err) << err.text();
  // C in the first of the three trust fields marks an authority trusted to issue TLS server
  // certificates; the e-mail and code signing fields stay empty.
  EXPECT_THAT(NSSList(db), ::testing::ContainsRegex(nick + " +C,,"));
  EXPECT_EQ(DERofPEM(NSSCertPEM(db, nick)), pki::CertDER(ca_->RootCert()));

  // Another root under the same nickname replaces the entry.
  tavro::testing::TempDir otherState;
  auto other = OpenLocalCA(otherState.path(), {"ulvo"});
  ASSERT_TRUE(other);
  ASSERT_FALSE(store.Install(ctx_, (*other)->RootPEM(), nick));
  EXPECT_EQ(DERofPEM(NSSCertPEM(db, nick)), pki::CertDER((*other)->RootCert()));
  std::string list = NSSList(db);
  // Searches again after the first hit, because a second entry under the nickname would mean the
  // old root was kept beside the new one.
  size_t first = list.find(nick);
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(list.find(nick, first + 1), std::string::npos) << list;
  ExpectTempClean();

  ASSERT_FALSE(store.Remove(ctx_, (*other)->RootCert(), nick));
  EXPECT_THAT(NSSList(db), Not(HasSubstr(nick)));
  // Removing an absent entry is reported as an error, not treated as success.
  Error again = store.Remove(ctx_, (*other)->RootCert(), nick);
  EXPECT_THAT(again.text(), StartsWith("certutil: exit status 255: certutil: could not find certificate named"));
}

TEST_F(CAStoreTest, NSSStoresForThisPlatform) {
  ASSERT_TRUE(lookPath("certutil"));
  std::string good = home_ + "/.mozilla/firefox/good.default";
  std::string broken = home_ + "/.mozilla/firefox/broken.default";
  fs::create_directories(good);
  // Creates a genuine database without a password, so that certutil can open it unattended.
  ASSERT_FALSE(ExecRunner({}, "certutil", {"-N", "--empty-password", "-d", "sql:" + good}).Err);
  MakeProfile(broken, false);
  // The file exists, so the profile is listed, but certutil cannot open it. Since broken sorts
  // before good, its failure is results[1], and the success in results[2] shows that the later
  // store was still handled.
  WriteAll(broken + "/cert9.db", "this is not a database");

  std::string nick = RootNickname(ca_->RootFingerprint());
  auto results = InstallRoot(ctx_, storesFor("linux"), pem_, nick);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], (Result{"Chrome/Chromium (NSS)", true, false, ""}));
  EXPECT_EQ(results[2], (Result{"Firefox (good.default)", true, false, ""}));
  EXPECT_EQ(results[1].Store, "Firefox (broken.default)");
  EXPECT_FALSE(results[1].Done || results[1].Skipped);
  EXPECT_THAT(results[1].Detail, StartsWith("certutil: exit status 255: certutil: function failed: "));
  EXPECT_THAT(NSSList(home_ + "/.pki/nssdb"), HasSubstr(nick));
  EXPECT_THAT(NSSList(good), HasSubstr(nick));

  auto removed = RemoveRoot(ctx_, storesFor("linux"), pem_, nick);
  EXPECT_EQ(removed[0], (Result{"Chrome/Chromium (NSS)", true, false, ""}));
  EXPECT_EQ(removed[2], (Result{"Firefox (good.default)", true, false, ""}));
  EXPECT_THAT(NSSList(good), Not(HasSubstr(nick)));
  ExpectTempClean();
}

}  // namespace
}  // namespace tavro::altls
