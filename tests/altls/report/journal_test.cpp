#include "altls/report/journal.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "altls/core/diagnosis.h"
#include "base/gofmt.h"

namespace tavro::altls {
namespace {

using std::chrono::seconds;
using Time = std::chrono::system_clock::time_point;

const std::string kPinA(64, 'a');
const std::string kPinB(64, 'b');

TEST(CheckJournal, HostNormalisedToOneEntry) {
  checkJournal j;
  j.refused("Shop.Tavro.:443", base::Errorf("%w: shop.tavro", ErrNoPin));
  j.verified("shop.tavro", PinSet{.Digests = {kPinA}});
  auto snap = j.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Name, "shop.tavro");
  EXPECT_TRUE(snap[0].Verified);
  EXPECT_EQ(snap[0].Digests, std::vector<std::string>{kPinA});
  EXPECT_EQ(snap[0].Problem, "");
}

TEST(CheckJournal, RefusalRecordsFullText) {
  checkJournal j;
  base::Error err = base::Errorf("%w (presented %s, pinned %s)", ErrPinMismatch, kPinB, kPinA);
  j.refused("site.ulvo", err);
  auto snap = j.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_FALSE(snap[0].Verified);
  EXPECT_TRUE(snap[0].Digests.empty());
  EXPECT_EQ(snap[0].Problem, err.text());
}

TEST(CheckJournal, BrowserSideFailuresAndEmptiesIgnored) {
  checkJournal j;
  j.verified("site.ulvo", PinSet{.Digests = {kPinA}});
  const base::Error ignored[] = {
      base::Errorf("%w: %w", ErrBrowserLeft, ErrOriginUnreachable),
      base::Errorf("%w for site.ulvo (alert) — x", ErrBrowserRefusedCertificate),
      base::Errorf("%w (site.ulvo)", ErrHandshakeAbandoned),
      base::Error(base::ErrCanceled),
      // A page's self-links are a warning, not a refusal of the site.
      base::Errorf("%w (e.g. %s)", ErrAbsoluteLinks, "https://site.ulvo/"),
      base::Error(),
  };
  for (const auto& err : ignored) j.refused("site.ulvo", err);
  j.refused("  ", base::Error(ErrNoPin));  // no host
  j.verified("", PinSet{.Digests = {kPinA}});

  auto snap = j.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Name, "site.ulvo");
  EXPECT_TRUE(snap[0].Verified);
}

TEST(VerifiedReports, OncePerPinLifetimeUnlessTheKeyChangesOrTheSiteWasRefused) {
  verifiedReports r;
  const auto t0 = std::chrono::steady_clock::now();
  const PinSet a{.Digests = {kPinA}};
  const PinSet b{.Digests = {kPinB}};
  EXPECT_TRUE(r.news("site.ulvo", a, seconds(300), t0));
  // A download in 750 pieces verifies 750 times: one report.
  for (int i = 1; i < 750; ++i) EXPECT_FALSE(r.news("Site.Ulvo.", a, seconds(300), t0 + seconds(i % 299)));
  EXPECT_TRUE(r.news("other.ulvo", a, seconds(300), t0));
  // Other digests are news at once; so is the same key after its lifetime.
  EXPECT_TRUE(r.news("site.ulvo", b, seconds(30), t0 + seconds(1)));
  EXPECT_FALSE(r.news("site.ulvo", b, seconds(30), t0 + seconds(30)));
  EXPECT_TRUE(r.news("site.ulvo", b, seconds(30), t0 + seconds(31)));
  // After a refusal the next verification is reported again.
  r.forget("SITE.ulvo");
  EXPECT_TRUE(r.news("site.ulvo", b, seconds(30), t0 + seconds(32)));
}

TEST(CheckJournal, VerifiedDigestsAreACopy) {
  checkJournal j;
  PinSet pins{.Digests = {kPinA, kPinB}};
  j.verified("site.ulvo", pins);
  pins.Digests.clear();
  EXPECT_EQ(j.snapshot().at(0).Digests, (std::vector<std::string>{kPinA, kPinB}));
}

TEST(CheckJournal, SnapshotNewestFirst) {
  checkJournal j;
  Time t0{};
  j.record(checkEntry{.Name = "b.ulvo", .At = t0 + seconds(2)});
  j.record(checkEntry{.Name = "a.ulvo", .At = t0 + seconds(3)});
  j.record(checkEntry{.Name = "c.ulvo", .At = t0 + seconds(1)});
  // A later outcome for a held name replaces it and moves it up.
  j.record(checkEntry{.Name = "c.ulvo", .Verified = true, .At = t0 + seconds(4)});
  auto snap = j.snapshot();
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].Name, "c.ulvo");
  EXPECT_TRUE(snap[0].Verified);
  EXPECT_EQ(snap[1].Name, "a.ulvo");
  EXPECT_EQ(snap[2].Name, "b.ulvo");
}

TEST(CheckJournal, BoundClearsAllOnNewName) {
  checkJournal j;
  for (size_t i = 0; i < maxJournalNames; ++i) j.verified("n" + std::to_string(i) + ".ulvo", PinSet{});
  ASSERT_EQ(j.snapshot().size(), maxJournalNames);

  // A new outcome for a held name clears nothing.
  j.refused("n7.ulvo", base::Error(ErrOriginUnreachable));
  ASSERT_EQ(j.snapshot().size(), maxJournalNames);

  // The 257th distinct name empties the journal and is its only entry.
  j.verified("new.ulvo", PinSet{.Digests = {kPinA}});
  auto snap = j.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Name, "new.ulvo");
}

TEST(CheckJournal, ConcurrentRecordingAndSnapshots) {
  checkJournal j;
  constexpr int kThreads = 4;
  constexpr int kNames = 50;  // 4 × 50 = 200 distinct names, under the bound
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&j, t] {
      for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < kNames; ++i) {
          std::string name = "t" + std::to_string(t) + "-" + std::to_string(i) + ".ulvo";
          if ((i + round) % 2 == 0) {
            j.verified(name, PinSet{.Digests = {kPinA}});
          } else {
            j.refused(name, base::Error(ErrNoPin));
          }
        }
        (void)j.snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();

  auto snap = j.snapshot();
  ASSERT_EQ(snap.size(), size_t{kThreads * kNames});
  std::set<std::string> names;
  for (size_t i = 0; i < snap.size(); ++i) {
    names.insert(snap[i].Name);
    if (i > 0) {
      EXPECT_GE(snap[i - 1].At, snap[i].At);
    }
    // The last round (19) verified the odd names and refused the even ones.
    int idx = std::stoi(snap[i].Name.substr(snap[i].Name.find('-') + 1));
    EXPECT_EQ(snap[i].Verified, idx % 2 == 1) << snap[i].Name;
  }
  EXPECT_EQ(names.size(), snap.size());
}

TEST(RandomTexts, StatusPathAndNonce) {
  auto isLowerHex = [](std::string_view s) {
    return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  std::string path = newStatusPath();
  ASSERT_EQ(path.size(), std::string("/tavro/status/").size() + 32);
  EXPECT_TRUE(path.starts_with("/tavro/status/"));
  EXPECT_TRUE(isLowerHex(path.substr(14)));
  EXPECT_NE(path, newStatusPath());

  std::string nonce = newNonce();
  EXPECT_EQ(nonce.size(), 24u);
  EXPECT_TRUE(isLowerHex(nonce));
  EXPECT_NE(nonce, newNonce());
}

}  // namespace
}  // namespace tavro::altls
