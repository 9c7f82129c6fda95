// One origin's pin and address, fixed: the bridge under a benchmark looks
// nothing up, so what is measured is the fetch path alone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "altls/core/pin.h"
#include "base/context.h"
#include "base/error.h"

namespace tavro::bench {

class BenchPins final : public altls::PinSource, public altls::AddrSource {
 public:
  BenchPins(std::string pin, std::string addr) : pin_(std::move(pin)), addr_(std::move(addr)) {}
  boost::asio::awaitable<base::Result<altls::PinSet>> PinsFor(const base::Context&, std::string_view) override {
    co_return altls::PinSet{.Digests = {pin_}};
  }
  boost::asio::awaitable<base::Result<std::string>> AddrFor(const base::Context&, std::string_view) override {
    co_return addr_;
  }

 private:
  std::string pin_;
  std::string addr_;
};

}  // namespace tavro::bench
