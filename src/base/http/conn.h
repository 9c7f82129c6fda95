// Byte streams that one task owns: a TCP socket, one with bytes already read
// in front of it, or a TLS stream (tls.h). The HTTP server, the
// keep-alive pool and the tunnels all speak to a `Conn`, so one server loop
// serves plain and TLS connections alike and a taken-over connection can be
// handed on without knowing what it is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.h"

namespace tavro::base::http {
using tcp = boost::asio::ip::tcp;

// A connection the peer (or a network in between) reset.
inline const ErrorKind ErrConnReset{"connection reset by peer"};
// A TLS stream that ended without close_notify. Such an error is of kind
// ErrEOF too: only a body that runs until the connection closes needs to
// tell the two apart, since for it this end may be a cut.
inline const ErrorKind ErrTruncated{"tls: the stream ended without close_notify"};

// How the bytes of a connection are arriving: what tells a network that holds
// them back from a peer that has nothing to send yet.
struct Arrival {
  // Part of a unit that the peer sends whole (a TLS record) has come, and the
  // rest of it has not.
  bool partial = false;
  // From the kernel: how long since a byte last came in, how many came in
  // all, and the connection's smoothed round trip and retransmission
  // timeout. Zero where the system does not tell.
  std::chrono::milliseconds quiet{0};
  uint64_t received = 0;
  std::chrono::microseconds rtt{0};
  std::chrono::microseconds rto{0};
};
// What the kernel tells of `socket` (Arrival::partial is left false).
Arrival SocketArrival(tcp::socket::lowest_layer_type& socket);

// Maps an I/O error code to an Error: end of stream is ErrEOF (a TLS stream
// that ends without close_notify also ErrTruncated), a reset ErrConnReset, an
// aborted or closed socket ErrClosed, anything else the system's message.
Error FromAsio(const boost::system::error_code& ec);

// Sends what the socket takes at once, without waiting: the bytes sent (0
// when its buffer is full). `ec` is set only for a real failure. Most writes
// fit, and then cost one system call and no trip through the event loop.
size_t SendNow(tcp::socket::lowest_layer_type& socket, std::span<const boost::asio::const_buffer> bufs, boost::system::error_code& ec);
// Reads what is already waiting in the socket, without waiting: the bytes
// read, 0 with `ec` clear when there are none yet, boost::asio::error::eof at the
// end of the stream.
size_t RecvNow(tcp::socket::lowest_layer_type& socket, boost::asio::mutable_buffer buf, boost::system::error_code& ec);

// Hands a socket over to another executor's io_context, whose reactor then
// watches it: the descriptor, its options and the bytes waiting in it stay.
// No operation may be pending on it. Fails (leaving it closed) only when the
// descriptor cannot be registered there.
Error MoveSocket(tcp::socket& socket, const boost::asio::any_io_executor& ex);

// A TCP socket whose first reads return `prefix`, bytes already taken from
// it. An Asio stream, so Asio's algorithms run over it.
class PrefixedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;
  using next_layer_type = tcp::socket;

  explicit PrefixedSocket(tcp::socket socket, std::string prefix = {})
      : socket_(std::move(socket)), prefix_(std::move(prefix)) {}
  PrefixedSocket(PrefixedSocket&&) noexcept = default;
  PrefixedSocket& operator=(PrefixedSocket&&) noexcept = default;

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
  tcp::socket& next_layer() { return socket_; }
  // The prefix bytes not read yet.
  std::string_view pending() const { return std::string_view(prefix_).substr(pos_); }
  // Copies prefix bytes not read yet into `buf`: how many.
  size_t read_pending(boost::asio::mutable_buffer buf) {
    std::size_t n = boost::asio::buffer_copy(buf, boost::asio::buffer(prefix_) + pos_);
    pos_ += n;
    if (pos_ == prefix_.size()) {
      prefix_.clear();
      pos_ = 0;
    }
    return n;
  }
  // Hands out the socket and the prefix bytes not read yet.
  std::pair<tcp::socket, std::string> release() && {
    std::string rest = prefix_.substr(pos_);
    return {std::move(socket_), std::move(rest)};
  }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          if (pos_ < prefix_.size()) {
            std::size_t n = boost::asio::buffer_copy(bufs, boost::asio::buffer(prefix_) + pos_);
            pos_ += n;
            if (pos_ == prefix_.size()) {
              prefix_.clear();
              pos_ = 0;
            }
            // Completes through the handler's own executor, never inline.
            boost::asio::post(socket_.get_executor(), boost::asio::append(std::move(handler), boost::system::error_code(), n));
            return;
          }
          socket_.async_read_some(bufs, std::move(handler));
        },
        token, buffers);
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  tcp::socket socket_;
  std::string prefix_;
  std::size_t pos_ = 0;
};

// A connection. Not safe for concurrent use, except that one read and one
// write may be pending at the same time.
class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte into `buf` (bytes pushed back with Unread come
  // first). Fails with ErrEOF at the end of the stream.
  boost::asio::awaitable<Result<size_t>> ReadSome(boost::asio::mutable_buffer buf);
  // Writes all of the buffers, in order.
  virtual boost::asio::awaitable<Error> Write(std::span<const boost::asio::const_buffer> bufs) = 0;
  // (A coroutine itself, so the buffer lives in its frame while it runs.)
  boost::asio::awaitable<Error> Write(boost::asio::const_buffer buf) {
    co_return co_await Write(std::span<const boost::asio::const_buffer>(&buf, 1));
  }
  // Ends the sending direction; reads go on.
  virtual void CloseWrite() = 0;
  // Aborts the pending operations; they fail with ErrClosed.
  virtual void Cancel() = 0;
  // Closes the connection; idempotent.
  virtual void Close() = 0;
  // The TCP socket underneath (for addresses and socket options).
  virtual tcp::socket::lowest_layer_type& Socket() = 0;
  // True for a TLS connection.
  virtual bool Secure() const = 0;
  // Hands out the TCP socket of a plain connection with every byte not read
  // yet in front; empty for a TLS connection. The Conn is closed afterwards.
  virtual std::optional<PrefixedSocket> Release() { return std::nullopt; }
  // Moves the connection to another executor, where its I/O completes from
  // then on (see MoveSocket). No operation may be pending.
  virtual Error MoveTo(const boost::asio::any_io_executor& ex) = 0;

  // Reads what has arrived already (held by the connection or waiting in the
  // socket) without waiting: nullopt when nothing has, or only protocol
  // messages that carry no input (session tickets). Fails as ReadSome does.
  std::optional<Result<size_t>> TryReadSome(boost::asio::mutable_buffer buf);
  // Calls `handler` once input may have come: the socket became readable
  // (a TLS connection reads its ciphertext in then), or the wait failed
  // (cancelled by Cancel, say). TryReadSome then tells what came. No read
  // may run while the wait is pending, and the connection must stay until
  // the handler has run (Cancel, then wait for it).
  using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  virtual void WaitInput(WaitHandler handler) {
    Socket().async_wait(tcp::socket::wait_read, std::move(handler));
  }
  // Whether the connection itself may hold input that no read has returned
  // yet (pushed back, a prefix, TLS records taken in): a wait for the socket
  // to become readable may then wait for bytes that are already here. Cheap;
  // may say yes when what is held is no input yet (part of a record).
  virtual bool MayHoldInput() { return Unreads() > 0; }
  // While a read waits: how the bytes it waits for are arriving. Empty when
  // the connection cannot tell (only a TLS connection knows its records).
  // On the connection's own thread.
  virtual std::optional<Arrival> Arriving() { return std::nullopt; }

  // Pushes bytes back: the next reads return them before anything else.
  void Unread(std::string_view bytes);
  // Bytes pushed back and not read yet.
  size_t Unreads() const { return unread_.size() - unread_pos_; }
  // Whether input has arrived that no read has returned yet and that is
  // already held by the connection (pushed back, or taken into its TLS
  // layer); the socket's own buffer is not looked at.
  virtual bool HasUnreadInput() { return Unreads() > 0; }
  // For a TLS connection: takes in what already waits in the socket, without
  // waiting, and answers as HasUnreadInput, protocol messages that are no
  // input (session tickets) consumed on the way. Others answer as
  // HasUnreadInput.
  virtual bool PollInput() { return HasUnreadInput(); }

 protected:
  virtual boost::asio::awaitable<Result<size_t>> DoReadSome(boost::asio::mutable_buffer buf) = 0;
  virtual std::optional<Result<size_t>> DoTryReadSome(boost::asio::mutable_buffer buf) = 0;
  boost::asio::awaitable<Result<size_t>> ReadUnread(boost::asio::mutable_buffer buf);
  std::string TakeUnread() {
    std::string rest = unread_.substr(unread_pos_);
    unread_.clear();
    unread_pos_ = 0;
    return rest;
  }

 private:
  size_t TakeUnreadInto(boost::asio::mutable_buffer buf);

  std::string unread_;
  size_t unread_pos_ = 0;
};
using ConnPtr = std::unique_ptr<Conn>;

// A Conn over a plain TCP socket (or one with a prefix).
ConnPtr MakeConn(tcp::socket socket);
ConnPtr MakeConn(PrefixedSocket socket);

}  // namespace tavro::base::http
