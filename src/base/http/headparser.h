// A parser of HTTP/1 message heads into the bridge's own header type. It
// reads by the grammar and refuses what a strict HTTP/1 parser refuses:
// heads past the limit, bad start lines, field names that are not tokens,
// control characters in values, bare line ends, conflicting or malformed
// Content-Length, a Transfer-Encoding after chunked or beside
// Content-Length, "Connection" values that are not token lists. Folded
// values are joined with a space. Each field is appended to the header's one
// block as it is read.
//
// A head is parsed as soon as it may be whole; when it is not, the parser
// looks only at the bytes that arrived since for the blank line that ends
// it, so a head that trickles in costs one pass over its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <bit>
#include <cstring>
#include <optional>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "base/http/fieldalloc.h"

namespace tavro::base::http {

namespace headparse {

using boost::beast::error_code;
using boost::beast::http::error;

// tchar: "!#$%&'*+-.^_`|~", digits and letters.
struct TokenTable {
  bool ok[256] = {};
  constexpr TokenTable() {
    for (int c = '0'; c <= '9'; ++c) ok[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) ok[c] = ok[c - 'a' + 'A'] = true;
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) ok[c] = true;
  }
};
inline constexpr TokenTable kToken;

inline bool IsToken(char c) { return kToken.ok[static_cast<unsigned char>(c)]; }
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// Any byte but controls, space and DEL.
inline bool IsTargetChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7F;
}
// Controls other than HTAB, and DEL: what ends a value or reason.
inline bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && u != '\t') || u == 0x7F;
}

// The end of the text from `p` on, before its line end: returns the byte
// after CRLF and sets `text_end`, or null for a control character other
// than CR (`ec` clear) or a CR without LF (bad_line_ending); need_more when
// `last` comes first. Eight bytes at a time while none can be a control.
inline const char* ToLineEnd(const char* p, const char* last, const char*& text_end, error_code& ec) {
  static_assert(std::endian::native == std::endian::little, "the first marked byte is the lowest");
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kTops = 0x8080808080808080ULL;
  while (last - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t del = w ^ (kOnes * 0x7F);
    // The lowest marked byte is the first below 0x20 or DEL (a borrow only
    // marks bytes above a true one).
    const uint64_t marks = (((w - kOnes * 0x20) & ~w) | ((del - kOnes) & ~del)) & kTops;
    if (marks == 0) {
      p += 8;
      continue;
    }
    p += __builtin_ctzll(marks) / 8;
    if (*p != '\t') break;
    ++p;
  }
  for (;; ++p) {
    if (p >= last) {
      ec = error::need_more;
      return p;
    }
    if (IsControl(*p)) break;
  }
  if (*p != '\r') return nullptr;
  if (++p >= last) {
    ec = error::need_more;
    return last;
  }
  if (*p++ != '\n') {
    ec = error::bad_line_ending;
    return last;
  }
  text_end = p - 2;
  return p;
}

// A word of the bytes `ok` takes, ended by one space: the word, and `p`
// after the space. need_more when `last` comes first; `bad` when the word
// is empty or something else ends it.
template <class Ok>
inline std::string_view Word(const char*& p, const char* last, Ok ok, error bad, error_code& ec) {
  const char* first = p;
  while (p < last && ok(*p)) ++p;
  if (p >= last) {
    ec = error::need_more;
    return {};
  }
  if (*p != ' ' || p == first) {
    ec = bad;
    return {};
  }
  return {first, static_cast<size_t>(p++ - first)};
}

inline const char* TrimBack(const char* it, const char* first) {
  while (it != first && IsBlank(it[-1])) --it;
  return it;
}

// "HTTP/1.0" or "HTTP/1.1": 10 or 11.
inline void Version(const char*& it, const char* last, int& v, error_code& ec) {
  if (last - it < 8) {
    ec = error::need_more;
    return;
  }
  if (std::memcmp(it, "HTTP/", 5) != 0 || it[5] < '0' || it[5] > '9' || it[6] != '.' || it[7] < '0' ||
      it[7] > '9') {
    ec = error::bad_version;
    return;
  }
  v = 10 * (it[5] - '0') + (it[7] - '0');
  // Only HTTP/1.0 and HTTP/1.1 are read.
  if (v < 10 || v > 11) {
    ec = error::bad_version;
    return;
  }
  it += 8;
}

bool Decimal(std::string_view s, uint64_t& v);

// The code of a field name: names as the common fields are usually
// written are matched exactly, in a few steps; any other goes to Beast's
// look-up, which compares without case.
boost::beast::http::field FieldCode(std::string_view name);

// Checks one field the framing depends on, as it is read.
struct Framing {
  std::optional<uint64_t> length;
  bool chunked = false;

  static bool Concerns(boost::beast::http::field f) {
    using boost::beast::http::field;
    return f == field::connection || f == field::proxy_connection || f == field::content_length ||
           f == field::transfer_encoding;
  }
  void Field(boost::beast::http::field f, std::string_view value, error_code& ec);
};

}  // namespace headparse

template <bool isRequest>
class HeadParser {
 public:
  using Header = boost::beast::http::header<isRequest, Fields>;
  using error_code = boost::beast::error_code;

  HeadParser() = default;

  // The most bytes a head may take, its blank line included.
  void header_limit(std::uint32_t v) { limit_ = v; }

  // Parses the head from `b` once it is all there: the bytes it took (the
  // whole head), or 0 with need_more while it is not, header_limit when it
  // cannot fit, or another of Beast's parse errors when it is malformed.
  size_t put(boost::asio::const_buffer b, error_code& ec) {
    ec = {};
    if (done_) {
      ec = boost::beast::http::error::stale_parser;
      return 0;
    }
    const char* p = static_cast<const char*>(b.data());
    const size_t n = b.size();
    const size_t most = n < limit_ ? n : limit_;
    if (short_) {
      // Parsed once already and found short: parse again only once the
      // blank line has come.
      if (most < scanned_ + 4) {
        ec = boost::beast::http::error::need_more;
        return 0;
      }
      if (!EndOfHead(p + scanned_, p + most)) return Short(n, most, ec);
    }
    if (n == 0) {
      ec = boost::beast::http::error::need_more;
      return 0;
    }
    const char* end = Parse(p, p + most, ec);
    if (ec == boost::beast::http::error::need_more) return Short(n, most, ec);
    if (ec) return 0;
    done_ = true;
    return static_cast<size_t>(end - p);
  }

  bool is_header_done() const { return done_; }
  // Whether the last transfer coding is chunked.
  bool chunked() const { return framing_.chunked; }
  std::optional<uint64_t> content_length() const { return framing_.length; }

  const Header& get() const { return h_; }
  Header& get() { return h_; }
  // The header read, moved out.
  Header Release() { return std::move(h_); }

 private:
  // Whether [p, last) holds CRLF CRLF.
  static bool EndOfHead(const char* p, const char* last) {
    while (last - p >= 4) {
      const void* cr = std::memchr(p, '\r', static_cast<size_t>(last - p - 3));
      if (cr == nullptr) return false;
      p = static_cast<const char*>(cr);
      if (p[1] == '\n' && p[2] == '\r' && p[3] == '\n') return true;
      ++p;
    }
    return false;
  }

  size_t Short(size_t n, size_t most, error_code& ec) {
    h_ = Header();
    framing_ = {};
    short_ = true;
    scanned_ = most > 3 ? most - 3 : 0;
    ec = n >= limit_ ? boost::beast::http::error::header_limit : boost::beast::http::error::need_more;
    return 0;
  }

  const char* Parse(const char* p, const char* last, error_code& ec) {
    StartLine(p, last, ec);
    if (ec) return p;
    for (;;) {
      if (last - p < 2) {
        ec = boost::beast::http::error::need_more;
        return p;
      }
      if (p[0] == '\r') {
        if (p[1] != '\n') ec = boost::beast::http::error::bad_line_ending;
        return p + 2;
      }
      if (!Field(p, last, ec)) return p;
    }
  }

  void StartLine(const char*& p, const char* last, error_code& ec) {
    namespace hp = headparse;
    using boost::beast::http::error;
    if constexpr (isRequest) {
      // method SP target SP version CRLF
      const std::string_view method = hp::Word(p, last, hp::IsToken, error::bad_method, ec);
      if (ec) return;
      const std::string_view target = hp::Word(p, last, hp::IsTargetChar, error::bad_target, ec);
      if (ec) return;
      int version = 0;
      hp::Version(p, last, version, ec);
      if (ec) return;
      if (last - p < 2) {
        ec = error::need_more;
        return;
      }
      if (p[0] != '\r' || p[1] != '\n') {
        ec = error::bad_version;
        return;
      }
      p += 2;
      // The target and method go in first, then the fields after them.
      h_.target(target);
      const auto verb = boost::beast::http::string_to_verb(method);
      if (verb != boost::beast::http::verb::unknown) {
        h_.method(verb);
      } else {
        h_.method_string(method);
      }
      h_.version(static_cast<unsigned>(version));
    } else {
      // version SP status SP reason CRLF
      int version = 0;
      hp::Version(p, last, version, ec);
      if (ec) return;
      if (p >= last) {
        ec = error::need_more;
        return;
      }
      if (*p++ != ' ') {
        ec = error::bad_version;
        return;
      }
      if (last - p < 4) {
        ec = error::need_more;
        return;
      }
      for (int i = 0; i < 3; ++i) {
        if (p[i] < '0' || p[i] > '9') {
          ec = error::bad_status;
          return;
        }
      }
      if (p[3] != ' ') {
        ec = error::bad_status;
        return;
      }
      const unsigned status = 100u * (p[0] - '0') + 10u * (p[1] - '0') + (p[2] - '0');
      p += 4;
      const char* first = p;
      const char* text_end = nullptr;
      const char* next = hp::ToLineEnd(p, last, text_end, ec);
      if (ec) return;
      if (next == nullptr) {
        ec = error::bad_reason;
        return;
      }
      p = next;
      h_.result(status);
      h_.version(static_cast<unsigned>(version));
      h_.reason(std::string_view(first, static_cast<size_t>(text_end - first)));
    }
  }

  // One field line; a folded one is read again by FoldedField.
  bool Field(const char*& in, const char* last, error_code& ec) {
    namespace hp = headparse;
    using boost::beast::http::error;
    const char* p = in;
    const char* first = p;
    // The name runs to the colon and must be a token all the way.
    if (const void* colon = std::memchr(p, ':', static_cast<size_t>(last - p))) {
      const auto* c = reinterpret_cast<const unsigned char*>(p);
      const auto* end = static_cast<const unsigned char*>(colon);
      bool token = true;
      for (; c < end; ++c) token &= hp::kToken.ok[*c];
      if (!token) {
        ec = error::bad_field;
        return false;
      }
      p = static_cast<const char*>(colon);
    } else {
      while (p < last && hp::IsToken(*p)) ++p;
      if (p >= last) {
        ec = error::need_more;
        return false;
      }
    }
    if (*p != ':' || p == first) {
      ec = error::bad_field;
      return false;
    }
    const std::string_view name(first, static_cast<size_t>(p - first));
    ++p;
    while (p < last && hp::IsBlank(*p)) ++p;
    if (p >= last) {
      ec = error::need_more;
      return false;
    }
    first = p;
    const char* text_end = nullptr;
    const char* next = hp::ToLineEnd(p, last, text_end, ec);
    if (ec) return false;
    if (next == nullptr) {
      ec = error::bad_value;
      return false;
    }
    // One byte past the line end tells whether the value goes on.
    if (next >= last) {
      ec = error::need_more;
      return false;
    }
    if (hp::IsBlank(*next)) return FoldedField(name, name.data() + name.size() + 1, in, last, ec);
    text_end = hp::TrimBack(text_end, first);
    // A line written "name: value" is kept as it was read, in one copy.
    const bool asRead = first == name.data() + name.size() + 2 && first[-1] == ' ' && text_end == next - 2;
    if (!Add(name, std::string_view(first, static_cast<size_t>(text_end - first)), asRead, ec)) return false;
    in = next;
    return true;
  }

  bool Add(std::string_view name, std::string_view value, bool asRead, error_code& ec) {
    const auto code = headparse::FieldCode(name);
    if (headparse::Framing::Concerns(code)) {
      framing_.Field(code, value, ec);
      if (ec) return false;
    }
    h_.AppendClean(code, name, value, asRead);
    return true;
  }

  // The value of a folded field, from just after the colon: its line and
  // the continuation lines, joined.
  bool FoldedField(std::string_view name, const char* p, const char*& in, const char* last, error_code& ec) {
    namespace hp = headparse;
    using boost::beast::http::error;
    const char* first = p;
    std::string_view value;
    std::string folded;
    const char* text_end = nullptr;
    for (bool joining = false;;) {
      while (p < last && hp::IsBlank(*p)) ++p;
      if (p >= last) {
        ec = error::need_more;
        return false;
      }
      first = p;
      const char* next = hp::ToLineEnd(p, last, text_end, ec);
      if (ec) return false;
      if (next == nullptr) {
        ec = error::bad_value;
        return false;
      }
      p = next;
      // One byte past the line end tells whether the value goes on.
      if (p >= last) {
        ec = error::need_more;
        return false;
      }
      text_end = hp::TrimBack(text_end, first);
      const bool more = hp::IsBlank(*p);
      if (!joining) {
        if (!more) {
          value = std::string_view(first, static_cast<size_t>(text_end - first));
          break;
        }
        ++p;
        if (text_end == first) continue;
        if (static_cast<size_t>(text_end - first) > kMostFolded) {
          ec = error::header_limit;
          return false;
        }
        folded.assign(first, text_end);
        joining = true;
        continue;
      }
      if (first != text_end) {
        if (folded.size() + 1 + static_cast<size_t>(text_end - first) > kMostFolded) {
          ec = error::header_limit;
          return false;
        }
        folded.push_back(' ');
        folded.append(first, text_end);
      }
      if (!more) {
        value = folded;
        break;
      }
      ++p;
    }
    if (!Add(name, value, false, ec)) return false;
    in = p;
    return true;
  }

  // The longest value folded over several lines.
  static constexpr size_t kMostFolded = 4096;

  Header h_;
  headparse::Framing framing_;
  std::uint32_t limit_ = 8192;
  // Once a parse found the head short: where to look for its end next.
  bool short_ = false;
  size_t scanned_ = 0;
  bool done_ = false;
};

}  // namespace tavro::base::http
