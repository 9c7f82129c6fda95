#include "base/http/pipe.h"

#include <array>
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

namespace asio = boost::asio;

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

// Handlers taken from the waiters under PipeState::mu and resumed, each on
// its own executor, once the lock is released. Posting must not happen under
// the lock: an executor that is shutting down destroys the handler at once,
// and with it the waiting task's frames, whose end of the pipe then takes the
// lock again (on this very thread). Declare it before the lock_guard, so that
// it is destroyed after the unlock.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() {
    for (auto& item : items_) {
      if (!item) continue;
      asio::post(item->ex, [h = std::move(item->handler), ec = item->ec]() mutable {
        // The slot belongs to the waiting coroutine; detach our canceller
        // before resuming it so a later cancellation cannot reach a finished
        // wait.
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(ec);
      });
    }
  }

  // Takes the waiting task of `w`, if any, to be resumed with `ec`. Called
  // under mu. A pipe has two waiters, and a taken one waits no more, so two
  // places are enough.
  void Add(Waiter& w, boost::system::error_code ec = {}) {
    if (!w.handler) return;
    auto& item = items_[0] ? items_[1] : items_[0];
    item.emplace(Item{std::move(*w.handler), w.ex, ec});
    w.handler.reset();
  }

 private:
  struct Item {
    WakeHandler handler;
    asio::any_io_executor ex;
    boost::system::error_code ec;
  };
  std::array<std::optional<Item>, 2> items_;
};

// Suspends until `ready()` holds (tested under mu, first at once) and the
// other side wakes us. Returns false when the wait was cancelled.
template <typename Ready>
asio::awaitable<bool> Await(std::shared_ptr<PipeState> st, Waiter PipeState::*which, Ready ready) {
  // Named, not a temporary of the co_await expression: GCC 12 destroys such
  // temporaries twice.
  auto init = [st, which, ready](auto handler) {
        Wakeups wake;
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
            Wakeups wake;
            std::lock_guard lock(st->mu);
            Waiter& w = (*st).*which;
            if (w.gen == gen) wake.Add(w, asio::error::operation_aborted);
          });
        }
        if (ready()) wake.Add(w);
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
  detail::Wakeups wake;
  std::lock_guard lock(st_->mu);
  if (st_->wclosed) return;
  st_->wclosed = true;
  st_->werr = std::move(err);
  wake.Add(st_->reader);
  wake.Add(st_->writer);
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

namespace detail {
namespace {

// Withdraws the pending write when the writing task returns, or when its
// frame is destroyed unresumed (its io_context went away), so that the reader
// never touches the writer's buffer after that.
class pendingWrite {
 public:
  explicit pendingWrite(PipeState& st) : st_(st) {}
  pendingWrite(const pendingWrite&) = delete;
  pendingWrite& operator=(const pendingWrite&) = delete;
  ~pendingWrite() {
    if (!withdrawn_) Withdraw();
  }

  // How much the reader took, and whether that was all of it.
  std::pair<size_t, bool> Withdraw() {
    std::lock_guard lock(st_.mu);
    std::pair out{st_.wtaken, st_.wleft == 0};
    st_.writing = false;
    st_.wdata = nullptr;
    st_.wleft = 0;
    withdrawn_ = true;
    return out;
  }

 private:
  PipeState& st_;
  bool withdrawn_ = false;
};

}  // namespace
}  // namespace detail

asio::awaitable<Result<size_t>> PipeWriter::Write(asio::const_buffer data) {
  auto st = st_;
  {
    detail::Wakeups wake;
    std::lock_guard lock(st->mu);
    if (st->wclosed || st->rclosed) co_return Fail(Error(ErrClosedPipe));
    if (data.size() == 0) co_return size_t{0};
    if (st->writing) co_return Fail(Errorf("http: concurrent writes to a pipe"));
    st->writing = true;
    st->wdata = static_cast<const char*>(data.data());
    st->wleft = data.size();
    st->wtaken = 0;
    wake.Add(st->reader);
  }
  detail::pendingWrite pending(*st);
  bool woken = co_await detail::Await(st, &PipeState::writer,
                                      [p = st.get()] { return p->wleft == 0 || p->rclosed || p->wclosed; });
  auto [taken, all] = pending.Withdraw();
  if (all) co_return taken;
  if (!woken) co_return Fail(Error(ErrCanceled));
  co_return Fail(Error(ErrClosedPipe));
}

PipeReader::~PipeReader() { Close(); }

void PipeReader::Close() {
  std::function<void()> tell;
  {
    detail::Wakeups wake;
    std::lock_guard lock(st_->mu);
    if (st_->rclosed) return;
    st_->rclosed = true;
    wake.Add(st_->writer);
    wake.Add(st_->reader);
    tell = std::move(st_->onReaderClosed);
  }
  if (tell) tell();
}

asio::awaitable<Result<size_t>> PipeReader::Read(asio::mutable_buffer buf) {
  auto st = st_;
  for (;;) {
    std::optional<Result<size_t>> out;
    {
      detail::Wakeups wake;
      std::lock_guard lock(st->mu);
      if (st->rclosed) {
        out = Fail(Error(ErrClosedPipe));
      } else if (st->wleft > 0) {
        size_t n = std::min(buf.size(), st->wleft);
        std::memcpy(buf.data(), st->wdata, n);
        st->wdata += n;
        st->wleft -= n;
        st->wtaken += n;
        if (st->wleft == 0) wake.Add(st->writer);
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
