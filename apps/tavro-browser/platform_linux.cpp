// The launcher on Linux: an installed prefix (bin/, share/tavro-browser/),
// state under the XDG data directory, Debian's Chromium, and the desktop's
// dialog tools (zenity, else kdialog, else a prompt on the terminal).
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "base/gofmt.h"
#include "platform.h"
#include "platform_linux.h"
#include "process.h"

#ifndef TAVRO_CHROMIUM_DEFAULT
// A build can define this macro to another path. layout() hands it to chromiumPath() as the path
// to prefer when TAVRO_CHROMIUM is not set and to fall back on when no browser is found.
#define TAVRO_CHROMIUM_DEFAULT "/usr/bin/chromium"
#endif

namespace tavro::browser {

namespace {

const char* realEnv(const char* name) { return std::getenv(name); }

// An empty variable counts as unset throughout this file, so HOME="" or DISPLAY="" falls through
// to the next source.
bool set(const char* v) { return v && *v; }

// The casts matter: std::isspace is undefined for negative values, which a plain char can hold for
// bytes of UTF-8 text.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Empty when neither HOME nor the password database gives a directory; dataHome() then ends up
// with the relative path ".local/share".
std::string homeDir(const EnvFunc& env) {
  if (const char* h = env("HOME"); set(h)) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// Zenity's exit codes can be chosen through its environment. Moving the
// answers away from 1 sets them apart from a toolkit that cannot open the
// display, which ends the tool with status 1 before any dialog exists.
constexpr int kZenityDeclined = 10;
// Both this and kZenityDeclined count as a plain Decline in askYesNo(). The two numbers must stay
// equal to the CANCEL and ESC values in kZenityCodes.
constexpr int kZenityClosed = 11;
// Passed as extra environment to each zenity run. 12 and 13 match no answer in askYesNo(), so an
// error or timeout is recorded as a reason and the next tool gets its turn.
const std::vector<std::string> kZenityCodes{
    "ZENITY_OK=0", "ZENITY_CANCEL=10", "ZENITY_ESC=11", "ZENITY_ERROR=12", "ZENITY_TIMEOUT=13",
    "DIALOG_OK=0", "DIALOG_CANCEL=10", "DIALOG_ESC=11", "DIALOG_ERROR=12",
};

// kdialog has no plain-text mode: text that looks like markup is shown as
// rich text. Escaped and marked as rich text, any text (a log tail with "<",
// a URL with "&") shows as it is, line breaks kept.
std::string kdialogText(std::string_view text) {
  std::string out = "<qt>";
  // One pass over the input, so the "&" of an escape just written is never escaped again: "a<b"
  // becomes "a&lt;b".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\n': out += "<br>"; break;
      default: out += c;
    }
  }
  return out + "</qt>";
}

// Trimming first keeps a final newline from making the last line empty: "one\ntwo\n" gives "two".
// Output of nothing but whitespace gives an empty string.
std::string lastLine(std::string_view output) {
  std::string t = Trim(output);
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

std::string why(const std::string& tool, const Finished& f) {
  std::string text = tool + ": " + ExitText(f.status);
  if (std::string line = lastLine(f.errors.empty() ? f.output : f.errors); !line.empty()) text += " (" + line + ")";
  return text;
}

// Whether the C library has the locale `name` ("" is the environment's).
bool localeUsable(const std::string& name) {
  locale_t l = newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(nullptr));
  if (!l) return false;
  freelocale(l);
  return true;
}

// What a dialog tool's environment gets: zenity's exit codes, and a locale
// the C library has.
std::vector<std::string> dialogEnv(bool zenityCodes) {
  std::vector<std::string> env = localeFix(localeUsable, {"C.UTF-8", "C"});
  if (zenityCodes) env.insert(env.end(), kZenityCodes.begin(), kZenityCodes.end());
  return env;
}

// Dialog text is broken into lines of at most this many characters.
constexpr size_t kDialogColumns = 64;

bool haveDisplay() { return set(std::getenv("DISPLAY")) || set(std::getenv("WAYLAND_DISPLAY")); }

// The question on the terminal; Decline on end of input or an orderly stop.
Answer askOnTerminal(const std::string& title, const std::string& text, const std::string& agree,
                     const std::string& decline) {
  std::cerr << "\n" << title << "\n\n" << text << "\n\n  1  " << agree << "\n  2  " << decline << "\n";
  std::string line;
  for (;;) {
    std::cerr << "Type 1 or 2 and press Enter: " << std::flush;
    line.clear();
    for (;;) {
      // Waits for the keyboard and the stop pipe together, since a blocking read alone would not
      // notice RequestStop(). If the pipe could not be made, WakeFd() is -1 and poll() ignores
      // that entry.
      pollfd fds[2] = {{0, POLLIN, 0}, {Foreground::Get().WakeFd(), POLLIN, 0}};
      int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The stop is tested before any input is read, so it wins over an answer typed at the same
      // moment.
      if (n < 0 || (fds[1].revents & POLLIN)) return Answer::Decline;
      char c;
      // Reads single bytes straight from the descriptor: a buffered stream could hold input that
      // poll() no longer reports. Nothing beyond the newline is consumed.
      ssize_t got = read(0, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      // A "1" typed without Enter before the input ends is not taken as agreement.
      if (got <= 0) {
        std::cerr << "\n";
        return Answer::Decline;
      }
      if (c == '\n') break;
      line += c;
    }
    // Surrounding blanks are tolerated, so " 1 " agrees; anything other than 1 or 2 brings the
    // prompt back.
    std::string choice = Trim(line);
    if (choice == "1") return Answer::Agree;
    if (choice == "2") return Answer::Decline;
  }
}

}  // namespace

namespace {

// The first of LANGUAGE's entries, LC_ALL, LC_MESSAGES and LANG that is set.
std::string localeFromEnv(const EnvFunc& env) {
  std::string value;
  if (const char* language = env("LANGUAGE"); set(language)) {
    std::string_view list(language);
    while (!list.empty() && value.empty()) {
      size_t colon = list.find(':');
      value = Trim(list.substr(0, colon));
      list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (!value.empty()) break;
    if (const char* v = env(name); set(v)) value = Trim(v);
  }
  return value;
}

}  // namespace

std::string chromiumLocale(const EnvFunc& env) {
  std::string value = localeFromEnv(env);
  for (char sep : {'.', '@'}) value = value.substr(0, value.find(sep));
  if (value == "C" || value == "POSIX") return "";
  std::replace(value.begin(), value.end(), '_', '-');
  return value;
}

std::string langFromEnv(const EnvFunc& env) {
  std::string value = localeFromEnv(env);
  for (char sep : {'.', '@', '_', '-'}) value = value.substr(0, value.find(sep));
  if (value.empty() || value == "C" || value == "POSIX") return "en";
  return value;
}

std::string wrapText(std::string_view text, size_t columns) {
  std::string out;
  auto width = [](std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  while (true) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    size_t used = 0;
    bool first = true;
    while (!line.empty()) {
      size_t sp = line.find(' ');
      std::string_view word = line.substr(0, sp);
      line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      size_t w = width(word);
      if (!first && used + 1 + w > columns) {
        out += '\n';
        used = 0;
      } else if (!first) {
        out += ' ';
        ++used;
      }
      out += word;
      used += w;
      first = false;
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    text = text.substr(nl + 1);
  }
  return out;
}

std::vector<std::string> localeFix(const std::function<bool(const std::string&)>& usable,
                                   const std::vector<std::string>& fallbacks) {
  if (usable("")) return {};
  for (const std::string& f : fallbacks) {
    if (usable(f)) return {"LC_ALL=" + f};
  }
  return {};
}

std::string dataHome(const EnvFunc& env) {
  if (const char* x = env("XDG_DATA_HOME"); set(x) && x[0] == '/') return x;
  std::string home = homeDir(env);
  return (std::filesystem::path(home) / ".local" / "share").lexically_normal().string();
}

std::string chromiumPath(const EnvFunc& env, const std::string& builtIn) {
  // The override is returned without a check that it can be run, so a wrong value is not silently
  // replaced by another browser.
  if (const char* c = env("TAVRO_CHROMIUM"); set(c)) return c;
  if (!FindExecutable(builtIn).empty()) return builtIn;
  for (const char* name : {"chromium", "chromium-browser"}) {
    if (std::string p = FindExecutable(name); !p.empty()) return p;
  }
  return builtIn;
}

// The kernel's link names the binary itself even when it was started by a bare name or through a
// symlink, and layout() needs that real place to find the prefix. The error_code overload reports
// failure as a Result instead of throwing.
base::Result<std::string> executablePath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::Errorf("readlink /proc/self/exe: %s", ec.message()));
  return p.string();
}

Paths layout(const std::string& exe) {
  namespace fs = std::filesystem;
  // Drops the file name and then its directory: "/opt/t/bin/app" gives the prefix "/opt/t", and
  // the extension is looked for in "/opt/t/share/tavro-browser/extension".
  fs::path prefix = fs::path(exe).parent_path().parent_path();
  fs::path share = prefix / "share" / "tavro-browser";
  // State follows the user's environment, not the prefix, so installs in different prefixes share
  // one core and one profile for the same user.
  fs::path state = fs::path(dataHome(realEnv)) / "tavro-browser";
  return Paths{
      .Chromium = chromiumPath(realEnv, TAVRO_CHROMIUM_DEFAULT),
      .Extension = (share / "extension").lexically_normal().string(),
      .WebStore = (share / "web-store").lexically_normal().string(),
      .State = state.lexically_normal().string(),
      .Core = (state / "core").lexically_normal().string(),
      .Profile = (state / "profile").lexically_normal().string(),
  };
}

Asked askYesNo(const std::string& title, const std::string& text, const std::string& agree,
               const std::string& decline) {
  std::vector<std::string> reasons;
  Foreground& fg = Foreground::Get();
  const bool display = haveDisplay();
  bool anyTool = false;
  if (!display) {
    reasons.push_back("no desktop session to show a dialog in (DISPLAY and WAYLAND_DISPLAY are not set)");
  } else {
    // --no-markup: the text is shown as it is; "<" or "&" would otherwise
    // break the dialog.
    if (std::string zenity = FindExecutable("zenity"); zenity.empty()) {
      reasons.push_back("zenity is not installed");
    } else {
      anyTool = true;
      auto r = fg.Capture(zenity,
                          {"--question", "--no-markup", "--title=" + title, "--text=" + wrapText(text, kDialogColumns),
                           "--ok-label=" + agree, "--cancel-label=" + decline, "--width=520"},
                          dialogEnv(true));
      if (!r) {
        reasons.push_back("zenity: " + r.error().text());
      } else if (r->interrupted) {
        return {Answer::Decline, "interrupted"};
      } else if (WIFEXITED(r->status) && WEXITSTATUS(r->status) == 0) {
        return {Answer::Agree, {}};
      } else if (WIFEXITED(r->status) &&
                 (WEXITSTATUS(r->status) == kZenityDeclined || WEXITSTATUS(r->status) == kZenityClosed)) {
        return {Answer::Decline, {}};
      } else {
        reasons.push_back(why("zenity", *r));
      }
    }
    if (std::string kdialog = FindExecutable("kdialog"); kdialog.empty()) {
      reasons.push_back("kdialog is not installed");
    } else {
      anyTool = true;
      auto r = fg.Capture(kdialog,
                          {"--title", title, "--yes-label", agree, "--no-label", decline, "--yesno", kdialogText(text)},
                          dialogEnv(false));
      if (!r) {
        reasons.push_back("kdialog: " + r.error().text());
      } else if (r->interrupted) {
        return {Answer::Decline, "interrupted"};
      } else if (WIFEXITED(r->status) && WEXITSTATUS(r->status) == 0) {
        return {Answer::Agree, {}};
      } else if (WIFEXITED(r->status) && WEXITSTATUS(r->status) == 1) {
        return {Answer::Decline, {}};
      } else {
        reasons.push_back(why("kdialog", *r));
      }
    }
  }
  if (isatty(0)) return {askOnTerminal(title, text, agree, decline), {}};
  reasons.push_back("standard input is not a terminal");
  std::string all;
  for (const auto& r : reasons) all += (all.empty() ? "" : "; ") + r;
  std::string advice;
  if (!display) {
    advice = "Start Tavro Browser from the desktop, or start it in a terminal to answer there";
  } else if (!anyTool) {
    advice = "Install zenity (sudo apt install zenity), or start Tavro Browser in a terminal to answer there";
  } else {
    advice = "Start Tavro Browser in a terminal to answer there";
  }
  return {Answer::CannotAsk, all, advice};
}

void alert(const std::string& title, const std::string& text) {
  std::cerr << title << ": " << text << std::endl;
  if (!haveDisplay()) return;
  Foreground& fg = Foreground::Get();
  if (std::string zenity = FindExecutable("zenity"); !zenity.empty()) {
    auto r = fg.Capture(
        zenity, {"--error", "--no-markup", "--title=" + title, "--text=" + wrapText(text, kDialogColumns), "--width=520"},
        dialogEnv(true));
    // Status 1 is a toolkit that could not open the display; try the next tool.
    if (r && !(WIFEXITED(r->status) && WEXITSTATUS(r->status) == 1)) return;
  }
  if (std::string kdialog = FindExecutable("kdialog"); !kdialog.empty()) {
    (void)fg.Capture(kdialog, {"--title", title, "--error", kdialogText(text)}, dialogEnv(false));
  }
}

void notice(const std::string& title, const std::string& text) {
  std::cerr << title << ": " << text << std::endl;
  if (!haveDisplay()) return;
  Foreground& fg = Foreground::Get();
  if (std::string zenity = FindExecutable("zenity"); !zenity.empty()) {
    auto r = fg.Capture(
        zenity, {"--info", "--no-markup", "--title=" + title, "--text=" + wrapText(text, kDialogColumns), "--width=520"},
        dialogEnv(true));
    if (r && !(WIFEXITED(r->status) && WEXITSTATUS(r->status) == 1)) return;
  }
  if (std::string kdialog = FindExecutable("kdialog"); !kdialog.empty()) {
    (void)fg.Capture(kdialog, {"--title", title, "--msgbox", kdialogText(text)}, dialogEnv(false));
  }
}

std::string uiLang() { return langFromEnv(realEnv); }

std::vector<std::string> platformBrowserArgs() {
  std::vector<std::string> args;
  // Chromium here takes its interface language from the same variables; the
  // flag says it on the command line too, for the page previews' browser and
  // for whoever reads chromium.log's command lines.
  if (std::string locale = chromiumLocale(realEnv); !locale.empty()) args.push_back("--lang=" + locale);
  // Chromium's sandbox refuses to run as root.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  return args;
}

}  // namespace tavro::browser
