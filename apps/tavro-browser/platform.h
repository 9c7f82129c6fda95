// What differs between the platforms the launcher runs on: where things are,
// how the user is asked and warned, the interface language, and the flags the
// platform's browser needs. One implementation per platform
// (platform_linux.cpp, platform_darwin.cpp).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "paths.h"

namespace tavro::browser {

// The launcher's own executable, absolute, symbolic links resolved.
base::Result<std::string> executablePath();

// The paths for the launcher at `exe`.
Paths layout(const std::string& exe);

enum class Answer {
  Agree,
  Decline,    // the user chose the decline button or closed the dialog
  CannotAsk,  // no dialog could be shown; Asked::reason says why
};

struct Asked {
  Answer answer = Answer::CannotAsk;
  std::string reason;
  // With CannotAsk: what the user can do about it, as a sentence. It names a
  // program to install only when none of the dialog tools is there.
  std::string advice;
};

// Asks a yes/no question in a system dialog: agree is the default button,
// decline the cancel button. Texts are shown exactly as given (no markup).
Asked askYesNo(const std::string& title, const std::string& text, const std::string& agree,
               const std::string& decline);

// Shows a critical alert and waits until it is dismissed; best effort.
void alert(const std::string& title, const std::string& text);

// Shows a short message (not an error) and waits until it is dismissed; best
// effort. Also written to standard error, for a start from a terminal.
void notice(const std::string& title, const std::string& text);

// The user's first preferred interface language as a short code ("de").
std::string uiLang();

// Flags this platform's browser needs on top of the launcher's own.
std::vector<std::string> platformBrowserArgs();

}  // namespace tavro::browser
