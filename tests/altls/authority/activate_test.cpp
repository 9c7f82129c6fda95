#include "altls/authority/activate.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "altls/authority/localca_forge_test.h"
#include "altls/core/psl.h"
#include "support/testsupport.h"

namespace tavro::altls {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace tavro::altls::testing;
namespace fs = std::filesystem;

const std::string kNotInstalled =
    "this device's certificate is not installed yet — install it to get the padlock. ulvo sites still work and are "
    "still checked against the chain, with a certificate warning each time until you do.";
const std::string kImport =
    "this device has a certificate that has not been imported yet — until it is, ulvo sites open with a certificate "
    "warning each time. They still work and are still checked against the chain; the padlock is what is missing.";
const std::string kZonesChanged =
    "the admin-zone list changed, so this device has a new certificate — install it again to get the padlock back. "
    "ulvo sites still work and are still checked against the chain, with a certificate warning each time until you "
    "do.";

TEST(Enforcement, PerPlatform) {
  struct {
    const char* goos;
    int layers;
    bool measured;
    bool single;
  } cases[] = {{"darwin", 2, true, false},  {"ios", 2, true, false},      {"linux", 2, true, false},
               {"windows", 2, true, false}, {"android", 1, true, true},   {"freebsd", 0, false, false},
               {"", 0, false, false},       {"Darwin", 0, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.goos);
    EXPECT_EQ(NameConstraintEnforcement(c.goos).Layers(), c.layers);
    EXPECT_EQ(TrustedModeMeasured(c.goos), c.measured);
    EXPECT_EQ(SingleLayerOnly(c.goos), c.single);
  }
  EXPECT_EQ(NameConstraintEnforcement("android"), Enforcement::SingleLayer);
}

TEST(InstallNotes, Wording) {
  EXPECT_EQ(NeedsInstallNoteFor("darwin", true), kNotInstalled);
  EXPECT_EQ(NeedsInstallNoteFor("plan9", true), kNotInstalled);
  EXPECT_EQ(NeedsInstallNoteFor("android", true), kImport);
  EXPECT_EQ(NeedsInstallNoteFor("darwin", false), kZonesChanged);
  EXPECT_EQ(NeedsInstallNoteFor("android", false), kImport);
  EXPECT_EQ(NeedsInstallNote("windows"), kZonesChanged);
  EXPECT_EQ(NeedsInstallNote("android"), kImport);
}

class ModesTest : public ::testing::Test {
 protected:
  WarnFunc Collect() {
    return [this](std::string_view w) { warnings_.emplace_back(w); };
  }
  std::string state() const { return state_.path() + "/state"; }
  std::string caFile(const std::string& name) const { return state() + "/altls-ca/" + name; }
  // Replaces the recorded installation mark with raw JSON text.
  void SetMark(const std::string& json) {
    std::string text = ReadAll(caFile("ca.json"));
    size_t at = text.find("\"installed_fingerprint\": ");
    ASSERT_NE(at, std::string::npos);
    text = text.substr(0, at) + "\"installed_fingerprint\": " + json + "\n}\n";
    WriteAll(caFile("ca.json"), text);
  }

  tavro::testing::TempDir state_;
  std::vector<std::string> warnings_;
};

TEST_F(ModesTest, TrustedCAOnAnUnmeasuredPlatformTouchesNothing) {
  ASSERT_TRUE(OwnBrowserCA(state(), {"ulvo"}, Collect()));
  std::string before = ReadAll(caFile("ca.json"));
  EXPECT_FALSE(TrustedCA(state(), {"ulvo", "rt"}, "plan9", Collect()));
  EXPECT_THAT(warnings_, IsEmpty());
  EXPECT_EQ(ReadAll(caFile("ca.json")), before) << "a zone change must not regenerate here";

  tavro::testing::TempDir empty;
  EXPECT_FALSE(TrustedCA(empty.path() + "/s", {"ulvo"}, "plan9", Collect()));
  EXPECT_FALSE(fs::exists(empty.path() + "/s"));
}

TEST_F(ModesTest, FirstStart) {
  // No authority yet: the trusted mode is off and nothing is created for it.
  EXPECT_FALSE(TrustedCA(state(), {"ulvo"}, "darwin", Collect()));
  EXPECT_FALSE(fs::exists(state()));
  EXPECT_THAT(warnings_, IsEmpty());
  // The in-app browser's authority is created, and is the one the trusted mode later finds.
  auto own = OwnBrowserCA(state(), {"ulvo"}, Collect());
  ASSERT_TRUE(own);
  EXPECT_THAT(warnings_, IsEmpty());
  EXPECT_TRUE(own->NeverInstalled());
  EXPECT_FALSE(TrustedCA(state(), {"ulvo"}, "darwin", Collect()));
  EXPECT_THAT(warnings_, ElementsAre(kNotInstalled));
}

TEST_F(ModesTest, TrustedCAByInstallationMark) {
  auto own = OwnBrowserCA(state(), {"ulvo"});
  ASSERT_TRUE(own);
  std::string fp = own->RootFingerprint();
  struct Case {
    const char* what;
    std::string mark;  // JSON
    std::string goos;
    bool returned;
    std::vector<std::string> warnings;
  } cases[] = {
      {"unknown mark", "null", "darwin", true, {}},
      {"current root installed", "\"" + fp + "\"", "darwin", true, {}},
      {"never installed", "\"\"", "darwin", false, {kNotInstalled}},
      {"never imported (single layer)", "\"\"", "android", false, {kImport}},
      {"another root installed", "\"" + std::string(64, 'b') + "\"", "darwin", false, {kZonesChanged}},
      {"another root (single layer)", "\"" + std::string(64, 'b') + "\"", "android", false, {kImport}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    warnings_.clear();
    SetMark(c.mark);
    auto ca = TrustedCA(state(), {"ulvo"}, c.goos, Collect());
    EXPECT_EQ(static_cast<bool>(ca), c.returned);
    if (ca) {
      EXPECT_EQ(ca->RootFingerprint(), fp);
    }
    EXPECT_EQ(warnings_, c.warnings);
  }
  // A missing mark key counts as unknown as well.
  WriteAll(caFile("ca.json"), "{\"zones\": [\"ulvo\"]}");
  EXPECT_TRUE(TrustedCA(state(), {"ulvo"}, "linux"));
}

TEST_F(ModesTest, ZoneChangeAfterInstallAsksToInstallAgain) {
  auto own = OwnBrowserCA(state(), {"ulvo"});
  ASSERT_TRUE(own && !own->MarkInstalled());
  ASSERT_TRUE(TrustedCA(state(), {"ulvo"}, "darwin", Collect()));
  EXPECT_FALSE(TrustedCA(state(), {"ulvo", "rt"}, "darwin", Collect()));
  EXPECT_THAT(warnings_, ElementsAre(kNotInstalled));
  // The regenerated authority is the in-app browser's from now on.
  auto again = OwnBrowserCA(state(), {"rt", "ulvo"});
  ASSERT_TRUE(again);
  EXPECT_NE(again->RootFingerprint(), own->RootFingerprint());
  EXPECT_THAT(again->Zones(), ElementsAre("rt", "ulvo"));
}

TEST_F(ModesTest, PublicSuffixZones) {
  // Some dropped: the note is a warning and the authority carries on.
  auto own = OwnBrowserCA(state(), {"ulvo", "example.com"}, Collect());
  ASSERT_TRUE(own);
  EXPECT_THAT(own->Zones(), ElementsAre("ulvo"));
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], DroppedZonesNote(own->DroppedZones(), "en"));
  EXPECT_THAT(warnings_[0], ::testing::StartsWith("public-suffix filter: dropped example.com (refused: com"));

  warnings_.clear();
  SetMark("null");
  auto trusted = TrustedCA(state(), {"ulvo", "example.com"}, "darwin", Collect());
  EXPECT_TRUE(trusted);
  EXPECT_EQ(warnings_, std::vector<std::string>{DroppedZonesNote(own->DroppedZones(), "en")});

  // All dropped: no authority, and the reason in the warning.
  warnings_.clear();
  EXPECT_FALSE(OwnBrowserCA(state(), {"com", "example.org"}, Collect()));
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_THAT(warnings_[0],
              ::testing::StartsWith("the in-app browser has no certificate authority (altls: refusing to create a "
                                    "certificate authority with no permitted zones: public-suffix filter: dropped com"));
  EXPECT_THAT(warnings_[0], ::testing::EndsWith(") — using plain http"));

  warnings_.clear();
  EXPECT_FALSE(TrustedCA(state(), {"com"}, "darwin", Collect()));
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_THAT(warnings_[0], ::testing::StartsWith("the trusted mode is set up but unusable (altls: refusing to create "
                                                  "a certificate authority with no permitted zones: "));
  EXPECT_THAT(warnings_[0], ::testing::EndsWith(") — using passthrough"));
}

TEST_F(ModesTest, NoWarnCallbackIsFine) {
  EXPECT_FALSE(OwnBrowserCA(state(), {}));
  ASSERT_TRUE(OwnBrowserCA(state(), {"ulvo"}));
  EXPECT_FALSE(TrustedCA(state(), {"ulvo"}, "darwin"));
}

}  // namespace
}  // namespace tavro::altls
