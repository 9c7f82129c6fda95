// A network that cuts connections, for tests: a loopback TCP relay that
// forwards every connection to a target and, once `after` bytes have gone
// from the target back to the client, either closes the connection or stalls
// it (holds it open and passes nothing more until the client leaves).
//
//   CutRelay relay(origin.endpoint(), {.mode = CutMode::kCut, .after = 20000});
//   ... connect to relay.endpoint() ...
//
// Runs on a thread of its own from construction until Stop() or destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tavro::testing {

enum class CutMode {
  kPass,   // relay everything
  kCut,    // close the connection after `after` bytes towards the client
  kStall,  // stop passing anything after `after` bytes towards the client
};

struct CutSettings {
  CutMode mode = CutMode::kCut;
  uint64_t after = 0;
};

class CutRelay {
 public:
  // Listens on 127.0.0.1 (a free port) and relays to `target`.
  CutRelay(boost::asio::ip::tcp::endpoint target, CutSettings settings);
  ~CutRelay();
  CutRelay(const CutRelay&) = delete;
  CutRelay& operator=(const CutRelay&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  // Applies to connections accepted from now on.
  void Set(CutSettings settings);
  // Connections accepted so far, and those cut or stalled.
  uint64_t accepted() const { return accepted_.load(); }
  uint64_t interrupted() const { return interrupted_.load(); }
  // Stops accepting, closes every connection and joins the thread.
  void Stop();

  struct State;

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::shared_ptr<State> state_;
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> interrupted_{0};
  std::thread thread_;
};

}  // namespace tavro::testing
