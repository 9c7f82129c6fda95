#include "base/http/tunnel.h"

#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace asio = boost::asio;

namespace tavro::base::http {

namespace {

asio::awaitable<void> OneWay(Conn& from, Conn& to, char* buf, size_t size) {
  for (;;) {
    auto n = co_await from.ReadSome(asio::buffer(buf, size));
    if (!n) {
      if (n.error().Is(ErrEOF)) {
        to.CloseWrite();
      } else {
        // The other direction is waiting on these connections; closing them
        // ends it too.
        from.Close();
        to.Close();
      }
      co_return;
    }
    if (Error err = co_await to.Write(asio::buffer(buf, *n))) {
      from.Close();
      to.Close();
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> Splice(Conn& a, Conn& b, size_t bufferSize) {
  std::unique_ptr<char[]> bufs(new char[2 * bufferSize]);
  using namespace asio::experimental::awaitable_operators;
  co_await (OneWay(a, b, bufs.get(), bufferSize) && OneWay(b, a, bufs.get() + bufferSize, bufferSize));
}

}  // namespace tavro::base::http
