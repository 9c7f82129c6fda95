// A TLS connection run by OpenSSL over buffers of our own. Ciphertext is read
// from the socket in large pieces and records are decrypted straight out of
// that buffer; a write encrypts all its records first and sends them with one
// system call. Compared with passing every record through a memory BIO pair
// one at a time, a busy connection makes fewer copies, system calls and
// wake-ups of its peer.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

#include "base/http/conn.h"

namespace tavro::base::http {

class TlsStream {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;
  enum class Role { kClient, kServer };

  // Takes the socket and a new TLS session of `ctx`. The first bytes read are
  // `prefix` (a ClientHello already taken from the socket), then the socket.
  TlsStream(tcp::socket socket, SSL_CTX* ctx, std::string prefix = {});
  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  ~TlsStream();

  SSL* native_handle() const;
  executor_type get_executor();
  tcp::socket& next_layer();
  lowest_layer_type& lowest_layer();
  // Moves the stream to another executor's io_context (see MoveSocket). No
  // operation may be pending.
  Error MoveTo(const boost::asio::any_io_executor& ex);

  // Runs the handshake. Errors are Asio's: an SSL-category code for a TLS
  // failure (an alert from the peer among them), stream_truncated when the
  // peer closed the connection, the socket's own error otherwise.
  boost::asio::awaitable<boost::system::error_code> Handshake(Role role);
  // Reads at least one byte, and more while whole records are already here.
  // eof after the peer's close_notify, stream_truncated without one.
  boost::asio::awaitable<std::pair<boost::system::error_code, size_t>> ReadSome(boost::asio::mutable_buffer buf);
  // Reads what has arrived without waiting: what is held first, then what
  // waits in the socket. Empty when no input is here yet (nothing, part of a
  // record, or only handshake messages); else as ReadSome.
  std::optional<std::pair<boost::system::error_code, size_t>> TryReadSome(boost::asio::mutable_buffer buf);
  // Reads ciphertext from the socket into the buffer, through the event
  // loop (without a task), then calls `handler`: success when bytes or the
  // end of the stream came, the socket's error else. No read may run while
  // it is pending.
  void WaitInput(Conn::WaitHandler handler);
  // Whether ciphertext or plaintext is held that no read has returned yet.
  // Cheap; part of a record counts.
  bool MayHoldInput() const;
  // Whether input has arrived that no read has returned yet: data, the
  // peer's close_notify or a failure. Handshake messages (session tickets)
  // are taken on the way. Never waits.
  bool HasUnreadInput();
  // Takes in the ciphertext already waiting in the socket, without waiting,
  // then answers as HasUnreadInput: a kept connection whose peer sent only
  // session tickets (application-data records under TLS 1.3) is still idle.
  bool PollInput();
  // Writes all of the buffers.
  boost::asio::awaitable<boost::system::error_code> Write(std::span<const boost::asio::const_buffer> bufs);

  // Asio stream operations, so Beast and Asio algorithms can run over it.
  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buf) {
          boost::asio::co_spawn(get_executor(), ReadSome(buf),
                         [h = std::move(handler)](std::exception_ptr,
                                                  std::pair<boost::system::error_code, size_t> r) mutable {
                           std::move(h)(r.first, r.second);
                         });
        },
        token, First<boost::asio::mutable_buffer>(buffers));
  }
  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer buf) {
          boost::asio::co_spawn(get_executor(), WriteOne(this, buf),
                         [h = std::move(handler)](std::exception_ptr,
                                                  std::pair<boost::system::error_code, size_t> r) mutable {
                           std::move(h)(r.first, r.second);
                         });
        },
        token, First<boost::asio::const_buffer>(buffers));
  }

 private:
  struct State;

  // The first non-empty buffer of a sequence: one read or write moves at
  // least one byte of it, which is all these operations promise.
  template <typename Buffer, typename Sequence>
  static Buffer First(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers), end = boost::asio::buffer_sequence_end(buffers); it != end; ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }
  static boost::asio::awaitable<std::pair<boost::system::error_code, size_t>> WriteOne(TlsStream* self,
                                                                               boost::asio::const_buffer buf);

  std::unique_ptr<State> st_;
};

// A Conn over a TLS stream that has finished its handshake.
ConnPtr MakeConn(TlsStream stream);

}  // namespace tavro::base::http
