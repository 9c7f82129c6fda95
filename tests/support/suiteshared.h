// Something all tests of a suite share, such as a local network: started
// once in the suite's SetUpTestSuite and deleted in its TearDownTestSuite.
// When it did not start, every test of the suite fails with the reason.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace tavro::testing {

template <typename T>
class SuiteShared {
 public:
  // Starts it with `start` (which gives a base::Result of a unique_ptr<T>)
  // unless it runs already or could not start before.
  template <typename Starter>
  void Start(Starter&& start) {
    if (ptr_ || !error_.empty()) return;
    auto started = std::forward<Starter>(start)();
    if (!started) {
      error_ = started.error().text();
      return;
    }
    ptr_ = std::move(*started);
  }
  // Records why the suite cannot run, before or after the start.
  void Fail(std::string why) { error_ = std::move(why); }
  void Stop() { ptr_.reset(); }

  // For a test's SetUp: fails the test unless it started and nothing failed.
  void Require() const {
    ASSERT_TRUE(ptr_ && error_.empty()) << (error_.empty() ? "the shared fixture did not start" : error_);
  }

  T* get() const { return ptr_.get(); }
  T* operator->() const { return ptr_.get(); }
  T& operator*() const { return *ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  std::unique_ptr<T> ptr_;
  std::string error_;
};

}  // namespace tavro::testing
