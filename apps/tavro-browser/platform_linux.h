// Pieces of the Linux platform layer that are pure functions of the
// environment, apart so they can be tested with any environment.
#pragma once

#include <functional>
#include <string>

namespace tavro::browser {

// Reads one environment variable; nullptr when unset.
using EnvFunc = std::function<const char*(const char*)>;

// The interface language from LANGUAGE (its first entry), LC_ALL,
// LC_MESSAGES and LANG, the first that is set: "de_AT.UTF-8" gives "de";
// "C", "POSIX" and nothing at all give "en".
std::string langFromEnv(const EnvFunc& env);

// ${XDG_DATA_HOME:-$HOME/.local/share} (a relative XDG_DATA_HOME is ignored).
std::string dataHome(const EnvFunc& env);

// The browser: TAVRO_CHROMIUM when set, else `builtIn` when it can be run,
// else "chromium" or "chromium-browser" on PATH, else `builtIn`.
std::string chromiumPath(const EnvFunc& env, const std::string& builtIn);

}  // namespace tavro::browser
