// What the check page and the name report show beside a journal entry: the
// raw on-chain records the chain reader still holds for the name, links to
// them in a block explorer, and the providers' hosts. Computed afresh on every
// rendering, never stored back into the journal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "altls/lookup/chainpins.h"
#include "altls/report/journal.h"

namespace tavro::altls {

// The block explorer of the test network that hosts the registry; set at
// build time (TAVRO_EXPLORER_HOST).
extern const std::string_view defaultExplorerHost;

// For each URL: strip a leading "https://", then a leading "http://", cut at
// the first "/" (or "?" or "#"), and drop any "user:password@" part, so
// credentials embedded in a provider URL never reach a page.
std::vector<std::string> hostsOfURLs(const std::vector<std::string>& urls);

// "https://" + host + "/address/" when a provider URL of the chain (lower-
// cased) contains "sepolia", i.e. when the records live on the network the
// explorer shows; empty otherwise or without a chain reader.
std::string explorerBase(const ChainPins* chain, std::string_view host = defaultExplorerHost);
// explorerBase + the registry address + "#readContract"; empty when either
// is empty.
std::string explorerFor(const ChainPins* chain, std::string_view host = defaultExplorerHost);

// Every byte in 0x20..0x7E.
bool printableASCII(std::string_view bytes);
// Upper-case hex, two digits per byte, no separators.
std::string upperHex(std::string_view bytes);

// Fills the display-time fields of verified entries whose zone contract the
// chain reader knows: the record link, the key record and the address record
// (with its owner when a CNAME led elsewhere). Entries come back unchanged
// without a chain reader or an explorer.
std::vector<checkEntry> withRecordLinks(const ChainPins* chain, std::vector<checkEntry> entries,
                                        std::string_view explorerHost = defaultExplorerHost);

}  // namespace tavro::altls
