// A parser of message heads into the bridge's own header type. Beast's
// parser does all the reading and refusing (limits, malformed lines,
// framing fields); this only keeps what it reads, each field appended to
// the header's one block.
#pragma once

#include <cstdint>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/http/fieldalloc.h"

namespace tavro::base::http {

template <bool isRequest>
class HeadParser final : public boost::beast::http::basic_parser<isRequest> {
 public:
  using Header = boost::beast::http::header<isRequest, Fields>;

  HeadParser() = default;

  const Header& get() const { return h_; }
  Header& get() { return h_; }
  // The header read, moved out.
  Header Release() { return std::move(h_); }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb method, string_view method_str, string_view target, int version,
                       error_code&) override {
    if constexpr (isRequest) {
      h_.target(target);
      if (method != boost::beast::http::verb::unknown) {
        h_.method(method);
      } else {
        h_.method_string(method_str);
      }
      h_.version(version);
    }
  }

  void on_response_impl(int code, string_view reason, int version, error_code&) override {
    if constexpr (!isRequest) {
      h_.result(code);
      h_.version(version);
      h_.reason(reason);
    }
  }

  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code&) override {
    // A line written "name: value" is kept as it was read, in one copy. The
    // parser has seen its line end, so the bytes looked at are there.
    const char* n = name_string.data();
    const size_t size = name_string.size();
    const bool asRead = value.data() == n + size + 2 && n[size] == ':' && n[size + 1] == ' ' &&
                        value.data()[value.size()] == '\r';
    h_.AppendClean(name, name_string, value, asRead);
  }

  void on_header_impl(error_code& ec) override { ec = {}; }

  // Bodies are read elsewhere; the parser is never given one.
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(string_view, error_code& ec) override {
    ec = boost::beast::http::error::unexpected_body;
    return 0;
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override {
    ec = boost::beast::http::error::unexpected_body;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view, error_code& ec) override {
    ec = boost::beast::http::error::unexpected_body;
    return 0;
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  Header h_;
};

}  // namespace tavro::base::http
