/*
 * Chooses at start-up which certificate authority, if any, each mode gets, and words the warnings
 * that go with a refusal. The platform name is mapped to a number of enforced layers, and zero
 * layers ends the trusted mode before the disk is read. TrustedCA then loads, opens and compares
 * the recorded mark with the current root, while OwnBrowserCA only opens. Both report failure as a
 * null pointer plus a warning rather than an error value.
 */
#include "altls/authority/activate.h"

#include "altls/core/psl.h"

namespace tavro::altls {

Enforcement NameConstraintEnforcement(std::string_view goos) {
  if (goos == "darwin" || goos == "ios" || goos == "linux" || goos == "windows") return Enforcement::BothLayers;
  if (goos == "android") return Enforcement::SingleLayer;
  return Enforcement::NotMeasured;
}

// Zero layers stands for an unmeasured platform, so an unlisted name such as "freebsd" gives
// false.
bool TrustedModeMeasured(std::string_view goos) { return NameConstraintEnforcement(goos).Layers() > 0; }

bool SingleLayerOnly(std::string_view goos) { return NameConstraintEnforcement(goos).Layers() == 1; }

std::string NeedsInstallNote(std::string_view goos) {
  if (SingleLayerOnly(goos)) {
    return "this device has a certificate that has not been imported yet — until it is, ulvo sites open with a "
           "certificate warning each time. They still work and are still checked against the chain; the padlock "
           "is what is missing.";
  }
  return "the admin-zone list changed, so this device has a new certificate — install it again to get the padlock "
         "back. ulvo sites still work and are still checked against the chain, with a certificate warning each "
         "time until you do.";
}

std::string NeedsInstallNoteFor(std::string_view goos, bool never) {
  // With a single layer the wording is the same whether or not the root was ever installed, so
  // `never` has no effect there.
  if (never && !SingleLayerOnly(goos)) {
    return "this device's certificate is not installed yet — install it to get the padlock. ulvo sites still work "
           "and are still checked against the chain, with a certificate warning each time until you do.";
  }
  return NeedsInstallNote(goos);
}

namespace {
void WarnDropped(const LocalCA& ca, const WarnFunc& warn) {
  std::vector<DroppedZone> dropped = ca.DroppedZones();
  if (!dropped.empty()) warn(DroppedZonesNote(dropped, "en"));
}
}  // namespace

std::shared_ptr<LocalCA> TrustedCA(std::string_view stateDir, const std::vector<std::string>& zones,
                                   std::string_view goos, WarnFunc warn) {
  if (!warn) warn = [](std::string_view) {};
  if (!TrustedModeMeasured(goos)) return nullptr;
  // Loading comes first because OpenLocalCA creates an authority where none exists, and the
  // trusted mode must not set itself up.
  auto existing = LoadLocalCA(stateDir);
  if (!existing) {
    warn("the trusted mode is unusable (" + existing.error().text() + ") — using passthrough");
    return nullptr;
  }
  if (!*existing) return nullptr;  // the trusted mode was never set up
  auto ca = OpenLocalCA(stateDir, zones);
  if (!ca) {
    warn("the trusted mode is set up but unusable (" + ca.error().text() + ") — using passthrough");
    return nullptr;
  }
  WarnDropped(**ca, warn);
  std::optional<std::string> mark = (*ca)->InstalledMark();
  // An absent mark means unknown and is accepted; an empty one selects the "not installed yet"
  // wording.
  if (!mark || *mark == (*ca)->RootFingerprint()) return *ca;
  warn(NeedsInstallNoteFor(goos, mark->empty()));
  return nullptr;
}

std::shared_ptr<LocalCA> OwnBrowserCA(std::string_view stateDir, const std::vector<std::string>& zones,
                                      WarnFunc warn) {
  if (!warn) warn = [](std::string_view) {};
  auto ca = OpenLocalCA(stateDir, zones);
  if (!ca) {
    warn("the in-app browser has no certificate authority (" + ca.error().text() + ") — using plain http");
    return nullptr;
  }
  WarnDropped(**ca, warn);
  return *ca;
}

}  // namespace tavro::altls
