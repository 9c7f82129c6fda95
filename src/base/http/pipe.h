// A synchronous in-memory pipe between one writing task and one reading task.
//
// A write waits until the reader has taken every byte of it (or the read end
// is closed), so the pipe itself holds no data: memory stays with the writer,
// the writer is paced by the reader, and each byte is copied once, straight
// from the writer's buffer into the reader's. Both ends may live on different
// threads and strands. Pending reads and writes honour their operation's
// cancellation slot (a cancelled one fails with ErrCanceled).
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "base/error.h"
#include "base/http/transport.h"

namespace tavro::base::http {

// A write to a pipe whose reader has closed, or a read after the reader closed.
inline const ErrorKind ErrClosedPipe{"io: read/write on closed pipe"};

namespace detail {
struct PipeState;
}

// The writing end. Close it once the data is complete; destroying it unclosed
// ends the stream with ErrUnexpectedEOF, so a reader never waits forever.
class PipeWriter {
 public:
  explicit PipeWriter(std::shared_ptr<detail::PipeState> st) : st_(std::move(st)) {}
  ~PipeWriter();
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Waits until the reader has taken all of `data`. Fails with ErrClosedPipe
  // when either end is closed first (the bytes taken so far are lost to the
  // caller). One write at a time.
  boost::asio::awaitable<Result<size_t>> Write(boost::asio::const_buffer data);
  // Ends the stream: the reader sees `err` after the last byte, or ErrEOF when
  // `err` is empty. Later calls change nothing.
  void Close(Error err = {});
  // Runs `fn` once the reader has closed (at once, here, if it already has),
  // so a writer that is busy elsewhere can stop early. Replaces an earlier fn.
  void OnReaderClosed(std::function<void()> fn);

 private:
  std::shared_ptr<detail::PipeState> st_;
};

// The reading end, a Body. Close makes pending and later writes fail with
// ErrClosedPipe.
class PipeReader final : public Body {
 public:
  explicit PipeReader(std::shared_ptr<detail::PipeState> st) : st_(std::move(st)) {}
  ~PipeReader() override;
  boost::asio::awaitable<Result<size_t>> Read(boost::asio::mutable_buffer buf) override;
  void Close() override;

 private:
  std::shared_ptr<detail::PipeState> st_;
};

struct Pipe {
  std::unique_ptr<PipeReader> reader;
  std::unique_ptr<PipeWriter> writer;
};

Pipe MakePipe();

}  // namespace tavro::base::http
