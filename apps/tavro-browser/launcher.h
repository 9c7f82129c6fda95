// What the launcher hands to the browser: its command line, the start
// addresses (respecting the user's own start-up choice) and the one-time
// toolbar pins in the profile's preferences.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "paths.h"

namespace tavro::browser {

inline constexpr std::string_view kCheckPageURL = "https://check.tavro.ulvo/";
inline constexpr std::string_view kWebStoreExtensionID = "ocaahdebbfolfmndjeplogmgcagdmblk";
// The toolbar extension's ID, fixed by the public key in its manifest.
#ifndef TAVRO_TOOLBAR_EXTENSION_ID
#error "TAVRO_TOOLBAR_EXTENSION_ID must be set by the build"
#endif
inline constexpr std::string_view kToolbarExtensionID = TAVRO_TOOLBAR_EXTENSION_ID;

// The browser's arguments: profile, PAC URL, the SPKI allow-list (when there
// is one), the extensions, then `platformArgs`, then the start addresses.
std::vector<std::string> chromiumArgs(const Paths& p, std::string_view pac, const std::vector<std::string>& spki,
                                      const std::vector<std::string>& urls,
                                      const std::vector<std::string>& platformArgs = {});

// The check page, unless the profile's own start-up choice (restore the last
// session, or open its own pages) says otherwise.
std::vector<std::string> startURLs(const std::string& profile);

// session.restore_on_startup of one preferences file, when it is an integer.
std::optional<int64_t> restoreOnStartup(const std::string& path);

// Adds `id` to extensions.pinned_extensions of the preferences file at
// `path` (last when atEnd, else first), unless it is already there. Every
// other value is kept, numbers with their exact digits; the file is replaced
// through a private temporary file in the same directory.
base::Error pinExtension(const std::string& path, std::string_view id, bool atEnd);

// Whether a live browser holds the profile (its "SingletonLock"). A browser
// running on it would write its own preferences back at exit.
bool profileInUse(const std::string& profile);

// The preferences file of a profile.
std::string preferencesPath(const std::string& profile);

}  // namespace tavro::browser
