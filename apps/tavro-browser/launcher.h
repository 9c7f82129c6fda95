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

// The address bar's searches go to the bridge's search endpoint, which opens
// a name of the zones as a site, keeps any other text that names one on this
// computer, and hands the rest to the user's own engine: the profile's
// default search provider before the launcher replaced it, carried in the
// endpoint's "engine" parameter. kDefaultSearchEngine serves a profile that
// had none.
inline constexpr std::string_view kSearchEndpoint = "https://check.tavro.ulvo/tavro/search";
inline constexpr std::string_view kDefaultSearchEngine = "https://www.google.com/search?q={searchTerms}";
inline constexpr std::string_view kSearchProviderGUID = "5a1e1c7e-7a70-4b0e-9d5e-7a7a0b0a0001";

// Our provider's URL template carrying `engine` (a template with
// "{searchTerms}").
std::string searchTemplate(std::string_view engine);
// The user's engine for a default provider's URL template: the one ours
// carries, any other template itself, kDefaultSearchEngine for none.
std::string engineOf(std::string_view templ);

// Makes our provider the profile's default search provider, carrying the
// user's engine; leaves the file alone when it already is.
base::Error setSearchProvider(const std::string& path);

// The preferences a private browser starts with: no translation service, no
// sign-in, no suggestions while typing, no web service for pages that do not
// open, no browsing data collection, no prediction, no advertising APIs. Set
// once; the user may change them afterwards.
base::Error setPrivateDefaults(const std::string& path);

// Whether a live browser holds the profile (its "SingletonLock"). A browser
// running on it would write its own preferences back at exit.
bool profileInUse(const std::string& profile);

// The preferences file of a profile.
std::string preferencesPath(const std::string& profile);

}  // namespace tavro::browser
