/*
 * Checks the filter that refuses zones falling under a public suffix, working from the embedded
 * list to the text shown about refused zones. The first tests compare the embedded snapshot with
 * the data file it comes from, and the collision and filter tests then run against that snapshot.
 * The note tests use hand-made drops, and the parser tests use small inline lists, so neither
 * depends on the snapshot's rules.
 */
#include "altls/core/psl.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavro::altls {
namespace {

TEST(PublicSuffixSnapshot, EmbedsTheRepositoryFileByteForByte) {
  // Binary mode stops the stream from translating line endings, which could break the byte
  // comparison on some platforms.
  std::ifstream in(TAVRO_PSL_DAT, std::ios::binary);
  ASSERT_TRUE(in) << TAVRO_PSL_DAT;
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(publicSuffixSnapshot(), file.str());
}

TEST(PublicSuffixSnapshot, IsDatedAndHoldsBothSections) {
  EXPECT_FALSE(SnapshotVersion().empty());
  EXPECT_EQ(snapshotVersionOrUnknown(), SnapshotVersion());
  EXPECT_NE(publicSuffixSnapshot().find("// ===BEGIN ICANN DOMAINS==="), std::string_view::npos);
  EXPECT_NE(publicSuffixSnapshot().find("// ===BEGIN PRIVATE DOMAINS==="), std::string_view::npos);
  // Rules from the private section count like the ICANN ones.
  EXPECT_EQ(PublicSuffixCollision("blogspot.com"), "com");
  EXPECT_EQ(PublicSuffixCollision("x.github.io"), "io");
}

TEST(PublicSuffixCollision, AgainstTheSnapshot) {
  struct Case {
    const char* name;
    // No value means the name collides with no suffix and may stay a zone.
    std::optional<std::string> suffix;
  };
  // The shortest matching suffix wins, counted from the right: for bar.foo.ck, ck matches no rule
  // itself, foo.ck matches the wildcard, and the answer is foo.ck.
  const Case cases[] = {
      {"ulvo", std::nullopt},
      {"tavro", std::nullopt},
      {"rt", std::nullopt},
      {"site.ulvo", std::nullopt},
      {"example.com", "com"},
      {"com", "com"},
      {"co.uk", "uk"},  // the shortest suffix, not co.uk
      {"a.b.co.uk", "uk"},
      // *.ck and !www.ck: the wildcard makes foo.ck a suffix, the exception
      // frees www.ck, and ck itself is named only through the wildcard.
      {"foo.ck", "foo.ck"},
      {"bar.foo.ck", "foo.ck"},
      {"www.ck", std::nullopt},
      {"ck", std::nullopt},
      {"  Example.COM.  ", "com"},
      {"..example.com..", "com"},
      {"", std::nullopt},
      {"...", std::nullopt},
  };
  // The quotes in the failure message make empty and space-padded names visible.
  for (const auto& c : cases) EXPECT_EQ(PublicSuffixCollision(c.name), c.suffix) << '"' << c.name << '"';
}

TEST(FilterPublicSuffixZones, KeepsOrderAndExplainsDrops) {
  const std::vector<std::string> zones{"ulvo", "example.com", "tavro", "co.uk", "rt"};
  FilteredZones got = filterPublicSuffixZones(zones);
  EXPECT_EQ(got.kept, (std::vector<std::string>{"ulvo", "tavro", "rt"}));
  // Stops the test here on a wrong count, since the lines below index both entries.
  ASSERT_EQ(got.dropped.size(), 2u);
  EXPECT_EQ(got.dropped[0], (DroppedZone{"example.com", "com"}));
  EXPECT_EQ(got.dropped[1], (DroppedZone{"co.uk", "uk"}));
  // The expected text takes its version from the snapshot, so a newer list does not break it.
  EXPECT_EQ(got.dropped[0].String(),
            "example.com (refused: com is a public suffix in the " + SnapshotVersion() + " list snapshot)");
}

TEST(FilterPublicSuffixZones, DefaultZonesPassUnchanged) {
  const std::vector<std::string> zones{"ulvo", "tavro", "rt"};
  FilteredZones got = filterPublicSuffixZones(zones);
  EXPECT_EQ(got.kept, zones);
  EXPECT_TRUE(got.dropped.empty());
}

TEST(DroppedZonesNote, JoinsTheDropsIntoTheLanguagesText) {
  EXPECT_EQ(DroppedZonesNote({}, "en"), "");
  // With nothing dropped the note is empty, even for an unknown language.
  EXPECT_EQ(DroppedZonesNote({}, "xx-unknown"), "");

  const std::vector<DroppedZone> dropped{{"example.com", "com"}, {"co.uk", "uk"}};
  const std::string joined = dropped[0].String() + "; " + dropped[1].String();
  EXPECT_EQ(DroppedZonesNote(dropped, "en"),
            "public-suffix filter: dropped " + joined +
                " — the authority is not constrained to it (docs/admin-zone-list.md §3)");
  // A full locale name selects the Russian sentence, while the joined drops keep their English
  // text.
  EXPECT_EQ(DroppedZonesNote(dropped, "ru_RU.UTF-8"),
            "фильтр публичных суффиксов: отброшено " + joined +
                " — удостоверяющий центр этим не ограничен (docs/admin-zone-list.md §3)");
}

TEST(ParsePublicSuffixList, ReadsRulesWildcardsAndExceptions) {
  const auto rules = parsePublicSuffixList(
      "// comment\n"
      "  Com  \n"
      "co.uk trailing words are ignored\r\n"
      "\t*.CK\n"
      "!www.ck\n"
      "\n"
      "//*.commented.out\n");
  // Rules are trimmed, lowercased and cut at the first whitespace, so the trailing words and the
  // carriage return are gone.
  EXPECT_EQ(rules.rules, (publicSuffixRules::Set{"com", "co.uk"}));
  // A wildcard is stored as its parent, without the star and dot.
  EXPECT_EQ(rules.wildcards, (publicSuffixRules::Set{"ck"}));
  EXPECT_EQ(rules.exceptions, (publicSuffixRules::Set{"www.ck"}));
}

TEST(ParsePublicSuffixList, AnEmptyWildcardMakesEveryTopLabelASuffix) {
  // No published list has the rule "*.", but the matching rule is defined for it.
  const auto rules = parsePublicSuffixList("*.\n");
  // The stored parent is empty, which is what remains above a single label, so ulvo matches before
  // the longer site.ulvo is considered.
  EXPECT_EQ(rules.match("site.ulvo"), "ulvo");
  // A top label no rule names is not a suffix; there is no implicit catch-all rule.
  EXPECT_EQ(parsePublicSuffixList("com\n").match("site.ulvo"), std::nullopt);
}

TEST(PublicSuffixListVersion, ComesOnlyFromTheLeadingComments) {
  struct Case {
    const char* text;
    const char* version;
  };
  // A blank line does not end the leading comments, but the first rule does, so a version after
  // com is ignored.
  const Case cases[] = {
      {"// licence\n\n//   VERSION: x\n// VERSION:  2026-07-25_14-20-03_UTC \n// COMMIT: abc\ncom\n",
       "2026-07-25_14-20-03_UTC"},
      {"// licence\ncom\n// VERSION: too-late\n", ""},
      {"// licence only\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(publicSuffixListVersion(c.text), c.version) << c.text;
}

}  // namespace
}  // namespace tavro::altls
