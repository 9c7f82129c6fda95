// The authority modes: which authority the trusted mode (root installed in
// the device's trust stores) and the in-app browser mode (SPKI allow-list) get
// at start-up, and the wording of the reminder to install the root.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "altls/authority/localca.h"

namespace tavro::altls {

// Receives one English warning sentence.
using WarnFunc = std::function<void(std::string_view)>;

// How many of the two name-constraint layers (the installed root's, and the
// chain presented with each site) a platform enforces.
class Enforcement {
 public:
  enum Case { NotMeasured, SingleLayer, BothLayers };
  constexpr Enforcement(Case c) : case_(c) {}  // NOLINT(google-explicit-constructor)
  constexpr int Layers() const { return case_ == BothLayers ? 2 : case_ == SingleLayer ? 1 : 0; }
  constexpr Case value() const { return case_; }
  constexpr bool operator==(const Enforcement&) const = default;

 private:
  Case case_;
};

// "darwin", "ios", "linux", "windows": both layers; "android": one; anything
// else: not measured.
Enforcement NameConstraintEnforcement(std::string_view goos);
// Only a measured platform is offered the trusted mode.
bool TrustedModeMeasured(std::string_view goos);
bool SingleLayerOnly(std::string_view goos);

// The trusted mode's authority: only when it was set up before and the root
// recorded as installed is the current one (or the record is unknown).
// Otherwise nullptr, with a warning saying why where there is something to say.
std::shared_ptr<LocalCA> TrustedCA(std::string_view stateDir, const std::vector<std::string>& zones,
                                   std::string_view goos, WarnFunc warn = {});
// The in-app browser's authority, created when needed; nullptr (with a
// warning) when it cannot be opened.
std::shared_ptr<LocalCA> OwnBrowserCA(std::string_view stateDir, const std::vector<std::string>& zones,
                                      WarnFunc warn = {});

// The reminder to install the root; `never` when it was never installed.
std::string NeedsInstallNoteFor(std::string_view goos, bool never);
// The reminder when the recorded root is not the current one.
std::string NeedsInstallNote(std::string_view goos);

}  // namespace tavro::altls
