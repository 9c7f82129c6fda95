/*
 * Keeps two in-memory maps keyed by normalised host name: the latest outcome for the pages, and
 * which verifications were already reported. Each class has its own mutex and normalises the name
 * with hostOnly before taking it, so callers may pass a name as the client sent it. verified and
 * refused build an entry and pass it to record, while snapshot and lookup hand out copies. The
 * status path and the nonce come from one random hex helper.
 */
#include "altls/report/journal.h"

#include <algorithm>
#include <array>

#include <openssl/rand.h>

#include "altls/core/diagnosis.h"
#include "altls/core/hostonly.h"

namespace tavro::altls {

namespace {

// Lower-case hex of `n` secure random bytes; empty when the source fails.
std::string randomHex(size_t n) {
  std::array<unsigned char, 32> buf{};
  // The buffer limits n to 32 bytes; a larger request fails like a broken random source, with an
  // empty string.
  if (n > buf.size() || RAND_bytes(buf.data(), static_cast<int>(n)) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[buf[i] >> 4]);
    out.push_back(kHex[buf[i] & 0x0f]);
  }
  return out;
}

}  // namespace

void checkJournal::verified(std::string_view name, const PinSet& pins) {
  std::string host = hostOnly(name);
  if (host.empty()) return;
  record(checkEntry{
      .Name = std::move(host),
      .Verified = true,
      .Digests = pins.Digests,
      .At = std::chrono::system_clock::now(),
  });
}

void checkJournal::refused(std::string_view name, const base::Error& err) {
  if (!err) return;
  // Self-links are a warning about the page, not a refusal of the site.
  if (err.Is(ErrBrowserRefusedCertificate) || err.Is(ErrHandshakeAbandoned) || err.Is(ErrBrowserLeft) ||
      err.Is(base::ErrCanceled) || err.Is(ErrAbsoluteLinks)) {
    return;
  }
  std::string host = hostOnly(name);
  if (host.empty()) return;
  record(checkEntry{
      .Name = std::move(host),
      .Problem = err.text(),
      .Kind = Diagnose(host, err, false).Kind,
      .At = std::chrono::system_clock::now(),
  });
}

bool verifiedReports::news(std::string_view name, const PinSet& pins, std::chrono::steady_clock::duration lifetime,
                           Time now) {
  std::string host = hostOnly(name);
  std::lock_guard lock(mu);
  auto it = names.find(host);
  // All three conditions must hold to stay silent. The comparison with until is strict, so a
  // verification exactly at the end of the lifetime is news, and the digests are compared in
  // order.
  if (it != names.end() && now < it->second.until && it->second.digests == pins.Digests) return false;
  // Emptying the map only costs repeated reports: each forgotten name counts as news at its next
  // verification.
  if (it == names.end() && names.size() >= maxJournalNames) names.clear();
  names.insert_or_assign(std::move(host), last{pins.Digests, now + lifetime});
  return true;
}

void verifiedReports::forget(std::string_view name) {
  std::string host = hostOnly(name);
  std::lock_guard lock(mu);
  names.erase(host);
}

void checkJournal::record(checkEntry entry) {
  std::lock_guard lock(mu);
  // With 256 names held, a new outcome for a known name just replaces the old one; only a 257th
  // name clears the map.
  if (entries.size() >= maxJournalNames && !entries.contains(entry.Name)) entries.clear();
  // The key is copied first because the entry, and its Name with it, is moved in the next
  // statement.
  std::string key = entry.Name;
  entries.insert_or_assign(std::move(key), std::move(entry));
}

std::vector<checkEntry> checkJournal::snapshot() const {
  std::vector<checkEntry> out;
  {
    std::lock_guard lock(mu);
    out.reserve(entries.size());
    for (const auto& [name, entry] : entries) out.push_back(entry);
  }
  // Sorting works on the copy after the lock is released, so recording tasks do not wait for it.
  std::sort(out.begin(), out.end(), [](const checkEntry& a, const checkEntry& b) { return a.At > b.At; });
  return out;
}

std::optional<checkEntry> checkJournal::lookup(std::string_view name) const {
  std::string host = hostOnly(name);
  std::lock_guard lock(mu);
  auto it = entries.find(host);
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

std::string newStatusPath() {
  std::string hex = randomHex(16);
  if (hex.empty()) return {};
  return "/tavro/status/" + hex;
}

std::string newNonce() { return randomHex(12); }

}  // namespace tavro::altls
