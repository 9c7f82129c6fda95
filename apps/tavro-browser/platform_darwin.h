// Pieces of the macOS platform layer that tests reach directly.
#pragma once

#include <string>
#include <string_view>

namespace tavro::browser {

// A text as a double-quoted AppleScript string literal: backslashes and
// double quotes escaped, nothing else.
std::string appleQuote(std::string_view s);

// The first language of `defaults read -g AppleLanguages` output, cut at its
// first "-" ("en" when there is none).
std::string firstAppleLanguage(std::string_view defaultsOutput);

}  // namespace tavro::browser
