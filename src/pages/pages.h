// The bridge's own pages, plugged into the Service through its page
// factories: `svc.Pages = pages::LocalPages();`.
#pragma once

#include "altls/service.h"

namespace tavro::pages {

// The check page (with the name report) and the settings page; the sites
// page is not part of this program yet.
altls::LocalPages LocalPages();

}  // namespace tavro::pages
