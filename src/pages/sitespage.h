// The sites page: every site the registry knows (the chain reader's
// catalogue), with a padlock for sites whose owner published a key, marks for
// the sites this session verified or refused, and on request a screenshot of
// each site's front page (preview.h). Served at sites.tavro.ulvo.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "altls/lookup/catalog.h"
#include "altls/lookup/chainpins.h"
#include "base/http/handler.h"
#include "pages/views.h"
#include "pages/texts.h"

namespace tavro::pages {

// Where the page's script asks for a site's picture: previewPrefix + name.
inline constexpr std::string_view previewPrefix = "/preview/";
// How long the page waits for the catalogue.
inline constexpr std::chrono::seconds catalogDeadline{45};

// (context, name) → PNG bytes.
using PreviewFunc =
    std::function<boost::asio::awaitable<base::Result<std::string>>(const base::Context&, const std::string&)>;

class sitesPage final : public base::http::Handler {
 public:
  // Any may be empty: without a chain reader the page says so, without a
  // preview function it offers no pictures, without a journal it marks no
  // site as verified or refused. The catalogue lists the sites of `zones`
  // (all zones when empty). `lang`: the language choice shared with the
  // other local pages.
  sitesPage(std::shared_ptr<altls::ChainPins> chain, std::vector<std::string> zones, PreviewFunc preview,
            std::shared_ptr<langChoice> lang = nullptr, std::shared_ptr<const altls::checkJournal> journal = nullptr)
      : chain(std::move(chain)),
        catalog(this->chain ? std::make_unique<altls::SiteCatalog>(*this->chain, std::move(zones)) : nullptr),
        preview(std::move(preview)),
        lang_(std::move(lang)),
        journal(std::move(journal)) {}

  // Paths under previewPrefix (the prefix alone included) answer one
  // picture; every other path and method renders the page.
  boost::asio::awaitable<void> ServeHTTP(const base::Context& ctx, base::http::ResponseWriter& w,
                                         base::http::Request& req) const override;

 private:
  boost::asio::awaitable<void> servePreview(const base::Context& ctx, base::http::ResponseWriter& w,
                                            base::http::Request& req) const;
  boost::asio::awaitable<void> render(const base::Context& ctx, base::http::ResponseWriter& w,
                                      base::http::Request& req) const;

  std::shared_ptr<altls::ChainPins> chain;
  // Read through `chain`; present when it is.
  std::unique_ptr<altls::SiteCatalog> catalog;
  PreviewFunc preview;
  std::shared_ptr<langChoice> lang_;
  std::shared_ptr<const altls::checkJournal> journal;
};

}  // namespace tavro::pages
