// Headless Debian Chromium pointed at a bridge: its PAC URL, the SPKI list of
// the bridge's authority, and one profile directory reused by every run.
#pragma once

#include <string>
#include <vector>

namespace tavro::e2e {

class Chromium {
 public:
  // `profile`: the --user-data-dir of every run.
  explicit Chromium(std::string profile) : profile_(std::move(profile)) {}

  // Loads `url` with the bridge's PAC file and SPKI list (none when empty)
  // and returns the rendered DOM together with the browser's own messages.
  // Each run ends within 90 s.
  std::string DumpDOM(const std::string& pacURL, const std::string& spki, const std::string& url,
                      const std::vector<std::string>& extra = {}) const;

  // Whether the browser is installed.
  static bool Available();

 private:
  std::string profile_;
};

}  // namespace tavro::e2e
