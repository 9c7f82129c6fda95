// Header fields as the bridge's HTTP pieces keep them: one block of memory
// per header holding a small array of entries and, after them, the text of
// every field line, so a header costs one allocation whatever its fields,
// moves as one pointer and writes each field with one copy.
//
// Blocks come from and go back to a few free lists kept per thread, which
// costs a fraction of the C library's round trip. A block freed on another
// thread joins that thread's lists; the lists are short, so a thread never
// keeps more than 64 KiB this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>

namespace tavro::base::http {

namespace fieldmem {
// A block of at least `bytes`, aligned as operator new aligns.
void* Take(size_t bytes);
// Gives back a block of Take(`bytes`).
void Give(void* p, size_t bytes) noexcept;
// The size of the block Take(`bytes`) hands out, all of it usable.
size_t Fit(size_t bytes);
// Bytes kept on this thread's lists, for tests.
size_t Kept();
}  // namespace fieldmem

// One field of a header. Its text lies in the same block, as the line
// "name: value\r\n", and is found from the entry's own address, so a
// pointer to the entry is all an iterator needs.
class Field {
 public:
  // The name's code; field::unknown for a name that has none.
  boost::beast::http::field name() const noexcept { return code_; }
  std::string_view name_string() const noexcept { return {Text(), name_size_}; }
  std::string_view value() const noexcept { return {Text() + name_size_ + 2, value_size_}; }
  // The whole line, "name: value\r\n".
  std::string_view line() const noexcept { return {Text(), name_size_ + value_size_ + size_t{4}}; }

 private:
  friend class Fields;
  const char* Text() const noexcept { return reinterpret_cast<const char*>(this) + at_; }

  uint32_t at_;  // from this entry to its line
  uint32_t name_size_;
  uint32_t value_size_;
  boost::beast::http::field code_;
};

// The fields of a header, in the order they were read or added. Look-ups by
// a name's code compare codes; a name without one is compared without case.
// Values are kept without the blanks around them, and a line end or NUL in
// a value is kept as a space, so no value can forge a line of its own.
class Fields {
 public:
  using value_type = Field;
  using iterator = const Field*;
  using const_iterator = const Field*;

  Fields() noexcept = default;
  Fields(const Fields& other);
  Fields(Fields&& other) noexcept : store_(other.store_) { other.store_ = nullptr; }
  Fields& operator=(const Fields& other);
  Fields& operator=(Fields&& other) noexcept {
    Fields gone(std::move(other));
    swap(gone);
    return *this;
  }
  ~Fields() {
    if (store_ != nullptr) Free();
  }

  const_iterator begin() const noexcept { return store_ == nullptr ? nullptr : store_->Entries(); }
  const_iterator end() const noexcept { return store_ == nullptr ? nullptr : store_->Entries() + store_->count; }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  bool empty() const noexcept { return begin() == end(); }
  void clear() noexcept;

  // The first field of that name, or end().
  const_iterator find(boost::beast::http::field name) const noexcept {
    auto it = begin();
    const auto last = end();
    while (it != last && it->name() != name) ++it;
    return it;
  }
  const_iterator find(std::string_view name) const noexcept;
  size_t count(boost::beast::http::field name) const noexcept {
    size_t n = 0;
    for (const Field& f : *this) n += f.name() == name;
    return n;
  }
  size_t count(std::string_view name) const noexcept;
  // The first such field's value; empty when there is none.
  std::string_view operator[](boost::beast::http::field name) const noexcept {
    auto it = find(name);
    return it == end() ? std::string_view() : it->value();
  }
  std::string_view operator[](std::string_view name) const noexcept;

  // Adds a field after the others.
  void insert(boost::beast::http::field name, std::string_view value);
  void insert(std::string_view name, std::string_view value);
  void insert(boost::beast::http::field code, std::string_view name, std::string_view value);
  // Replaces every field of that name with one, after the others.
  void set(boost::beast::http::field name, std::string_view value);
  void set(std::string_view name, std::string_view value);
  // Removes one field; the field after it.
  const_iterator erase(const_iterator pos) noexcept;
  // Removes every field of that name; how many there were.
  size_t erase(boost::beast::http::field name) noexcept;
  size_t erase(std::string_view name) noexcept;

  void swap(Fields& other) noexcept { std::swap(store_, other.store_); }

  // Room for `text` bytes of field lines and start line and `fields`
  // entries without growing again.
  void reserve(size_t text, size_t fields);

 protected:
  // What Beast's header templates ask of their fields.
  std::string_view get_method_impl() const noexcept { return Text(Slot::kMethod); }
  std::string_view get_target_impl() const noexcept { return Text(Slot::kLine); }
  std::string_view get_reason_impl() const noexcept { return Text(Slot::kLine); }
  bool get_chunked_impl() const;
  bool get_keep_alive_impl(unsigned version) const;
  bool has_content_length_impl() const noexcept { return find(boost::beast::http::field::content_length) != end(); }
  void set_method_impl(std::string_view s) { SetText(Slot::kMethod, s); }
  void set_target_impl(std::string_view s) { SetText(Slot::kLine, s); }
  void set_reason_impl(std::string_view s) { SetText(Slot::kLine, s); }
  void set_chunked_impl(bool value);
  void set_content_length_impl(const boost::optional<std::uint64_t>& value);
  void set_keep_alive_impl(unsigned version, bool keep_alive);

 private:
  // A header's block: this, room for `cap` entries, then the text of field
  // lines and start-line texts laid down one after the other, so lines
  // added in turn lie in turn.
  struct Store {
    uint32_t bytes;  // the whole block
    uint32_t count;  // entries
    uint32_t cap;    // room for entries
    uint32_t text;   // where the text in use ends, from the block's start
    uint32_t dead;   // bytes of text nothing refers to any more
    uint32_t start_at[2];
    uint32_t start_size[2];

    char* Base() noexcept { return reinterpret_cast<char*>(this); }
    const char* Base() const noexcept { return reinterpret_cast<const char*>(this); }
    Field* Entries() noexcept { return reinterpret_cast<Field*>(this + 1); }
    const Field* Entries() const noexcept { return reinterpret_cast<const Field*>(this + 1); }
    size_t TextStart() const noexcept { return sizeof(Store) + cap * sizeof(Field); }
    size_t FreeText() const noexcept { return bytes - text; }
    size_t Live() const noexcept { return text - TextStart() - dead; }
  };
  // The texts of the start line kept beside the fields: a request's method
  // when it is not a known one, and its target or a response's reason.
  enum class Slot { kMethod, kLine };

  std::string_view Text(Slot s) const noexcept;
  void SetText(Slot s, std::string_view text);
  template <bool>
  friend class HeadParser;

  void Free() noexcept;
  static Store* Rebuilt(const Store* old, size_t text, size_t fields, size_t least);
  Store* Detach(size_t text, size_t fields);
  // Adds a field whose value is trimmed and holds no line end or NUL, as
  // the parser's are; `asRead` when the name is followed by exactly
  // ": value\r\n", which is then copied as it is.
  void AppendClean(boost::beast::http::field code, std::string_view name, std::string_view value,
                   bool asRead = false);
  void Append(boost::beast::http::field code, std::string_view name, std::string_view value);

  Store* store_ = nullptr;
};

inline void swap(Fields& a, Fields& b) noexcept { a.swap(b); }

// The heads of requests and responses.
using RequestHeader = boost::beast::http::request_header<Fields>;
using ResponseHeader = boost::beast::http::response_header<Fields>;

}  // namespace tavro::base::http
