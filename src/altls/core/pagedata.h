// The files of data/pages/ (templates, string tables, icon), compiled in. The
// local pages render from them; the bridge's error page reads its texts from
// the same string tables.
#pragma once

#include <map>
#include <string_view>

namespace tavro::altls {

// Path below data/pages/ (such as "templates/status.tpl") → bytes.
const std::map<std::string_view, std::string_view>& pageData();

}  // namespace tavro::altls
