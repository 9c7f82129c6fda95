// The choices kept in the state directory: the consent marker "ulvo_direct",
// the chain provider choice "ulvo_direct_chain" and the piece-fetching choice
// "ulvo_direct_pieces". Readers never fail: a missing or damaged file means
// the default. Writers create the directory (0700, with missing parents) and
// replace a file whole (0600) through a temporary file and a rename, so a
// crash mid-write leaves the old content.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "altls/fetch/pieces.h"
#include "base/error.h"

namespace tavro::clientflow {

inline constexpr std::string_view kDirectFile = "ulvo_direct";
inline constexpr std::string_view kDirectChainFile = "ulvo_direct_chain";
inline constexpr std::string_view kDirectPiecesFile = "ulvo_direct_pieces";

// The error a writer gives for an empty state directory.
base::Error ErrInvalidArgument();

// Consent: true only when the marker holds "1" (white space around it allowed).
bool DirectOn(std::string_view stateDir);
// on: create the directory and write the marker; off: remove it (already gone
// is success). An empty stateDir is an invalid argument.
base::Error SetDirect(std::string_view stateDir, bool on);

// The stored provider list and agreement; found only when the file holds at
// least one URL and is not damaged.
std::tuple<std::vector<std::string>, int, bool> LoadDirectChain(std::string_view stateDir);
// A non-empty list is stored (it must pass the settings page's provider check:
// valid URLs, no entry twice); an empty list removes the file.
base::Error SaveDirectChain(std::string_view stateDir, const std::vector<std::string>& rpcs, int agree);

// "auto", "on" or "off".
std::string LoadPiecesMode(std::string_view stateDir);
// The stored settings within their bounds; size 0 when none are stored.
altls::Pieces LoadPieces(std::string_view stateDir);
// Stores the mode and the settings (the defaults when p's size is not
// positive), bounded.
base::Error SavePiecesMode(std::string_view stateDir, std::string_view mode, altls::Pieces p);
// The settings the service starts with: size 0 when the mode is "off", else
// the stored settings, else the defaults.
altls::Pieces piecesFor(std::string_view stateDir);

// What reading a stored JSON file found, for callers that report damage.
struct StoredRead {
  enum Status {
    Missing,
    Damaged,  // not a small regular file holding what it should
    Refused,  // it or the state directory belongs to another user, or others may write it
    Fine,
  };
  Status status = Missing;
  // Why the file counts as damaged or is refused.
  std::string problem;
  // The file's path.
  std::string path;
};

// LoadDirectChain with the reason when the file was there but unusable.
struct StoredChain {
  std::vector<std::string> rpcs;
  int agree = 0;
  StoredRead read;
  bool found() const { return read.status == StoredRead::Fine && !rpcs.empty(); }
};
StoredChain readDirectChain(std::string_view stateDir);
// Whether the pieces file is missing, damaged or fine.
StoredRead readPiecesFile(std::string_view stateDir);

// Checks a provider list entry by entry as the settings page does; the error
// names the first entry that fails (its own text), or the entry listed twice.
base::Error checkProviderList(const std::vector<std::string>& rpcs);

// Writes `data` to `path` whole: a private temporary file beside it, flushed,
// then renamed over it. Creates missing directories with 0700.
base::Error writeFileWhole(const std::string& path, std::string_view data);

}  // namespace tavro::clientflow
