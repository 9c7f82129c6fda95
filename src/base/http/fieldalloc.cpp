#include "base/http/fieldalloc.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace bhttp = boost::beast::http;

namespace tavro::base::http {

namespace fieldmem {

namespace {

// Blocks come in powers of two from kSmallest to kLargest; larger ones (a
// header with long cookies, say) go to the C library directly. A header's
// block is 1 KiB unless its fields need more.
constexpr size_t kSmallest = 512;
constexpr size_t kClasses = 4;
constexpr size_t kLargest = kSmallest << (kClasses - 1);
// Bytes kept per size: more headers than a thread's exchanges hold at once,
// and at most 64 KiB in all.
constexpr size_t kKept[kClasses] = {8 * 1024, 32 * 1024, 16 * 1024, 8 * 1024};

struct FreeBlock {
  FreeBlock* next;
};

struct Lists {
  FreeBlock* head[kClasses] = {};
  unsigned count[kClasses] = {};
  ~Lists();
};

// Whether this thread's lists exist: they are made on the thread's first
// header, and a block that outlives them (among a thread's last objects)
// goes to the C library directly.
enum class ListState : unsigned char { kNone, kLive, kGone };
thread_local ListState listState = ListState::kNone;

// This thread's lists; null once they are gone.
Lists* ThreadLists() {
  if (listState == ListState::kGone) return nullptr;
  thread_local Lists lists;
  listState = ListState::kLive;
  return &lists;
}

Lists::~Lists() {
  listState = ListState::kGone;
  for (size_t c = 0; c < kClasses; ++c) {
    while (FreeBlock* b = head[c]) {
      head[c] = b->next;
      ::operator delete(b);
    }
  }
}

size_t ClassOf(size_t bytes) {
  size_t c = 0;
  while ((kSmallest << c) < bytes) ++c;
  return c;
}

size_t ClassSize(size_t c) { return kSmallest << c; }

// Under AddressSanitizer every block goes to the C library, so that a block
// used after it was freed is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeep = false;
#else
constexpr bool kKeep = true;
#endif

}  // namespace

size_t Fit(size_t bytes) { return bytes > kLargest ? bytes : ClassSize(ClassOf(bytes)); }

void* Take(size_t bytes) {
  if (bytes > kLargest) return ::operator new(bytes);
  const size_t c = ClassOf(bytes);
  Lists* l = kKeep ? ThreadLists() : nullptr;
  if (l != nullptr) {
    if (FreeBlock* b = l->head[c]) {
      l->head[c] = b->next;
      --l->count[c];
      return b;
    }
  }
  return ::operator new(ClassSize(c));
}

void Give(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  Lists* l = kKeep && bytes <= kLargest ? ThreadLists() : nullptr;
  const size_t c = l == nullptr ? 0 : ClassOf(bytes);
  if (l == nullptr || (l->count[c] + 1) * ClassSize(c) > kKept[c]) {
    ::operator delete(p);
    return;
  }
  l->head[c] = new (p) FreeBlock{l->head[c]};
  ++l->count[c];
}

size_t Kept() {
  Lists* l = listState == ListState::kLive ? ThreadLists() : nullptr;
  size_t n = 0;
  if (l != nullptr) {
    for (size_t c = 0; c < kClasses; ++c) n += l->count[c] * ClassSize(c);
  }
  return n;
}

}  // namespace fieldmem

namespace {

constexpr size_t kFirstBlock = 1024;
constexpr size_t kMost = std::numeric_limits<uint32_t>::max() / 2;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view v) {
  while (!v.empty() && IsBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsBlank(v.back())) v.remove_suffix(1);
  return v;
}

// Whether `v` holds a byte below 0x0E (line ends and NUL among them), eight
// bytes at a time: a byte below n has (b - n) wrap into its top bit while
// its own top bit is clear. Values almost never hold one.
bool MayHoldControl(std::string_view v) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kTops = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, v.data() + i, 8);
    if ((w - kOnes * 0x0E) & ~w & kTops) return true;
  }
  for (; i < v.size(); ++i) {
    if (static_cast<unsigned char>(v[i]) < 0x0E) return true;
  }
  return false;
}

bool SameName(const Field& f, bhttp::field code, std::string_view name) {
  if (code != bhttp::field::unknown) return f.name() == code;
  return f.name() == bhttp::field::unknown && boost::beast::iequals(f.name_string(), name);
}

}  // namespace

Fields::Fields(const Fields& other) : store_(other.store_ == nullptr ? nullptr : Rebuilt(other.store_, 0, 0, 0)) {}

Fields& Fields::operator=(const Fields& other) {
  if (this != &other) {
    Fields copy(other);
    swap(copy);
  }
  return *this;
}

void Fields::Free() noexcept { fieldmem::Give(store_, store_->bytes); }

void Fields::clear() noexcept {
  if (store_ == nullptr) return;
  store_->count = 0;
  store_->text = static_cast<uint32_t>(store_->TextStart());
  store_->dead = 0;
  store_->start_at[0] = store_->start_at[1] = 0;
  store_->start_size[0] = store_->start_size[1] = 0;
}

Fields::const_iterator Fields::find(std::string_view name) const noexcept {
  const bhttp::field code = bhttp::string_to_field(name);
  auto it = begin();
  const auto last = end();
  while (it != last && !SameName(*it, code, name)) ++it;
  return it;
}

size_t Fields::count(std::string_view name) const noexcept {
  const bhttp::field code = bhttp::string_to_field(name);
  size_t n = 0;
  for (const Field& f : *this) n += SameName(f, code, name);
  return n;
}

std::string_view Fields::operator[](std::string_view name) const noexcept {
  auto it = find(name);
  return it == end() ? std::string_view() : it->value();
}

void Fields::insert(bhttp::field name, std::string_view value) {
  if (name == bhttp::field::unknown) throw std::invalid_argument("unknown field");
  const auto s = bhttp::to_string(name);
  Append(name, std::string_view(s.data(), s.size()), value);
}

void Fields::insert(std::string_view name, std::string_view value) {
  Append(bhttp::string_to_field(name), name, value);
}

void Fields::insert(bhttp::field code, std::string_view name, std::string_view value) { Append(code, name, value); }

void Fields::set(bhttp::field name, std::string_view value) {
  // The old fields' text stays in the block until it grows, so a value
  // taken from one of them is still whole when it is copied.
  erase(name);
  insert(name, value);
}

void Fields::set(std::string_view name, std::string_view value) {
  erase(name);
  insert(name, value);
}

Fields::const_iterator Fields::erase(const_iterator pos) noexcept {
  Field* first = store_->Entries();
  const size_t i = pos - first;
  Store& s = *store_;
  s.dead += static_cast<uint32_t>(first[i].line().size());
  // Each later entry moves down one place and so lies one entry further
  // from its line.
  for (size_t j = i + 1; j < s.count; ++j) {
    first[j - 1] = first[j];
    first[j - 1].at_ += sizeof(Field);
  }
  --s.count;
  return first + i;
}

size_t Fields::erase(bhttp::field name) noexcept {
  size_t n = 0;
  for (auto it = begin(); it != end();) {
    if (it->name() == name) {
      it = erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

size_t Fields::erase(std::string_view name) noexcept {
  const bhttp::field code = bhttp::string_to_field(name);
  size_t n = 0;
  for (auto it = begin(); it != end();) {
    if (SameName(*it, code, name)) {
      it = erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

void Fields::reserve(size_t text, size_t fields) {
  if (store_ != nullptr && store_->FreeText() >= text && store_->cap - store_->count >= fields) return;
  if (Store* old = Detach(text, fields)) fieldmem::Give(old, old->bytes);
}

// A block of at least `least` bytes holding `old`'s fields and start-line
// texts without the dead text between them, and room for `text` more bytes
// and `fields` more entries.
Fields::Store* Fields::Rebuilt(const Store* old, size_t text, size_t fields, size_t least) {
  static_assert(sizeof(Store) % alignof(Field) == 0);
  const size_t live = old == nullptr ? 0 : old->Live();
  const size_t count = old == nullptr ? 0 : old->count;
  const size_t need = sizeof(Store) + (count + fields) * sizeof(Field) + live + text;
  if (need > kMost) throw std::length_error("header too large");
  const size_t bytes = fieldmem::Fit(std::max(need, least));
  // Room to spare is shared as fields use it: an entry for each 48 bytes
  // or so of line.
  const size_t cap = count + fields + (bytes - need) / (sizeof(Field) + 48);
  auto* s = static_cast<Store*>(fieldmem::Take(bytes));
  *s = Store{static_cast<uint32_t>(bytes), 0, static_cast<uint32_t>(cap), 0, 0, {0, 0}, {0, 0}};
  s->text = static_cast<uint32_t>(s->TextStart());
  if (old == nullptr) return s;
  char* base = s->Base();
  // Start-line texts first, as a parser writes them, then the lines in
  // their order.
  for (int k = 0; k < 2; ++k) {
    const uint32_t size = old->start_size[k];
    if (size == 0) continue;
    std::memcpy(base + s->text, old->Base() + old->start_at[k], size);
    s->start_at[k] = s->text;
    s->start_size[k] = size;
    s->text += size;
  }
  const Field* from = old->Entries();
  Field* to = s->Entries();
  for (size_t i = 0; i < count; ++i) {
    const std::string_view line = from[i].line();
    std::memcpy(base + s->text, line.data(), line.size());
    to[i] = from[i];
    to[i].at_ = static_cast<uint32_t>(base + s->text - reinterpret_cast<char*>(to + i));
    s->text += static_cast<uint32_t>(line.size());
  }
  s->count = static_cast<uint32_t>(count);
  return s;
}

// Moves the header into a larger block with room for `text` more bytes and
// `fields` more entries; the old block, which the caller gives back once
// it has added its text (which may lie in that block).
Fields::Store* Fields::Detach(size_t text, size_t fields) {
  Store* old = store_;
  store_ = Rebuilt(old, text, fields, old == nullptr ? kFirstBlock : size_t{old->bytes} * 2);
  return old;
}

std::string_view Fields::Text(Slot k) const noexcept {
  if (store_ == nullptr) return {};
  const int i = static_cast<int>(k);
  return {store_->Base() + store_->start_at[i], store_->start_size[i]};
}

void Fields::SetText(Slot k, std::string_view text) {
  const int i = static_cast<int>(k);
  if (store_ == nullptr && text.empty()) return;
  if (store_ != nullptr && text.size() <= store_->start_size[i]) {
    // Fits where the old text was.
    store_->dead += store_->start_size[i] - static_cast<uint32_t>(text.size());
    if (!text.empty()) std::memmove(store_->Base() + store_->start_at[i], text.data(), text.size());
    store_->start_size[i] = static_cast<uint32_t>(text.size());
    return;
  }
  Store* old = nullptr;
  if (store_ == nullptr || store_->FreeText() < text.size()) {
    old = Detach(text.size(), 0);
  }
  Store& s = *store_;
  s.dead += s.start_size[i];
  std::memcpy(s.Base() + s.text, text.data(), text.size());
  s.start_at[i] = s.text;
  s.start_size[i] = static_cast<uint32_t>(text.size());
  s.text += static_cast<uint32_t>(text.size());
  if (old != nullptr) fieldmem::Give(old, old->bytes);
}

void Fields::Append(bhttp::field code, std::string_view name, std::string_view value) {
  value = Trim(value);
  // Asked first: appending may move the text `value` lies in.
  const bool mayHoldControl = MayHoldControl(value);
  AppendClean(code, name, value);
  if (!mayHoldControl) return;
  // Written as it is, then its line ends and NULs made spaces.
  Field& f = store_->Entries()[store_->count - 1];
  char* v = const_cast<char*>(f.value().data());
  for (size_t i = 0; i < f.value_size_; ++i) {
    if (v[i] == '\r' || v[i] == '\n' || v[i] == '\0') v[i] = ' ';
  }
}

void Fields::AppendClean(bhttp::field code, std::string_view name, std::string_view value, bool asRead) {
  const size_t line = name.size() + value.size() + 4;
  if (line > kMost) throw std::length_error("field too large");
  Store* old = nullptr;
  if (store_ == nullptr || store_->FreeText() < line || store_->count == store_->cap) old = Detach(line, 1);
  Store& s = *store_;
  char* p = s.Base() + s.text;
  s.text += static_cast<uint32_t>(line);
  Field* f = s.Entries() + s.count;
  f->at_ = static_cast<uint32_t>(p - reinterpret_cast<char*>(f));
  f->name_size_ = static_cast<uint32_t>(name.size());
  f->value_size_ = static_cast<uint32_t>(value.size());
  f->code_ = code;
  if (asRead) {
    std::memcpy(p, name.data(), line);
  } else {
    if (!name.empty()) std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = ':';
    *p++ = ' ';
    if (!value.empty()) std::memcpy(p, value.data(), value.size());
    p += value.size();
    *p++ = '\r';
    *p = '\n';
  }
  ++s.count;
  if (old != nullptr) fieldmem::Give(old, old->bytes);
}

bool Fields::get_chunked_impl() const {
  // Chunked only when it is the last coding.
  const bhttp::token_list te{boost::beast::string_view((*this)[bhttp::field::transfer_encoding])};
  bool last = false;
  for (auto t : te) last = boost::beast::iequals(t, "chunked");
  return last;
}

bool Fields::get_keep_alive_impl(unsigned version) const {
  auto it = find(bhttp::field::connection);
  if (version < 11) {
    return it != end() && bhttp::token_list{boost::beast::string_view(it->value())}.exists("keep-alive");
  }
  return it == end() || !bhttp::token_list{boost::beast::string_view(it->value())}.exists("close");
}

void Fields::set_chunked_impl(bool value) {
  const std::string_view te = (*this)[bhttp::field::transfer_encoding];
  std::string kept;
  for (auto t : bhttp::token_list{boost::beast::string_view(te)}) {
    if (boost::beast::iequals(t, "chunked")) continue;
    if (!kept.empty()) kept += ", ";
    kept.append(t.data(), t.size());
  }
  if (value) kept += kept.empty() ? "chunked" : ", chunked";
  if (kept.empty()) {
    erase(bhttp::field::transfer_encoding);
  } else {
    set(bhttp::field::transfer_encoding, kept);
  }
}

void Fields::set_content_length_impl(const boost::optional<std::uint64_t>& value) {
  if (!value) {
    erase(bhttp::field::content_length);
    return;
  }
  const std::string text = std::to_string(*value);
  set(bhttp::field::content_length, text);
}

void Fields::set_keep_alive_impl(unsigned version, bool keep_alive) {
  const std::string_view value = (*this)[bhttp::field::connection];
  boost::beast::detail::temporary_buffer buf;
  bhttp::detail::keep_alive_impl(buf, boost::beast::string_view(value), version, keep_alive);
  if (buf.empty()) {
    erase(bhttp::field::connection);
  } else {
    const auto v = buf.view();
    set(bhttp::field::connection, std::string_view(v.data(), v.size()));
  }
}

}  // namespace tavro::base::http
