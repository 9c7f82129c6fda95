// The launcher on macOS: the executable of the "Tavro Browser" application
// bundle, which carries Chromium and the extensions; state under the user's
// Application Support; dialogs and the language through osascript and
// defaults.
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "base/gofmt.h"
#include "platform.h"
#include "platform_darwin.h"
#include "process.h"

namespace tavro::browser {

namespace {

// Falls back to the password database when HOME is unset or empty, so a start with a bare
// environment still finds the user's directory.
std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// For example, the text a"b becomes "a\"b". A backslash must be escaped as well: left alone at the
// end of a text, it would take the closing quote with it and leave the literal open.
std::string appleQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The tool prints a parenthesised list with one quoted entry per line. For ( "de-AT", "en-US" )
// the first loop skips the parenthesis, white space and opening quote, the second stops at the
// closing quote, and the piece de-AT is cut to "de".
std::string firstAppleLanguage(std::string_view out) {
  auto sep = [](char c) { return c == '(' || c == ')' || c == ',' || c == ' ' || c == '"' || c == '\n'; };
  size_t i = 0;
  while (i < out.size() && sep(out[i])) ++i;
  size_t j = i;
  while (j < out.size() && !sep(out[j])) ++j;
  std::string_view piece = out.substr(i, j - i);
  if (piece.empty()) return "en";
  // Without a "-" find gives npos and substr keeps the whole piece, so "fr" stays "fr".
  return std::string(piece.substr(0, piece.find('-')));
}

base::Result<std::string> executablePath() {
  std::string path;
#if defined(__APPLE__)
  uint32_t size = 0;
  // With no room given, this call only stores the needed buffer size in size.
  _NSGetExecutablePath(nullptr, &size);
  path.resize(size);
  if (_NSGetExecutablePath(path.data(), &size) != 0) return base::Fail(base::Error::New("_NSGetExecutablePath failed"));
  // The buffer size counts the terminating NUL; a std::string would keep it as part of the path.
  path.resize(std::strlen(path.c_str()));
#else
  std::error_code ec;
  path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return base::Fail(base::Errorf("readlink /proc/self/exe: %s", ec.message()));
#endif
  std::error_code ec2;
  // The path has to be absolute before links are resolved, because it is also the result when
  // canonical fails. canonical sets ec2 anew, so the final choice depends on that call alone.
  std::filesystem::path abs = std::filesystem::absolute(path, ec2);
  if (ec2) return base::Fail(base::Error::New(ec2.message()));
  // Symbolic links resolved where possible; otherwise the path as it is.
  std::filesystem::path real = std::filesystem::canonical(abs, ec2);
  return (ec2 ? abs : real).string();
}

Paths layout(const std::string& exe) {
  namespace fs = std::filesystem;
  // Two steps up lead from Contents/MacOS/<executable> to Contents, the root for everything the
  // bundle carries.
  fs::path contents = fs::path(exe).parent_path().parent_path();
  fs::path state = fs::path(homeDir()) / "Library" / "Application Support" / "Tavro Browser";
  return Paths{
      .Chromium = (contents / "Helpers" / "Tavro Browser.app" / "Contents" / "MacOS" / "Chromium")
                      .lexically_normal()
                      .string(),
      .Extension = (contents / "Resources" / "extension").lexically_normal().string(),
      .WebStore = (contents / "Resources" / "web-store").lexically_normal().string(),
      .State = state.lexically_normal().string(),
      .Core = (state / "core").lexically_normal().string(),
      .Profile = (state / "profile").lexically_normal().string(),
  };
}

Asked askYesNo(const std::string& title, const std::string& text, const std::string& agree,
               const std::string& decline) {
  // The labels in the default and cancel clauses must match those in the button list, so all of
  // them go through the same quoting. Naming a cancel button is what makes declining end the
  // script with error -128, which is tested below.
  const std::string script = "button returned of (display dialog " + appleQuote(text) + " with title " +
                             appleQuote(title) + " buttons {" + appleQuote(decline) + ", " + appleQuote(agree) +
                             "} default button " + appleQuote(agree) + " cancel button " + appleQuote(decline) + ")";
  // The script travels as one argument with no shell in between, so AppleScript quoting is all it
  // needs. The call blocks until the dialog is gone.
  auto r = Foreground::Get().Capture("osascript", {"-e", script});
  if (!r) return {Answer::CannotAsk, "osascript: " + r.error().text(), "Start Tavro Browser from the Finder"};
  // Tested before the status: a stop ends osascript by a signal, which would otherwise be reported
  // as CannotAsk.
  if (r->interrupted) return {Answer::Decline, "interrupted"};
  if (WIFEXITED(r->status) && WEXITSTATUS(r->status) == 0) {
    // The output is the chosen button's label.
    return {Trim(r->output) == agree ? Answer::Agree : Answer::Decline, {}};
  }
  // The cancel button ends the script with "User canceled. (-128)"; anything
  // else means no dialog was shown.
  if (r->errors.find("(-128)") != std::string::npos) return {Answer::Decline, {}};
  return {Answer::CannotAsk, "osascript: " + ExitText(r->status) + ": " + Trim(r->errors),
          "Start Tavro Browser from the Finder"};
}

void alert(const std::string& title, const std::string& text) {
  (void)Foreground::Get().Capture(
      "osascript", {"-e", "display alert " + appleQuote(title) + " message " + appleQuote(text) + " as critical"});
}

// AppleScript counts buttons from 1, so "default button 1" is the OK button.
void notice(const std::string& title, const std::string& text) {
  (void)Foreground::Get().Capture("osascript", {"-e", "display dialog " + appleQuote(text) + " with title " +
                                                          appleQuote(title) + " buttons {\"OK\"} default button 1"});
}

std::string uiLang() {
  auto r = Foreground::Get().Capture("defaults", {"read", "-g", "AppleLanguages"});
  // A tool that could not start, was killed or exited with an error leaves no usable output, so
  // English is assumed.
  if (!r || !WIFEXITED(r->status) || WEXITSTATUS(r->status) != 0) return "en";
  return firstAppleLanguage(r->output);
}

std::vector<std::string> platformBrowserArgs() { return {}; }

}  // namespace tavro::browser
