// The per-thread memory of headers: blocks handed out again after they were
// given back, a header far larger than the lists keep, and headers that move
// between threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/http/fieldalloc.h"

namespace bhttp = boost::beast::http;
namespace http = tavro::base::http;

namespace tavro::testing {
namespace {

// Field i of a header: headers of many such fields grow through every block
// size kept and past the largest, so each size's list is used.
std::string NameOf(size_t i) { return "X-Field-" + std::to_string(i); }
std::string ValueOf(size_t i, char tag) { return std::string(i % 700, tag) + std::to_string(i); }

void Fill(http::Fields& f, size_t n, char tag) {
  for (size_t i = 0; i < n; ++i) f.insert(NameOf(i), ValueOf(i, tag));
}

// Every field as filled, in order: a block handed out twice, or written
// after it went back, shows as a field that changed.
void ExpectIntact(const http::Fields& f, size_t n, char tag) {
  size_t i = 0;
  for (const auto& field : f) {
    ASSERT_LT(i, n);
    ASSERT_EQ(field.name_string(), NameOf(i));
    ASSERT_EQ(field.value(), ValueOf(i, tag)) << "field " << i;
    ++i;
  }
  EXPECT_EQ(i, n);
}

TEST(FieldMemory, BlocksGivenBackServeNewHeadersWithoutSharing) {
  const size_t counts[] = {1, 16, 3000};
  for (size_t n : counts) {
    SCOPED_TRACE(n);
    {
      http::Fields warm;
      Fill(warm, n, 'a');
    }
    // Both live at once, from blocks the first header gave back.
    http::Fields one, two;
    Fill(one, n, 'b');
    Fill(two, n, 'c');
    ExpectIntact(one, n, 'b');
    ExpectIntact(two, n, 'c');
    // Edits free and take blocks in between.
    http::Fields edited = one;
    for (size_t i = 0; i < n; i += 2) edited.erase(NameOf(i));
    http::Fields three;
    Fill(three, n, 'd');
    ExpectIntact(one, n, 'b');
    ExpectIntact(three, n, 'd');
    size_t i = 1;
    for (const auto& field : edited) {
      ASSERT_EQ(field.value(), ValueOf(i, 'b'));
      i += 2;
    }
  }
}

TEST(FieldMemory, AThreadKeepsABoundedAmount) {
  {
    http::Fields big;
    Fill(big, 20000, 'a');
  }
  EXPECT_LE(http::fieldmem::Kept(), 64u * 1024);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_GT(http::fieldmem::Kept(), 0u);  // sanitised builds keep none
#endif
}

TEST(FieldMemory, HeadersMoveBetweenThreads) {
  // Made on one thread and destroyed on another, whose lists then serve its
  // own headers; the first thread ends with blocks on its lists.
  constexpr size_t n = 200;
  http::Fields made;
  std::thread maker([&] {
    Fill(made, n, 'a');
    http::Fields local;
    Fill(local, n, 'x');
  });
  maker.join();
  ExpectIntact(made, n, 'a');
  std::thread user([&] {
    http::Fields taken = std::move(made);
    ExpectIntact(taken, n, 'a');
    taken = {};
    http::Fields own;
    Fill(own, n, 'b');
    ExpectIntact(own, n, 'b');
  });
  user.join();
}

}  // namespace
}  // namespace tavro::testing
