#include "base/http/fieldalloc.h"

#include <new>

namespace tavro::base::http::fieldmem {

namespace {

// Blocks come in sizes of kGrain steps up to kLargest; larger ones (long
// cookies, say) go to the C library directly. A field is 64 bytes of links
// and offsets plus its name and value.
constexpr size_t kGrain = 32;
constexpr size_t kLargest = 512;
constexpr size_t kClasses = kLargest / kGrain;
// Bytes kept per size: more fields than a thread's exchanges hold at once,
// and at most 64 KiB in all.
constexpr size_t kKeptPerClass = 4096;

struct FreeBlock {
  FreeBlock* next;
};

struct Lists {
  FreeBlock* head[kClasses] = {};
  unsigned count[kClasses] = {};
  ~Lists();
};

// Whether this thread's lists exist: they are made on the thread's first
// field, and a field that outlives them (among a thread's last objects)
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

size_t ClassOf(size_t bytes) { return (bytes - 1) / kGrain; }

}  // namespace

// Under AddressSanitizer every block goes to the C library, so that a field
// used after it was freed is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeep = false;
#else
constexpr bool kKeep = true;
#endif

void* Take(size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (!kKeep || bytes > kLargest) return ::operator new(bytes);
  const size_t c = ClassOf(bytes);
  Lists* l = ThreadLists();
  if (l == nullptr) return ::operator new((c + 1) * kGrain);
  if (FreeBlock* b = l->head[c]) {
    l->head[c] = b->next;
    --l->count[c];
    return b;
  }
  return ::operator new((c + 1) * kGrain);
}

void Give(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes == 0) bytes = 1;
  Lists* l = kKeep && bytes <= kLargest ? ThreadLists() : nullptr;
  const size_t c = ClassOf(bytes);
  if (l == nullptr || (l->count[c] + 1) * (c + 1) * kGrain > kKeptPerClass) {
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
    for (size_t c = 0; c < kClasses; ++c) n += l->count[c] * (c + 1) * kGrain;
  }
  return n;
}

}  // namespace tavro::base::http::fieldmem
