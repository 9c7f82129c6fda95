// Look-ups of header fields by a known name's code: a walk over the
// header's few entries comparing codes. Every field whose name is a known
// one carries its code, whatever the case it was written in. Not for
// field::unknown.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/beast/http/field.hpp>

#include "base/http/fieldalloc.h"

namespace tavro::base::http {

// The first field named `name`, or f.end().
inline Fields::const_iterator FindField(const Fields& f,
                                                             boost::beast::http::field name) {
  auto it = f.begin();
  while (it != f.end() && it->name() != name) ++it;
  return it;
}

// The first such field's value; empty when there is none.
inline std::string_view FieldValue(const Fields& f, boost::beast::http::field name) {
  auto it = FindField(f, name);
  return it == f.end() ? std::string_view() : std::string_view(it->value());
}

inline size_t CountField(const Fields& f, boost::beast::http::field name) {
  size_t n = 0;
  for (const auto& field : f) n += field.name() == name;
  return n;
}

// Removes every field named `name`; how many there were.
inline size_t EraseField(Fields& f, boost::beast::http::field name) {
  size_t n = 0;
  for (auto it = f.begin(); it != f.end();) {
    if (it->name() == name) {
      it = f.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

// Calls `fn` with each item of the comma-separated list `v`, without the
// blanks around it; empty items are skipped. The parser refuses a
// "Connection" field that is not such a list of tokens, so for it this finds
// exactly what a full token-list parse finds.
template <class Fn>
void ForEachListItem(std::string_view v, Fn&& fn) {
  while (!v.empty()) {
    const size_t comma = v.find(',');
    std::string_view item = v.substr(0, comma);
    v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) fn(item);
  }
}

// Whether a field named `name` lists `token` (compared without case).
bool HasFieldToken(const Fields& f, boost::beast::http::field name, std::string_view token);

}  // namespace tavro::base::http
