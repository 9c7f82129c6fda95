// The texts the bring-up shows outside the bridge's pages: the consent dialog
// with its buttons and the piece-fetching note, in six languages.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/lang.h"

#include "config/config.h"

namespace tavro::clientflow {

// The supported languages; "en" is the default.
inline constexpr const auto& Langs = base::kLangs;

// Maps any language code (ru_RU.UTF-8, de-AT, EN, ...) onto one of Langs.
std::string Lang(std::string_view code);

// The five consent paragraphs with "{hosts}" replaced by the hosts of the
// providers this configuration will ask (environment, stored choice or the
// defaults, as the bring-up picks them).
std::vector<std::string> BrowserConsent(std::string_view lang, const config::Client& cfg);
// (agree, decline).
std::pair<std::string, std::string> BrowserConsentButtons(std::string_view lang);
// The line shown after the decline button: nothing was set up, and how to
// switch on later (naming the agree button).
std::string BrowserDeclined(std::string_view lang);
// The piece-fetching explanation of the settings page.
std::string PiecesNote(std::string_view lang);

// A copy of `lines` with every "{hosts}" replaced by `hosts` joined with ", ".
std::vector<std::string> fillHosts(const std::vector<std::string>& lines, const std::vector<std::string>& hosts);
// The host (with its port, without any user:password@) of each URL, in order.
std::vector<std::string> hostsOf(const std::vector<std::string>& urls);

// The consent paragraphs as stored, placeholder included.
const std::vector<std::string>& browserConsentLines(std::string_view lang);

}  // namespace tavro::clientflow
