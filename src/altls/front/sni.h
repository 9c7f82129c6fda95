// Reading the server name from a TLS ClientHello without answering it.
//
// The bytes go through a server-side TLS engine whose client-hello hook
// records the name and suspends the handshake, so the ClientHello is parsed
// exactly as a real handshake would parse it. The engine's writes go to a
// sink: nothing ever reaches the client, which can then complete a real
// handshake with whoever is handed the captured bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/conn.h"

namespace tavro::altls {
// A ClientHello fed piece by piece as it arrives.
class helloCapture {
 public:
  helloCapture();
  ~helloCapture();
  helloCapture(const helloCapture&) = delete;
  helloCapture& operator=(const helloCapture&) = delete;

  // Feeds the next bytes from the client. True once the whole ClientHello has
  // been read (later bytes are not looked at), false while more are needed.
  // Fails when the bytes are not a ClientHello a TLS server accepts.
  base::Result<bool> feed(std::string_view bytes);
  // The host_name of the server-name extension; empty when there was none.
  const std::string& serverName() const { return name_; }

 private:
  struct Engine;
  std::unique_ptr<Engine> engine_;
  std::string name_;
  bool done_ = false;
};

struct capturedHello {
  // The requested server name as sent (not normalised); may be empty.
  std::string name;
  // Every byte read from the client during the capture: the whole ClientHello
  // and whatever else arrived with it. Replayed unchanged later.
  std::string bytes;
};

// Reads the ClientHello from `client` (its pending prefix first) and returns
// it with the requested name. Reads stop when `ctx` ends; the error is then
// ctx.Err(). The client must use the calling coroutine's strand.
boost::asio::awaitable<base::Result<capturedHello>> peekSNI(const base::Context& ctx, base::http::PrefixedSocket& client);

}  // namespace tavro::altls
