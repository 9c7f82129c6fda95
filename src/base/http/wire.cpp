/*
 * Reads HTTP/1.1 heads and bodies from a connection, and writes heads and chunk-size lines as
 * text. ParseHead feeds the buffer to the parser and refills it until the head is complete; the
 * two head readers then choose from the fields how the body is delimited. BodyReader takes that
 * framing with the same buffer, since bytes read beyond the head begin the body, and bytes beyond
 * the body begin the next message. A body must therefore be read to its end before the next head
 * is read from that buffer.
 */
#include "base/http/wire.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <boost/beast/http/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include "base/gofmt.h"
#include "base/http/fields.h"
#include "base/http/headparser.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace tavro::base::http {

namespace {

// Bytes asked of the connection per read while a header or a chunk line is
// incomplete.
constexpr size_t kHeadRead = 16 * 1024;
constexpr size_t kChunkLineLimit = 4096;
constexpr size_t kTrailerLimit = 64 * 1024;

template <bool isRequest>
asio::awaitable<Error> ParseHead(Conn& conn, beast::flat_buffer& buf, HeadParser<isRequest>& p, size_t limit) {
  // The parser takes a 32-bit limit; clamping keeps a larger one from wrapping round to a small
  // number.
  p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(limit, UINT32_MAX)));
  // Tells a stream that ended between messages (ErrEOF) from one cut inside a head
  // (ErrUnexpectedEOF). Bytes left over from an earlier read count as a start.
  bool any = buf.size() > 0;
  for (;;) {
    if constexpr (isRequest) {
      // A client may send a stray line end after a request body; skip it.
      while (buf.size() > 0) {
        char c = *static_cast<const char*>(buf.data().data());
        if (c != '\r' && c != '\n') break;
        buf.consume(1);
      }
    }
    if (buf.size() > 0) {
      boost::system::error_code ec;
      size_t used = p.put(buf.data(), ec);
      // Consumed before the error is looked at: after need_more the loop comes back with more
      // bytes, and those the parser has taken must not be offered to it again.
      buf.consume(used);
      if (ec == bhttp::error::header_limit) co_return Error(ErrHeaderTooLarge);
      if (ec && ec != bhttp::error::need_more) co_return Errorf("%w: %s", ErrMalformed, ec.message());
      // With a header complete and no body bytes yet, the parser asks for
      // more; the header is what was wanted.
      if (p.is_header_done()) co_return Error();
      if (!ec) continue;
    }
    // Bounds the unparsed bytes; since it is checked before each read, the buffer passes the limit
    // by at most one read of kHeadRead.
    if (buf.size() > limit) co_return Error(ErrHeaderTooLarge);
    auto n = co_await conn.ReadSome(buf.prepare(kHeadRead));
    if (!n) {
      if (n.error().Is(ErrEOF)) co_return Error(any ? ErrUnexpectedEOF : ErrEOF);
      co_return n.error();
    }
    buf.commit(*n);
    any = true;
  }
}

bool HexValue(char c, unsigned& v) {
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  else return false;
  return true;
}

// The bytes of the field lines and the empty line after them.
size_t FieldsSize(const Fields& f) {
  size_t need = 2;
  for (const auto& field : f) need += field.line().size();
  return need;
}

// The field lines and the empty line after them (`need` bytes), written in
// one pass into room sized beforehand: a header goes out with every request
// and response. Each field keeps its line as it is written, a value's line
// ends already made spaces, and lines added in turn lie in turn: each run
// of them is one copy.
void AppendFields(std::string& out, const Fields& f, size_t need) {
  const size_t start = out.size();
  // Growing may move the string's storage, so the write pointer is taken afterwards. `need` must
  // be FieldsSize of the same fields, as the copies below check no bounds.
  out.resize(start + need);
  char* p = out.data() + start;
  for (auto it = f.begin(); it != f.end();) {
    const char* from = it->line().data();
    const char* to = from + it->line().size();
    // A line that starts exactly where the run ends extends it: adjacent lines of 20 and 30 bytes
    // become one copy of 50.
    for (++it; it != f.end() && it->line().data() == to; ++it) to += it->line().size();
    std::memcpy(p, from, static_cast<size_t>(to - from));
    p += to - from;
  }
  *p++ = '\r';
  *p = '\n';
}

}  // namespace

asio::awaitable<Result<RequestHead>> ReadRequestHead(Conn& conn, beast::flat_buffer& buf, size_t limit) {
  HeadParser<true> p;
  if (Error err = co_await ParseHead<true>(conn, buf, p, limit)) co_return Fail(err);
  RequestHead out;
  const auto& msg = p.get();
  size_t hosts = 0;
  bool coded = false, sized = false;
  for (const auto& field : msg) {
    hosts += field.name() == bhttp::field::host;
    coded = coded || field.name() == bhttp::field::transfer_encoding;
    sized = sized || field.name() == bhttp::field::content_length;
  }
  if (hosts > 1) co_return Fail(Errorf("%w: too many Host headers", ErrMalformed));
  if (coded) {
    // Both framings at once is how requests are smuggled past proxies.
    if (sized) {
      co_return Fail(Errorf("%w: both Content-Length and Transfer-Encoding", ErrMalformed));
    }
    // A request cannot be delimited by closing the connection, as the answer still has to come
    // back on it, so without chunked its end could not be found.
    if (!p.chunked()) co_return Fail(Errorf("%w: unsupported transfer coding", ErrMalformed));
    out.framing = Framing::kChunked;
  } else if (auto cl = p.content_length(); cl && *cl > 0) {
    // No Content-Length, or one of 0, leaves the framing at kNone.
    out.framing = Framing::kLength;
    out.length = *cl;
  }
  // Comes last because msg refers to the parser's own header, which is given away here.
  out.header = p.Release();
  co_return out;
}

asio::awaitable<Result<ResponseHead>> ReadResponseHead(Conn& conn, beast::flat_buffer& buf, size_t limit,
                                                      bool head) {
  HeadParser<false> p;
  if (Error err = co_await ParseHead<false>(conn, buf, p, limit)) co_return Fail(err);
  ResponseHead out;
  const auto& msg = p.get();
  unsigned status = msg.result_int();
  // Noted before the framing is chosen, so a HEAD answer declaring 500 bytes gets kNone and still
  // reports 500.
  if (auto cl = p.content_length()) out.content_length = *cl;
  // The order of these tests is their precedence: these answers have no body whatever their fields
  // say, then Transfer-Encoding overrides Content-Length, and with neither the body runs until the
  // connection closes.
  if (head || status / 100 == 1 || status == 204 || status == 304) {
    out.framing = Framing::kNone;
  } else if (FindField(msg, bhttp::field::transfer_encoding) != msg.end()) {
    out.framing = p.chunked() ? Framing::kChunked : Framing::kUntilClose;
    out.content_length.reset();
  } else if (out.content_length) {
    out.framing = *out.content_length == 0 ? Framing::kNone : Framing::kLength;
    out.length = *out.content_length;
  } else {
    out.framing = Framing::kUntilClose;
  }
  out.header = p.Release();
  co_return out;
}

// Takes from the buffer or from the connection, not both in one call, so buffered bytes keep their
// place in front. With 100 bytes still due and 30 buffered, the first call returns at most 30 and
// the next asks the connection for at most 70; the cap keeps a read from running into the next
// message.
asio::awaitable<Result<size_t>> BodyReader::ReadRaw(asio::mutable_buffer dst, uint64_t most) {
  size_t want = static_cast<size_t>(std::min<uint64_t>(dst.size(), most));
  if (buf_->size() > 0) {
    size_t n = std::min(want, buf_->size());
    std::memcpy(dst.data(), buf_->data().data(), n);
    buf_->consume(n);
    co_return n;
  }
  co_return co_await conn_->ReadSome(asio::buffer(dst.data(), want));
}

asio::awaitable<Result<size_t>> BodyReader::Line(size_t limit) {
  size_t scanned = 0;
  for (;;) {
    // Fetched anew on each turn, since prepare below may move the buffer's storage.
    const char* data = static_cast<const char*>(buf_->data().data());
    if (const void* nl = std::memchr(data + scanned, '\n', buf_->size() - scanned)) {
      // Counts the line end: "1a\r\n" gives 4. The line stays in the buffer, and the caller
      // consumes it once it has looked at it.
      co_return static_cast<const char*>(nl) - data + 1;
    }
    // The next search starts here, so bytes already searched are not searched again.
    scanned = buf_->size();
    if (scanned >= limit) co_return Fail(Errorf("%w: chunk line too long", ErrMalformed));
    auto n = co_await conn_->ReadSome(buf_->prepare(kHeadRead));
    if (!n) co_return Fail(n.error().Is(ErrEOF) ? Error(ErrUnexpectedEOF) : n.error());
    buf_->commit(*n);
  }
}

// Steps through size line, data and the line end after the data, then back to the next size line;
// a size of 0 leads to the trailer. The step is kept in chunk_ between calls, and a call loops
// until it has data to return, the body ends or something fails.
asio::awaitable<Result<size_t>> BodyReader::ReadChunked(asio::mutable_buffer dst) {
  for (;;) {
    switch (chunk_) {
      case Chunk::kSize: {
        auto len = co_await Line(kChunkLineLimit);
        if (!len) co_return Fail(len.error());
        std::string_view line(static_cast<const char*>(buf_->data().data()), *len);
        uint64_t size = 0;
        size_t digits = 0;
        unsigned v = 0;
        while (digits < line.size() && HexValue(line[digits], v)) {
          // Sixteen hex digits fill 64 bits exactly; a seventeenth is refused before it could
          // overflow, even after leading zeros.
          if (digits == 16) co_return Fail(Errorf("%w: chunk size too large", ErrMalformed));
          size = size * 16 + v;
          ++digits;
        }
        char next = digits < line.size() ? line[digits] : '\n';
        // At least one digit is required, and what follows must end the number. "1a;x=1" gives 26
        // with the extension ignored, while "1ag" is refused.
        if (digits == 0 || (next != ';' && next != ' ' && next != '\t' && next != '\r' && next != '\n')) {
          co_return Fail(Errorf("%w: bad chunk size line", ErrMalformed));
        }
        buf_->consume(*len);
        if (size == 0) {
          chunk_ = Chunk::kTrailer;
        } else {
          remaining_ = size;
          chunk_ = Chunk::kData;
        }
        break;
      }
      case Chunk::kData: {
        // For a chunked body remaining_ counts the bytes left in the current chunk, not in the
        // body.
        auto n = co_await ReadRaw(dst, remaining_);
        if (!n) co_return Fail(n.error().Is(ErrEOF) ? Error(ErrUnexpectedEOF) : n.error());
        remaining_ -= *n;
        // The line end after the chunk is left to the next call, so these bytes reach the caller
        // without waiting for it.
        if (remaining_ == 0) chunk_ = Chunk::kDataEnd;
        co_return *n;
      }
      case Chunk::kDataEnd: {
        auto len = co_await Line(kChunkLineLimit);
        if (!len) co_return Fail(len.error());
        std::string_view line(static_cast<const char*>(buf_->data().data()), *len);
        if (line != "\r\n" && line != "\n") co_return Fail(Errorf("%w: chunk data too long", ErrMalformed));
        buf_->consume(*len);
        chunk_ = Chunk::kSize;
        break;
      }
      case Chunk::kTrailer: {
        // Trailer fields are read and dropped.
        auto len = co_await Line(kChunkLineLimit);
        if (!len) co_return Fail(len.error());
        std::string_view line(static_cast<const char*>(buf_->data().data()), *len);
        trailer_bytes_ += *len;
        buf_->consume(*len);
        if (line == "\r\n" || line == "\n") {
          // Set only after the empty line, so the buffer then stands at the next message. A caller
          // that has received the last data byte must read once more to get here.
          done_ = true;
          co_return Fail(Error(ErrEOF));
        }
        // The sum over the lines is bounded here, since Line looks at one line at a time.
        if (trailer_bytes_ > kTrailerLimit) co_return Fail(Errorf("%w: trailer too large", ErrMalformed));
        break;
      }
    }
  }
}

std::optional<Result<size_t>> BodyReader::TryRead(asio::mutable_buffer dst) {
  if (done_) return Fail(Error(ErrEOF));
  if (dst.size() == 0) return size_t{0};
  if (framing_ != Framing::kLength || buf_->size() == 0) return std::nullopt;
  // With 100 bytes due and 300 buffered, at most 100 are taken; the other 200 belong to the next
  // message.
  size_t n = static_cast<size_t>(std::min<uint64_t>({dst.size(), remaining_, buf_->size()}));
  std::memcpy(dst.data(), buf_->data().data(), n);
  buf_->consume(n);
  remaining_ -= n;
  if (remaining_ == 0) done_ = true;
  return n;
}

asio::awaitable<Result<size_t>> BodyReader::Read(asio::mutable_buffer dst) {
  if (done_) co_return Fail(Error(ErrEOF));
  if (dst.size() == 0) co_return size_t{0};
  switch (framing_) {
    case Framing::kNone:
      break;
    case Framing::kLength: {
      auto n = co_await ReadRaw(dst, remaining_);
      if (!n) co_return Fail(n.error().Is(ErrEOF) ? Error(ErrUnexpectedEOF) : n.error());
      remaining_ -= *n;
      // Set along with the last byte, so Done() is true without a further read that returns
      // ErrEOF.
      if (remaining_ == 0) done_ = true;
      co_return *n;
    }
    case Framing::kUntilClose: {
      auto n = co_await ReadRaw(dst, UINT64_MAX);
      // Here the end of the stream is the regular end of the body, and n, which already holds
      // ErrEOF, is passed on as it is.
      if (!n && n.error().Is(ErrEOF)) {
        // Over TLS only close_notify vouches for the end of such a body; a
        // stream that just stops may have been cut on its way.
        if (n.error().Is(ErrTruncated)) co_return Fail(Error(ErrUnexpectedEOF));
        done_ = true;
      }
      co_return n;
    }
    case Framing::kChunked:
      co_return co_await ReadChunked(dst);
  }
  done_ = true;
  co_return Fail(Error(ErrEOF));
}

bool KeepAlive(const Fields& f, unsigned version) {
  bool close = false, keep = false;
  for (const auto& field : f) {
    if (field.name() != bhttp::field::connection) continue;
    ForEachListItem(field.value(), [&](std::string_view t) {
      close = close || (t.size() == 5 && beast::iequals(t, std::string_view("close")));
      keep = keep || (t.size() == 10 && beast::iequals(t, std::string_view("keep-alive")));
    });
  }
  // Close wins over keep-alive, even when they stand in separate Connection fields. Versions are
  // major times ten plus minor, so 11 is HTTP/1.1.
  if (close) return false;
  return version >= 11 || keep;
}

void AppendRequestHead(std::string& out, const RequestHeader& h) {
  const std::string_view method = h.method_string(), target = h.target();
  constexpr std::string_view kVersion = " HTTP/1.1\r\n";
  const size_t fields = FieldsSize(h);
  out.reserve(out.size() + method.size() + 1 + target.size() + kVersion.size() + fields);
  out.append(method);
  out.push_back(' ');
  out.append(target);
  // Both version strings have the same length, so the room reserved above fits either; a version
  // other than 10 goes out as 1.1.
  out.append(h.version() == 10 ? " HTTP/1.0\r\n" : kVersion);
  AppendFields(out, h, fields);
}

void AppendResponseHead(std::string& out, unsigned status, const Fields& f) {
  char line[64];
  auto known = bhttp::int_to_status(status);
  std::string_view reason;
  // An unknown status such as 799 gets an empty reason, but the space before it is still written.
  if (known != bhttp::status::unknown) {
    auto r = bhttp::obsolete_reason(known);
    reason = std::string_view(r.data(), r.size());
  }
  // "HTTP/1.1 %03u ", written by hand: formatting it costs more than the
  // rest of a small header.
  std::memcpy(line, "HTTP/1.1 ", 9);
  char* p = line + 9;
  // Three digits with leading zeros: 404 gives 4, 0 and 4, and 7 gives "007". From 1000 on the
  // first digit would no longer be a single character.
  if (status < 1000) {
    *p++ = static_cast<char>('0' + status / 100);
    *p++ = static_cast<char>('0' + status / 10 % 10);
    *p++ = static_cast<char>('0' + status % 10);
  } else {
    p = std::to_chars(p, line + sizeof line, status).ptr;
  }
  *p++ = ' ';
  const size_t fields = FieldsSize(f);
  out.reserve(out.size() + (p - line) + reason.size() + 2 + fields);
  out.append(line, p - line);
  out.append(reason);
  out.append("\r\n");
  AppendFields(out, f, fields);
}

// The longest line is 16 hex digits, CR, LF and the closing null, 19 bytes in all. 26 gives
// "1a\r\n" and returns 4, the null not counted; 0 gives the size line of the last chunk, and the
// empty line that ends the body is left to the caller.
size_t ChunkSizeLine(char* out, size_t n) {
  int len = std::snprintf(out, 20, "%zx\r\n", n);
  return static_cast<size_t>(len);
}

}  // namespace tavro::base::http
