#include "base/http/handler.h"

#include "base/http/fields.h"

#include <string>

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace tavro::base::http {

namespace {

class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFn fn) : fn_(std::move(fn)) {}
  asio::awaitable<void> ServeHTTP(const Context& ctx, ResponseWriter& w, Request& req) const override {
    // Passes on the function's own awaitable without a frame here. A coroutine lambda keeps its
    // captures in `fn_`, so the handler must outlive the running call.
    return fn_(ctx, w, req);
  }

 private:
  HandlerFn fn_;
};

}  // namespace

HandlerPtr HandlerFunc(HandlerFn fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

asio::awaitable<Error> WriteResponse(ResponseWriter& w, unsigned status, std::string_view contentType,
                                     std::string_view body) {
  w.Header().set(bhttp::field::content_type, contentType);
  w.Header().set(bhttp::field::content_length, std::to_string(body.size()));
  w.WriteHeader(status);
  // With no body bytes to carry the header out, Flush sends it.
  if (body.empty()) co_return co_await w.Flush();
  co_return co_await w.Write(asio::buffer(body));
}

asio::awaitable<Error> WriteText(ResponseWriter& w, unsigned status, std::string_view message) {
  w.Header().set("X-Content-Type-Options", "nosniff");
  // The copy lives in this coroutine's frame until the write ends; "ok" gives a Content-Length of
  // 3.
  std::string body(message);
  body.push_back('\n');
  co_return co_await WriteResponse(w, status, "text/plain; charset=utf-8", body);
}

std::string_view HostOf(const Request& req) {
  return FieldValue(req.header, bhttp::field::host);
}

}  // namespace tavro::base::http
