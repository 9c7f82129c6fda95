// The check journal: for every name the bridge handled since the service
// started, the latest outcome — verified with the matching key digests, or
// refused with the problem. The check page renders a snapshot of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "altls/core/pin.h"
#include "base/error.h"

namespace tavro::altls {

// Names held before the journal empties itself (see checkJournal::record).
inline constexpr size_t maxJournalNames = 256;

struct checkEntry {
  // The host name, normalised with hostOnly.
  std::string Name;
  // Display-time fields, filled from the chain reader on every rendering and
  // never stored back into the journal.
  std::string RecordLink;
  std::string RecordHex;
  std::string RecordText;
  std::string AddrHex;
  std::string AddrText;
  std::string AddrOwner;
  // The latest outcome was a successful verification.
  bool Verified = false;
  // The pins the name had when it verified (a copy).
  std::vector<std::string> Digests;
  // The error text of the latest refusal.
  std::string Problem;
  // Which explanation the latest refusal has (a Kind of diagnosis.h).
  std::string Kind;
  std::chrono::system_clock::time_point At;
};

// Safe for concurrent use: the TLS front's and the HTTP bridge's tasks record
// while pages render snapshots.
class checkJournal {
 public:
  // Records a successful verification; an empty host is not recorded.
  void verified(std::string_view name, const PinSet& pins);
  // Records a refusal. Failures of the browser's own doing (it refused the
  // certificate, abandoned the handshake, left, or cancelled) say nothing
  // about the site and are ignored, as are the self-link warning, a missing
  // error and an empty host.
  void refused(std::string_view name, const base::Error& err);
  // Stores the entry under its name, replacing any earlier outcome. A new
  // name arriving while maxJournalNames are held empties the journal first:
  // memory stays bounded without eviction bookkeeping.
  void record(checkEntry entry);
  // A copy of every entry, newest first (equal times in no fixed order).
  std::vector<checkEntry> snapshot() const;
  // A copy of the entry for `name` (normalised with hostOnly), if any.
  std::optional<checkEntry> lookup(std::string_view name) const;

 private:
  mutable std::mutex mu;
  std::unordered_map<std::string, checkEntry> entries;
};

// Which verifications are news. A site fetched in pieces, or over many
// connections, verifies once per origin connection; it is reported (logged
// and journalled) when it first verifies, when its key digests change, and
// again once the lifetime of the pins it verified with has passed. Safe for
// concurrent use; holds at most maxJournalNames names.
class verifiedReports {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // Whether to report that `name` verified with `pins`, which stay valid for
  // `lifetime` from `now`.
  bool news(std::string_view name, const PinSet& pins, std::chrono::steady_clock::duration lifetime, Time now);
  // Forgets `name`: after a refusal its next verification is news again.
  void forget(std::string_view name);

 private:
  struct last {
    std::vector<std::string> digests;
    Time until;
  };
  std::mutex mu;
  std::unordered_map<std::string, last> names;
};

// "/tavro/status/" and 32 lower-case hex digits from 16 secure random bytes;
// empty when the random source fails.
std::string newStatusPath();
// 24 lower-case hex digits from 12 secure random bytes; empty when the random
// source fails.
std::string newNonce();

}  // namespace tavro::altls
