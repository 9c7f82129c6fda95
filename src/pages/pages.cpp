#include "pages/pages.h"

#include "pages/settingspage.h"
#include "pages/statuspage.h"

namespace tavro::pages {

altls::LocalPages LocalPages() {
  return altls::LocalPages{
      .Check = [](const altls::PageContext& pc) -> base::http::HandlerPtr {
        return std::make_shared<statusPage>(pc);
      },
      .Sites = {},
      .Settings = [](const altls::PageContext& pc) -> base::http::HandlerPtr {
        return std::make_shared<settingsPage>(pc);
      },
  };
}

}  // namespace tavro::pages
