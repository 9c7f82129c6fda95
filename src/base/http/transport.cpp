/*
 * Serves a body held in memory through the streaming Body interface, and drains a streaming body
 * back into one string. StringBody owns its bytes and hands them out through Read or InMemory,
 * both from the position that Read moves on. ReadAll closes the body whether it ends, fails or
 * passes the limit.
 */
#include "base/http/transport.h"

#include <cstring>

#include "base/gofmt.h"

namespace asio = boost::asio;

namespace tavro::base::http {

namespace {

class StringBodyImpl final : public Body {
 public:
  explicit StringBodyImpl(std::string data) : data_(std::move(data)) {}
  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override {
    if (closed_ || pos_ >= data_.size()) co_return Fail(Error(ErrEOF));
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  // Leaves data_ in place, so a view taken earlier from InMemory stays valid.
  void Close() override { closed_ = true; }
  bool SelfContained() const override { return true; }
  std::optional<std::string_view> InMemory() const override {
    if (closed_) return std::string_view();
    return std::string_view(data_).substr(pos_);
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

BodyPtr StringBody(std::string data) { return std::make_unique<StringBodyImpl>(std::move(data)); }

BodyPtr EmptyBody() { return StringBody({}); }

asio::awaitable<Result<std::string>> ReadAll(Body& body, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = co_await body.Read(asio::buffer(buf));
    if (!n) {
      body.Close();
      if (n.error().Is(ErrEOF)) co_return out;
      co_return Fail(n.error());
    }
    // Checked before the append: with a limit of 10 and 8 bytes held, 2 more pass and 3 fail.
    if (out.size() + *n > limit) {
      body.Close();
      co_return Fail(Errorf("http: body exceeds %d bytes", limit));
    }
    out.append(buf, *n);
  }
}

}  // namespace tavro::base::http
