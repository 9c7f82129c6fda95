#include "base/http/pipe.h"

#include <cstring>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/gofmt.h"

namespace tavro::base::http {

namespace detail {

using WakeHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// One suspended task that another thread may resume. Guarded by PipeState::mu.
struct Waiter {
  std::optional<WakeHandler> handler;
  asio::any_io_executor ex;  // where the waiting task runs
  uint64_t gen = 0;  // tells a stale cancellation apart from the current wait
};

struct PipeState {
  std::mutex mu;
  // The pending write: the part of the writer's buffer not yet taken.
  const char* wdata = nullptr;
  size_t wleft = 0;
  size_t wtaken = 0;
  bool writing = false;
  bool rclosed = false;
  bool wclosed = false;
  Error werr;  // what the reader gets after the last byte; empty means ErrEOF
  std::function<void()> onReaderClosed;
  Waiter reader;
  Waiter writer;
};

namespace {

// Resumes the waiting task, if any, on its own executor. Called under mu.
void Wake(Waiter& w, boost::system::error_code ec = {}) {
  if (!w.handler) return;
  WakeHandler h = std::move(*w.handler);
  w.handler.reset();
  asio::post(w.ex, [h = std::move(h), ec]() mutable {
    // The slot belongs to the waiting coroutine; detach our canceller before
    // resuming it so a later cancellation cannot reach a finished wait.
    asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(ec);
  });
}

// Suspends until `ready()` holds (tested under mu, first at once) and the
// other side wakes us. Returns false when the wait was cancelled.
template <typename Ready>
asio::awaitable<bool> Await(std::shared_ptr<PipeState> st, Waiter PipeState::*which, Ready ready) {
  // Named, not a temporary of the co_await expression: GCC 12 destroys such
  // temporaries twice.
  auto init = [st, which, ready](auto handler) {
        std::lock_guard lock(st->mu);
        Waiter& w = (*st).*which;
        uint64_t gen = ++w.gen;
        w.ex = asio::get_associated_executor(handler);
        w.handler.emplace(std::move(handler));
        // The type-erased handler puts a cancellation state of its own
        // between the caller's slot and ours, so attach to its slot.
        auto slot = asio::get_associated_cancellation_slot(*w.handler);
        if (slot.is_connected()) {
          slot.assign([st, which, gen](asio::cancellation_type) {
            std::lock_guard lock(st->mu);
            Waiter& w = (*st).*which;
            if (w.gen == gen) Wake(w, asio::error::operation_aborted);
          });
        }
        if (ready()) Wake(w);
      };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(init, token);
  co_return !ec;
}

}  // namespace
}  // namespace detail

using detail::PipeState;

Pipe MakePipe() {
  auto st = std::make_shared<PipeState>();
  return Pipe{std::make_unique<PipeReader>(st), std::make_unique<PipeWriter>(st)};
}

PipeWriter::~PipeWriter() { Close(Error(ErrUnexpectedEOF)); }

void PipeWriter::Close(Error err) {
  std::lock_guard lock(st_->mu);
  if (st_->wclosed) return;
  st_->wclosed = true;
  st_->werr = std::move(err);
  detail::Wake(st_->reader);
  detail::Wake(st_->writer);
}

void PipeWriter::OnReaderClosed(std::function<void()> fn) {
  {
    std::lock_guard lock(st_->mu);
    if (!st_->rclosed) {
      st_->onReaderClosed = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

asio::awaitable<Result<size_t>> PipeWriter::Write(asio::const_buffer data) {
  auto st = st_;
  {
    std::lock_guard lock(st->mu);
    if (st->wclosed || st->rclosed) co_return Fail(Error(ErrClosedPipe));
    if (data.size() == 0) co_return size_t{0};
    if (st->writing) co_return Fail(Errorf("http: concurrent writes to a pipe"));
    st->writing = true;
    st->wdata = static_cast<const char*>(data.data());
    st->wleft = data.size();
    st->wtaken = 0;
    detail::Wake(st->reader);
  }
  bool woken = co_await detail::Await(st, &PipeState::writer,
                                      [p = st.get()] { return p->wleft == 0 || p->rclosed || p->wclosed; });
  // Withdraw whatever is left, so the reader never touches our buffer after we return.
  size_t taken;
  bool all;
  {
    std::lock_guard lock(st->mu);
    taken = st->wtaken;
    all = st->wleft == 0;
    st->writing = false;
    st->wdata = nullptr;
    st->wleft = 0;
  }
  if (all) co_return taken;
  if (!woken) co_return Fail(Error(ErrCanceled));
  co_return Fail(Error(ErrClosedPipe));
}

PipeReader::~PipeReader() { Close(); }

void PipeReader::Close() {
  std::function<void()> tell;
  {
    std::lock_guard lock(st_->mu);
    if (st_->rclosed) return;
    st_->rclosed = true;
    detail::Wake(st_->writer);
    detail::Wake(st_->reader);
    tell = std::move(st_->onReaderClosed);
  }
  if (tell) tell();
}

asio::awaitable<Result<size_t>> PipeReader::Read(asio::mutable_buffer buf) {
  auto st = st_;
  for (;;) {
    std::optional<Result<size_t>> out;
    {
      std::lock_guard lock(st->mu);
      if (st->rclosed) {
        out = Fail(Error(ErrClosedPipe));
      } else if (st->wleft > 0) {
        size_t n = std::min(buf.size(), st->wleft);
        std::memcpy(buf.data(), st->wdata, n);
        st->wdata += n;
        st->wleft -= n;
        st->wtaken += n;
        if (st->wleft == 0) detail::Wake(st->writer);
        out = n;
      } else if (st->wclosed) {
        out = Fail(st->werr ? st->werr : Error(ErrEOF));
      } else if (buf.size() == 0) {
        out = size_t{0};
      }
    }
    if (out) co_return std::move(*out);
    bool woken = co_await detail::Await(st, &PipeState::reader,
                                        [p = st.get()] { return p->wleft > 0 || p->wclosed || p->rclosed; });
    if (!woken) co_return Fail(Error(ErrCanceled));
  }
}

}  // namespace tavro::base::http
