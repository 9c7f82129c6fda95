// A loopback TCP relay for tests that need a misbehaving network between a
// client and a real server: it forwards every connection to a target and can
// hold each connection's answer back for a while (a slow provider), close or
// reset the connection after N bytes towards the client, or stall it there
// (hold it open and pass nothing more until the client leaves, or for a
// while), and delay
// every byte as a long link would.
//
//   Relay relay(target, {.answerDelay = std::chrono::seconds(30)});
//   client.Post(relay.url() + "/", ...);
//
// Runs on a thread of its own from construction until Stop() or destruction.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tavro::testing {

struct RelaySettings {
  // The target's first bytes on each connection are held this long before
  // they go on to the client (later bytes follow without delay).
  std::chrono::milliseconds answerDelay{0};
  // After this many bytes towards the client, the connection is closed.
  std::optional<uint64_t> closeAfter;
  // After this many bytes towards the client, nothing more passes either way;
  // the connection stays open until the client leaves.
  std::optional<uint64_t> stallAfter;
  // With stallAfter: the stall ends after this long, and every byte held
  // meanwhile and after passes on (0: it never ends).
  std::chrono::milliseconds stallFor{0};
  // After this many bytes towards the client, the connection is reset (a
  // TCP RST, as a network that cuts connections sends it). 0 resets it when
  // the target's first bytes arrive, before any reaches the client.
  std::optional<uint64_t> resetAfter;
  // Every byte is held this long in each direction, as on a link whose
  // round trip is twice this; the bytes in flight are not limited by it.
  std::chrono::milliseconds delay{0};
};

class Relay {
 public:
  // Listens on 127.0.0.1 (a free port) and relays to `target`.
  explicit Relay(boost::asio::ip::tcp::endpoint target, RelaySettings settings = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  // "127.0.0.1:<port>".
  std::string address() const;
  // "<scheme>://127.0.0.1:<port>".
  std::string url(std::string_view scheme = "http") const;

  // Applies to connections accepted from now on.
  void Set(RelaySettings settings);

  // Connections accepted so far.
  uint64_t accepted() const;
  // Connections open now.
  uint64_t open() const;
  // Bytes passed from the target to clients, over all connections.
  uint64_t bytesToClients() const;
  // Connections closed, reset or stalled because of closeAfter, resetAfter
  // or stallAfter.
  uint64_t interrupted() const;
  // Waits until no connection is open, at most `limit`; true when none is.
  bool WaitIdle(std::chrono::milliseconds limit);

  // Stops accepting, drops every connection and joins the thread.
  void Stop();

  struct State;

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tavro::testing
