// Pieces of the Linux platform layer that are pure functions of the
// environment, apart so they can be tested with any environment.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::browser {

// Reads one environment variable; nullptr when unset.
using EnvFunc = std::function<const char*(const char*)>;

// The interface language from LANGUAGE (its first entry), LC_ALL,
// LC_MESSAGES and LANG, the first that is set: "de_AT.UTF-8" gives "de";
// "C", "POSIX" and nothing at all give "en".
std::string langFromEnv(const EnvFunc& env);

// The browser's interface locale from the same variables as langFromEnv:
// "de_AT.UTF-8" gives "de-AT"; "C", "POSIX" and nothing at all give "".
std::string chromiumLocale(const EnvFunc& env);

// ${XDG_DATA_HOME:-$HOME/.local/share} (a relative XDG_DATA_HOME is ignored).
std::string dataHome(const EnvFunc& env);

// The browser: TAVRO_CHROMIUM when set, else `builtIn` when it can be run,
// else "chromium" or "chromium-browser" on PATH, else `builtIn`.
std::string chromiumPath(const EnvFunc& env, const std::string& builtIn);

// `text` with every line longer than `columns` characters (UTF-8 code
// points) broken at spaces; a word longer than a line stays whole. A dialog
// tool sizes its window to the longest line, so this gives it a readable
// width.
std::string wrapText(std::string_view text, size_t columns);

// The environment entries a dialog tool needs to start with the user's
// locale settings: none when `usable` accepts the environment's locale, else
// LC_ALL set to the first of `fallbacks` that `usable` accepts (a toolkit
// started with a locale the C library lacks falls back to ASCII and then
// refuses every translated text). `usable("")` asks about the environment.
std::vector<std::string> localeFix(const std::function<bool(const std::string&)>& usable,
                                   const std::vector<std::string>& fallbacks);

}  // namespace tavro::browser
