// Real parts for the piece tests: an HTTP/1.1 origin on loopback that serves
// one file with ranges and validators and can misbehave on request, and a bare
// client transport that opens one connection per request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>

#include "base/context.h"
#include "base/http/transport.h"

namespace tavro::testing {
using boost::asio::ip::tcp;

struct RangeFile {
  std::string data;
  std::string etag;          // sent as "ETag" when not empty
  std::string lastModified;  // sent as "Last-Modified" when not empty
};

// A request as the origin saw it.
struct SeenRequest {
  int index = 0;  // order of arrival, from 0
  std::string method;
  std::string target;
  std::string range;  // the "Range" header
  std::string ifRange;
  std::string acceptEncoding;
  std::string host;
  std::string userAgent;
  int64_t start = -1;  // parsed from "Range"; -1 without one
  int64_t end = -1;
  std::chrono::steady_clock::time_point at;
};

// How to answer one request; the default answers honestly.
struct Answer {
  bool ignoreRange = false;                 // a 200 with the whole file
  std::optional<std::string> contentRange;  // this "Content-Range" instead of the true one
  int64_t bodyDelta = 0;                    // that many bytes more (or fewer) than the range, framed as sent
  int64_t stallAfter = -1;                  // stop after this many body bytes until the client leaves
  int64_t closeAfter = -1;                  // close the connection after this many body bytes
  int64_t resetAfter = -1;                  // reset the connection after this many body bytes
  bool resetAtOnce = false;                 // reset the connection once the request is in, answering nothing
  bool chunked = false;                     // the body chunked, without "Content-Length"
  std::chrono::milliseconds delay{0};       // wait this long before answering
};

// Serves one file at every path, on its own threads.
class RangeOrigin {
 public:
  explicit RangeOrigin(RangeFile file);
  ~RangeOrigin();
  RangeOrigin(const RangeOrigin&) = delete;
  RangeOrigin& operator=(const RangeOrigin&) = delete;

  tcp::endpoint endpoint() const { return endpoint_; }
  void SetFile(RangeFile file);
  // Decides how each request is answered; called on the serving task.
  void SetPlan(std::function<Answer(const SeenRequest&)> plan);
  // Holds requests for later pieces (ranges not starting at 0) until `n` of
  // them wait together (or 3 s pass), then lets them all go: with n equal to
  // the download's parallelism, every batch shows it. 0 turns the gate off.
  void SetGate(int n);
  // The most requests for later pieces that were in the origin at once
  // (arrived and not yet answered).
  int maxInFlight() const { return maxInFlight_.load(); }
  void ResetMaxInFlight() { maxInFlight_ = 0; }

  std::vector<SeenRequest> Seen() const;
  size_t SeenCount() const;
  // Connections open right now, the most that were open at once, and all
  // that were accepted.
  int live() const { return live_.load(); }
  int maxLive() const { return maxLive_.load(); }
  int accepted() const { return accepted_.load(); }
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  tcp::endpoint endpoint_;
  std::atomic<int> live_{0};
  std::atomic<int> maxLive_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int> maxInFlight_{0};
  std::vector<std::thread> threads_;
};

// A bare HTTP/1.1 client: every request gets a new TCP connection to `to`
// (whatever the request's host says), or the one Open made for it, closed
// after the response. The context bounds the exchange, body included. Read
// bodies on the strand that called RoundTrip.
class DirectTransport final : public base::http::RoundTripper, public base::http::ConnOpener {
 public:
  explicit DirectTransport(tcp::endpoint to) : to_(to) {}
  boost::asio::awaitable<base::Result<base::http::Response>> RoundTrip(const base::Context& ctx,
                                                                base::http::Request req) override;
  boost::asio::awaitable<base::Result<base::http::ConnPtr>> Open(const base::Context& ctx,
                                                                 const base::http::Request& req) override;
  // Connections made, by RoundTrip or Open.
  int dials() const { return dials_.load(); }

 private:
  tcp::endpoint to_;
  std::atomic<int> dials_{0};
};

// A request for `path` at host "site.ulvo".
base::http::Request GetRequest(std::string path = "/file.bin", std::string method = "GET");

// What a browser got for one request.
struct Fetched {
  base::Error err;  // the transport's error; nothing else is set then
  unsigned status = 0;
  base::http::ResponseHeader header;
  std::optional<uint64_t> contentLength;
  std::string body;
  base::Error bodyErr;  // how the body ended, when not at end-of-data
};

// Sends `method` for /file.bin through `rt` and reads the whole body.
// (Arguments are plain pointers on purpose: GCC 12 destroys non-trivial
// temporaries of a co_await expression twice, so callers must not build
// requests or strings inside one.)
boost::asio::awaitable<Fetched> Fetch(base::http::RoundTripper& rt, const base::Context& ctx, const char* method = "GET",
                               const char* range = nullptr);
// Fetch with a background context, run to the end on a pool of its own.
Fetched FetchThrough(base::http::RoundTripper& rt, const char* method = "GET", const char* range = nullptr);
// Reads exactly `n` bytes (fewer at the end of the body or on an error).
boost::asio::awaitable<std::string> ReadSome(base::http::Body& body, size_t n);
// Sleeps on the calling coroutine's executor.
boost::asio::awaitable<void> Nap(std::chrono::milliseconds d);

}  // namespace tavro::testing
