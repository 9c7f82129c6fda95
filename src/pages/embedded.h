// The files of data/pages/ (templates, string tables, icon), compiled in.
#pragma once

#include <map>
#include <string_view>

namespace tavro::pages {

// Path below data/pages/ (such as "templates/status.tpl") → bytes.
const std::map<std::string_view, std::string_view>& embeddedFiles();

}  // namespace tavro::pages
