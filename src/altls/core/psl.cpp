#include "altls/core/psl.h"

#include <algorithm>

#include "altls/core/prose.h"
#include "base/ascii.h"

namespace tavro::altls {

// Defined in the source generated from data/public_suffix_list.dat at build time.
extern const unsigned char kPublicSuffixSnapshot[];
extern const size_t kPublicSuffixSnapshotSize;

namespace {

// Calls fn for every line of text (split at line feeds).
template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (true) {
    size_t nl = text.find('\n');
    if (!fn(text.substr(0, nl))) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

const publicSuffixRules& SnapshotRules() {
  static const publicSuffixRules rules = parsePublicSuffixList(publicSuffixSnapshot());
  return rules;
}

}  // namespace

std::string_view publicSuffixSnapshot() {
  return {reinterpret_cast<const char*>(kPublicSuffixSnapshot), kPublicSuffixSnapshotSize};
}

publicSuffixRules parsePublicSuffixList(std::string_view text) {
  publicSuffixRules out;
  ForEachLine(text, [&](std::string_view line) {
    line = base::TrimSpace(line);
    if (line.empty() || line.starts_with("//")) return true;
    size_t end = 0;
    while (end < line.size() && !base::IsSpaceASCII(line[end])) ++end;
    std::string rule = base::LowerASCII(line.substr(0, end));
    if (rule.starts_with('!')) {
      out.exceptions.insert(rule.substr(1));
    } else if (rule.starts_with("*.")) {
      out.wildcards.insert(rule.substr(2));
    } else {
      out.rules.insert(std::move(rule));
    }
    return true;
  });
  return out;
}

std::string publicSuffixListVersion(std::string_view text) {
  std::string version;
  ForEachLine(text, [&](std::string_view line) {
    line = base::TrimSpace(line);
    if (line.empty()) return true;
    if (!line.starts_with("//")) return false;  // the leading comment block has ended
    if (line.starts_with("// VERSION:")) {
      version = std::string(base::TrimSpace(line.substr(std::string_view("// VERSION:").size())));
      return false;
    }
    return true;
  });
  return version;
}

bool publicSuffixRules::isPublicSuffix(std::string_view name) const {
  if (exceptions.contains(name)) return false;
  if (rules.contains(name)) return true;
  size_t dot = name.find('.');
  // Without a dot only an empty wildcard would make it one; no published rule does.
  std::string_view parent = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  return wildcards.contains(parent);
}

std::optional<std::string> publicSuffixRules::match(std::string_view name) const {
  std::string lowered = base::LowerASCII(base::TrimSpace(name));
  std::string_view n = lowered;
  while (!n.empty() && n.front() == '.') n.remove_prefix(1);
  while (!n.empty() && n.back() == '.') n.remove_suffix(1);
  // Candidates from the last label alone up to the whole name.
  size_t start = n.size();
  while (true) {
    size_t dot = start == 0 ? std::string_view::npos : n.rfind('.', start - 1);
    start = dot == std::string_view::npos ? 0 : dot + 1;
    std::string_view candidate = n.substr(start);
    if (isPublicSuffix(candidate)) return std::string(candidate);
    if (start == 0) return std::nullopt;
    start = dot;
  }
}

std::optional<std::string> PublicSuffixCollision(std::string_view name) { return SnapshotRules().match(name); }

FilteredZones filterPublicSuffixZones(std::span<const std::string> zones) {
  FilteredZones out;
  for (const auto& zone : zones) {
    if (auto suffix = PublicSuffixCollision(zone)) {
      out.dropped.push_back(DroppedZone{zone, std::move(*suffix)});
    } else {
      out.kept.push_back(zone);
    }
  }
  return out;
}

const std::string& SnapshotVersion() {
  static const std::string version = publicSuffixListVersion(publicSuffixSnapshot());
  return version;
}

std::string snapshotVersionOrUnknown() {
  const std::string& v = SnapshotVersion();
  return v.empty() ? "undated" : v;
}

std::string DroppedZone::String() const {
  return Zone + " (refused: " + Suffix + " is a public suffix in the " + snapshotVersionOrUnknown() +
         " list snapshot)";
}

std::string DroppedZonesNote(std::span<const DroppedZone> dropped, std::string_view lang) {
  if (dropped.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < dropped.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += dropped[i].String();
  }
  std::string note = say("dropped_zones", lang);
  static constexpr std::string_view kPlaceholder = "{zones}";
  for (size_t at = note.find(kPlaceholder); at != std::string::npos; at = note.find(kPlaceholder, at + joined.size())) {
    note.replace(at, kPlaceholder.size(), joined);
  }
  return note;
}

}  // namespace tavro::altls
