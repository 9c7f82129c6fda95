// HTTP/1.1 on the wire, shared by the server loop and the keep-alive pool:
// message headers are parsed (base/http/headparser.h) from a buffer that
// keeps the bytes read beyond them; bodies are delimited here and read straight into
// the caller's buffer whenever the buffer holds nothing, so bulk data is never
// copied on its way through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "base/error.h"
#include "base/http/conn.h"
#include "base/http/fieldalloc.h"

namespace tavro::base::http {
// Header failures the server answers with a status of its own.
inline const ErrorKind ErrHeaderTooLarge{"http: message header too large"};
inline const ErrorKind ErrMalformed{"http: malformed message"};

// How a message body is delimited.
enum class Framing { kNone, kLength, kChunked, kUntilClose };

struct RequestHead {
  RequestHeader header;
  Framing framing = Framing::kNone;
  uint64_t length = 0;  // for kLength
};

struct ResponseHead {
  ResponseHeader header;
  Framing framing = Framing::kNone;
  uint64_t length = 0;                    // for kLength
  std::optional<uint64_t> content_length;  // the declared length, also for HEAD and 304
};

// Reads one request header. ErrEOF when the stream ends before its first
// byte, ErrUnexpectedEOF when it ends inside the header, ErrHeaderTooLarge past
// `limit` bytes, ErrMalformed for anything unparsable (including a request
// that carries both Content-Length and Transfer-Encoding, or a transfer coding
// other than chunked).
boost::asio::awaitable<Result<RequestHead>> ReadRequestHead(Conn& conn, boost::beast::flat_buffer& buf, size_t limit);

// Reads one response header; `head` marks the answer to a HEAD request.
boost::asio::awaitable<Result<ResponseHead>> ReadResponseHead(Conn& conn, boost::beast::flat_buffer& buf, size_t limit, bool head);

// Reads a body delimited by `framing` from `buf` first and then the
// connection. Read fails with ErrEOF at the end of the body and with
// ErrUnexpectedEOF when the stream ends early.
class BodyReader {
 public:
  BodyReader() = default;
  BodyReader(Conn& conn, boost::beast::flat_buffer& buf, Framing framing, uint64_t length)
      : conn_(&conn), buf_(&buf), framing_(framing), remaining_(length) {
    done_ = framing == Framing::kNone || (framing == Framing::kLength && length == 0);
  }

  boost::asio::awaitable<Result<size_t>> Read(boost::asio::mutable_buffer dst);
  // What Read would return when the bytes it needs are buffered already;
  // nothing when it would have to read from the connection. Sized bodies only.
  std::optional<Result<size_t>> TryRead(boost::asio::mutable_buffer dst);
  bool Done() const { return done_; }
  Framing framing() const { return framing_; }
  // Bytes still expected of a sized body.
  uint64_t Remaining() const { return remaining_; }

 private:
  enum class Chunk { kSize, kData, kDataEnd, kTrailer };
  // Makes `buf_` hold a whole line; its length including the line end.
  boost::asio::awaitable<Result<size_t>> Line(size_t limit);
  boost::asio::awaitable<Result<size_t>> ReadChunked(boost::asio::mutable_buffer dst);
  boost::asio::awaitable<Result<size_t>> ReadRaw(boost::asio::mutable_buffer dst, uint64_t most);

  Conn* conn_ = nullptr;
  boost::beast::flat_buffer* buf_ = nullptr;
  Framing framing_ = Framing::kNone;
  uint64_t remaining_ = 0;
  Chunk chunk_ = Chunk::kSize;
  size_t trailer_bytes_ = 0;
  bool done_ = true;
};

// Whether a message of this version with these fields lets the connection
// stay open: HTTP/1.1 unless "Connection" lists close, HTTP/1.0 only when it
// lists keep-alive.
bool KeepAlive(const Fields& f, unsigned version);

// Appends "METHOD target HTTP/1.x", the fields and the blank line.
void AppendRequestHead(std::string& out, const RequestHeader& h);
// Appends "HTTP/1.1 <status> <standard reason>", the fields and the blank line.
void AppendResponseHead(std::string& out, unsigned status, const Fields& f);
// Writes the chunk-size line for `n` bytes into `out` (at least 20 bytes) and
// returns its length.
size_t ChunkSizeLine(char* out, size_t n);

}  // namespace tavro::base::http
