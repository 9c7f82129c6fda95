// The settings page: how the bridge fetches sites (pieces, their size,
// parallelism and pause) and which chain providers it asks and how many must
// agree. A change applies to the running service at once and is stored
// through the BridgeSettings callbacks for the next start. Forms are accepted
// only with this run's token and from the page's own origin.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "altls/localpages.h"
#include "base/http/handler.h"
#include "pages/views.h"
#include "pages/texts.h"

namespace tavro::pages {

// Form bodies larger than this are refused before they are parsed.
inline constexpr size_t maxFormBytes = 16 * 1024;
// How much of a rejected provider entry the page repeats.
inline constexpr size_t maxEchoedEntry = 200;

// A parsed application/x-www-form-urlencoded body: name → values in order.
using formValues = std::map<std::string, std::vector<std::string>, std::less<>>;
// Fails on a malformed percent escape.
base::Result<formValues> parseForm(std::string_view body);

// The confirmation shown after saving piece settings.
std::string savedNote(std::string_view mode, const altls::Pieces& pieces, const settingsStrings& texts);

class settingsPage final : public base::http::Handler {
 public:
  // `lang`: the language choice shared with the other local pages.
  explicit settingsPage(const altls::PageContext& pc, std::shared_ptr<langChoice> lang = nullptr);

  // POST saves (the providers when the query's "section" is "chain"); every
  // other method renders the page.
  boost::asio::awaitable<void> ServeHTTP(const base::Context& ctx, base::http::ResponseWriter& w,
                                         base::http::Request& req) const override;

 private:
  boost::asio::awaitable<void> render(base::http::ResponseWriter& w, base::http::Request& req) const;
  // The providers the chain reader asks now, where they come from, and
  // whether the environment overrides what this page saves.
  void describeChainInForce(settingsView& v, const altls::BridgeSettings& settings, bool stored) const;
  boost::asio::awaitable<void> save(base::http::ResponseWriter& w, const formValues& form) const;
  boost::asio::awaitable<void> saveChain(base::http::ResponseWriter& w, const formValues& form) const;
  // The origin and token check; on false the error answer has been written.
  // Fills `form` from the body.
  boost::asio::awaitable<bool> fromThePage(base::http::ResponseWriter& w, base::http::Request& req,
                                           formValues& form) const;

  altls::Service* svc_;
  std::shared_ptr<altls::ChainPins> chain_;
  std::string token_;
  bool phone_;
  std::shared_ptr<langChoice> lang_;
};

}  // namespace tavro::pages
