// The HTTP bridge: turns a browser's request for a zone name into a request
// to that site's own server over TLS on port 443, on a connection used only
// after the site's key matched its published pin, and answers with the site's
// response or with the page that explains the failure.
//
// The transport to origins is the plain keep-alive pool, the pieced transport
// or the automatic mode, as the piece settings say. It is built at the first
// request and replaced by SetPieces while requests run: finding it costs one
// atomic load.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "altls/fetch/autopieces.h"
#include "altls/fetch/origin.h"
#include "altls/fetch/pieces.h"
#include "altls/core/pagelang.h"
#include "altls/core/pin.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/pool.h"
#include "base/http/transport.h"

namespace tavro::altls {

// The first bytes of an HTML page that are searched for absolute self-links.
inline constexpr size_t maxScanBytes = 65536;

// What a bridge is built from.
struct BridgeOptions {
  // Gives the pins of a name; null means no pin source is configured.
  std::shared_ptr<PinSource> Pins;
  // Overrides where a name's origin is dialled (handed to originAddr).
  OriginAddrFunc OriginAddr;
  // Makes the TCP connections to origins; the default dialer when null.
  std::shared_ptr<altls::Dialer> Dialer;
  // Told of every origin connection whose key matched.
  std::function<void(const std::string& name, const PinSet& pins)> OnVerified;
  // Told of every failure shown to the browser, and once per site of a page
  // that came over plain http and links to itself with absolute https
  // addresses (a warning, of kind ErrAbsoluteLinks).
  std::function<void(const std::string& name, const base::Error& err)> OnError;
  // The built-in zone list is older than the network's (handed to Diagnose).
  bool ZoneListStale = false;
  // The language chosen on the local pages, which the error page follows
  // too; null: the request alone decides.
  std::shared_ptr<const langChoice> Lang;
  // Piece settings at the start; a size of 0 or less means pieces are off.
  // SetPieces changes them once requests run.
  altls::Pieces Pieces;
  // Present when the automatic piece mode is on.
  std::shared_ptr<PieceMarks> Marks;
  // Told when the automatic piece mode changes a site's state.
  OnMarkFunc OnAutoPieces;
  // The automatic mode's stall gap; 0 or less means stallGap.
  base::Duration StallGap{0};
  // How long a silent read in the automatic mode waits before its rest goes
  // on in pieces; 0 or less means hedgeAfter (at most half the gap).
  base::Duration HedgeAfter{0};
};

// Share the bridge (std::shared_ptr): the handlers it gives out hold it, so a
// kept-alive connection that outlives the service's reference still finds
// it. Safe for concurrent use.
class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  explicit Bridge(BridgeOptions opts = {});
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The request handler. Each user builds its own; all share the transport.
  // The bridge must be owned by a std::shared_ptr; the handler holds it.
  tavro::base::http::HandlerPtr Handler();
  // Replaces the piece settings and the marks and puts a transport built
  // from them in place. Running requests finish on the old transport; its
  // idle connections are closed.
  void SetPieces(altls::Pieces pieces, std::shared_ptr<PieceMarks> marks);
  // Closes the idle origin connections of the current transport.
  void ForgetIdle();
  // Makes a verified origin connection exactly as a request would and
  // returns the name's pins. The proven connection is kept idle for the next
  // request to the name, so a first visit costs the origin one connection.
  // What `known` holds (the pins or address a caller already has) is not
  // asked for again.
  boost::asio::awaitable<base::Result<PinSet>> Verify(const base::Context& ctx, std::string name, KnownOrigin known = {});

  // Answers with the 502 error page that explains `err`.
  boost::asio::awaitable<void> writeError(const base::Context& ctx, tavro::base::http::ResponseWriter& w, const tavro::base::http::Request& req,
                                   base::Error err);
  // The transport in use, built at the first call. A replaced transport is
  // freed once the last request that took it has finished.
  std::shared_ptr<tavro::base::http::RoundTripper> transport();

 private:
  // The transport's TLS dial hook: the host of `address` (network and port
  // are ignored) through verifiedConn.
  boost::asio::awaitable<base::Result<tavro::base::http::ConnPtr>> dialVerified(const base::Context& ctx, std::string network,
                                                            std::string address);
  // A TLS connection to the name's origin whose key matched one of its pins.
  // The pins, then the address, are asked for every time, except what
  // `known` holds; caching belongs to the pin source.
  boost::asio::awaitable<base::Result<std::pair<OriginConn, PinSet>>> verifiedConn(const base::Context& ctx,
                                                                            std::string name, KnownOrigin known = {});
  // Runs on every origin response the browser asked for over plain http
  // (each has lost its "Strict-Transport-Security" already): scans the start
  // of an HTML page for self-links. Never fails; the body reaches the
  // browser byte for byte.
  boost::asio::awaitable<base::Error> reviewResponse(tavro::base::http::Response& res, const tavro::base::http::Request& out);
  const BridgeOptions opts_;
  struct rtBox {
    std::shared_ptr<tavro::base::http::RoundTripper> rt;
  };
  // Whether the self-link warning for `name` has not been given yet.
  bool firstSelfLinkWarning(const std::string& name);
  // Names warned about before the set is started afresh.
  static constexpr size_t kMaxSelfLinkWarnings = 512;
  std::mutex warnedMu_;
  std::unordered_set<std::string> warned_;

  // Builds a transport from pieces_ and marks_; called under curMu.
  std::shared_ptr<tavro::base::http::RoundTripper> originTransport();

  // The current box, or null while current_ is: where `cur` points.
  std::shared_ptr<tavro::base::http::RoundTripper> current() const;
  // Frees the replaced boxes once no request can still be reading one.
  void sweep();

  std::atomic<rtBox*> cur{nullptr};
  // Requests between loading `cur` and holding the transport it names. A
  // replaced box is freed only when this has been seen at zero after the
  // replacement, so no request reads a box after it is freed.
  mutable std::atomic<int> readers_{0};
  std::atomic<bool> replaced_{false};
  std::mutex curMu;
  // The piece settings in force; under curMu.
  altls::Pieces pieces_;
  std::shared_ptr<PieceMarks> marks_;
  std::unique_ptr<rtBox> current_;
  // Boxes taken out of `cur` and not yet freed; each request holds its own
  // reference to the transport, so freeing a box frees the transport only
  // when no request uses it any more.
  std::vector<std::unique_ptr<rtBox>> replacedBoxes_;
};

// Closes the idle connections of a transport, through the pieced and
// automatic wrappers; anything else is left alone.
void closeIdle(tavro::base::http::RoundTripper* rt);
// The keep-alive pool that carries a transport's plain requests (through the
// automatic wrapper); null when it has none, as when every request goes in
// pieces.
tavro::base::http::PoolTransport* keepAlivePool(tavro::base::http::RoundTripper* rt);

// Serves the bridge's handler on the listener (request headers within 10 s,
// idle connections kept 60 s); returns the server's error once the listener
// is closed. Connections run on `executors` in turn (the listener's executor
// when empty); `admit`, when set, decides on each before a byte is read.
boost::asio::awaitable<base::Error> serveHTTP(boost::asio::ip::tcp::acceptor& listener, std::shared_ptr<Bridge> bridge,
                                       std::vector<boost::asio::any_io_executor> executors = {},
                                       std::function<bool(const boost::asio::ip::tcp::socket&)> admit = {});

}  // namespace tavro::altls
