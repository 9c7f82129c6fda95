// Where the launcher finds the browser and its extensions, and where it keeps
// its own files.
#pragma once

#include <string>

namespace tavro::browser {

struct Paths {
  std::string Chromium;   // the browser executable
  std::string Extension;  // the toolbar extension, always loaded
  std::string WebStore;   // the Web Store extension, loaded when it holds manifest.json
  std::string State;      // the launcher's own files
  std::string Core;       // the bridge's state directory
  std::string Profile;    // the browser's user-data directory
};

// Files the launcher keeps in Paths::State.
inline constexpr const char* kPIDFile = "launcher.pid";
inline constexpr const char* kBridgeLog = "bridge.log";
inline constexpr const char* kChromiumLog = "chromium.log";
inline constexpr const char* kToolbarPinned = "toolbar-pinned";
inline constexpr const char* kWebStorePinned = "web-store-pinned";
// Empty marker: the profile got the private browser's defaults once.
inline constexpr const char* kPrivateDefaults = "private-defaults";
// The running instance's PAC URL and SPKI list, for a second start to hand
// over to it; present only while the bridge is up.
inline constexpr const char* kBridgeFile = "bridge.json";

inline constexpr const char* kTitle = "Tavro Browser";

}  // namespace tavro::browser
