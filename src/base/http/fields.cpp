#include "base/http/fields.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace bhttp = boost::beast::http;

namespace tavro::base::http {

bool HasFieldToken(const Fields& f, bhttp::field name, std::string_view token) {
  for (const auto& field : f) {
    if (field.name() != name) continue;
    for (auto t : bhttp::token_list(field.value())) {
      if (boost::beast::iequals(t, token)) return true;
    }
  }
  return false;
}

}  // namespace tavro::base::http
