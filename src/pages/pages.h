// The bridge's own pages, plugged into the Service through its page
// factories: `svc.Pages = pages::LocalPages();`.
#pragma once

#include "altls/localpages.h"

namespace tavro::pages {

// The check page (with the name report), the sites page with its previews and
// the settings page.
altls::LocalPages LocalPages();

}  // namespace tavro::pages
