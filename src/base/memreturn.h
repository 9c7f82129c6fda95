// Gives the memory of a burst of connections back to the system once the
// burst is over.
//
// The C library keeps what a connection frees in its arenas (one per thread
// that allocates) for the next allocation, and returns little of it by
// itself: after a burst of a thousand tunnels over a hundred MiB would stay
// resident that nothing uses. So connections are counted while they live;
// once those open have fallen to half their peak since the last return (and
// by at least kBurstConnections), the free memory of every arena goes back to
// the system a moment later, on the executor of the connection that closed.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/any_io_executor.hpp>

namespace tavro::base {

// How far the connections open must have fallen before memory is returned.
inline constexpr int64_t kBurstConnections = 64;
// How long after that fall the memory is returned: the connections of one
// burst tend to close together.
inline constexpr std::chrono::milliseconds kBurstSettle{500};

// Counts one connection while it lives. Thread-safe.
class LiveConnection {
 public:
  explicit LiveConnection(boost::asio::any_io_executor ex);
  ~LiveConnection();
  LiveConnection(const LiveConnection&) = delete;
  LiveConnection& operator=(const LiveConnection&) = delete;

 private:
  boost::asio::any_io_executor ex_;
};

// Connections counted now, and how often memory was returned so far.
int64_t LiveConnections();
int64_t MemoryReturns();

}  // namespace tavro::base
