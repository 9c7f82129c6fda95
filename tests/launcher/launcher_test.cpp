// The browser's command line, the start addresses, the toolbar pins in the
// profile's preferences, and the toolbar extension's fixed ID.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "launcher.h"
#include "support/testsupport.h"

namespace tavro::browser {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using tavro::testing::TempDir;

using tavro::testing::ReadFile;

// Creates missing parent directories first, so a test can name a path such as Default/Preferences
// in an empty directory. The stream is a temporary: it is flushed and closed by the end of the
// statement, before the code under test opens the file.
void WriteFile(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Only composes strings and puts nothing on disk, so a test that needs one of these places to
// exist must create it.
Paths PathsIn(const std::string& root) {
  return Paths{.Chromium = root + "/bin/chromium",
               .Extension = root + "/share/extension",
               .WebStore = root + "/share/web-store",
               .State = root + "/state",
               .Core = root + "/state/core",
               .Profile = root + "/state/profile"};
}

// Compares whole lists, order included. The toolbar extension's directory is never created here
// and its flag is still expected, while the web store counts only once its manifest exists.
TEST(ChromiumArgs, TheListFollowsWhatIsThere) {
  TempDir dir;
  const Paths p = PathsIn(dir.path());
  const std::string pac = "http://127.0.0.1:47101/proxy.pac";
  const std::string profile = "--user-data-dir=" + p.Profile;
  const std::string proxy = "--proxy-pac-url=" + pac;
  struct Case {
    const char* name;
    // Joined with commas into one flag, so AAA= and BBB= become AAA=,BBB=. With an empty list both
    // that flag and --test-type are absent.
    std::vector<std::string> spki;
    bool webStore;
    std::vector<std::string> urls;
    std::vector<std::string> platform;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"everything",
       {"AAA=", "BBB="},
       true,
       {"https://check.tavro.ulvo/"},
       {},
       {profile, proxy, "--ignore-certificate-errors-spki-list=AAA=,BBB=", "--test-type", "--no-first-run",
        "--no-default-browser-check", "--extension-mime-request-handling=always-prompt-for-install",
        "--load-extension=" + p.Extension + "," + p.WebStore, "https://check.tavro.ulvo/"}},
      {"no authority, no web store, no start page",
       {},
       false,
       {},
       {},
       {profile, proxy, "--no-first-run", "--no-default-browser-check", "--load-extension=" + p.Extension}},
      {"platform flags go before the start addresses",
       {"AAA="},
       false,
       {"https://check.tavro.ulvo/"},
       {"--no-sandbox"},
       {profile, proxy, "--ignore-certificate-errors-spki-list=AAA=", "--test-type", "--no-first-run",
        "--no-default-browser-check", "--load-extension=" + p.Extension, "--no-sandbox",
        "https://check.tavro.ulvo/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory. Without this, the manifest written for the first case would
    // still be there for the next ones, which expect no web store.
    std::filesystem::remove_all(p.WebStore);
    // A web store directory without its manifest does not count.
    std::filesystem::create_directories(p.WebStore);
    if (c.webStore) WriteFile(p.WebStore + "/manifest.json", "{}");
    EXPECT_THAT(chromiumArgs(p, pac, c.spki, c.urls, c.platform), ElementsAreArray(c.want));
  }
  // An empty web store path must leave the toolbar extension alone in its flag, with no trailing
  // comma. The call also leaves out the platform flags, which are optional.
  Paths noStore = p;
  noStore.WebStore.clear();
  EXPECT_THAT(chromiumArgs(noStore, pac, {}, {}), ::testing::Contains("--load-extension=" + p.Extension));
}

// A stored value of 1 or 4 means the browser restores its own pages, so no address is passed. With
// 5, or no usable value in either file, the check page is passed.
TEST(StartURLs, TheProfilesOwnChoiceDecides) {
  const std::vector<std::string> check{"https://check.tavro.ulvo/"};
  const std::vector<std::string> none{};
  struct Case {
    const char* name;
    const char* secure;  // nullptr: no file
    const char* prefs;
    std::vector<std::string> want;
  };
  // The two files are given different values to show which one is read. Secure preferences with 5
  // win over preferences with 1, so the check page opens; reading them the other way round would
  // give an empty list. When the secure file is damaged or lacks the key, the search goes on to
  // the plain one.
  const std::vector<Case> cases = {
      {"new profile", nullptr, nullptr, check},
      {"secure preferences decide first", R"({"session":{"restore_on_startup":5}})",
       R"({"session":{"restore_on_startup":1}})", check},
      {"no key in secure preferences, 4 in preferences", R"({"protection":{}})",
       R"({"session":{"restore_on_startup":4}})", none},
      {"restore the last session", nullptr, R"({"session":{"restore_on_startup":1}})", none},
      {"the new tab page", nullptr, R"({"session":{"restore_on_startup":5}})", check},
      {"damaged secure preferences are passed over", "{not json", R"({"session":{"restore_on_startup":1}})", none},
      {"null is no value", nullptr, R"({"session":{"restore_on_startup":null}})", check},
      {"a fraction is no value", nullptr, R"({"session":{"restore_on_startup":1.5}})", check},
      {"a text is no value", nullptr, R"({"session":{"restore_on_startup":"1"}})", check},
      {"session not an object", nullptr, R"({"session":[1]})", check},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps a nullptr entry truly without a file.
    TempDir dir;
    if (c.secure) WriteFile(dir.path() + "/Default/Secure Preferences", c.secure);
    if (c.prefs) WriteFile(dir.path() + "/Default/Preferences", c.prefs);
    EXPECT_EQ(startURLs(dir.path()), c.want);
  }
}

TEST(RestoreOnStartup, ReadsOnlyIntegers) {
  TempDir dir;
  const std::string path = dir.path() + "/Preferences";
  EXPECT_FALSE(restoreOnStartup(path));
  WriteFile(path, R"({"session":{"restore_on_startup":4}})");
  EXPECT_EQ(restoreOnStartup(path), 4);
  WriteFile(path, R"({"session":{"restore_on_startup":-3}})");
  EXPECT_EQ(restoreOnStartup(path), -3);
  WriteFile(path, R"([1,2])");
  EXPECT_FALSE(restoreOnStartup(path));
  // Whatever the name points at, the launcher does not hang on it.
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(restoreOnStartup(path));
  const base::Error err = pinExtension(path, kToolbarExtensionID, false);
  EXPECT_EQ(err.text(), path + " is a FIFO");
}

// The number tokens of a JSON text, in order, exactly as written.
std::vector<std::string> NumberTokens(const std::string& text) {
  // Works on the raw text because parsing would hide a changed spelling: 1.50 and 1.5 compare
  // equal as parsed numbers. For {"a1":-1.50,"b":[2]} the result is -1.50 and 2; the digit in the
  // key a1 is skipped as part of a string.
  std::vector<std::string> out;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so \" does not end the string and digits after it are not
      // taken for numbers.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i;
      while (j < text.size() && std::strchr("+-.eE0123456789", text[j])) ++j;
      out.push_back(text.substr(i, j - i));
      // The loop's own increment then lands on the first character after the token.
      i = j - 1;
    }
  }
  return out;
}

TEST(PinExtension, KeepsEveryOtherValueOfARealProfile) {
  TempDir dir;
  const std::string path = dir.path() + "/Default/Preferences";
  const std::string before = ReadFile(TAVRO_TEST_DATA "/Preferences");
  // Stops here if the sample could not be read, since ReadFile would return an empty string.
  ASSERT_FALSE(before.empty());
  WriteFile(path, before);
  ::chmod(path.c_str(), 0644);

  ASSERT_FALSE(pinExtension(path, kToolbarExtensionID, false));
  const std::string after = ReadFile(path);

  // The numbers keep their digits, 20-digit ones and odd spellings included.
  auto beforeNumbers = NumberTokens(before);
  // These two checks guard the sample itself: if it lost its unusual numbers, the comparison below
  // would still pass but prove little. The first is the largest unsigned 64-bit value, which a
  // double cannot hold exactly.
  EXPECT_THAT(beforeNumbers, ::testing::Contains("18446744073709551615"));
  EXPECT_THAT(beforeNumbers, ::testing::Contains("1.50"));
  EXPECT_EQ(NumberTokens(after), beforeNumbers);

  // Apart from the pin, the documents are equal.
  auto want = nlohmann::json::parse(before);
  auto got = nlohmann::json::parse(after);
  EXPECT_EQ(got["extensions"]["pinned_extensions"], nlohmann::json::array({kToolbarExtensionID}));
  // Only the pinned list is removed, so the comparison relies on the sample having an extensions
  // object without such a list.
  got["extensions"].erase("pinned_extensions");
  EXPECT_EQ(got, want);
  // The browser writes sorted compact JSON; an already sorted file only grows
  // by the pin.
  EXPECT_EQ(after.size(), before.size() + std::string(R"("pinned_extensions":["akkaiebodkknbgnmdcnbefbjbkmfhlck"],)").size());

  // The file was set to 0644 before the call, so 0600 shows that pinning narrows the permissions
  // instead of keeping the old ones. The mask drops the file type bits from st_mode.
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() + "/Default"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(PinExtension, PlacesTheIDOnce) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    bool atEnd;
    nlohmann::json wantPinned;
  };
  const std::string id = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  // Values of the wrong type are replaced, not reported as errors: the 7 gives way to an object,
  // and the object {"a":1} to a list holding just the ID.
  const std::vector<Case> cases = {
      {"no file", nullptr, false, {id}},
      {"first of three", R"({"extensions":{"pinned_extensions":["x","y"]}})", false, {id, "x", "y"}},
      {"last of three", R"({"extensions":{"pinned_extensions":["x","y"]}})", true, {"x", "y", id}},
      {"extensions not an object", R"({"extensions":7})", true, {id}},
      {"pinned list not an array", R"({"extensions":{"pinned_extensions":{"a":1}}})", true, {id}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/Default/Preferences";
    // Without a file the Default directory is missing too, because WriteFile is what creates it.
    // The first case therefore also requires pinExtension to create the parent directory.
    if (c.before) WriteFile(path, c.before);
    ASSERT_FALSE(pinExtension(path, id, c.atEnd));
    auto got = nlohmann::json::parse(ReadFile(path));
    EXPECT_EQ(got["extensions"]["pinned_extensions"], c.wantPinned);
  }
}

TEST(PinExtension, AnIDAlreadyThereLeavesTheFileAlone) {
  TempDir dir;
  const std::string path = dir.path() + "/Preferences";
  // Not sorted, with spaces: a rewrite would show.
  const std::string text = R"({"z": 1, "extensions": {"pinned_extensions": ["x", "aaaa"]}})";
  WriteFile(path, text);
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_FALSE(pinExtension(path, "aaaa", true));
  struct stat after{};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(ReadFile(path), text);
  // Equal text alone would not rule out a rewrite with the same bytes. Replacing the file through
  // a temporary one would give it a new inode.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(PinExtension, RefusesWhatItCannotRead) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The NUL case passes its length, 7 + 1 + 7 = 15 bytes. Without it the string would end at the
  // NUL, leaving {"a":1}, which is valid and would be accepted.
  const std::vector<Case> cases = {
      {"not JSON", "{\"a\":"},
      {"not an object", "[1,2]"},
      {"trailing text", "{} {}"},
      {"an embedded NUL", std::string("{\"a\":1}\0{\"b\":2}", 15)},
      {"too deep", std::string(600, '[') + std::string(600, ']')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/Preferences";
    WriteFile(path, c.text);
    base::Error err = pinExtension(path, "aaaa", true);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.text(), ::testing::StartsWith("unreadable preferences: "));
    // Unreadable preferences must not be treated like a missing file, or the user's settings would
    // be replaced by a document holding only the pin.
    EXPECT_EQ(ReadFile(path), c.text);
  }
  TempDir dir;
  // A directory where the file should be: a read error other than "missing".
  std::filesystem::create_directories(dir.path() + "/Preferences");
  EXPECT_TRUE(pinExtension(dir.path() + "/Preferences", "aaaa", true));
}

TEST(PinExtension, AFileThatCannotBeWrittenIsAnError) {
  // Nobody, root included, creates files in /proc.
  base::Error err = pinExtension("/proc/self/Preferences", "aaaa", true);
  // /proc/self exists and holds no Preferences, so reading finds nothing to refuse and the failure
  // comes from creating the temporary file beside the target. Its name ends in a varying part,
  // hence the substring match.
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), HasSubstr("/proc/self/Preferences.tavro-tmp-"));
}

TEST(SearchProvider, OursCarriesTheUsersEngineAndStaysOurs) {
  const std::string engine = "https://search.example/find?q={searchTerms}&src=tavro";
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    std::string wantEngine;
  };
  const std::vector<Case> cases = {
      {"a new profile", nullptr, std::string(kDefaultSearchEngine)},
      {"the user's engine",
       R"({"default_search_provider_data":{"template_url_data":{"url":"https://search.example/find?q={searchTerms}&src=tavro","short_name":"E"}},"z":18446744073709551615})",
       engine},
      // A later start keeps what the first one carried over.
      {"ours already", nullptr, engine},
  };
  TempDir dir;
  const std::string path = dir.path() + "/Default/Preferences";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      WriteFile(path, c.before);
    } else if (std::string(c.name) == "a new profile") {
      std::filesystem::remove(path);
    }
    ASSERT_FALSE(setSearchProvider(path));
    const std::string text = ReadFile(path);
    auto got = nlohmann::json::parse(text);
    const auto& data = got["default_search_provider_data"]["template_url_data"];
    const std::string url = data["url"];
    EXPECT_THAT(url, ::testing::StartsWith(std::string(kSearchEndpoint) + "?q={searchTerms}&engine="));
    EXPECT_EQ(engineOf(url), c.wantEngine);
    // The engine's own braces are escaped: the browser fills in only ours.
    EXPECT_EQ(url.find('{', url.find("&engine=")), std::string::npos) << url;
    // Nothing is asked while typing.
    EXPECT_EQ(data["suggestions_url"], "");
    EXPECT_EQ(data["prepopulate_id"], 0);
    if (c.before) {
      EXPECT_THAT(text, HasSubstr("\"z\":18446744073709551615"));
    }
  }
  // Once ours, the file is left alone.
  const std::string once = ReadFile(path);
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_FALSE(setSearchProvider(path));
  struct stat after{};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(path), once);
}

TEST(PrivateDefaults, TurnOffWhatAPrivateBrowserDoesNotWantAndKeepTheRest) {
  TempDir dir;
  const std::string path = dir.path() + "/Default/Preferences";
  WriteFile(path, R"({"translate":{"enabled":true,"blocked_languages":["de"]},"search":{"suggest_enabled":true},"x":1.50})");
  ASSERT_FALSE(setPrivateDefaults(path));
  const std::string text = ReadFile(path);
  auto got = nlohmann::json::parse(text);
  EXPECT_EQ(got["translate"]["enabled"], false);
  EXPECT_EQ(got["translate"]["blocked_languages"], nlohmann::json::array({"de"}));
  EXPECT_EQ(got["signin"]["allowed"], false);
  EXPECT_EQ(got["signin"]["allowed_on_next_startup"], false);
  EXPECT_EQ(got["search"]["suggest_enabled"], false);
  EXPECT_EQ(got["alternate_error_pages"]["enabled"], false);
  EXPECT_EQ(got["url_keyed_anonymized_data_collection"]["enabled"], false);
  EXPECT_EQ(got["net"]["network_prediction_options"], 2);
  for (const char* api : {"topics_enabled", "fledge_enabled", "ad_measurement_enabled"}) {
    EXPECT_EQ(got["privacy_sandbox"]["m1"][api], false) << api;
  }
  EXPECT_THAT(text, HasSubstr("\"x\":1.50"));
}

TEST(ProfileInUse, ReadsTheBrowsersLock) {
  TempDir dir;
  // Zero-filled and passed one byte short, so the name stays terminated even if it is cut off.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string lock = dir.path() + "/SingletonLock";
  EXPECT_FALSE(profileInUse(dir.path()));

  // A live process of ours (the test's parent shell or init would do; use our
  // parent, which outlives this test).
  std::filesystem::create_symlink(std::string(host) + "-" + std::to_string(::getppid()), lock);
  EXPECT_TRUE(profileInUse(dir.path()));
  // create_symlink throws if the name already exists, so each lock is removed before the next is
  // made.
  std::filesystem::remove(lock);

  // A process that is gone: a child that has been reaped.
  pid_t child = ::fork();
  // _exit skips destructors and exit handlers, so the child cannot delete the temporary directory
  // the parent still uses.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // The wait above matters: until it is reaped, an ended child keeps its process ID and would
  // still look alive. Now the lock is stale and must not block a start.
  std::filesystem::create_symlink(std::string(host) + "-" + std::to_string(child), lock);
  EXPECT_FALSE(profileInUse(dir.path()));
  std::filesystem::remove(lock);

  // Another machine's lock, or one that cannot be read, counts as in use.
  std::filesystem::create_symlink("some-other-host-1", lock);
  // A process ID means nothing on another machine, so it can't be checked from here. Counting the
  // profile as in use avoids opening it twice.
  EXPECT_TRUE(profileInUse(dir.path()));
  std::filesystem::remove(lock);
  std::filesystem::create_symlink(std::string(host) + "-notanumber", lock);
  EXPECT_TRUE(profileInUse(dir.path()));
}

// The extension's ID: the first 16 bytes of SHA-256 of the manifest key's
// DER, each hex digit written as a letter from a to p.
TEST(ToolbarExtension, ItsKeyGivesTheIDTheLauncherPins) {
  auto manifest = nlohmann::json::parse(ReadFile(TAVRO_EXTENSION_DIR "/manifest.json"));
  ASSERT_EQ(manifest["manifest_version"], 3);
  const std::string key = manifest["key"].get<std::string>();
  // Base64 yields three bytes for every four characters, so the key's own length is room enough.
  std::string der(key.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                          reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
  // A failed decode returns -1, which the cast below would turn into a huge size.
  ASSERT_GT(n, 0);
  // EVP_DecodeBlock counts padding as decoded bytes, and hashing them would give another ID. For
  // QUI= it returns 3; the last character other than = is at index 2, so pad is 4 - 2 - 1 = 1 and
  // 2 bytes remain.
  size_t pad = key.size() - key.find_last_not_of('=') - 1;
  der.resize(static_cast<size_t>(n) - pad);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  std::string id;
  // Sixteen bytes give 32 letters, high half first: 0xa3 becomes k (10) and then d (3). A new key
  // in the manifest changes this ID, and the launcher's constant has to change with it.
  for (int i = 0; i < 16; ++i) {
    id += static_cast<char>('a' + (digest[i] >> 4));
    id += static_cast<char>('a' + (digest[i] & 0xf));
  }
  EXPECT_EQ(id, kToolbarExtensionID);
  // The popup and the icons it names are there.
  EXPECT_TRUE(std::filesystem::exists(TAVRO_EXTENSION_DIR "/" + manifest["action"]["default_popup"].get<std::string>()));
  for (auto& [size, icon] : manifest["icons"].items()) {
    EXPECT_TRUE(std::filesystem::exists(TAVRO_EXTENSION_DIR "/" + icon.get<std::string>())) << size;
  }
}

}  // namespace
}  // namespace tavro::browser
