// The languages of the program's texts, and how a language tag from the
// system or a browser (de_DE.UTF-8, pt-BR, RU) is mapped onto them.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tavro::base {

// The supported languages, in table order; "en" is the default.
inline constexpr std::array<std::string_view, 6> kLangs{"cs", "de", "en", "es", "pl", "ru"};

// One of kLangs for any language tag: white space trimmed, ASCII lower-cased,
// and what follows a '.', '@', '_' or '-' dropped; "en" for anything else.
std::string NormalizeLang(std::string_view tag);

}  // namespace tavro::base
