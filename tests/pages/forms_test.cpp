// The settings page's form reading and its confirmation, and its answers
// without a form token, hook or settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "altls/service.h"
#include "http/http_testkit.h"
#include "pages/settingspage.h"

namespace tavro::pages {
namespace {

TEST(SettingsForm, ParsesURLEncodedBodies) {
  auto f = parseForm("token=ab&mode=on&providers=https%3A%2F%2Fa.example%2C+b&&empty=&flag&mode=off");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)["token"], std::vector<std::string>{"ab"});
  EXPECT_EQ((*f)["mode"], (std::vector<std::string>{"on", "off"}));
  EXPECT_EQ((*f)["providers"], std::vector<std::string>{"https://a.example, b"});
  EXPECT_EQ((*f)["empty"], std::vector<std::string>{""});
  EXPECT_EQ((*f)["flag"], std::vector<std::string>{""});
  for (const char* bad : {"a=%zz", "a=%4", "a%=1"}) EXPECT_FALSE(parseForm(bad).has_value()) << bad;
}

TEST(SettingsForm, SavedNotes) {
  const auto& T = settingsText("en");
  altls::Pieces p{1024, 16, std::chrono::seconds(5)};
  // Shown after "Saved.": a sentence of its own, not "saved" once more.
  EXPECT_EQ(T.Saved, "Saved.");
  EXPECT_EQ(savedNote("on", p, T), "Fetching in pieces always: 1024 bytes, 16 at a time, 5000 ms apart.");
  EXPECT_EQ(savedNote("auto", p, T), "Fetching in pieces automatically: 1024 bytes, 16 at a time, 5000 ms apart.");
  EXPECT_EQ(savedNote("odd", p, T), "Fetching in pieces automatically: 1024 bytes, 16 at a time, 5000 ms apart.");
  EXPECT_EQ(savedNote("off", p, T), "Fetching in pieces is off.");
  for (auto lang : statusLangs) {
    const auto& t = settingsText(lang);
    for (const std::string* note : {&t.SavedOff, &t.SavedAuto, &t.SavedAlways}) {
      const std::string saved = t.Saved.substr(0, t.Saved.size() - 1);  // without its full stop
      EXPECT_EQ(note->find(saved), std::string::npos) << lang << ": " << *note;
    }
  }
}

namespace bhttp = boost::beast::http;

struct Answer {
  unsigned status;
  std::string body;
};

Answer Post(const altls::PageContext& pc, const std::string& target, const std::string& body) {
  tavro::testing::TestServer server(std::make_shared<settingsPage>(pc));
  tavro::testing::RawClient c(server.address());
  c.Send("POST " + target + " HTTP/1.1\r\nHost: settings.tavro.ulvo\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  auto res = c.Read();
  return {res.result_int(), res.body()};
}

TEST(SettingsForm, RefusalsBeforeAnythingIsSaved) {
  int saves = 0;
  altls::ServiceOptions opts;
  opts.Settings = std::make_shared<altls::BridgeSettings>();
  opts.Settings->Load = [] { return std::pair{std::string("auto"), altls::Pieces{}}; };
  opts.Settings->Save = [&](const std::string&, const altls::Pieces&) {
    ++saves;
    return base::Error{};
  };
  altls::Service svc(std::move(opts));
  altls::PageContext pc;
  pc.service = &svc;

  // An empty token (no randomness at start) accepts no form, not even one
  // with an empty token field.
  pc.formToken = "";
  EXPECT_EQ(Post(pc, "/", "token=&mode=on").status, 403u);

  pc.formToken = "0123456789abcdef01234567";
  // Too large a body is refused before it is read.
  Answer big = Post(pc, "/", "token=" + pc.formToken + "&mode=on&pad=" + std::string(maxFormBytes, 'a'));
  EXPECT_EQ(big.status, 413u);
  // No hook for providers: not found, not an empty success.
  Answer chain = Post(pc, "/?section=chain", "token=" + pc.formToken + "&providers=");
  EXPECT_EQ(chain.status, 404u);
  EXPECT_EQ(Post(pc, "/", "token=" + pc.formToken + "&mode=sometimes").status, 400u);
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(Post(pc, "/", "token=" + pc.formToken + "&mode=off").status, 303u);
  EXPECT_EQ(saves, 1);

  // Without settings every request is answered 404.
  altls::Service bare;
  pc.service = &bare;
  Answer none = Post(pc, "/", "token=" + pc.formToken + "&mode=off");
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.body, "settings are not available in this mode\n");
}

}  // namespace
}  // namespace tavro::pages
