#include "pages/pages.h"

#include "pages/settingspage.h"
#include "pages/statuspage.h"

namespace tavro::pages {

namespace {
// No sites page yet, so the check page does not link to one.
constexpr bool sitesServed = false;
}  // namespace

altls::LocalPages LocalPages() {
  return altls::LocalPages{
      .Check = [](const altls::PageContext& pc) -> base::http::HandlerPtr {
        return std::make_shared<statusPage>(pc, sitesServed);
      },
      .Sites = {},
      .Settings = [](const altls::PageContext& pc) -> base::http::HandlerPtr {
        return std::make_shared<settingsPage>(pc);
      },
  };
}

}  // namespace tavro::pages
