// The previewer with a stand-in browser (a script that answers according to the
// site's name): the failure texts, the picture cap, the cache times, the two
// slots, and a caller who leaves mid-run. The real browser's runs are in
// sites_service_test.cpp.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "altls/core/diagnosis.h"
#include "http/http_testkit.h"
#include "pages/preview.h"
#include "support/testsupport.h"

namespace tavro::pages {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr std::string_view kPNG = "\x89PNG\r\n\x1a\nstand-in picture";

using tavro::testing::ReadFile;

// A stand-in browser in a temporary directory. Every run appends "run <name>"
// to the log; what it does depends on the name of the site it is sent to.
class StandIn {
 public:
  StandIn() {
    const std::string d = dir.path();
    std::ofstream(script()) << R"(#!/bin/bash
shot=""; profile=""
for a in "$@"; do
  case "$a" in --screenshot=*) shot="${a#--screenshot=}";; --user-data-dir=*) profile="${a#--user-data-dir=}";; esac
done
url="${@: -1}"; name="${url#https://}"; name="${name%/}"
echo "run $name" >>")" + d + R"(/log"
echo "$profile" >")" + d + R"(/profile-$name"
mkdir -p "$profile"
case "$name" in
  ok.tavro|other.tavro) printf '\x89PNG\r\n\x1a\nstand-in picture' >"$shot";;
  crash.tavro) echo "  renderer gone  " >&2; exit 3;;
  blank.tavro) exit 0;;
  empty.tavro) : >"$shot";;
  huge.tavro) head -c 8388609 /dev/zero >"$shot";;
  hang.tavro) sleep 300 & echo $! >")" + d + R"(/child.new"; mv ")" + d + R"(/child.new" ")" + d + R"(/child"; wait;;
  wait-*) until [ -e ")" + d + R"(/release-$name" ]; do sleep 0.05; done
          printf '\x89PNG\r\n\x1a\nstand-in picture' >"$shot";;
esac
)";
    chmod(script().c_str(), 0755);
  }
  std::string script() const { return dir.path() + "/browser"; }
  std::vector<std::string> Runs() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(dir.path() + "/log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  size_t RunsOf(const std::string& name) const { return std::ranges::count(Runs(), "run " + name); }
  std::string File(const std::string& name) const { return dir.path() + "/" + name; }
  void Release(const std::string& name) const { std::ofstream(File("release-" + name)) << ""; }

  tavro::testing::TempDir dir;
};

struct PreviewTest : ::testing::Test {
  PreviewTest() {
    p.Browser = standIn.script();
    p.Proxy = "127.0.0.1:1";
    p.SPKI = "abc=";
    p.Now = [this] { return now; };
  }
  base::Result<std::string> Shot(const std::string& name, const base::Context& ctx = {}) {
    return io.Run(p.Shot(ctx, name));
  }
  // Starts a shot on its own strand; its result arrives in the future.
  std::future<base::Result<std::string>> Begin(std::string name, base::Context ctx = {}) {
    auto done = std::make_shared<std::promise<base::Result<std::string>>>();
    auto f = done->get_future();
    // The shot's arguments live in this frame for as long as it runs.
    auto shot = [](Previewer& p, std::string name,
                   base::Context ctx) -> boost::asio::awaitable<base::Result<std::string>> {
      co_return co_await p.Shot(ctx, name);
    };
    boost::asio::co_spawn(boost::asio::make_strand(io.io()), shot(p, std::move(name), std::move(ctx)),
                          [done](std::exception_ptr, base::Result<std::string> r) { done->set_value(std::move(r)); });
    return f;
  }

  StandIn standIn;
  Previewer p;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  tavro::testing::IoThreads io{2};
};

TEST_F(PreviewTest, PictureOrTheFailureThatExplainsWhyNot) {
  struct Case {
    std::string name;
    std::string error;  // empty: the picture comes back
  };
  const std::vector<Case> cases{
      {"ok.tavro", ""},
      {"crash.tavro", "the background browser failed: exit status 3"},
      {"blank.tavro", "the background browser made no picture"},
      {"empty.tavro", "the background browser made no picture"},
      {"huge.tavro", "the background browser made no picture"},
  };
  for (const auto& c : cases) {
    auto r = Shot(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, kPNG);
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.error);
    }
    // The run's directory is gone, picture and profile with it.
    const std::string profile = ReadFile(standIn.File("profile-" + c.name));
    EXPECT_THAT(profile, HasSubstr("/tavro-preview-")) << c.name;
    EXPECT_FALSE(fs::exists(fs::path(profile.substr(0, profile.find('\n'))).parent_path())) << c.name;
  }
}

TEST_F(PreviewTest, ABrowserThatCannotStartIsABrowserFailure) {
  tavro::testing::TempDir dir;
  const std::string missing = dir.path() + "/no-such-browser";
  std::ofstream(dir.path() + "/not-executable") << "#!/bin/sh\n";
  // (Another name each time: a failure is kept for a while per name.)
  const std::pair<std::string, std::string> cases[] = {{missing, "a.tavro"},
                                                       {dir.path() + "/not-executable", "b.tavro"}};
  for (const auto& [path, name] : cases) {
    SCOPED_TRACE(path);
    p.Browser = path;
    auto r = Shot(name);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text(), ::testing::StartsWith("the background browser failed: fork/exec " + path + ": "));
  }
}

TEST_F(PreviewTest, WithoutBrowserOrProxyThereIsNoPreview) {
  for (auto clear : {&Previewer::Browser, &Previewer::Proxy}) {
    Previewer q;
    q.Browser = standIn.script();
    q.Proxy = "127.0.0.1:1";
    q.*clear = "";
    auto r = io.Run(q.Shot({}, "ok.tavro"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), altls::ErrNoPreview));
  }
  EXPECT_EQ(standIn.Runs().size(), 0u);
}

TEST_F(PreviewTest, PicturesAreKeptHalfAnHourFailuresTwoMinutes) {
  ASSERT_TRUE(Shot("ok.tavro").has_value());
  ASSERT_FALSE(Shot("crash.tavro").has_value());

  now += std::chrono::seconds(119);
  auto again = Shot("crash.tavro");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "the background browser failed: exit status 3");
  EXPECT_EQ(standIn.RunsOf("crash.tavro"), 1u);
  now += std::chrono::seconds(2);
  ASSERT_FALSE(Shot("crash.tavro").has_value());
  EXPECT_EQ(standIn.RunsOf("crash.tavro"), 2u);

  now += std::chrono::minutes(27);
  EXPECT_EQ(Shot("ok.tavro").value_or(""), kPNG);
  EXPECT_EQ(standIn.RunsOf("ok.tavro"), 1u);
  now += std::chrono::minutes(2);
  EXPECT_EQ(Shot("ok.tavro").value_or(""), kPNG);
  EXPECT_EQ(standIn.RunsOf("ok.tavro"), 2u);
}

TEST_F(PreviewTest, TwoRunAtOnceAndTheThirdWaitsForASlot) {
  auto a = Begin("wait-a.tavro");
  auto b = Begin("wait-b.tavro");
  ASSERT_TRUE(tavro::testing::WaitFor([&] { return standIn.Runs().size() == 2; }));
  auto c = Begin("wait-c.tavro");
  // A fourth caller gives up while it waits: its error, no run, nothing kept.
  auto [ctx, cancel] = base::WithCancel({});
  auto d = Begin("wait-d.tavro", ctx);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(standIn.Runs().size(), 2u) << "a third browser started while two ran";
  cancel();
  auto left = d.get();
  ASSERT_FALSE(left.has_value());
  EXPECT_TRUE(base::Is(left.error(), base::ErrCanceled));

  standIn.Release("wait-b.tavro");
  EXPECT_EQ(b.get().value_or(""), kPNG);
  ASSERT_TRUE(tavro::testing::WaitFor([&] { return standIn.RunsOf("wait-c.tavro") == 1; }));
  standIn.Release("wait-a.tavro");
  standIn.Release("wait-c.tavro");
  EXPECT_EQ(a.get().value_or(""), kPNG);
  EXPECT_EQ(c.get().value_or(""), kPNG);
  EXPECT_EQ(standIn.RunsOf("wait-d.tavro"), 0u);

  // The slots are free again: two more run side by side.
  auto e = Begin("wait-e.tavro");
  auto f = Begin("wait-f.tavro");
  ASSERT_TRUE(tavro::testing::WaitFor([&] { return standIn.Runs().size() == 5; }));
  standIn.Release("wait-e.tavro");
  standIn.Release("wait-f.tavro");
  EXPECT_TRUE(e.get().has_value());
  EXPECT_TRUE(f.get().has_value());
}

TEST_F(PreviewTest, ACallerWhoLeavesEndsTheRunWithoutCachingIt) {
  auto [ctx, cancel] = base::WithCancel({});
  auto r = Begin("hang.tavro", ctx);
  ASSERT_TRUE(tavro::testing::WaitFor([&] { return fs::exists(standIn.File("child")); }));
  const pid_t child = std::stoi(ReadFile(standIn.File("child")));
  cancel();
  auto left = r.get();
  ASSERT_FALSE(left.has_value());
  EXPECT_TRUE(base::Is(left.error(), base::ErrCanceled));
  // Whatever the browser started is gone with it, and so is its directory.
  EXPECT_TRUE(tavro::testing::WaitFor([&] { return kill(child, 0) != 0; }));
  const std::string profile = ReadFile(standIn.File("profile-hang.tavro"));
  EXPECT_FALSE(fs::exists(fs::path(profile.substr(0, profile.find('\n'))).parent_path()));

  // Nothing was cached: the next visitor gets a run of its own.
  auto [ctx2, cancel2] = base::WithCancel({});
  auto again = Begin("hang.tavro", ctx2);
  ASSERT_TRUE(tavro::testing::WaitFor([&] { return standIn.RunsOf("hang.tavro") == 2; }));
  cancel2();
  EXPECT_FALSE(again.get().has_value());
}

}  // namespace
}  // namespace tavro::pages
