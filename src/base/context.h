// Context: a deadline, a cancellation signal and request-scoped values that
// travel together from a caller to everything it starts.
//
// Cancelling a context cancels all contexts derived from it. A context with a
// deadline is cancelled with ErrDeadlineExceeded when the deadline passes (a
// process-wide timer thread does that, so Done()/Err() are exact even when no
// I/O is pending). Asio operations are bound to a context with the helpers in
// base/context_asio.h.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace tavro::base {

using Clock = std::chrono::steady_clock;

namespace detail {
struct CancelState;
struct ContextNode;
}  // namespace detail

// Unregisters an AfterDone callback when destroyed. Move-only.
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<detail::CancelState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  // Unregisters now; true when the callback had not run and now never will
  // (also when nothing was registered, as for a context that is never done).
  // When the callback is running on another thread, waits until it has
  // finished, so nothing it captured is used after Reset returns.
  bool Reset() {
    // Inline for what holds nothing (moved from, or already reset), which
    // most destructors and assignments meet.
    if (id_ == 0) {
      state_.reset();
      return true;
    }
    return Unregister();
  }

 private:
  bool Unregister();

  std::weak_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never done, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  std::optional<Clock::time_point> Deadline() const;
  bool Done() const;
  // Empty while the context is live; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;

  // The value stored under `key` by WithValue here or in an ancestor.
  const std::any* Value(const void* key) const;
  template <typename T>
  const T* ValueAs(const void* key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Runs `fn` once when the context is done (at once, on this thread, when it
  // already is). Callbacks run on whichever thread cancels; they must be quick
  // and must not block. Dropping the registration unregisters the callback.
  // A callback that captures no more than three pointers' worth is held
  // without an allocation of its own.
  [[nodiscard]] Registration AfterDone(std::move_only_function<void()> fn) const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancelCause(const Context&, std::optional<Clock::time_point>,
                                                              bool tied);
  friend Context WithValue(const Context& parent, const void* key, std::any value);
  friend Context WithoutCancel(const Context& parent);
  explicit Context(std::shared_ptr<const detail::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<const detail::ContextNode> node_;
};

// Cancels the context of the CancelFunc it came from when called; copies
// cancel the same context, and destroying one cancels nothing. Small enough
// to be held by a callback without an allocation.
class SharedCancel {
 public:
  SharedCancel() = default;
  explicit SharedCancel(std::weak_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  void operator()() const;

 private:
  std::weak_ptr<detail::CancelState> state_;
};

// Cancels its context when called or destroyed (so a scope that derives a
// context releases it on every path). Move-only.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  CancelFunc(CancelFunc&&) noexcept = default;
  CancelFunc& operator=(CancelFunc&& o) noexcept {
    if (this != &o) {
      (*this)();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  CancelFunc(const CancelFunc&) = delete;
  CancelFunc& operator=(const CancelFunc&) = delete;
  ~CancelFunc() { (*this)(); }
  void operator()();
  // Makes a shareable copy that cancels the same context; destroying the copy
  // does not cancel.
  SharedCancel Shared() const { return SharedCancel(state_); }

 private:
  std::shared_ptr<detail::CancelState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
// A derived context carrying `key` → `value`; it is done when the parent is.
Context WithValue(const Context& parent, const void* key, std::any value);
// A context with the parent's values but never done and without deadline (for
// work that must outlive the request that started it).
Context WithoutCancel(const Context& parent);
// A cancellable context with the parent's values and deadline that the
// parent's end does not reach: WithDeadline(WithoutCancel(parent), the
// parent's deadline) in one step.
std::pair<Context, CancelFunc> WithCancelApart(const Context& parent);

}  // namespace tavro::base
