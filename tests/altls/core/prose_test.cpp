/*
 * Checks the table of translated texts and the two functions that read it. ProseLang reduces a
 * locale tag to one of the supported codes, and say uses a key and a language to return a text
 * with its placeholders still in place. Because the texts are filled in and joined later, the
 * tests compare placeholders across languages and look at the first character of joining pieces.
 */
#include "altls/core/prose.h"

#include <string>

#include <gtest/gtest.h>

namespace tavro::altls {
namespace {

// Counts each brace placeholder of a text, e.g. {"{zones}": 1}.
std::map<std::string, int> Placeholders(std::string_view text) {
  std::map<std::string, int> out;
  // The search resumes just after the opening brace, and an opening brace with no closing one ends
  // the scan. The counts let a translation move a placeholder but not drop or repeat it.
  for (size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
    size_t close = text.find('}', open);
    if (close == std::string_view::npos) break;
    ++out[std::string(text.substr(open, close - open + 1))];
  }
  return out;
}

TEST(CertProse, EveryKeyHasEveryLanguageWithTheSamePlaceholders) {
  EXPECT_EQ(certProse.size(), 18u);
  for (const auto& [key, texts] : certProse) {
    ASSERT_TRUE(texts.contains("en")) << key;
    const auto want = Placeholders(texts.at("en"));
    // Equal sizes, together with finding each language below, also rule out a language that is not
    // in proseLangs.
    EXPECT_EQ(texts.size(), proseLangs.size()) << key;
    for (std::string_view lang : proseLangs) {
      auto t = texts.find(lang);
      ASSERT_NE(t, texts.end()) << key << " " << lang;
      EXPECT_FALSE(t->second.empty()) << key << " " << lang;
      EXPECT_EQ(Placeholders(t->second), want) << key << " " << lang;
    }
  }
}

TEST(CertProse, SentenceFragmentsKeepTheirJoiningSpace) {
  // consent_limit_head + zones_one/zones_many + consent_limit_tail read as one
  // sentence, so the joining pieces start with a blank or a comma.
  for (std::string_view lang : proseLangs) {
    for (std::string_view key : {"zones_one", "zones_many"}) {
      EXPECT_EQ(certProse.at(key).at(lang).front(), ' ') << key << " " << lang;
    }
    char tail = certProse.at("consent_limit_tail").at(lang).front();
    EXPECT_TRUE(tail == ' ' || tail == ',') << lang;
  }
}

TEST(ProseLang, MapsTagsToTheSixCodes) {
  struct Case {
    const char* code;
    const char* want;
  };
  // Blanks and case are ignored, and a region, encoding or modifier is cut off: "de_DE.UTF-8"
  // gives de. The remaining code must match as a whole, so "german" and "d" fall back to en.
  const Case cases[] = {
      {"de_DE.UTF-8", "de"}, {"pt-BR", "en"},   {"RU", "ru"},       {"", "en"},
      {"  cs  ", "cs"},      {"pl@euro", "pl"}, {"es-419", "es"},   {"en_GB", "en"},
      {"german", "en"},      {"d", "en"},       {"sr@latin", "en"}, {"C.UTF-8", "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProseLang(c.code), c.want) << '"' << c.code << '"';
}

TEST(Say, LooksUpWithFallbacks) {
  // An unknown key gives an empty text, whereas an unknown language such as fr gives the English
  // one.
  EXPECT_EQ(say("no_such_key", "en"), "");
  EXPECT_EQ(say("zones_one", "de"), " (derzeit nur {zones})");
  EXPECT_EQ(say("zones_one", "de_AT"), " (derzeit nur {zones})");
  EXPECT_EQ(say("zones_and", "ru"), "и");
  EXPECT_EQ(say("zones_one", "fr"), " — currently just {zones} —");
  EXPECT_EQ(say("dropped_zones", "ru"),
            "фильтр публичных суффиксов: отброшено {zones} — удостоверяющий центр этим не ограничен "
            "(docs/admin-zone-list.md §3)");
}

}  // namespace
}  // namespace tavro::altls
