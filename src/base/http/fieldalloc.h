// The memory of header fields. Every field of a parsed, copied or edited
// header is a block of its own; blocks come from and go back to a few free
// lists kept per thread, which costs a fraction of the C library's round
// trip. A block freed on another thread joins that thread's lists; the lists
// are short, so a thread never keeps more than 64 KiB this way.
#pragma once

#include <cstddef>
#include <type_traits>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

namespace tavro::base::http {

namespace fieldmem {
// A block of at least `bytes`, aligned as operator new aligns.
void* Take(size_t bytes);
// Gives back a block of Take(`bytes`).
void Give(void* p, size_t bytes) noexcept;
// Bytes kept on this thread's lists, for tests.
size_t Kept();
}  // namespace fieldmem

template <class T>
class FieldAllocator {
 public:
  using value_type = T;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;

  FieldAllocator() noexcept = default;
  template <class U>
  FieldAllocator(const FieldAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return static_cast<T*>(fieldmem::Take(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { fieldmem::Give(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const FieldAllocator<U>&) const noexcept {
    return true;
  }
};

// Header fields, and the heads of requests and responses, as the bridge's
// HTTP pieces keep them.
using Fields = boost::beast::http::basic_fields<FieldAllocator<char>>;
using RequestHeader = boost::beast::http::request_header<Fields>;
using ResponseHeader = boost::beast::http::response_header<Fields>;

}  // namespace tavro::base::http
