/*
 * Fills the settings record from the process environment. DirectFromEnv drives the lookups, while
 * the directory and list helpers supply the fallbacks. Env turns an unset variable into an empty
 * string, so unset and empty behave alike throughout.
 */
#include "config/config.h"

#include <cstdlib>
#include <filesystem>

#include <pwd.h>
#include <unistd.h>

namespace tavro::config {

namespace {

std::string Env(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  return v ? v : "";
}

std::string HomeDir() {
  if (std::string home = Env("HOME"); !home.empty()) return home;
  // Without HOME, the password database entry of the real user id, not the effective one, decides.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

}  // namespace

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = text.find(',');
    // When no comma is left, the count is npos and substr takes the whole rest, so " a,,b" yields
    // "a" and "b".
    std::string_view part = text.substr(0, comma);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> orList(std::vector<std::string> v, std::string_view key) {
  if (!v.empty()) return v;
  return splitList(Env(key));
}

std::string defaultStateDir() {
  std::string home = HomeDir();
  // This path is relative, so it follows the working directory.
  if (home.empty()) return ".ulvo";
  return (std::filesystem::path(home) / ".ulvo").string();
}

std::string ResolveStateDir() {
  if (std::string dir = Env(kEnvStateDir); !dir.empty()) return dir;
  return defaultStateDir();
}

Client DirectFromEnv() {
  Client c;
  c.StateDir = ResolveStateDir();
  c.UlvoChainRPCs = orList({}, kEnvChainRPCs);
  c.UlvoZoneRegistry = Env(kEnvZoneRegistry);
  return c;
}

}  // namespace tavro::config
