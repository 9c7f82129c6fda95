/*
 * Works out what the pages show beside a journal entry: provider hosts, explorer links, and the
 * on-chain records as hex and text. withRecordLinks takes its entries by value, asks the chain
 * reader about each one and returns the completed list. explorerBase is the gate for both kinds of
 * link: when it gives an empty string, explorerFor is empty too and the entries come back as they
 * were.
 */
#include "altls/report/checkrecords.h"

#include <algorithm>
#include <cctype>

#include "base/ascii.h"

namespace tavro::altls {

#ifndef TAVRO_EXPLORER_HOST
#define TAVRO_EXPLORER_HOST "sepolia.etherscan.io"
#endif
const std::string_view defaultExplorerHost = TAVRO_EXPLORER_HOST;

namespace {

}  // namespace

std::vector<std::string> hostsOfURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  out.reserve(urls.size());
  for (std::string_view u : urls) {
    if (u.starts_with("https://")) u.remove_prefix(8);
    if (u.starts_with("http://")) u.remove_prefix(7);
    u = u.substr(0, u.find_first_of("/?#"));
    if (size_t at = u.rfind('@'); at != std::string_view::npos) u.remove_prefix(at + 1);
    out.emplace_back(u);
  }
  return out;
}

std::string explorerBase(const ChainPins* chain, std::string_view host) {
  if (!chain || host.empty()) return "";
  // One matching provider is enough, and the whole URL is searched, path included.
  for (const auto& u : chain->Providers().first) {
    if (base::LowerASCII(u).find("sepolia") != std::string::npos) return "https://" + std::string(host) + "/address/";
  }
  return "";
}

std::string explorerFor(const ChainPins* chain, std::string_view host) {
  std::string base = explorerBase(chain, host);
  if (base.empty() || chain->Registry.empty()) return "";
  return base + chain->Registry + "#readContract";
}

bool printableASCII(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char c) { return c >= 0x20 && c <= 0x7e; });
}

std::string upperHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a byte above 0x7F held in a signed char would give a negative index; 0xAB
  // gives "AB".
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::vector<checkEntry> withRecordLinks(const ChainPins* chain, std::vector<checkEntry> entries,
                                        std::string_view explorerHost) {
  const std::string base = explorerBase(chain, explorerHost);
  if (base.empty()) return entries;
  for (auto& e : entries) {
    std::string zone = chain->ZoneOf(e.Name);
    if (zone.empty() || !e.Verified) continue;
    // The link depends only on the zone contract, so it is set even when no key or address record
    // is held.
    e.RecordLink = base + zone + "#events";
    if (auto rec = chain->RecordOf(e.Name)) {
      e.RecordHex = upperHex(*rec);
      if (printableASCII(*rec)) e.RecordText = *rec;
    }
    if (auto addr = chain->AddrRecordOf(e.Name); addr && !addr->Raw.empty()) {
      e.AddrHex = upperHex(addr->Raw);
      if (printableASCII(addr->Raw)) e.AddrText = addr->Raw;
      if (addr->Owner != e.Name) e.AddrOwner = addr->Owner;
    }
  }
  return entries;
}

}  // namespace tavro::altls
