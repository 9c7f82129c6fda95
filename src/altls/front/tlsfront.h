// The TLS front: receives a browser's TLS connection for a zone name before
// any handshake, reads the requested name from the ClientHello without
// answering it, and then either
//   - terminates: completes the handshake itself with a leaf from the local
//     authority and serves the requests through the HTTP bridge (or a local
//     page for a reserved name), or
//   - passes through: proves that the origin presents a pinned key, then
//     relays the browser's own bytes to the origin, which completes the TLS
//     connection end to end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "altls/authority/localca.h"
#include "altls/fetch/origin.h"
#include "altls/core/pin.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/conn.h"
#include "base/http/handler.h"

namespace tavro::altls {

class Bridge;

// Capture limit when HandshakeTimeout is zero or less.
inline constexpr base::Duration defaultHandshakeTimeout = std::chrono::seconds(10);
// How long a leaf is reused for a name that verified, and for one that did not.
inline constexpr base::Duration verifiedLeafHold = std::chrono::hours(1);
inline constexpr base::Duration unverifiedLeafHold = std::chrono::seconds(60);
// Number of cached names at which the certificate cache is emptied.
inline constexpr size_t maxCachedCerts = 512;
// Handshakes under way at once when MaxHandshakes is zero or less.
inline constexpr int defaultMaxHandshakes = 256;

// What a TLS front is built from.
struct TLSFrontOptions {
  // Gives the pins of a name; null means no pin source is configured.
  std::shared_ptr<PinSource> Pins;
  // Optional override of where a name's origin is dialled.
  OriginAddrFunc OriginAddr;
  // Makes the TCP connections to origins; the default TCP dialer when null.
  std::shared_ptr<altls::Dialer> Dialer;
  // The authority whose covered names are terminated here; optional.
  std::shared_ptr<const LocalCA> CA;
  // Serves the requests of terminated connections and verifies names for the
  // certificate notes.
  std::shared_ptr<altls::Bridge> Bridge;
  // Told when a passthrough origin proved its key.
  std::function<void(const std::string& name, const PinSet& pins)> OnVerified;
  // Told of every failure; the name is empty when none was learned.
  std::function<void(const std::string& name, const base::Error& err)> OnError;
  // Reserved names served by local pages instead of an origin.
  std::map<std::string, base::http::HandlerPtr, std::less<>> Local;
  // Time allowed for capturing the ClientHello, and again for the local
  // handshake that follows it; zero or less means 10 s.
  base::Duration HandshakeTimeout{0};
  // Connections between their first byte and a finished local handshake (or
  // a proven origin) at once; one beyond them is closed at once. Zero or less
  // means defaultMaxHandshakes.
  int MaxHandshakes = 0;
  // Where Serve runs accepted connections, in turn, as
  // base::http::ServerOptions::connectionExecutors does.
  std::vector<boost::asio::any_io_executor> ConnectionExecutors;
  // Asked by Serve for every accepted connection before a byte is read from
  // it; false closes the connection at once. Empty admits all.
  std::function<bool(const boost::asio::ip::tcp::socket&)> Admit;
};

// Share the front (std::shared_ptr) so that connections started by Serve
// keep it alive; otherwise it must outlive every connection.
class TLSFront : public std::enable_shared_from_this<TLSFront> {
 public:
  using Time = std::chrono::system_clock::time_point;

  explicit TLSFront(TLSFrontOptions opts = {}) : opts_(std::move(opts)) {}
  TLSFront(const TLSFront&) = delete;
  TLSFront& operator=(const TLSFront&) = delete;

  // Accepts connections until the listener fails and serves each on a task of
  // its own (on the next ConnectionExecutors). Returns the accept error; ErrClosed once the
  // listener has been closed. Connections go on after that until they end.
  boost::asio::awaitable<base::Error> Serve(boost::asio::ip::tcp::acceptor& listener);

  // Owns `client` from here on and closes it before returning, which happens
  // when the connection is finished. Bytes already read from the socket (a
  // CONNECT tunnel's buffered start) come first as `client`'s pending prefix.
  // Must run on the strand of the client's executor. `tunnelName`, the
  // normalised name a CONNECT tunnel was opened for, is looked up while its
  // ClientHello is on the way; the hello's own name still decides.
  boost::asio::awaitable<void> handle(base::http::PrefixedSocket client, std::string tunnelName = {});
  boost::asio::awaitable<void> handle(boost::asio::ip::tcp::socket client) {
    return handle(base::http::PrefixedSocket(std::move(client)));
  }

  // The leaf for `name` (already normalised), issued or from the cache.
  // `chainFailure`, when not null, is the failure of the pin lookup the
  // connection already made: the note says so without asking again.
  // `known`, when not null, holds what that lookup found (the pins, and the
  // address when it was asked beside them), handed to the name's proof. Both
  // must live until the result is ready. A new leaf is made ready while the
  // name is proved and signed once the note is known.
  boost::asio::awaitable<base::Result<std::shared_ptr<const LeafCredential>>> certFor(
      std::string_view name, const base::Error* chainFailure = nullptr, const KnownOrigin* known = nullptr);
  // The subject note for `name`'s leaf and whether the name counted as
  // verified; with `chainFailure` the name is unverified at once.
  boost::asio::awaitable<std::pair<LeafNote, bool>> noteFor(std::string_view name,
                                                     const base::Error* chainFailure = nullptr,
                                                     const KnownOrigin* known = nullptr);
  // Sorts a failed local handshake into an error kind.
  static base::Error handshakeFailure(std::string_view name, const boost::system::error_code& ec);

  // Replaces the clock of the certificate cache (tests).
  void setClock(std::function<Time()> now) { nowFn = std::move(now); }

 private:
  struct cachedCert {
    std::shared_ptr<const LeafCredential> cert;
    Time until;
  };
  // A connection's place among the handshakes under way, given back once.
  class handshakeSlot {
   public:
    explicit handshakeSlot(std::atomic<int>& n) : n_(&n) {}
    ~handshakeSlot() { release(); }
    handshakeSlot(const handshakeSlot&) = delete;
    handshakeSlot& operator=(const handshakeSlot&) = delete;
    void release() {
      if (n_) n_->fetch_sub(1);
      n_ = nullptr;
    }

   private:
    std::atomic<int>* n_;
  };

  boost::asio::awaitable<void> terminate(const base::Context& ctx, boost::asio::ip::tcp::socket client, std::string hello,
                                  const std::string& name, const base::Error& chainFailure,
                                  const KnownOrigin& known, handshakeSlot& slot);
  boost::asio::awaitable<void> passThrough(const base::Context& ctx, boost::asio::ip::tcp::socket client, bool clientHalfCloses,
                                    std::string hello, const std::string& name, const PinSet& pins,
                                    std::optional<base::Result<std::string>> early, handshakeSlot& slot);
  // What a connection learned of a name before deciding: its pins, and its
  // address when prefetchesAddress asked for it beside them.
  struct lookedUp {
    base::Result<PinSet> pins;
    std::optional<base::Result<std::string>> addr;
  };
  boost::asio::awaitable<lookedUp> lookUp(const base::Context& ctx, std::string name);
  // Whether the connection asks for the name's origin address while it asks
  // for its pins: when that address is about to be needed to prove the
  // origin (the answer is handed on, so nothing is asked twice).
  bool prefetchesAddress(const std::string& name);
  // The first step of a new leaf, on the connection's task.
  boost::asio::awaitable<base::Result<PreparedLeaf>> prepareLeaf(const std::string& name);
  base::Duration handshakeLimit() const {
    return opts_.HandshakeTimeout > base::Duration::zero() ? opts_.HandshakeTimeout : defaultHandshakeTimeout;
  }
  // Reports, at most once a second, that connections are being turned away.
  void reportBusy(int max);
  void fail(const std::string& name, const base::Error& err) const;
  Time now() const { return nowFn ? nowFn() : std::chrono::system_clock::now(); }

  const TLSFrontOptions opts_;
  std::function<Time()> nowFn;
  std::mutex certMu;  // guards certs; never held while issuing or verifying
  std::unordered_map<std::string, cachedCert> certs;
  std::atomic<int> handshakes_{0};
  std::atomic<int64_t> lastBusyReport_{0};
};

}  // namespace tavro::altls
