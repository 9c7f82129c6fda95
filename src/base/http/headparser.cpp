#include "base/http/headparser.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace bhttp = boost::beast::http;

namespace tavro::base::http::headparse {

namespace {

bool AllDigits(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool AllToken(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    if (!IsToken(c)) return false;
  }
  return true;
}

}  // namespace

bool Decimal(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    n = n * 10 + d;
  }
  v = n;
  return true;
}

bhttp::field FieldCode(std::string_view name) {
  using bhttp::field;
  struct Known {
    std::string_view name;
    field code;
  };
  auto pick = [&](std::initializer_list<Known> known) {
    for (const Known& k : known) {
      if (std::memcmp(name.data(), k.name.data(), k.name.size()) == 0) return k.code;
    }
    return bhttp::string_to_field(name);
  };
  switch (name.size()) {
    case 4:
      return pick({{"Date", field::date}, {"Host", field::host}, {"ETag", field::etag}, {"Vary", field::vary}});
    case 6:
      return pick({{"Server", field::server}, {"Accept", field::accept}, {"Cookie", field::cookie}});
    case 10:
      return pick({{"Connection", field::connection}, {"User-Agent", field::user_agent},
                   {"Keep-Alive", field::keep_alive}, {"Set-Cookie", field::set_cookie}});
    case 12:
      return pick({{"Content-Type", field::content_type}});
    case 13:
      return pick({{"Last-Modified", field::last_modified}, {"Accept-Ranges", field::accept_ranges},
                   {"Cache-Control", field::cache_control}});
    case 14:
      return pick({{"Content-Length", field::content_length}});
    case 15:
      return pick({{"Accept-Encoding", field::accept_encoding}, {"Accept-Language", field::accept_language}});
    case 17:
      return pick({{"Transfer-Encoding", field::transfer_encoding}});
    default:
      return bhttp::string_to_field(name);
  }
}

void Framing::Field(bhttp::field f, std::string_view value, error_code& ec) {
  switch (f) {
    case bhttp::field::connection:
    case bhttp::field::proxy_connection:
      // A list of tokens, empty items allowed; one token is the usual case.
      if (!AllToken(value) && !bhttp::validate_list(bhttp::opt_token_list{value})) ec = error::bad_value;
      return;
    case bhttp::field::content_length: {
      if (chunked) {
        ec = error::bad_content_length;
        return;
      }
      // One number, or a list of the same number repeated.
      uint64_t v = 0;
      if (AllDigits(value)) {
        if (!Decimal(value, v)) {
          ec = error::bad_content_length;
          return;
        }
        if (length && *length != v) {
          ec = error::multiple_content_length;
          return;
        }
        length = v;
        return;
      }
      auto unread = 1 + std::count(value.begin(), value.end(), ',');
      const bhttp::opt_token_list tokens{value};
      if (tokens.begin() == tokens.end() || !bhttp::validate_list(tokens)) {
        ec = error::bad_content_length;
        return;
      }
      std::optional<uint64_t> seen = length;
      for (auto t : tokens) {
        if (!Decimal(std::string_view(t.data(), t.size()), v)) {
          ec = error::bad_content_length;
          return;
        }
        --unread;
        if (seen && *seen != v) {
          ec = error::multiple_content_length;
          return;
        }
        seen = v;
      }
      if (unread != 0) {
        ec = error::bad_content_length;
        return;
      }
      length = seen;
      return;
    }
    case bhttp::field::transfer_encoding: {
      // Nothing may follow chunked, and the length may not be given twice.
      if (chunked || length) {
        ec = error::bad_transfer_encoding;
        return;
      }
      const bhttp::token_list codings{value};
      auto it = std::find_if(codings.begin(), codings.end(),
                             [](auto s) { return boost::beast::iequals(s, "chunked"); });
      chunked = it != codings.end() && std::next(it) == codings.end();
      return;
    }
    default:
      return;
  }
}

}  // namespace tavro::base::http::headparse
