// Errors as values: a text plus the ordered list of error kinds it wraps.
//
// An error kind is a sentinel with a fixed text (compared by identity, never by
// text). `Errorf` builds an error from a Go-style format in which "%w" inserts a
// wrapped error's (or kind's) text and keeps its kinds testable through `Is`.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::base {

class ErrorKind;

namespace detail {
struct ErrorPayload {
  std::string text;
  std::vector<const ErrorKind*> kinds;
};
}  // namespace detail

// A fixed error value. Instances are defined once (usually `inline const`) and
// compared by address.
class ErrorKind {
 public:
  explicit constexpr ErrorKind(std::string_view text) : text_(text) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
  constexpr std::string_view text() const { return text_; }

 private:
  friend class Error;
  std::string_view text_;
  // The payload of the bare kind, made on first use and shared by every error
  // of it from then on: bare kinds (EOF, say) are made on every request's
  // normal path. Kinds live as long as the program, and so does this.
  mutable std::atomic<const detail::ErrorPayload*> bare_{nullptr};
};

// Kinds shared by every component.
inline const ErrorKind ErrCanceled{"context canceled"};
inline const ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};
inline const ErrorKind ErrEOF{"EOF"};
inline const ErrorKind ErrUnexpectedEOF{"unexpected EOF"};
inline const ErrorKind ErrClosed{"use of closed network connection"};

// An error value. A default-constructed Error means "no error"; test with
// `if (err)`. Copies are cheap and share the immutable payload.
class Error {
 public:
  Error() = default;
  // The bare kind: its text is the kind's text and it is of that kind.
  Error(const ErrorKind& kind);  // NOLINT(google-explicit-constructor)

  // An error of no kind with the given text.
  static Error New(std::string text);
  // An error with the given text wrapping the given kinds, in order.
  static Error Make(std::string text, std::vector<const ErrorKind*> kinds);

  explicit operator bool() const { return payload_ != nullptr; }
  // The full text; empty when there is no error.
  const std::string& text() const;
  // The kinds this error wraps, outermost first, each once.
  const std::vector<const ErrorKind*>& kinds() const;
  bool Is(const ErrorKind& kind) const;

 private:
  using Payload = detail::ErrorPayload;
  std::shared_ptr<const Payload> payload_;
};

inline bool Is(const Error& err, const ErrorKind& kind) { return err.Is(kind); }

// Adds a second kind in front of an error's own, keeping its text: used where a
// failure must be testable as two things at once.
Error WithKind(const ErrorKind& kind, const Error& err);

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace tavro::base

// Propagates the error of a Result/Error expression in one line:
//   auto v = TRY(Parse(x));   (GNU statement expression)
#define TAVRO_TRY(expr)                                                   \
  ({                                                                      \
    auto&& tavro_try_result_ = (expr);                                    \
    if (!tavro_try_result_) return ::tavro::base::Fail(                   \
        std::move(tavro_try_result_).error());                            \
    std::move(*tavro_try_result_);                                        \
  })
