// Trust-store installers: put the local authority's root into the device's
// trust stores, take it out again, and report per store what happened. Each
// store is driven through the platform's own command-line tool.
//
// Every operation here blocks while the tools run (up to execDeadline each).
// Call them from a worker thread, never from an I/O thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "altls/authority/localca.h"
#include "base/context.h"
#include "base/error.h"

namespace tavro::altls {

// What a command printed (standard output and standard error together) and
// how it ended.
struct RunOutput {
  std::string Output;
  base::Error Err;
};

// Runs a command by name with an argument vector (never through a shell).
using Runner =
    std::function<RunOutput(const base::Context& ctx, const std::string& name, const std::vector<std::string>& args)>;

// The limit on one tool run, on top of the caller's context.
inline constexpr std::chrono::seconds execDeadline{60};

// Runs `name` found on the search path, its process group killed when
// execDeadline passes or ctx is done. Failures (not found, non-zero exit,
// deadline) read "<name>: <cause>: <trimmed output>". Blocking.
RunOutput ExecRunner(const base::Context& ctx, const std::string& name, const std::vector<std::string>& args);
// The same with another deadline.
Runner ExecRunnerWithDeadline(std::chrono::nanoseconds deadline);

// The kind of the cause when a command is not on the search path.
inline const base::ErrorKind errNotFound{"executable file not found in $PATH"};

// The full path of an executable on $PATH (a name with a slash is taken as is).
std::optional<std::string> lookPath(std::string_view name);

// The outcome for one store. A result that is neither done nor skipped is a
// failure; Detail then holds the error text.
struct Result {
  std::string Store;  // the store's name, or "all" / "state"
  bool Done = false;
  bool Skipped = false;
  std::string Detail;

  bool operator==(const Result&) const = default;
};

class TrustStore {
 public:
  virtual ~TrustStore() = default;
  // Whether the store can be used now; when not, a sentence for the user.
  virtual std::pair<bool, std::string> Available(const base::Context& ctx) = 0;
  // Adds the root (PEM) as a trusted root under `nickname`.
  virtual base::Error Install(const base::Context& ctx, std::string_view certPEM, std::string_view nickname) = 0;
  virtual std::string Name() const = 0;
  // Takes out the root that was added under `nickname`.
  virtual base::Error Remove(const base::Context& ctx, X509* cert, std::string_view nickname) = 0;
};

using TrustStores = std::vector<std::shared_ptr<TrustStore>>;

// The macOS login keychain, through `security` and `plutil`.
class macKeychain : public TrustStore {
 public:
  explicit macKeychain(Runner run) : run_(std::move(run)) {}
  std::pair<bool, std::string> Available(const base::Context& ctx) override;
  base::Error Install(const base::Context& ctx, std::string_view certPEM, std::string_view nickname) override;
  std::string Name() const override { return "macOS login keychain"; }
  base::Error Remove(const base::Context& ctx, X509* cert, std::string_view nickname) override;

 private:
  base::Error confirmTrust(const base::Context& ctx, std::string_view certPEM);
  Runner run_;
};

// The current user's Windows root store, through Windows `certutil`.
class windowsStore : public TrustStore {
 public:
  explicit windowsStore(Runner run) : run_(std::move(run)) {}
  std::pair<bool, std::string> Available(const base::Context& ctx) override;
  base::Error Install(const base::Context& ctx, std::string_view certPEM, std::string_view nickname) override;
  std::string Name() const override { return "Windows (current user)"; }
  base::Error Remove(const base::Context& ctx, X509* cert, std::string_view nickname) override;

 private:
  Runner run_;
};

// An NSS database (Chromium's, or a Firefox profile), through NSS `certutil`.
class nssStore : public TrustStore {
 public:
  nssStore(Runner run, std::string dir, std::string label, bool create)
      : run_(std::move(run)), dir_(std::move(dir)), label_(std::move(label)), create_(create) {}
  std::pair<bool, std::string> Available(const base::Context& ctx) override;
  base::Error Install(const base::Context& ctx, std::string_view certPEM, std::string_view nickname) override;
  std::string Name() const override { return label_; }
  base::Error Remove(const base::Context& ctx, X509* cert, std::string_view nickname) override;
  const std::string& Dir() const { return dir_; }

 private:
  Runner run_;
  std::string dir_;
  std::string label_;
  bool create_;
};

// The user's home directory ($HOME, else the password database).
std::string homeDir();
// The login keychain: ~/Library/Keychains/login.keychain-db.
std::string loginKeychainPath();

// The stores of a platform ("darwin", "windows", "android", anything else),
// in order. An empty run means ExecRunner.
TrustStores storesFor(std::string_view goos, Runner run = {});
// Firefox profile directories holding "cert9.db", sorted: under
// ~/Library/Application Support/Firefox/Profiles on "darwin",
// ~/AppData/Roaming/Mozilla/Firefox/Profiles on "windows", ~/.mozilla/firefox
// elsewhere.
std::vector<std::string> firefoxProfiles(std::string_view goos);

// One Result per store, in order. Blocking.
std::vector<Result> InstallRoot(const base::Context& ctx, const TrustStores& stores, std::string_view certPEM,
                                std::string_view nickname);
std::vector<Result> RemoveRoot(const base::Context& ctx, const TrustStores& stores, std::string_view certPEM,
                               std::string_view nickname);
// Removes the authority's superseded root (if any), installs its current root,
// and marks it installed when any result is done; the error is that of
// recording the mark. Blocking.
std::pair<std::vector<Result>, base::Error> InstallForCA(const base::Context& ctx, const TrustStores& stores,
                                                         const std::shared_ptr<LocalCA>& ca);

// A 0600 file "ulvo-root-*.crt" in the temporary directory holding certPEM,
// removed when the returned object is destroyed.
class TempCertFile {
 public:
  explicit TempCertFile(std::string path) : path_(std::move(path)) {}
  TempCertFile(TempCertFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempCertFile& operator=(TempCertFile&&) = delete;
  TempCertFile(const TempCertFile&) = delete;
  ~TempCertFile() { cleanup(); }
  const std::string& path() const { return path_; }
  void cleanup();

 private:
  std::string path_;
};
base::Result<TempCertFile> tempCert(std::string_view certPEM);

// SHA-1 of the certificate's DER as 40 upper-case hex characters.
std::string thumbprint(X509* cert);
// The certificate of the first PEM block; "altls: the root is not PEM" when
// there is none.
base::Result<pki::X509Ptr> parseCertPEM(std::string_view certPEM);

}  // namespace tavro::altls
