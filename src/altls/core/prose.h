// The local authority's prose in six languages and the language fallback
// through which it is looked up.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "base/lang.h"

namespace tavro::altls {

// The languages of every text, in table order.
inline constexpr const auto& proseLangs = base::kLangs;

// Key → language code → text. Every key has a text in each of proseLangs.
// Placeholders in braces ({zones}) are replaced literally by the caller.
using ProseTable = std::map<std::string_view, std::map<std::string_view, std::string_view>>;
extern const ProseTable certProse;

// Maps any language tag (de_DE.UTF-8, pt-BR, RU) to one of proseLangs; "en"
// for anything else.
std::string ProseLang(std::string_view code);

// The text for `key` in `lang`: empty for an unknown key, the English text
// when the language has none.
std::string say(std::string_view key, std::string_view lang);

}  // namespace tavro::altls
