// The string tables, the choice of language, the language cookie, the time
// format and the host helpers the pages and the name report share.
#include <cstdlib>
#include <ctime>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "altls/report/checkrecords.h"
#include "altls/nameinfo.h"
#include "http/http_testkit.h"
#include "altls/core/pagedata.h"
#include "pages/texts.h"

namespace tavro::pages {
namespace {

using nlohmann::json;

std::vector<std::string> placeholders(const std::string& text) {
  static const std::regex re(R"(%[ds]|\{[a-z]+\})");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

json table(std::string_view code) {
  auto it = altls::pageData().find("text/" + std::string(code) + ".json");
  if (it == altls::pageData().end()) return {};
  return json::parse(it->second);
}

// Every field of `english` (sections nest) is in `t`, non-empty and with the
// same placeholders in the same order.
void expectSameFields(const json& english, const json& t, const std::string& path) {
  ASSERT_TRUE(t.is_object()) << path;
  EXPECT_EQ(t.size(), english.size()) << path;
  for (const auto& [field, en] : english.items()) {
    const std::string at = path.empty() ? field : path + "." + field;
    SCOPED_TRACE(at);
    ASSERT_TRUE(t.contains(field));
    if (en.is_object()) {
      expectSameFields(en, t[field], at);
      continue;
    }
    const std::string text = t[field].get<std::string>();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(placeholders(text), placeholders(en.get<std::string>()));
  }
}

TEST(PageTexts, EveryLanguageHasEveryFieldWithTheEnglishPlaceholders) {
  const json en = table("en");
  ASSERT_EQ(en["status"].size(), 58u);
  ASSERT_EQ(en["settings"].size(), 33u);
  ASSERT_EQ(en["statusPhone"].size(), 4u);
  ASSERT_EQ(en["settingsPhone"].size(), 2u);
  for (auto code : statusLangs) {
    SCOPED_TRACE(std::string(code));
    const json t = table(code);
    ASSERT_TRUE(t.is_object()) << "no table";
    expectSameFields(en, t, "");
    // The loaded record is the language's own, not an English fallback.
    EXPECT_EQ(statusText(code).Title, t["status"]["Title"].get<std::string>());
    EXPECT_EQ(settingsText(code).ChainBad, t["settings"]["ChainBad"].get<std::string>());
  }
}

TEST(PageTexts, TellingRowsAndPhoneVariants) {
  EXPECT_EQ(statusText("en").Title, "What Tavro checked");
  EXPECT_EQ(statusText("en").Rule, "Rule: %d of %d chain providers must agree.");
  EXPECT_EQ(settingsText("en").SavedAuto,
            "Fetching in pieces automatically: {size} bytes, {parallel} at a time, {delay} ms apart.");
  EXPECT_EQ(statusText("ru").Title, "Что проверил Tavro");
  EXPECT_EQ(statusText("ru").Rule, "Правило: должны совпасть ответы %d из %d поставщиков доступа к блокчейну.");
  EXPECT_EQ(statusText("ru").SitesCount, "Сайтов: %d");
  EXPECT_EQ(settingsText("ru").Title, "Настройки моста");
  EXPECT_EQ(statusText("de").Title, "Was Tavro geprüft hat");
  EXPECT_EQ(settingsText("de").ChainBad, "Keine Anbieteradresse: {entry}");
  EXPECT_EQ(statusText("xx").Title, "What Tavro checked");

  EXPECT_EQ(statusTextFor("en", true).AuthorityH, "This phone's authority");
  EXPECT_EQ(statusTextFor("en", true).Title, "What Tavro checked");
  EXPECT_EQ(statusTextFor("en", false).AuthorityH, "This computer's authority");
  EXPECT_THAT(settingsTextFor("en", true).ChainWarn, ::testing::HasSubstr("from this phone"));
  EXPECT_THAT(settingsTextFor("ru", true).ProvidersNote, ::testing::HasSubstr("телефоне"));
}

base::http::Request requestWith(std::string target, std::vector<std::pair<std::string, std::string>> fields) {
  auto req = tavro::testing::MakeRequest(boost::beast::http::verb::get, std::move(target), "check.tavro.ulvo", "https");
  for (auto& [k, v] : fields) req.header.insert(k, v);
  return req;
}

TEST(PageLanguage, QueryThenCookieThenAcceptLanguageThenEnglish) {
  struct Case {
    const char* target;
    std::vector<std::pair<std::string, std::string>> fields;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"/?lang=de", {}, "de"},
      {"/?lang=xx", {{"Cookie", "tavro-lang=ru"}}, "ru"},
      {"/?lang=xx", {{"Accept-Language", "cs"}}, "cs"},
      {"/?lang=pl", {{"Cookie", "tavro-lang=ru"}}, "pl"},
      {"/", {{"Cookie", "other=1; tavro-lang=es; tavro-lang=de"}}, "es"},
      {"/", {{"Cookie", "tavro-lang=xx"}, {"Accept-Language", "de"}}, "de"},
      {"/", {{"Accept-Language", "pt-BR, de-CH;q=0.8, en;q=0.5"}}, "de"},
      {"/", {{"Accept-Language", "-ru, fr"}}, "en"},
      {"/", {{"Accept-Language", " RU-ru ;q=1"}}, "ru"},
      {"/", {{"Accept-Language", ""}}, "en"},
      {"/", {}, "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(statusLang(requestWith(c.target, c.fields)), c.want);
  }
}

// A response writer that only keeps the header fields.
class HeaderOnly final : public base::http::ResponseWriter {
 public:
  base::http::Fields& Header() override { return h; }
  void WriteHeader(unsigned) override {}
  boost::asio::awaitable<base::Error> Write(boost::asio::const_buffer) override { co_return base::Error{}; }
  boost::asio::awaitable<base::Error> Flush() override { co_return base::Error{}; }
  bool Started() const override { return false; }
  void Abort() override {}
  boost::asio::awaitable<base::Result<base::http::ConnPtr>> TakeOver() override {
    co_return base::Fail(base::Error::New("no"));
  }
  base::http::Fields h;
};

TEST(PageLanguage, TheCookieIsSetOnlyForAKnownLangParameter) {
  HeaderOnly w;
  setLangCookie(w, requestWith("/?lang=de", {}));
  EXPECT_EQ(w.h[boost::beast::http::field::set_cookie],
            "tavro-lang=de; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict");
  HeaderOnly none;
  setLangCookie(none, requestWith("/?lang=xx", {{"Cookie", "tavro-lang=ru"}}));
  EXPECT_EQ(none.h.count(boost::beast::http::field::set_cookie), 0u);
}

TEST(PageTime, LocalTimeWithTheZoneOrItsOffset) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // 2026-01-02 03:04:05 UTC.
  const auto t = std::chrono::system_clock::from_time_t(1767323045);
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(whenText(t), "2026-01-02 03:04:05 UTC");
  // A zone whose abbreviation is its offset is written as the offset.
  setenv("TZ", "<+03>-3", 1);
  tzset();
  EXPECT_EQ(whenText(t), "2026-01-02 06:04:05 +0300");
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  EXPECT_EQ(upperText("de"), "DE");
}

TEST(PageHosts, ProviderHostsNeverCarryCredentials) {
  EXPECT_THAT(altls::hostsOfURLs({"https://rpc.example/v1/KEY", "http://user:secret@127.0.0.1:8545/x",
                                  "https://a.example?key=1", "node.example:8545"}),
              ::testing::ElementsAre("rpc.example", "127.0.0.1:8545", "a.example", "node.example:8545"));
}

TEST(PageHosts, ExplorerLinksOnlyForTheExplorersNetwork) {
  altls::ChainPins local({"http://127.0.0.1:8545"}, "0xabc");
  EXPECT_EQ(altls::explorerBase(&local, "x.example"), "");
  EXPECT_EQ(altls::explorerFor(&local, "x.example"), "");
  altls::ChainPins remote({"http://127.0.0.1:8545", "https://rpc.SEPOLIA.example"}, "0xabc");
  EXPECT_EQ(altls::explorerBase(&remote, "x.example"), "https://x.example/address/");
  EXPECT_EQ(altls::explorerFor(&remote, "x.example"), "https://x.example/address/0xabc#readContract");
  altls::ChainPins noRegistry({"https://sepolia.example"}, "");
  EXPECT_EQ(altls::explorerFor(&noRegistry, "x.example"), "");
  EXPECT_EQ(altls::explorerBase(nullptr, "x.example"), "");
}

TEST(NameReport, NameOfURL) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"https://Shop.Ulvo:8443/path?x", "shop.ulvo"},
      {"shop.ulvo/page#top", "shop.ulvo"},
      {"  Site.Tavro.  ", "site.tavro"},
      {"site.tavro?x=1", "site.tavro"},
      {"http://[::1]:80/", "::1"},
      {"", ""},
      // What a browser takes as a URL is one, whatever its path holds.
      {"https://shop.ulvo/a b", "shop.ulvo"},
      {"https://shop.ulvo/a|b?q=x y", "shop.ulvo"},
      {"https://shop.ulvo/caf\xc3\xa9", "shop.ulvo"},
      {"https://user:pw@Shop.Ulvo:8443/a b", "shop.ulvo"},
      {"https://shop.ulvo#a b", "shop.ulvo"},
  };
  for (const auto& c : cases) EXPECT_EQ(altls::nameOfURL(c.in), c.want) << c.in;
}

TEST(NameReport, EmptyValuesAreLeftOutOfTheJSON) {
  altls::NameReport r;
  r.Name = "x.tavro";
  json j = altls::ToJSON(r);
  EXPECT_EQ(j, json({{"name", "x.tavro"}, {"in_zone", false}, {"known", false}, {"verified", false}}));
  r.Local = true;
  r.Keys = {"ab"};
  r.Agree = 2;
  j = altls::ToJSON(r);
  EXPECT_EQ(j["local"], true);
  EXPECT_EQ(j["keys"], json::array({"ab"}));
  EXPECT_EQ(j["agree"], 2);
}

TEST(NameReport, KeysComeInTheRecordsFieldOrder) {
  altls::NameReport r{.Name = "a.tavro",
                      .InZone = true,
                      .Local = true,
                      .Known = true,
                      .Verified = true,
                      .Problem = "p",
                      .Keys = {"k"},
                      .CheckedAt = "t",
                      .RecordLink = "l",
                      .RecordHex = "h",
                      .RecordText = "x",
                      .Addr = "127.0.0.2",
                      .AddrHex = "ah",
                      .AddrText = "at",
                      .AddrOwner = "o",
                      .Agree = 2,
                      .Providers = 3,
                      .ProviderHosts = {"h1"},
                      .Registry = "0x1",
                      .RegistryLink = "rl",
                      .Authority = "fp",
                      .CheckURL = "https://check.tavro.ulvo/"};
  const auto j = altls::ToJSON(r);
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "in_zone", "local", "known", "verified", "problem", "keys",
                                            "checked_at", "record_link", "record_hex", "record_text", "addr",
                                            "addr_hex", "addr_text", "addr_owner", "agree", "providers",
                                            "provider_hosts", "registry", "registry_link", "authority",
                                            "check_url"}));
  EXPECT_TRUE(altls::ToJSONText(r).starts_with(R"({"name":"a.tavro","in_zone":true,"local":true,"known":true,)"));
}

TEST(NameReport, AnyBytesGiveValidJSON) {
  // A name as the query gave it, and a refusal that quotes a CNAME target
  // whose bytes are not UTF-8.
  altls::NameReport r;
  r.Name = "\xff";
  r.Problem = "a.tavro points at \xff\xfe.example, which did not resolve";
  r.RecordText = "300,caf\xc3";
  r.AddrOwner = "caf\xc3\xa9.tavro";  // valid UTF-8 stays as it is
  const std::string text = altls::ToJSONText(r);
  json j = json::parse(text, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << text;
  EXPECT_EQ(j["name"], "\xef\xbf\xbd");
  EXPECT_EQ(j["problem"], "a.tavro points at \xef\xbf\xbd\xef\xbf\xbd.example, which did not resolve");
  EXPECT_EQ(j["record_text"], "300,caf\xef\xbf\xbd");
  EXPECT_EQ(j["addr_owner"], "caf\xc3\xa9.tavro");
}

}  // namespace
}  // namespace tavro::pages
