// The public-suffix filter for the local authority's zones.
//
// The authority may vouch only for the network's own zones. A zone that is, or
// lies under, a suffix of the public internet would let it vouch for ordinary
// sites, so every zone is checked against a Public Suffix List snapshot that is
// compiled into the program (data/public_suffix_list.dat, refreshed with
// scripts/refresh-psl) and dropped when it collides.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tavro::altls {

// A zone refused by the filter.
struct DroppedZone {
  std::string Zone;    // as requested (normalised by the caller)
  std::string Suffix;  // the public suffix it collides with

  // "<zone> (refused: <suffix> is a public suffix in the <version> list snapshot)"
  std::string String() const;

  bool operator==(const DroppedZone&) const = default;
};

struct FilteredZones {
  std::vector<std::string> kept;
  std::vector<DroppedZone> dropped;
};

// The shortest public suffix at the end of `name`, or nothing when the name
// ends in none. A name collides as soon as its top-level label is a suffix.
std::optional<std::string> PublicSuffixCollision(std::string_view name);

// Splits zones into those kept and those dropped; both keep the input order.
FilteredZones filterPublicSuffixZones(std::span<const std::string> zones);

// The built-in snapshot's VERSION line, empty when it has none.
const std::string& SnapshotVersion();
// SnapshotVersion(), or "undated" when it is empty.
std::string snapshotVersionOrUnknown();

// The note for a set of dropped zones, worded in `lang`; empty when nothing was
// dropped.
std::string DroppedZonesNote(std::span<const DroppedZone> dropped, std::string_view lang);

// The parsed rules of one list. Exposed so that the rules can be checked on
// small lists; the program itself uses the built-in snapshot only.
struct publicSuffixRules {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;

  Set rules;       // plain rules: com, co.uk
  Set wildcards;   // "*.ck" stored as "ck"
  Set exceptions;  // "!www.ck" stored as "www.ck"

  bool isPublicSuffix(std::string_view name) const;
  // The shortest candidate suffix of `name` that is a public suffix.
  std::optional<std::string> match(std::string_view name) const;
};

publicSuffixRules parsePublicSuffixList(std::string_view text);
// The "// VERSION:" value of a list's leading comment block, or empty.
std::string publicSuffixListVersion(std::string_view text);

// The built-in snapshot, exactly as stored in the repository.
std::string_view publicSuffixSnapshot();

}  // namespace tavro::altls
