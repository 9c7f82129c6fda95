/*
 * Turns trust-store results into printable text, one line for each result, without touching a
 * store.
 */
#include "clientflow/trust.h"

#include "base/gofmt.h"

namespace tavro::clientflow {

std::vector<std::string> formatTrustResults(std::string_view action, const std::vector<altls::Result>& results) {
  std::vector<std::string> lines;
  lines.reserve(results.size());
  for (const auto& r : results) {
    // Done wins when both flags are set, and a result with neither flag is reported as failed.
    if (r.Done) {
      lines.push_back(base::Sprintf("%s: %s — done", r.Store, action));
    } else if (r.Skipped) {
      lines.push_back(base::Sprintf("%s: skipped — %s", r.Store, r.Detail));
    } else {
      lines.push_back(base::Sprintf("%s: FAILED — %s", r.Store, r.Detail));
    }
  }
  return lines;
}

}  // namespace tavro::clientflow
