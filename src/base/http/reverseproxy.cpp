#include "base/http/reverseproxy.h"

#include <charconv>
#include <memory>
#include <string>

#include <boost/beast/core/string.hpp>
#include <boost/container/small_vector.hpp>

#include "base/gofmt.h"
#include "base/http/fields.h"
#include "base/http/tunnel.h"
#include "base/http/wire.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace tavro::base::http {

namespace {

// Sets Content-Length to `length`; the origin's own field is kept when it
// already says exactly that, as it almost always does.
void SetLength(Fields& f, uint64_t length) {
  char text[24];
  const std::string_view want(text, std::to_chars(text, text + sizeof text, length).ptr - text);
  auto first = FindField(f, bhttp::field::content_length);
  if (first != f.end() && first->value() == want && CountField(f, bhttp::field::content_length) == 1) return;
  f.set(bhttp::field::content_length, want);
}

// Accepts space through '~', so control bytes and bytes above 126 fail; an empty string passes.
bool PrintableASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c < ' ' || c > '~') return false;
  }
  return true;
}

class ProxyHandler final : public Handler {
 public:
  explicit ProxyHandler(ReverseProxy p) : p_(std::move(p)) {}

  asio::awaitable<void> ServeHTTP(const Context& ctx, ResponseWriter& w, Request& in) const override {
    const std::string upType = UpgradeType(in.header);
    bool isHead = false;
    // The outgoing request is built outside this frame and goes straight
    // into the transport's task: kept here it would push the frame past the
    // size Asio recycles, and every request would pay a heap round trip.
    Request sent;
    // Declared before the response: its body may need the transport that made
    // it until it is gone.
    const std::shared_ptr<RoundTripper> rt = p_.transportFor ? p_.transportFor() : nullptr;
    auto exchange = (rt ? *rt : *p_.transport).RoundTrip(ctx, Outgoing(in, upType, sent, isHead));
    auto res = co_await std::move(exchange);
    if (!res) {
      co_await ErrorReply(ctx, w, in, res.error());
      co_return;
    }
    if (res->header.result_int() == 101) {
      co_await Upgrade(ctx, w, in, upType, std::move(*res));
      co_return;
    }
    if (p_.editResponse) p_.editResponse(*res);
    if (p_.modifyResponse) {
      if (Error err = co_await p_.modifyResponse(*res, sent)) {
        res->body->Close();
        co_await ErrorReply(ctx, w, in, err);
        co_return;
      }
    }

    RemoveHopByHop(res->header);
    const unsigned status = res->header.result_int();
    const bool bodiless = isHead || status / 100 == 1 || status == 204 || status == 304;
    w.Header() = std::move(static_cast<Fields&>(res->header));
    if (!bodiless) {
      if (res->content_length) {
        SetLength(w.Header(), *res->content_length);
      } else {
        w.Header().erase(bhttp::field::content_length);
      }
    }
    w.WriteHeader(status);
    if (auto sending = SendBody(w, *res->body, bodiless ? std::optional<uint64_t>(0) : res->content_length);
        sending.valid()) {
      co_await std::move(sending);
    }
  }

 private:
  // The request to send for `in`; fills `sent` with what the response hook
  // sees of it (the request line, Host and destination as it went out).
  Request Outgoing(Request& in, const std::string& upType, Request& sent, bool& isHead) const {
    Request out;
    out.header = in.header;
    // A browser's request to its proxy names the site in its target.
    if (const std::string_view target = in.header.target(); target.empty() || target.front() != '/') {
      out.header.target(OriginForm(target));
    }
    out.scheme = in.scheme;
    out.host = in.host;
    out.body = std::move(in.body);
    out.content_length = in.content_length;

    const bool teTrailers = HasFieldToken(in.header, bhttp::field::te, "trailers");
    // The forwarding fields go with the hop-by-hop ones: the rewrite hook
    // sets what the next hop should see.
    static constexpr std::string_view kForwarding[] = {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
                                                        "X-Forwarded-Proto"};
    RemoveHopByHop(out.header, kForwarding);
    if (teTrailers) out.header.set(bhttp::field::te, "trailers");
    if (!upType.empty()) {
      out.header.set(bhttp::field::connection, "Upgrade");
      out.header.set(bhttp::field::upgrade, upType);
    }
    if (p_.rewrite) p_.rewrite(out, in);
    isHead = out.header.method() == bhttp::verb::head;
    if (p_.modifyResponse) {
      sent.header.method_string(out.header.method_string());
      sent.header.target(out.header.target());
      if (auto host = FindField(out.header, bhttp::field::host); host != out.header.end()) {
        sent.header.insert(bhttp::field::host, host->value());
      }
      sent.scheme = out.scheme;
      sent.host = out.host;
    }
    return out;
  }

  // Sends the body to the client. Not a coroutine: a body in memory goes
  // from where it is, in one write (none when it is empty: no task then).
  asio::awaitable<Error> SendBody(ResponseWriter& w, Body& body, std::optional<uint64_t> length) const {
    auto held = body.InMemory();
    if (!held) return CopyBody(w, body, length);
    body.Close();  // (its bytes stay while it lives)
    if (held->empty()) return {};
    return w.Write(asio::buffer(held->data(), held->size()));
  }

  asio::awaitable<Error> CopyBody(ResponseWriter& w, Body& body, std::optional<uint64_t> length) const {
    // One buffer per response, uninitialised and no larger than the body;
    // bytes go from the origin's reads straight into the client's writes.
    size_t size = p_.bufferSize;
    if (length && *length < size) size = std::max<size_t>(*length, 1);
    std::unique_ptr<char[]> buf(new char[size]);
    for (;;) {
      auto n = co_await body.Read(asio::buffer(buf.get(), size));
      if (!n) {
        // Cut short: the client must see a broken body, not a complete one.
        if (!n.error().Is(ErrEOF)) w.Abort();
        break;
      }
      if (*n == 0) continue;
      if (Error err = co_await w.Write(asio::buffer(buf.get(), *n))) break;
    }
    body.Close();
    co_return Error();
  }

  asio::awaitable<void> ErrorReply(const Context& ctx, ResponseWriter& w, const Request& in, Error err) const {
    if (p_.errorHandler) {
      co_await p_.errorHandler(ctx, w, in, std::move(err));
      co_return;
    }
    w.WriteHeader(502);
  }

  // The checks come before TakeOver, while an error can still be answered through `w`. From then
  // on the client is a raw connection, and a failure just closes both sides.
  asio::awaitable<void> Upgrade(const Context& ctx, ResponseWriter& w, const Request& in, const std::string& upType,
                                Response res) const {
    std::string resType = UpgradeType(res.header);
    if (!PrintableASCII(resType)) {
      co_await ErrorReply(ctx, w, in, Errorf("backend tried to switch to invalid protocol %q", resType));
      co_return;
    }
    if (!beast::iequals(resType, upType)) {
      co_await ErrorReply(ctx, w, in, Errorf("backend tried to switch protocol %q when %q was requested", resType, upType));
      co_return;
    }
    if (!res.conn) {
      co_await ErrorReply(ctx, w, in, Error::New("internal error: 101 switching protocols response without a connection"));
      co_return;
    }
    ConnPtr origin = std::move(res.conn);
    auto client = co_await w.TakeOver();
    if (!client) {
      origin->Close();
      co_return;
    }
    RemoveHopByHop(res.header);
    res.header.set(bhttp::field::connection, "Upgrade");
    res.header.set(bhttp::field::upgrade, resType);
    std::string head;
    AppendResponseHead(head, 101, res.header);
    if (Error err = co_await (*client)->Write(asio::buffer(head))) {
      (*client)->Close();
      origin->Close();
      co_return;
    }
    // Both connections are owned by this frame and passed by reference, so they must stay alive
    // until the relay returns.
    co_await Splice(**client, *origin);
    (*client)->Close();
    origin->Close();
  }

  ReverseProxy p_;
};

}  // namespace

HandlerPtr NewReverseProxy(ReverseProxy proxy) { return std::make_shared<ProxyHandler>(std::move(proxy)); }

void RemoveHopByHop(Fields& f, std::span<const std::string_view> alsoRemove) {
  // The fields the Connection header names go too. Answers name one or two
  // ("keep-alive"); the names stay where they are in the header's block,
  // which removing fields leaves in place.
  boost::container::small_vector<std::string_view, 4> named;
  for (const auto& field : f) {
    if (field.name() != bhttp::field::connection) continue;
    ForEachListItem(field.value(), [&](std::string_view t) { named.push_back(t); });
  }
  auto listed = [](std::string_view name, std::span<const std::string_view> names) {
    for (const std::string_view n : names) {
      if (n.size() == name.size() && beast::iequals(name, n)) return true;
    }
    return false;
  };
  // One pass over the fields, comparing known names by their code.
  for (auto it = f.begin(); it != f.end();) {
    bool hop = false;
    switch (it->name()) {
      case bhttp::field::connection:
      case bhttp::field::proxy_connection:
      case bhttp::field::keep_alive:
      case bhttp::field::proxy_authenticate:
      case bhttp::field::proxy_authorization:
      case bhttp::field::te:
      case bhttp::field::trailer:
      case bhttp::field::transfer_encoding:
      case bhttp::field::upgrade:
        hop = true;
        break;
      default: {
        const std::string_view name = it->name_string();
        hop = listed(name, named) || listed(name, alsoRemove);
      }
    }
    it = hop ? f.erase(it) : std::next(it);
  }
}

std::string UpgradeType(const Fields& f) {
  if (!HasFieldToken(f, bhttp::field::connection, "upgrade")) return {};
  auto it = FindField(f, bhttp::field::upgrade);
  if (it == f.end()) return {};
  return std::string(it->value());
}

std::string OriginForm(std::string_view target) {
  if (target.empty()) return "/";
  if (target.front() == '/' || target == "*") return std::string(target);
  auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::string(target);
  auto rest = target.substr(scheme + 3);
  auto cut = rest.find_first_of("/?#");
  if (cut == std::string_view::npos) return "/";
  rest = rest.substr(cut);
  if (auto frag = rest.find('#'); frag != std::string_view::npos) rest = rest.substr(0, frag);
  if (rest.empty() || rest.front() != '/') return "/" + std::string(rest);
  return std::string(rest);
}

}  // namespace tavro::base::http
