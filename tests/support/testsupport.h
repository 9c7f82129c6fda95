// Helpers shared by the tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace tavro::testing {
// Runs one coroutine on a strand of a fresh io_context served by `threads`
// threads, until everything on the context is finished; returns its value and
// rethrows its exception.
template <typename T>
T RunCo(boost::asio::awaitable<T> aw, int threads = 2) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr err;
  boost::asio::co_spawn(boost::asio::make_strand(io), std::move(aw), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out.emplace(std::move(v));
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

inline void RunCo(boost::asio::awaitable<void> aw, int threads = 2) {
  auto wrap = [](boost::asio::awaitable<void> a) -> boost::asio::awaitable<bool> {
    co_await std::move(a);
    co_return true;
  };
  RunCo<bool>(wrap(std::move(aw)), threads);
}

// A loopback address (127.a.b.c) no other test process of this run uses, so
// tests can bind fixed ports such as 443 side by side under a parallel ctest.
std::string UniqueLoopbackAddress();

// n pseudo-random bytes (xorshift32 from `seed`, 0 taken as 1): the same
// bytes for the same seed, for bodies and files that must compare exactly.
std::string PseudoRandomBytes(size_t n, uint32_t seed);

// The whole file at `path`, byte for byte; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Descriptors open in this process (/proc/self/fd), for leak checks.
size_t OpenDescriptors();

// Waits (polling) until `cond` holds or `limit` passes; returns cond().
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tavro::testing
