// The stored choices: what each file holds, how damage reads back as the
// defaults, the modes of what is written, and that a write that dies midway
// leaves the old file.
#include "clientflow/stored.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "clientflow/direct.h"
#include "support/testsupport.h"

namespace tavro::clientflow {
namespace {

using namespace std::chrono_literals;
using tavro::testing::TempDir;
using nlohmann::json;

void Write(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

using tavro::testing::ReadFile;

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Consent, MarkerReadsAsGivenOnlyForOne) {
  TempDir dir;
  const std::string marker = dir.path() + "/ulvo_direct";
  struct Case {
    const char* content;  // nullptr: no file
    bool on;
  };
  const Case cases[] = {{"1", true}, {"1\n", true}, {" 1 \r\n", true}, {"11", false},
                        {"yes", false}, {"", false}, {"0", false},        {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? base::Quote(c.content) : "(no file)");
    std::filesystem::remove(marker);
    if (c.content) Write(marker, c.content);
    EXPECT_EQ(DirectOn(dir.path()), c.on);
  }
  EXPECT_FALSE(DirectOn(""));
}

TEST(Consent, SetDirectWritesAndRemovesTheMarker) {
  TempDir dir;
  const std::string state = dir.path() + "/a/b";
  ASSERT_FALSE(SetDirect(state, true));
  EXPECT_EQ(ReadFile(state + "/ulvo_direct"), "1");
  EXPECT_TRUE(DirectOn(state));
  ASSERT_FALSE(SetDirect(state, false));
  EXPECT_FALSE(DirectOn(state));
  EXPECT_FALSE(SetDirect(state, false)) << "a marker already gone is success";
  EXPECT_EQ(SetDirect("", true).text(), "invalid argument");
}

TEST(StoredChain, RoundTripsAsCompactJSON) {
  TempDir dir;
  const std::vector<std::string> rpcs{"https://a.example/v1", "http://127.0.0.1:8545"};
  ASSERT_FALSE(SaveDirectChain(dir.path(), rpcs, 2));
  EXPECT_EQ(ReadFile(dir.path() + "/ulvo_direct_chain"), R"({"rpcs":["https://a.example/v1","http://127.0.0.1:8545"],"agree":2})");
  auto [got, agree, found] = LoadDirectChain(dir.path());
  EXPECT_TRUE(found);
  EXPECT_EQ(got, rpcs);
  EXPECT_EQ(agree, 2);

  // Saving an empty list returns to the defaults.
  ASSERT_FALSE(SaveDirectChain(dir.path(), {}, 0));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/ulvo_direct_chain"));
  EXPECT_FALSE(std::get<2>(LoadDirectChain(dir.path())));
  EXPECT_FALSE(SaveDirectChain(dir.path(), {}, 0)) << "a file already gone is success";
}

TEST(StoredChain, SavingRefusesWhatTheReaderWouldRefuse) {
  TempDir dir;
  EXPECT_EQ(SaveDirectChain(dir.path(), {"https://a.example", "https://a.example"}, 2).text(),
            "https://a.example is listed twice");
  EXPECT_EQ(SaveDirectChain(dir.path(), {"http://a.example"}, 1).text(), "http://a.example");
  EXPECT_EQ(SaveDirectChain(dir.path(), {"http://127.0.0.1:8545", "HTTP://localhost:8545/"}, 2).text(),
            "HTTP://localhost:8545/ is listed twice");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/ulvo_direct_chain"));
}

TEST(StoredChain, ALongListIsRefusedByItsLengthAlone) {
  // Eleven entries, one of them no URL and one a repeat: the length decides
  // before any entry is looked at.
  json rpcs = json::array();
  for (int i = 0; i < 9; ++i) rpcs.push_back("https://rpc" + std::to_string(i) + ".example");
  rpcs.push_back("https://rpc0.example");
  rpcs.push_back("not a url");
  TempDir dir;
  Write(dir.path() + "/ulvo_direct_chain", json{{"rpcs", rpcs}, {"agree", 2}}.dump());
  StoredChain c = readDirectChain(dir.path());
  EXPECT_EQ(c.read.status, StoredRead::Damaged);
  EXPECT_EQ(c.read.problem, "more than 10 providers");
  EXPECT_TRUE(c.rpcs.empty());
}

TEST(StoredChain, DamagedOrEmptyFilesAreNoChoice) {
  struct Case {
    const char* what;
    std::string content;
    bool found;
    bool damaged;
    std::vector<std::string> rpcs;
    int agree;
  };
  const std::string good = R"({"rpcs":["https://a.example","https://b.example"],"agree":2})";
  const Case cases[] = {
      {"good", good, true, false, {"https://a.example", "https://b.example"}, 2},
      {"unknown keys are ignored", R"({"x":[1],"rpcs":["https://a.example"],"y":"z"})", true, false,
       {"https://a.example"}, 0},
      {"half-written", good.substr(0, good.size() / 2), false, true, {}, 0},
      {"empty file", "", false, true, {}, 0},
      {"not an object", R"(["https://a.example"])", false, true, {}, 0},
      {"a fraction for agree", R"({"rpcs":["https://a.example"],"agree":1.5})", false, true, {}, 0},
      {"agree as text", R"({"rpcs":["https://a.example"],"agree":"2"})", false, true, {}, 0},
      {"a number among the URLs", R"({"rpcs":["https://a.example",7]})", false, true, {}, 0},
      {"rpcs not a list", R"({"rpcs":"https://a.example"})", false, true, {}, 0},
      // One provider listed twice could satisfy an agreement of 2 on its own.
      {"a provider twice", R"({"rpcs":["https://a.example","https://a.example"],"agree":2})", false, true, {}, 0},
      {"a provider twice in other spellings",
       R"({"rpcs":["http://127.0.0.1:8545","http://localhost:8545","HTTP://127.0.0.1:8545/"],"agree":3})", false,
       true, {}, 0},
      {"plain http to another machine", R"({"rpcs":["http://a.example"],"agree":1})", false, true, {}, 0},
      {"two URLs in one entry", R"({"rpcs":["https://a.example,https://b.example"]})", false, true, {}, 0},
      {"empty list", R"({"rpcs":[],"agree":2})", false, false, {}, 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write(dir.path() + "/ulvo_direct_chain", c.content);
    auto [rpcs, agree, found] = LoadDirectChain(dir.path());
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(rpcs, c.rpcs);
    EXPECT_EQ(agree, c.agree);
    EXPECT_EQ(readDirectChain(dir.path()).read.status == StoredRead::Damaged, c.damaged);
  }
}

// The environment's providers: one provider however it is written is asked
// once, with one line saying so however often it was repeated.
TEST(ChainChoice, TheEnvironmentNamesEachProviderOnce) {
  struct Case {
    const char* what;
    std::vector<std::string> rpcs;
    std::vector<std::string> want;  // empty: the list is ignored
    std::vector<std::string> warnings;
  };
  const std::string once = "the chain provider %s is configured more than once — it is asked once";
  std::vector<std::string> copies(20000, "http://127.0.0.1:8545"), distinct;
  for (int i = 0; i < 20000; ++i) distinct.push_back("https://rpc" + std::to_string(i) + ".example");
  const Case cases[] = {
      {"three spellings of one provider", {"http://127.0.0.1:8545", "http://localhost:8545", "HTTP://127.0.0.1:8545/"},
       {"http://127.0.0.1:8545"}, {base::Sprintf(once, "127.0.0.1:8545")}},
      {"two providers, each twice",
       {"https://a.example", "http://[::1]:8545", "https://A.example:443/", "http://localhost:8545"},
       {"https://a.example", "http://[::1]:8545"},
       {base::Sprintf(once, "a.example"), base::Sprintf(once, "[::1]:8545")}},
      {"one provider twenty thousand times", copies, {"http://127.0.0.1:8545"}, {base::Sprintf(once, "127.0.0.1:8545")}},
      {"twenty thousand providers", distinct, {},
       {"the configured chain providers are ignored: more than 10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    config::Client cfg;
    cfg.StateDir = dir.path();
    cfg.UlvoChainRPCs = c.rpcs;
    cfg.UlvoZoneRegistry = "0x" + std::string(40, 'a');
    std::vector<std::string> warnings;
    ChainChoice got = chainChoice(cfg, [&](std::string_view w) { warnings.emplace_back(w); });
    if (c.want.empty()) {
      EXPECT_EQ(got.source, ChainChoice::Defaults);
    } else {
      EXPECT_EQ(got.source, ChainChoice::Environment);
      EXPECT_EQ(got.rpcs, c.want);
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(StoredPieces, ReadBackWithinBounds) {
  using altls::Pieces;
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file
    std::string mode;
    Pieces stored;
    Pieces start;  // piecesFor
  };
  const Case cases[] = {
      {"nothing stored", nullptr, "auto", {}, altls::DefaultPieces},
      {"the older form without a mode", R"({"size":20000,"parallel":4,"delay_ms":0})", "on", {20000, 4, 0ms},
       {20000, 4, 0ms}},
      {"out of bounds", R"({"size":100,"parallel":40,"delay_ms":9000,"mode":"on"})", "on", {1024, 16, 5s},
       {1024, 16, 5s}},
      {"a negative delay", R"({"size":2000,"parallel":0,"delay_ms":-5,"mode":"auto"})", "auto", {2000, 1, 0ms},
       {2000, 1, 0ms}},
      {"an unknown mode keeps the numbers", R"({"size":3000,"parallel":2,"delay_ms":250,"mode":"fast"})", "auto",
       {3000, 2, 250ms}, {3000, 2, 250ms}},
      {"off", R"({"size":14000,"parallel":8,"delay_ms":0,"mode":"off"})", "off", {14000, 8, 0ms}, {}},
      {"older form with no size", R"({"size":0,"parallel":8})", "auto", {}, altls::DefaultPieces},
      {"a fraction is damage", R"({"size":14000.5,"parallel":8,"delay_ms":0,"mode":"on"})", "auto", {},
       altls::DefaultPieces},
      {"half-written", R"({"size":14000,"parallel":8,"del)", "auto", {}, altls::DefaultPieces},
      {"mode not a text", R"({"size":14000,"mode":1})", "auto", {}, altls::DefaultPieces},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir.path() + "/ulvo_direct_pieces");
    if (c.content) Write(dir.path() + "/ulvo_direct_pieces", c.content);
    EXPECT_EQ(LoadPiecesMode(dir.path()), c.mode);
    EXPECT_EQ(LoadPieces(dir.path()), c.stored);
    EXPECT_EQ(piecesFor(dir.path()), c.start);
  }
}

TEST(StoredPieces, OffKeepsTheNumbersForLater) {
  TempDir dir;
  ASSERT_FALSE(SavePiecesMode(dir.path(), "off", altls::Pieces{}));
  EXPECT_EQ(ReadFile(dir.path() + "/ulvo_direct_pieces"), R"({"size":14000,"parallel":8,"delay_ms":0,"mode":"off"})");
  EXPECT_EQ(piecesFor(dir.path()).Size, 0);
  EXPECT_EQ(LoadPieces(dir.path()), altls::DefaultPieces);

  ASSERT_FALSE(SavePiecesMode(dir.path(), "on", LoadPieces(dir.path())));
  EXPECT_EQ(piecesFor(dir.path()), altls::DefaultPieces);

  // Bounded on the way in, the delay in whole milliseconds.
  ASSERT_FALSE(SavePiecesMode(dir.path(), "auto", altls::Pieces{70000, 0, std::chrono::microseconds(2500)}));
  EXPECT_EQ(ReadFile(dir.path() + "/ulvo_direct_pieces"), R"({"size":65536,"parallel":1,"delay_ms":2,"mode":"auto"})");
  ASSERT_FALSE(SavePiecesMode(dir.path(), "", altls::DefaultPieces));
  EXPECT_EQ(ReadFile(dir.path() + "/ulvo_direct_pieces"), R"({"size":14000,"parallel":8,"delay_ms":0})");

  EXPECT_EQ(SavePiecesMode("", "on", altls::DefaultPieces).text(), "invalid argument");
}

// Runs `f` in a child process that may use at most 512 MiB (of address space;
// not under the address sanitizer) and gets 60 s;
// gives what it returned, or why it did not return. Readers that block or
// read without end cannot hang or flood the test itself.
std::string InAChild(const std::function<std::string()>& f) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(p[0]);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's shadow memory needs far more address space
    rlimit mem{512u << 20, 512u << 20};
    ::setrlimit(RLIMIT_AS, &mem);
#endif
    ::alarm(60);
    std::string out;
    try {
      out = f();
    } catch (const std::exception& e) {
      out = std::string("the reader threw: ") + e.what();
    }
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return "the reader was ended by signal " + std::to_string(WTERMSIG(status));
  return out;
}

// What the readers make of a state directory, in one line.
std::string WhatIsRead(const std::string& dir) {
  auto status = [](const StoredRead& r) {
    switch (r.status) {
      case StoredRead::Missing: return std::string("missing");
      case StoredRead::Damaged: return "damaged (" + r.problem + ")";
      case StoredRead::Refused: return "refused (" + r.problem + ")";
      case StoredRead::Fine: return std::string("fine");
    }
    return std::string();
  };
  auto [rpcs, agree, found] = LoadDirectChain(dir);
  return base::Sprintf("consent %t; chain %t %s; pieces %s %s %t", DirectOn(dir), found,
                       status(readDirectChain(dir).read), LoadPiecesMode(dir), status(readPiecesFile(dir)),
                       piecesFor(dir) == altls::DefaultPieces);
}

TEST(StoredFiles, NothingTheNamesPointAtBlocksOrFloodsTheReaders) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;  // makes the file at this path
    const char* problem;
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is a FIFO"},
      {"a link to /dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "is a symbolic link"},
      {"a 1 GiB file",
       [](const std::string& p) {
         Write(p, "{");
         ASSERT_EQ(::truncate(p.c_str(), 1 << 30), 0);
       },
       "is larger than 65536 bytes"},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string d = dir.path();
    for (std::string_view file : {kDirectFile, kDirectChainFile, kDirectPiecesFile}) c.make(d + "/" + std::string(file));
    const std::string chain = d + "/ulvo_direct_chain " + c.problem;
    const std::string pieces = d + "/ulvo_direct_pieces " + c.problem;
    EXPECT_EQ(InAChild([&] { return WhatIsRead(d); }),
              "consent false; chain false damaged (" + chain + "); pieces auto damaged (" + pieces + ") true");
  }
}

// As root here: the other user is nobody.
TEST(StoredFiles, ChoicesAnotherUserCouldHavePutThereAreRefused) {
  TempDir dir;
  const std::string d = dir.path() + "/state";
  ASSERT_FALSE(SetDirect(d, true));
  ASSERT_FALSE(SaveDirectChain(d, {"https://a.example"}, 1));
  ASSERT_FALSE(SavePiecesMode(d, "on", altls::Pieces{2048, 2, 0ms}));
  ASSERT_EQ(WhatIsRead(d), "consent true; chain true fine; pieces on fine false");

  // The directory others may write: someone could have swapped every file.
  ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
  const std::string why = "refused (" + d + " is writable by others (mode 0777))";
  EXPECT_EQ(WhatIsRead(d), "consent false; chain false " + why + "; pieces auto " + why + " true");
  ASSERT_EQ(::chmod(d.c_str(), 0700), 0);

  // Files of another user, or that others may write.
  ASSERT_EQ(::chown((d + "/ulvo_direct_chain").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((d + "/ulvo_direct_pieces").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((d + "/ulvo_direct").c_str(), 0620), 0);
  EXPECT_EQ(WhatIsRead(d), "consent false; chain false refused (" + d +
                               "/ulvo_direct_chain is owned by another user (uid 65534)); pieces auto refused (" + d +
                               "/ulvo_direct_pieces is writable by others (mode 0666)) true");
}

// A planted provider list is not obeyed, and the bring-up says why; a state
// directory others may write is not used at all.
TEST(StoredFiles, TheBringUpSaysWhatItRefused) {
  TempDir dir;
  config::Client cfg;
  cfg.StateDir = dir.path() + "/state";
  ASSERT_FALSE(SetDirect(cfg.StateDir, true));
  ASSERT_FALSE(SaveDirectChain(cfg.StateDir, {"http://127.0.0.1:1"}, 1));
  ASSERT_EQ(::chown((cfg.StateDir + "/ulvo_direct_chain").c_str(), 65534, 65534), 0);
  std::vector<std::string> warnings;
  ChainChoice c = chainChoice(cfg, [&](std::string_view w) { warnings.emplace_back(w); });
  EXPECT_EQ(c.source, ChainChoice::Defaults);
  EXPECT_EQ(warnings, std::vector<std::string>{"the stored chain provider choice is refused: " + cfg.StateDir +
                                               "/ulvo_direct_chain is owned by another user (uid 65534) — using "
                                               "the default providers"});

  ASSERT_EQ(::chmod(cfg.StateDir.c_str(), 0777), 0);
  auto started = StartUlvoDirect(cfg, 0, "", {}, {WithProxyListen("127.0.0.1:0")});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "the state directory is refused: " + cfg.StateDir +
                                        " is writable by others (mode 0777) — it must belong to you and be "
                                        "writable only by you (chmod 700)");
}

TEST(StoredFiles, PrivateModesWhateverTheUmask) {
  TempDir dir;
  const std::string state = dir.path() + "/one/two";
  mode_t old = ::umask(0);
  base::Error errs[] = {SetDirect(state, true), SaveDirectChain(state, {"https://a.example"}, 0),
                        SavePiecesMode(state, "on", altls::DefaultPieces)};
  ::umask(old);
  for (const auto& err : errs) EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(ModeOf(dir.path() + "/one"), 0700u);
  EXPECT_EQ(ModeOf(state), 0700u);
  for (std::string_view file : {kDirectFile, kDirectChainFile, kDirectPiecesFile}) {
    EXPECT_EQ(ModeOf(state + "/" + std::string(file)), 0600u) << file;
  }
  // Nothing but the three files: no temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state), std::filesystem::directory_iterator{}), 3);
}

// A writer killed midway (here by the file-size limit, which stops the
// process inside its write) must leave the previous content.
TEST(StoredFiles, AWriteThatDiesMidwayLeavesTheOldFile) {
  struct Case {
    const char* what;
    std::string file;
    std::function<base::Error(const std::string&)> before;
    std::function<base::Error(const std::string&)> interrupted;
    std::function<void(const std::string&)> check;
  };
  const std::vector<std::string> longList{"https://provider-one.example/a/long/path/to/make/the/file/large",
                                          "https://provider-two.example/another/long/path"};
  const Case cases[] = {
      {"chain", "ulvo_direct_chain",
       [](const std::string& d) { return SaveDirectChain(d, {"https://a.example"}, 1); },
       [&](const std::string& d) { return SaveDirectChain(d, longList, 2); },
       [](const std::string& d) {
         auto [rpcs, agree, found] = LoadDirectChain(d);
         EXPECT_TRUE(found);
         EXPECT_EQ(rpcs, std::vector<std::string>{"https://a.example"});
         EXPECT_EQ(agree, 1);
       }},
      {"pieces", "ulvo_direct_pieces",
       [](const std::string& d) { return SavePiecesMode(d, "off", altls::Pieces{2048, 2, 0ms}); },
       [](const std::string& d) { return SavePiecesMode(d, "on", altls::Pieces{65536, 16, 5s}); },
       [](const std::string& d) {
         EXPECT_EQ(LoadPiecesMode(d), "off");
         EXPECT_EQ(LoadPieces(d), (altls::Pieces{2048, 2, 0ms}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_FALSE(c.before(dir.path()));
    const std::string old = ReadFile(dir.path() + "/" + c.file);

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      rlimit limit{12, 12};
      ::signal(SIGXFSZ, SIG_DFL);
      ::setrlimit(RLIMIT_FSIZE, &limit);
      c.interrupted(dir.path());
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the writer was not stopped midway: " << status;

    EXPECT_EQ(ReadFile(dir.path() + "/" + c.file), old);
    c.check(dir.path());
    // The next write goes through and replaces the file.
    ASSERT_FALSE(c.interrupted(dir.path()));
    EXPECT_NE(ReadFile(dir.path() + "/" + c.file), old);
  }
}

}  // namespace
}  // namespace tavro::clientflow
