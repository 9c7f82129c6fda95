#include "launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/gofmt.h"
#include "base/statefile.h"
#include "instance.h"

namespace tavro::browser {

using base::Error;
using base::Errorf;

namespace {

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// stat follows symbolic links and accepts a directory as well as a file. A failure for another
// reason, such as a forbidden parent directory, also counts as absent.
bool FileExists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

// A JSON value whose numbers keep the exact text they were written with.
struct JValue {
  enum class Kind { Null, False, True, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string text;  // a number's digits or a string's bytes
  std::vector<JValue> items;
  // A vector rather than a map, so duplicate keys survive parsing and rewriting.
  std::vector<std::pair<std::string, JValue>> members;
};

// Deeper documents are refused rather than risking the stack while writing.
constexpr size_t kMaxDepth = 512;

// Builds a JValue tree from RapidJSON's events.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  bool Null() { return Add(JValue{.kind = JValue::Kind::Null}); }
  bool Bool(bool b) { return Add(JValue{.kind = b ? JValue::Kind::True : JValue::Kind::False}); }
  // kParseNumbersAsStringsFlag makes the reader deliver numbers here unconverted, so 1.10 stays
  // "1.10" and integers beyond 64 bits lose nothing.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Add(JValue{.kind = JValue::Kind::Number, .text = std::string(s, n)});
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return Add(JValue{.kind = JValue::Kind::String, .text = std::string(s, n)});
  }
  // The key waits in key_ until its value arrives; Add or Open then moves it out.
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    key_.assign(s, n);
    return true;
  }
  bool StartObject() { return Open(JValue::Kind::Object); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(JValue::Kind::Array); }
  bool EndArray(rapidjson::SizeType) { return Close(); }
  // Unused with the number-as-text flag, but required by the reader.
  bool Default() { return false; }

  JValue root;

 private:
  // The open containers, outermost first, each with the key it goes under.
  struct Open_ {
    JValue value;
    std::string key;
  };
  std::vector<Open_> stack_;
  std::string key_;

  // With no container open, the value is the document itself. Otherwise it joins the innermost
  // one, and key_ matters only if that is an object.
  bool Add(JValue v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    JValue& top = stack_.back().value;
    if (top.kind == JValue::Kind::Array) {
      top.items.push_back(std::move(v));
    } else {
      top.members.emplace_back(std::move(key_), std::move(v));
    }
    return true;
  }
  // The container's own key is saved in its frame, because keys read inside it overwrite key_.
  // Returning false makes the reader stop with an error, so a 513th nested container fails the
  // parse.
  bool Open(JValue::Kind kind) {
    if (stack_.size() >= kMaxDepth) return false;
    stack_.push_back(Open_{JValue{.kind = kind}, std::move(key_)});
    return true;
  }
  // Restores the saved key, then adds the finished container to its parent. For {"a":{"b":1}},
  // closing the inner object brings back "a" and files it under the outer one; the next Close
  // finds the stack empty and sets root.
  bool Close() {
    Open_ done = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(done.key);
    return Add(std::move(done.value));
  }
};

// Recurses once per nesting level, which is why TreeBuilder limits the depth. The tree is not
// const because objects are sorted in place.
void Write(rapidjson::Writer<rapidjson::StringBuffer>& w, JValue& v) {
  switch (v.kind) {
    case JValue::Kind::Null: w.Null(); break;
    case JValue::Kind::False: w.Bool(false); break;
    case JValue::Kind::True: w.Bool(true); break;
    case JValue::Kind::Number:
      // Writer::RawNumber would quote the digits as a string; RawValue
      // writes them as they came.
      w.RawValue(v.text.data(), v.text.size(), rapidjson::kNumberType);
      break;
    case JValue::Kind::String:
      w.String(v.text.data(), static_cast<rapidjson::SizeType>(v.text.size()));
      break;
    case JValue::Kind::Array:
      w.StartArray();
      for (JValue& item : v.items) Write(w, item);
      w.EndArray();
      break;
    // The sort has to be stable: among equal keys the last one stays last, so a later Member call
    // still picks the same value.
    case JValue::Kind::Object:
      // The browser writes its preferences with sorted keys; so do we.
      std::stable_sort(v.members.begin(), v.members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      w.StartObject();
      for (auto& [key, value] : v.members) {
        w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        Write(w, value);
      }
      w.EndObject();
      break;
  }
}

// The last member named `key`, as a JSON parser that keeps one of several
// equal keys would pick it.
JValue* Member(JValue& obj, std::string_view key) {
  for (auto it = obj.members.rbegin(); it != obj.members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

// Overwrites the last member of that name or appends a new one. The reference points into
// obj.members and is valid only until that vector grows.
JValue& SetMember(JValue& obj, std::string_view key, JValue v) {
  if (JValue* m = Member(obj, key)) {
    *m = std::move(v);
    return *m;
  }
  obj.members.emplace_back(std::string(key), std::move(v));
  return obj.members.back().second;
}

}  // namespace

std::vector<std::string> chromiumArgs(const Paths& p, std::string_view pac, const std::vector<std::string>& spki,
                                      const std::vector<std::string>& urls,
                                      const std::vector<std::string>& platformArgs) {
  std::vector<std::string> args;
  args.push_back("--user-data-dir=" + p.Profile);
  args.push_back("--proxy-pac-url=" + std::string(pac));
  // Chromium honours the SPKI list only together with --user-data-dir, which is set above.
  // --test-type suppresses its warning bar about the unsupported certificate flag.
  if (!spki.empty()) {
    args.push_back("--ignore-certificate-errors-spki-list=" + Join(spki, ","));
    args.push_back("--test-type");
  }
  args.push_back("--no-first-run");
  args.push_back("--no-default-browser-check");
  // The extensions share one comma-separated switch, because Chromium keeps only the last value of
  // a repeated switch.
  std::vector<std::string> extensions{p.Extension};
  if (!p.WebStore.empty() && FileExists(p.WebStore + "/manifest.json")) {
    args.push_back("--extension-mime-request-handling=always-prompt-for-install");
    extensions.push_back(p.WebStore);
  }
  args.push_back("--load-extension=" + Join(extensions, ","));
  args.insert(args.end(), platformArgs.begin(), platformArgs.end());
  args.insert(args.end(), urls.begin(), urls.end());
  return args;
}

std::string preferencesPath(const std::string& profile) { return profile + "/Default/Preferences"; }

// The browser's preferences, read as a state file (never blocking on what
// the name points at) with a bound far above any real profile's.
constexpr size_t kPreferencesLimit = 32 << 20;

std::optional<int64_t> restoreOnStartup(const std::string& path) {
  base::StateFile prefs = base::ReadStateFile(path, {.limit = kPreferencesLimit});
  if (!prefs.fine()) return std::nullopt;
  auto j = nlohmann::json::parse(prefs.text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto session = j.find("session");
  if (session == j.end() || !session->is_object()) return std::nullopt;
  auto v = session->find("restore_on_startup");
  if (v == session->end()) return std::nullopt;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

// The first file that holds an integer decides: 5 in "Secure Preferences" gives the check page
// even if "Preferences" says 1. An empty result puts no address on the command line, which leaves
// the choice to the browser.
std::vector<std::string> startURLs(const std::string& profile) {
  for (const char* name : {"Secure Preferences", "Preferences"}) {
    auto v = restoreOnStartup(profile + "/Default/" + name);
    if (!v) continue;
    // 1: the last session, 4: the user's own pages.
    if (*v == 1 || *v == 4) return {};
    return {std::string(kCheckPageURL)};
  }
  return {std::string(kCheckPageURL)};
}

namespace {

// Reads the preferences at `path` (a missing file is an empty document),
// lets `edit` change the tree and, when it says it did, writes the result
// back through a private temporary file in the same directory.
Error editPreferences(const std::string& path, const std::function<bool(JValue& doc)>& edit) {
  base::StateFile prefs = base::ReadStateFile(path, {.limit = kPreferencesLimit});
  if (prefs.status == base::StateFile::Damaged || prefs.status == base::StateFile::Refused) {
    return Error::New(prefs.problem);
  }
  std::string text = prefs.fine() ? std::move(prefs.text) : std::string("{}");

  TreeBuilder builder;
  rapidjson::Reader reader;
  rapidjson::StringStream stream(text.c_str());
  rapidjson::ParseResult ok =
      reader.Parse<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag>(stream, builder);
  // A NUL inside the text would end the parse early without an error.
  if (ok && stream.Tell() != text.size()) {
    ok = rapidjson::ParseResult(rapidjson::kParseErrorDocumentRootNotSingular, stream.Tell());
  }
  if (!ok) {
    return Errorf("unreadable preferences: %w",
                  Error::New(base::Sprintf("%s at offset %d", rapidjson::GetParseError_En(ok.Code()), ok.Offset())));
  }
  JValue& doc = builder.root;
  if (doc.kind != JValue::Kind::Object) {
    return Errorf("unreadable preferences: %w", Error::New("the document is not an object"));
  }
  if (!edit(doc)) return {};

  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  Write(writer, doc);

  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Errorf("mkdir %s: %s", dir.string(), ec.message());
    chmod(dir.c_str(), 0700);
  }
  return replaceFile(path, std::string_view(out.GetString(), out.GetSize()));
}

// The object under `key` in `obj`, made an empty one when it is missing or
// not an object.
JValue& ObjectMember(JValue& obj, std::string_view key) {
  JValue* m = Member(obj, key);
  if (!m || m->kind != JValue::Kind::Object) m = &SetMember(obj, key, JValue{.kind = JValue::Kind::Object});
  return *m;
}

JValue Str(std::string_view s) { return JValue{.kind = JValue::Kind::String, .text = std::string(s)}; }
JValue Num(std::string_view digits) { return JValue{.kind = JValue::Kind::Number, .text = std::string(digits)}; }
JValue Bool(bool b) { return JValue{.kind = b ? JValue::Kind::True : JValue::Kind::False}; }

// Percent-encodes everything but the unreserved characters of RFC 3986.
std::string PercentEncode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Error pinExtension(const std::string& path, std::string_view id, bool atEnd) {
  return editPreferences(path, [&](JValue& doc) {
    JValue& ext = ObjectMember(doc, "extensions");
    JValue* pinned = Member(ext, "pinned_extensions");
    if (!pinned || pinned->kind != JValue::Kind::Array) {
      pinned = &SetMember(ext, "pinned_extensions", JValue{.kind = JValue::Kind::Array});
    }
    for (const JValue& item : pinned->items) {
      if (item.kind == JValue::Kind::String && item.text == id) return false;
    }
    if (atEnd) {
      pinned->items.push_back(Str(id));
    } else {
      pinned->items.insert(pinned->items.begin(), Str(id));
    }
    return true;
  });
}

std::string searchTemplate(std::string_view engine) {
  return std::string(kSearchEndpoint) + "?q={searchTerms}&engine=" + PercentEncode(engine);
}

std::string engineOf(std::string_view templ) {
  if (templ.empty()) return std::string(kDefaultSearchEngine);
  const std::string ours = std::string(kSearchEndpoint) + "?";
  if (!templ.starts_with(ours)) return std::string(templ);
  constexpr std::string_view key = "&engine=";
  size_t at = templ.find(key);
  if (at == std::string_view::npos) return std::string(kDefaultSearchEngine);
  std::string engine = PercentDecode(templ.substr(at + key.size()));
  return engine.empty() ? std::string(kDefaultSearchEngine) : engine;
}

Error setSearchProvider(const std::string& path) {
  return editPreferences(path, [](JValue& doc) {
    JValue& dsp = ObjectMember(doc, "default_search_provider_data");
    std::string current;
    if (JValue* data = Member(dsp, "template_url_data"); data && data->kind == JValue::Kind::Object) {
      if (JValue* url = Member(*data, "url"); url && url->kind == JValue::Kind::String) current = url->text;
    }
    const std::string want = searchTemplate(engineOf(current));
    if (current == want) return false;
    // The browser's record of a search provider. No suggestions URL: nothing
    // typed leaves the device before Return. prepopulate_id 0 keeps the
    // browser from replacing it with one of its built-in engines; the id and
    // the GUID are ours, fixed, so the record is the same at every start.
    JValue data{.kind = JValue::Kind::Object};
    for (auto& [key, value] : std::vector<std::pair<std::string, JValue>>{
             {"short_name", Str("Tavro Browser")},
             {"keyword", Str("tavro")},
             {"url", Str(want)},
             {"suggestions_url", Str("")},
             {"favicon_url", Str("")},
             {"safe_for_autoreplace", Bool(false)},
             {"id", Str("7471")},
             {"sync_guid", Str(kSearchProviderGUID)},
             {"input_encodings", JValue{.kind = JValue::Kind::Array, .items = {Str("UTF-8")}}},
             {"prepopulate_id", Num("0")},
             {"date_created", Str("0")},
             {"last_modified", Str("0")},
             {"created_by_policy", Num("0")},
             {"is_active", Num("1")},
         }) {
      data.members.emplace_back(key, std::move(value));
    }
    SetMember(dsp, "template_url_data", std::move(data));
    return true;
  });
}

Error setPrivateDefaults(const std::string& path) {
  return editPreferences(path, [](JValue& doc) {
    // Our pages and the network's sites are not sent to a translation service.
    SetMember(ObjectMember(doc, "translate"), "enabled", Bool(false));
    // No sign-in prompts, no account to sync with (the browser copies the
    // second value into the first at every start).
    JValue& signin = ObjectMember(doc, "signin");
    SetMember(signin, "allowed", Bool(false));
    SetMember(signin, "allowed_on_next_startup", Bool(false));
    // Nothing typed is sent anywhere while typing.
    SetMember(ObjectMember(doc, "search"), "suggest_enabled", Bool(false));
    // A name that does not open is not looked up by a web service.
    SetMember(ObjectMember(doc, "alternate_error_pages"), "enabled", Bool(false));
    // Visited addresses are not reported to improve searches and browsing.
    SetMember(ObjectMember(doc, "url_keyed_anonymized_data_collection"), "enabled", Bool(false));
    // No pages or connections opened in advance of what the user chose.
    SetMember(ObjectMember(doc, "net"), "network_prediction_options", Num("2"));
    // No interest topics, ad auctions or ad measurement for sites to ask about.
    JValue& ads = ObjectMember(ObjectMember(doc, "privacy_sandbox"), "m1");
    for (const char* api : {"topics_enabled", "fledge_enabled", "ad_measurement_enabled"}) SetMember(ads, api, Bool(false));
    return true;
  });
}

// Once a lock is found, every doubt is answered with true, so that preferences are not edited
// under a running browser. Only a lock of this host whose process is gone reads as free.
bool profileInUse(const std::string& profile) {
  std::string lock = profile + "/SingletonLock";
  struct stat st{};
  // lstat looks at the link itself. Its target names no real file, so stat would fail even while
  // the lock is held.
  if (lstat(lock.c_str(), &st) != 0) return false;
  // The browser's lock is a symbolic link to "<host>-<pid>".
  char buf[512];
  // readlink adds no terminating NUL, so the length comes from n. It fails on a lock that is not a
  // link, which counts as in use.
  ssize_t n = readlink(lock.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return true;
  std::string_view target(buf, static_cast<size_t>(n));
  // The last dash is the separator, since host names may contain dashes: "my-host-4711" splits
  // into "my-host" and 4711.
  size_t dash = target.rfind('-');
  if (dash == std::string_view::npos) return true;
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  if (target.substr(0, dash) != host) return true;  // another machine's: cannot tell
  std::string_view digits = target.substr(dash + 1);
  int pid = 0;
  auto [end, perr] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The digits must be consumed to the end, so "47x" is not taken for process 47.
  if (perr != std::errc() || end != digits.data() + digits.size() || pid <= 0) return true;
  return processAlive(pid);
}

}  // namespace tavro::browser
